#include "platform/speaker/wav_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tongen {

namespace {

constexpr std::int64_t bytesPerSample = 2;  // 16-bit PCM

std::string errorText(int number) {
    return std::strerror(number);
}

bool writeLittleEndian32(int fd, std::int64_t at, std::int64_t value) {
    unsigned char bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xff);
    return pwrite(fd, bytes, sizeof bytes, static_cast<off_t>(at)) == static_cast<ssize_t>(sizeof bytes);
}

// Where the samples of a WAV file begin: behind the header of the data chunk, found by walking the
// chunks after "RIFF", its length and "WAVE". 0 when there is none (the header was never written).
std::int64_t dataOffset(int fd) {
    unsigned char head[12];
    if (pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) ||
        std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
        return 0;
    // libsndfile writes a handful of chunks at most; a bound keeps a damaged file from looping long.
    std::int64_t at = sizeof head;
    for (int chunk = 0; chunk < 64; ++chunk) {
        unsigned char header[8];
        if (pread(fd, header, sizeof header, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof header))
            return 0;
        std::int64_t length = header[4] | header[5] << 8 | header[6] << 16 | std::int64_t{header[7]} << 24;
        if (std::memcmp(header, "data", 4) == 0) return at + 8;
        at += 8 + length + (length & 1);
    }
    return 0;
}

}  // namespace

std::unique_ptr<WavFile> WavFile::open(const std::string& path, int sampleRate, int channels,
                                       std::string& error) {
    struct stat status {};
    if (stat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode)) {
        // Opened for writing a FIFO waits for a reader (it would hold the program's start for ever), so
        // it is only tried, without waiting. Read or not, a FIFO cannot hold a WAV file, whose header is
        // rewritten as the file grows.
        int probe = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        bool read = probe >= 0;
        if (read) ::close(probe);
        error = "the WAV path " + path +
                (read ? " is a FIFO, where a WAV file's header cannot be rewritten"
                      : " is a FIFO that nobody reads");
        return nullptr;
    }
    // Not yet truncated: a file another tongen is writing must stay as it is. Read as well as written,
    // so the header can be checked and repaired after a failed write; O_NONBLOCK, so no device node
    // waits here.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = "cannot write the WAV file " + path + ": " + errorText(errno);
        return nullptr;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int number = errno;
        ::close(fd);
        error = number == EWOULDBLOCK ? "another tongen is writing the WAV file " + path
                                      : "cannot lock the WAV file " + path + ": " + errorText(number);
        return nullptr;
    }
    int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &status) != 0 || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        (S_ISREG(status.st_mode) && ftruncate(fd, 0) != 0)) {
        int number = errno;
        ::close(fd);
        error = "cannot write the WAV file " + path + ": " + errorText(number);
        return nullptr;
    }
    std::unique_ptr<WavFile> wav(new WavFile(path, fd, sampleRate, channels));
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    wav->file_ = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
    if (!wav->file_) {
        std::string why = sf_strerror(nullptr);
        if (why.rfind("Error : ", 0) == 0) why.erase(0, 8);
        error = "cannot write the WAV file " + path + ": " + why;
        return nullptr;
    }
    // The header is rewritten with every write, so the file is valid whenever the program ends.
    sf_command(wav->file_, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    sf_command(wav->file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    return wav;
}

WavFile::WavFile(std::string path, int fd, int sampleRate, int channels)
    : path_(std::move(path)), fd_(fd), sampleRate_(sampleRate), channels_(channels) {}

WavFile::~WavFile() {
    close();
}

void WavFile::write(const float* samples, std::int64_t frames) {
    if (failed_ || !file_ || frames <= 0) return;
    errno = 0;
    sf_count_t written = sf_writef_float(file_, samples, frames);
    if (written == frames) return;
    // A full disk (ENOSPC, EDQUOT), a file grown past its limit (EFBIG), a lost device (EIO): the
    // recording ends here, and what reached the file stays a valid recording.
    int number = errno;
    failed_ = true;
    failure_ = number != 0 ? errorText(number) : sf_strerror(file_);
}

void WavFile::close() {
    if (fd_ < 0) return;
    if (file_) sf_close(file_);
    file_ = nullptr;
    struct stat status {};
    if (fstat(fd_, &status) == 0 && S_ISREG(status.st_mode)) {
        headerBytes_ = dataOffset(fd_);
        if (headerBytes_ > 0) {
            std::int64_t frameBytes = bytesPerSample * channels_;
            dataBytes_ = (static_cast<std::int64_t>(status.st_size) - headerBytes_) / frameBytes * frameBytes;
            if (dataBytes_ < 0) dataBytes_ = 0;
        }
        // libsndfile's header counts every frame it was given, also those a full disk refused.
        if (failed_) repairHeader();
    }
    ::close(fd_);  // and with it the lock
    fd_ = -1;
}

void WavFile::repairHeader() {
    // libsndfile's WAV file has its data chunk last, its length field just before the samples. Whole
    // frames are kept; a frame cut off by the full disk goes.
    if (headerBytes_ <= 0) {
        failure_ += "; the file's header could not be repaired";
        return;
    }
    std::int64_t fileBytes = headerBytes_ + dataBytes_;
    // Rewriting bytes in place and shortening the file need no new blocks of the full disk.
    if (ftruncate(fd_, static_cast<off_t>(fileBytes)) != 0 || !writeLittleEndian32(fd_, 4, fileBytes - 8) ||
        !writeLittleEndian32(fd_, headerBytes_ - 4, dataBytes_))
        failure_ += "; the file's header could not be repaired: " + errorText(errno);
}

double WavFile::secondsKept() const {
    return static_cast<double>(dataBytes_) / static_cast<double>(bytesPerSample * channels_) / sampleRate_;
}

std::string WavFile::failureNotice() const {
    if (!failed_) return "";
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", secondsKept());
    return "writing the WAV file " + path_ + " failed (" + failure_ +
           "), so the recording stopped there; the file keeps " + seconds + " s";
}

}  // namespace tongen
