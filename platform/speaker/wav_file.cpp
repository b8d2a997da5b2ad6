#include "platform/speaker/wav_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tongen {

namespace {

// The header is rewritten after this many frames: about once a second of sound. Each rewrite is a
// seek, a write and a seek back; once every 10 ms (libsndfile's own rewrite after every write) they cost
// more than the sound itself.
constexpr int headerIntervalSeconds = 1;
// The pacer writes at most this many frames at once; longer writes are converted in pieces of it.
constexpr std::int64_t codeBlockFrames = 8192;

int bitsOf(SampleFormat format) {
    switch (format) {
        case SampleFormat::pcm24:
            return 24;
        case SampleFormat::pcm16:
            return 16;
        case SampleFormat::float32:
            break;
    }
    return 32;
}

int sndfileFormatOf(SampleFormat format) {
    switch (format) {
        case SampleFormat::pcm24:
            return SF_FORMAT_WAV | SF_FORMAT_PCM_24;
        case SampleFormat::pcm16:
            return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        case SampleFormat::float32:
            break;
    }
    return SF_FORMAT_WAV | SF_FORMAT_FLOAT;
}

// One value of triangular dither, in steps: the sum of two uniform values in [−0.5, 0.5), from xorshift64.
double triangularDither(std::uint64_t& state) {
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0);  // [0, 1), 53 bits
    };
    return next() + next() - 1.0;
}

std::string errorText(int number) {
    return std::strerror(number);
}

bool writeLittleEndian32(int fd, std::int64_t at, std::int64_t value) {
    unsigned char bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xff);
    return pwrite(fd, bytes, sizeof bytes, static_cast<off_t>(at)) == static_cast<ssize_t>(sizeof bytes);
}

// Where the samples of a WAV file begin, behind the header of the data chunk, and where the frame count
// of its fact chunk stands (float files have one): found by walking the chunks after "RIFF", its length
// and "WAVE". 0 where there is none (the header was never written; a PCM file's fact chunk).
struct WavLayout {
    std::int64_t dataAt = 0;
    std::int64_t factCountAt = 0;
};
WavLayout layoutOf(int fd) {
    WavLayout layout;
    unsigned char head[12];
    if (pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) ||
        std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
        return layout;
    // libsndfile writes a handful of chunks at most; a bound keeps a damaged file from looping long.
    std::int64_t at = sizeof head;
    for (int chunk = 0; chunk < 64; ++chunk) {
        unsigned char header[8];
        if (pread(fd, header, sizeof header, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof header))
            return {};
        std::int64_t length = header[4] | header[5] << 8 | header[6] << 16 | std::int64_t{header[7]} << 24;
        if (std::memcmp(header, "fact", 4) == 0) layout.factCountAt = at + 8;
        if (std::memcmp(header, "data", 4) == 0) {
            layout.dataAt = at + 8;
            return layout;
        }
        at += 8 + length + (length & 1);
    }
    return {};
}

}  // namespace

std::unique_ptr<WavFile> WavFile::open(const std::string& path, int sampleRate, int channels,
                                       SampleFormat format, std::string& error) {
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
    std::unique_ptr<WavFile> wav(new WavFile(path, fd, sampleRate, channels, format));
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    info.format = sndfileFormatOf(format);
    // libsndfile writes the first header here; a device that takes no bytes (/dev/full) fails now.
    errno = 0;
    wav->file_ = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
    if (!wav->file_) {
        int number = errno;
        error = "cannot write the WAV file " + path + ": " +
                (number != 0 ? errorText(number) : std::string("it does not take a WAV file's header"));
        return nullptr;
    }
    // The header is rewritten by write about once a second and by close, not after every write. A
    // float file gets no PEAK chunk: its peaks would be tracked over every sample for a figure nobody
    // reads.
    sf_command(wav->file_, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_FALSE);
    sf_command(wav->file_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    return wav;
}

WavFile::WavFile(std::string path, int fd, int sampleRate, int channels, SampleFormat format)
    : path_(std::move(path)),
      fd_(fd),
      sampleRate_(sampleRate),
      channels_(channels),
      format_(format),
      bytesPerSample_(bitsOf(format) / 8) {
    if (format_ != SampleFormat::float32)
        codes_.resize(static_cast<std::size_t>(codeBlockFrames * channels_));
}

WavFile::~WavFile() {
    close();
}

void WavFile::write(const float* samples, std::int64_t frames) {
    if (failed_ || !file_ || frames <= 0) return;
    errno = 0;
    bool whole = true;
    if (format_ == SampleFormat::float32) {
        whole = sf_writef_float(file_, samples, frames) == frames;
    } else {
        for (std::int64_t done = 0; whole && done < frames; done += codeBlockFrames) {
            std::int64_t count = std::min(codeBlockFrames, frames - done);
            writeCodes(samples + done * channels_, count);
            whole = sf_writef_int(file_, codes_.data(), count) == count;
        }
    }
    if (whole) {
        framesSinceHeader_ += frames;
        if (framesSinceHeader_ < std::int64_t{headerIntervalSeconds} * sampleRate_) return;
        updateHeader();
        return;
    }
    fail();
}

void WavFile::updateHeader() {
    if (failed_ || !file_ || framesSinceHeader_ == 0) return;
    framesSinceHeader_ = 0;
    errno = 0;
    sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    if (sf_error(file_) != SF_ERR_NO_ERROR) fail();
}

void WavFile::fail() {
    // A full disk (ENOSPC, EDQUOT), a file grown past its limit (EFBIG), a lost device (EIO): the
    // recording ends here, and what reached the file stays a valid recording.
    int number = errno;
    failed_ = true;
    failure_ = number != 0 ? errorText(number) : "a write was cut short";
}

// The samples as PCM codes of the file's width, in the top bits of libsndfile's 32-bit integers: each the
// nearest step of sample × 2^(bits − 1), the 16-bit ones after triangular dither of one step either side
// (the rounding error then is noise, not a copy of the tone: no spurs, no offset). A sample of exactly 0
// stays 0: digital silence, the silent side of a one-sided file, stays exactly silent. A code beyond
// the format's range is set to its end and counted.
void WavFile::writeCodes(const float* samples, std::int64_t frames) {
    const int bits = bitsOf(format_);
    const double scale = std::ldexp(1.0, bits - 1);
    const double highest = scale - 1, lowest = -scale;
    const bool dithered = format_ == SampleFormat::pcm16;
    const int shift = 32 - bits;
    const std::int64_t count = frames * channels_;
    for (std::int64_t i = 0; i < count; ++i) {
        const float sample = samples[i];
        if (sample == 0.0f) {
            codes_[static_cast<std::size_t>(i)] = 0;
            continue;
        }
        double step = std::nearbyint(static_cast<double>(sample) * scale +
                                     (dithered ? triangularDither(dither_) : 0.0));
        if (step > highest || step < lowest) {
            step = std::clamp(step, lowest, highest);
            ++clipped_;
        }
        codes_[static_cast<std::size_t>(i)] =
            static_cast<int>(static_cast<std::int64_t>(step) * (std::int64_t{1} << shift));
    }
}

void WavFile::close() {
    if (fd_ < 0) return;
    if (file_) sf_close(file_);
    file_ = nullptr;
    struct stat status {};
    if (fstat(fd_, &status) == 0 && S_ISREG(status.st_mode)) {
        const WavLayout layout = layoutOf(fd_);
        headerBytes_ = layout.dataAt;
        factCountAt_ = layout.factCountAt;
        if (headerBytes_ > 0) {
            std::int64_t frameBytes = bytesPerSample_ * channels_;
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
    // libsndfile's WAV file has its data chunk last, its length field just before the samples; a float
    // file's fact chunk counts the frames once more. Whole frames are kept; a frame cut off by the full
    // disk goes.
    if (headerBytes_ <= 0) {
        failure_ += "; the file's header could not be repaired";
        return;
    }
    std::int64_t fileBytes = headerBytes_ + dataBytes_;
    // Rewriting bytes in place and shortening the file need no new blocks of the full disk.
    const std::int64_t frameBytes = bytesPerSample_ * channels_;
    if (ftruncate(fd_, static_cast<off_t>(fileBytes)) != 0 || !writeLittleEndian32(fd_, 4, fileBytes - 8) ||
        !writeLittleEndian32(fd_, headerBytes_ - 4, dataBytes_) ||
        (factCountAt_ > 0 && !writeLittleEndian32(fd_, factCountAt_, dataBytes_ / frameBytes)))
        failure_ += "; the file's header could not be repaired: " + errorText(errno);
}

double WavFile::secondsKept() const {
    return static_cast<double>(dataBytes_) / static_cast<double>(bytesPerSample_ * channels_) / sampleRate_;
}

std::string WavFile::failureNotice() const {
    if (!failed_) return "";
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", secondsKept());
    return "writing the WAV file " + path_ + " failed (" + failure_ +
           "), so the recording stopped there; the file keeps " + seconds + " s";
}

}  // namespace tongen
