// The WAV sink's file: what a full disk leaves (a valid file of whole frames whose header says so), a
// second writer and a FIFO refused at once, and a file read back sample for sample.
#include "platform/speaker/wav_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace tongen {
namespace {

constexpr int rate = 48000;
constexpr std::int64_t canonicalHeaderBytes = 44;  // RIFF, WAVE, fmt of 16 bytes, data: libsndfile's

struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        char name[] = "/tmp/tongen-wav-test-XXXXXX";
        path = mkdtemp(name);
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
    std::string file(const char* name) const { return (path / name).string(); }
};

// A 1 kHz sine at half scale, `frames` frames of `channels` channels (the same on each).
std::vector<float> sine(std::int64_t frames, int channels) {
    std::vector<float> out(static_cast<std::size_t>(frames * channels));
    for (std::int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            out[static_cast<std::size_t>(i * channels + c)] =
                static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / rate));
    return out;
}

// Writes `samples` in blocks of 1024 frames, as the pacer does.
void writeBlocks(WavFile& wav, const std::vector<float>& samples, int channels) {
    const std::int64_t frames = static_cast<std::int64_t>(samples.size()) / channels;
    for (std::int64_t at = 0; at < frames; at += 1024)
        wav.write(samples.data() + at * channels, std::min<std::int64_t>(1024, frames - at));
}

struct ReadBack {
    bool opened = false;
    std::int64_t frames = 0;
    int channels = 0;
    std::vector<short> samples;
};

// The file as libsndfile reads it, which checks the header against the file: raw 16-bit samples, full
// scale 32768 as libsndfile writes floats.
ReadBack readBack(const std::string& path) {
    ReadBack result;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return result;
    result.opened = true;
    result.frames = info.frames;
    result.channels = info.channels;
    result.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
    result.samples.resize(
        static_cast<std::size_t>(sf_readf_short(file, result.samples.data(), info.frames) * info.channels));
    sf_close(file);
    return result;
}

// The 32-bit little-endian number at `offset` of the file.
std::int64_t fieldAt(const std::string& path, long offset) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    unsigned char b[4] = {};
    std::fseek(f, offset, SEEK_SET);
    std::size_t got = std::fread(b, 1, 4, f);
    std::fclose(f);
    if (got != 4) return -1;
    return b[0] | b[1] << 8 | b[2] << 16 | std::int64_t{b[3]} << 24;
}

TEST(WavFile, HoldsWhatWasWrittenSampleForSample) {
    TempFolder folder;
    for (int channels : {1, 2}) {
        std::string path = folder.file("whole.wav"), error;
        auto wav = WavFile::open(path, rate, channels, error);
        ASSERT_TRUE(wav) << error;
        std::vector<float> written = sine(rate / 2 + 77, channels);
        writeBlocks(*wav, written, channels);
        wav->close();
        EXPECT_FALSE(wav->failed());
        EXPECT_EQ(wav->failureNotice(), "");
        EXPECT_DOUBLE_EQ(wav->secondsKept(), (rate / 2 + 77) / double(rate));
        ReadBack back = readBack(path);
        ASSERT_TRUE(back.opened);
        ASSERT_EQ(back.frames, rate / 2 + 77);
        ASSERT_EQ(back.channels, channels);
        for (std::size_t i = 0; i < written.size(); ++i)
            ASSERT_NEAR(back.samples[i], written[i] * 32768, 1.0) << "sample " << i;
    }
}

// In a child whose files may not grow beyond `limitBytes` (SIGXFSZ ignored, so writes fail with
// EFBIG as they do with ENOSPC on a full disk): two seconds written, then closed. The child exits 0
// when the file reported the failure; `notice` gets its notice.
bool writeIntoLimit(const std::string& path, int channels, rlim_t limitBytes, std::string& notice) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return false;
    pid_t child = fork();
    if (child == 0) {
        close(pipeEnds[0]);
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{limitBytes, limitBytes};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::string error;
        auto wav = WavFile::open(path, rate, channels, error);
        if (!wav) _exit(2);
        writeBlocks(*wav, sine(2 * rate, channels), channels);
        wav->close();
        std::string text = wav->failureNotice();
        ssize_t ignored = ::write(pipeEnds[1], text.data(), text.size());
        (void)ignored;
        _exit(wav->failed() ? 0 : 1);
    }
    close(pipeEnds[1]);
    char buffer[512];
    ssize_t got;
    while ((got = read(pipeEnds[0], buffer, sizeof buffer)) > 0)
        notice.append(buffer, static_cast<std::size_t>(got));
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(WavFile, AFullDiskLeavesAValidFileOfWholeFrames) {
    // Limits that cut a frame in two (an odd byte for mono, two of four for stereo): the cut frame
    // goes, and the header counts exactly the frames that stay.
    const struct {
        int channels;
        rlim_t limitBytes;
        std::int64_t framesKept;
    } cases[] = {
        {1, 65535, (65535 - canonicalHeaderBytes) / 2},
        {1, 65536, (65536 - canonicalHeaderBytes) / 2},
        {2, 65534, (65534 - canonicalHeaderBytes) / 4},
        {2, 8192, (8192 - canonicalHeaderBytes) / 4},
    };
    TempFolder folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.channels << " channels, " << c.limitBytes << " bytes");
        std::string path = folder.file("full.wav"), notice;
        ASSERT_TRUE(writeIntoLimit(path, c.channels, c.limitBytes, notice)) << notice;
        const std::int64_t dataBytes = c.framesKept * 2 * c.channels;
        EXPECT_EQ(std::filesystem::file_size(path), canonicalHeaderBytes + dataBytes);
        EXPECT_EQ(fieldAt(path, 4), canonicalHeaderBytes + dataBytes - 8);  // RIFF length
        EXPECT_EQ(fieldAt(path, 40), dataBytes);                            // data length
        ReadBack back = readBack(path);
        ASSERT_TRUE(back.opened);
        EXPECT_EQ(back.frames, c.framesKept);
        // What the file keeps is the start of what was written.
        std::vector<float> written = sine(c.framesKept, c.channels);
        for (std::size_t i = 0; i < written.size(); ++i)
            ASSERT_NEAR(back.samples[i], written[i] * 32768, 1.0) << "sample " << i;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.2f s", static_cast<double>(c.framesKept) / rate);
        EXPECT_EQ(notice, "writing the WAV file " + path +
                              " failed (File too large), so the recording stopped there; the file keeps " +
                              seconds);
    }
}

TEST(WavFile, ASecondWriterIsRefusedAndTheFirstFileStaysWhole) {
    TempFolder folder;
    std::string path = folder.file("shared.wav"), error;
    auto first = WavFile::open(path, rate, 1, error);
    ASSERT_TRUE(first) << error;
    std::vector<float> written = sine(rate, 1);
    writeBlocks(*first, std::vector<float>(written.begin(), written.begin() + rate / 2), 1);
    // Refused before it touches the file: not emptied, not a header written over the first one's.
    auto second = WavFile::open(path, rate, 1, error);
    EXPECT_FALSE(second);
    EXPECT_EQ(error, "another tongen is writing the WAV file " + path);
    writeBlocks(*first, std::vector<float>(written.begin() + rate / 2, written.end()), 1);
    first->close();
    ReadBack back = readBack(path);
    ASSERT_TRUE(back.opened);
    ASSERT_EQ(back.frames, rate);
    for (std::size_t i = 0; i < written.size(); ++i)
        ASSERT_NEAR(back.samples[i], written[i] * 32768, 1.0) << "sample " << i;
    // Once the first has finished the path is free again.
    auto third = WavFile::open(path, rate, 1, error);
    EXPECT_TRUE(third) << error;
}

TEST(WavFile, AFifoIsRefusedAtOnce) {
    TempFolder folder;
    std::string path = folder.file("fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    std::string error;
    // Without a reader: opening it to write would wait for one for ever (the test would hang here).
    EXPECT_FALSE(WavFile::open(path, rate, 1, error));
    EXPECT_EQ(error, "the WAV path " + path + " is a FIFO that nobody reads");
    // With one: still no place for a header that is rewritten as the file grows.
    int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_FALSE(WavFile::open(path, rate, 1, error));
    EXPECT_EQ(error, "the WAV path " + path + " is a FIFO, where a WAV file's header cannot be rewritten");
    close(reader);
}

TEST(WavFile, AnUnwritablePathSaysWhy) {
    std::string error;
    EXPECT_FALSE(WavFile::open("/nonexistent-folder/x.wav", rate, 1, error));
    EXPECT_EQ(error, "cannot write the WAV file /nonexistent-folder/x.wav: No such file or directory");
}

}  // namespace
}  // namespace tongen
