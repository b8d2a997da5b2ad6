// The WAV file: read back sample for sample in each format (float as written, PCM rounded to the nearest
// step, 16-bit dithered: no offset, no spurs, silence left exact), its header rewritten about once a
// second, what a full disk leaves (a valid file of whole frames whose header says so), a second writer
// and a FIFO refused at once, and a path that takes no file refused with its cause.
#include "platform/speaker/wav_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/speaker.h"
#include "platform/speaker/speaker_private.h"

namespace tongen {
namespace {

constexpr int rate = 48000;
constexpr std::int64_t canonicalHeaderBytes = 44;  // RIFF, WAVE, fmt of 16 bytes, data: libsndfile's PCM

constexpr SampleFormat formats[] = {SampleFormat::float32, SampleFormat::pcm24, SampleFormat::pcm16};

const char* nameOf(SampleFormat format) {
    return format == SampleFormat::float32 ? "float" : format == SampleFormat::pcm24 ? "24-bit" : "16-bit";
}
int bytesOf(SampleFormat format) {
    return format == SampleFormat::float32 ? 4 : format == SampleFormat::pcm24 ? 3 : 2;
}
// The size of one step of the format (0 for float, whose samples are kept as they are).
double stepOf(SampleFormat format) {
    return format == SampleFormat::float32 ? 0
           : format == SampleFormat::pcm24 ? std::ldexp(1.0, -23)
                                           : std::ldexp(1.0, -15);
}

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
    int format = 0;
    std::vector<double> samples;  // full scale 1: PCM codes over 2^(bits - 1)
};

// The file as libsndfile reads it, which checks the header against the file. PCM is read as 32-bit
// integers (its codes in their top bits), so the scale is exactly 2^31 whatever the width.
ReadBack readBack(const std::string& path) {
    ReadBack result;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return result;
    result.opened = true;
    result.frames = info.frames;
    result.channels = info.channels;
    result.format = info.format;
    const auto count = static_cast<std::size_t>(info.frames * info.channels);
    result.samples.resize(count);
    if ((info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT) {
        std::vector<float> floats(count);
        result.samples.resize(
            static_cast<std::size_t>(sf_readf_float(file, floats.data(), info.frames) * info.channels));
        std::copy(floats.begin(), floats.begin() + static_cast<std::ptrdiff_t>(result.samples.size()),
                  result.samples.begin());
    } else {
        std::vector<int> codes(count);
        result.samples.resize(
            static_cast<std::size_t>(sf_readf_int(file, codes.data(), info.frames) * info.channels));
        for (std::size_t i = 0; i < result.samples.size(); ++i) result.samples[i] = std::ldexp(codes[i], -31);
    }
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

// Where the data chunk's samples begin, by the chunks after RIFF and WAVE; its length field is the four
// bytes before. 0 without one.
std::int64_t dataAt(const std::string& path) {
    for (std::int64_t at = 12; at < 4096;) {
        std::int64_t length = fieldAt(path, static_cast<long>(at + 4));
        if (length < 0) return 0;
        std::FILE* f = std::fopen(path.c_str(), "rb");
        char name[4] = {};
        std::fseek(f, static_cast<long>(at), SEEK_SET);
        std::size_t got = std::fread(name, 1, 4, f);
        std::fclose(f);
        if (got == 4 && std::memcmp(name, "data", 4) == 0) return at + 8;
        at += 8 + length + (length & 1);
    }
    return 0;
}

TEST(WavFile, HoldsWhatWasWrittenSampleForSample) {
    TempFolder folder;
    for (SampleFormat format : formats)
        for (int channels : {1, 2}) {
            SCOPED_TRACE(::testing::Message() << nameOf(format) << ", " << channels << " channels");
            std::string path = folder.file("whole.wav"), error;
            auto wav = WavFile::open(path, rate, channels, format, error);
            ASSERT_TRUE(wav) << error;
            std::vector<float> written = sine(rate / 2 + 77, channels);
            writeBlocks(*wav, written, channels);
            wav->close();
            EXPECT_FALSE(wav->failed());
            EXPECT_EQ(wav->failureNotice(), "");
            EXPECT_EQ(wav->clippedSamples(), 0u);
            EXPECT_DOUBLE_EQ(wav->secondsKept(), (rate / 2 + 77) / double(rate));
            ReadBack back = readBack(path);
            ASSERT_TRUE(back.opened);
            EXPECT_EQ(back.format & SF_FORMAT_SUBMASK, format == SampleFormat::float32 ? SF_FORMAT_FLOAT
                                                       : format == SampleFormat::pcm24 ? SF_FORMAT_PCM_24
                                                                                       : SF_FORMAT_PCM_16);
            ASSERT_EQ(back.frames, rate / 2 + 77);
            ASSERT_EQ(back.channels, channels);
            // Float as written; 24-bit within half a step (rounded); 16-bit within one and a half (a step of
            // dither either side, then rounded).
            const double within = format == SampleFormat::pcm16 ? 1.5 * stepOf(format) : 0.5 * stepOf(format);
            for (std::size_t i = 0; i < written.size(); ++i)
                ASSERT_LE(std::abs(back.samples[i] - written[i]), within) << "sample " << i;
        }
}

// A tone written in `format`, read back: its error against what was written.
struct Error {
    double thdPlusNoiseDb;   // everything but the tone, against the tone
    double offset;           // the mean error
    double worstHarmonicDb;  // the strongest of harmonics 2 .. 10 of the error, against the tone
};

Error errorOf(SampleFormat format, const std::vector<float>& written, double hz) {
    TempFolder folder;
    std::string path = folder.file("tone.wav"), error;
    auto wav = WavFile::open(path, rate, 1, format, error);
    if (!wav) return {0, 1, 0};
    writeBlocks(*wav, written, 1);
    wav->close();
    ReadBack back = readBack(path);
    double noise = 0, signal = 0, sum = 0;
    for (std::size_t i = 0; i < written.size(); ++i) {
        double e = back.samples[i] - written[i];
        noise += e * e;
        signal += static_cast<double>(written[i]) * written[i];
        sum += e;
    }
    // Each harmonic of the error by a DFT at exactly its frequency over whole periods.
    double worst = 0;
    for (int k = 2; k <= 10; ++k) {
        double re = 0, im = 0;
        for (std::size_t i = 0; i < written.size(); ++i) {
            double phase = 2 * M_PI * k * hz * static_cast<double>(i) / rate;
            double e = back.samples[i] - written[i];
            re += e * std::cos(phase);
            im += e * std::sin(phase);
        }
        worst = std::max(worst, 2 * std::hypot(re, im) / static_cast<double>(written.size()));
    }
    const double amplitude = std::sqrt(2 * signal / static_cast<double>(written.size()));
    return {10 * std::log10(noise / signal), sum / static_cast<double>(written.size()),
            20 * std::log10(std::max(worst, 1e-300) / amplitude)};
}

TEST(WavFile, EachFormatRoundsToTheNearestStepWithoutOffsetOrSpurs) {
    // 1 kHz at 48 kHz: 48 samples a period, so an undithered 16-bit error repeats with the tone (spurs
    // at its harmonics); a truncation would leave an offset of half a step. At the sine's highest level.
    const double amplitude = amplitudeOf(highestLevelDb(Waveform::sine));
    std::vector<float> tone(3 * rate);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / rate));
    const struct {
        SampleFormat format;
        double lowestThdDb, highestThdDb;  // THD+N between these
        double highestHarmonicDb;
    } cases[] = {
        {SampleFormat::float32, -INFINITY, -INFINITY, -200},  // the samples exactly as written
        {SampleFormat::pcm24, -150, -140, -140},              // a half-step rounding noise of 24 bits
        // A step's triangular dither and the rounding after it: a quarter of a step squared, 2^-32 against
        // the tone's power: -93 dB and the error's harmonics in the noise only.
        {SampleFormat::pcm16, -94, -92, -120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(nameOf(c.format));
        Error e = errorOf(c.format, tone, 1000);
        std::printf("%s: THD+N %.1f dB, offset %.2e, worst harmonic of the error %.1f dB\n", nameOf(c.format),
                    e.thdPlusNoiseDb, e.offset, e.worstHarmonicDb);
        EXPECT_GE(e.thdPlusNoiseDb, c.lowestThdDb);
        EXPECT_LE(e.thdPlusNoiseDb, c.highestThdDb);
        EXPECT_LT(std::abs(e.offset), 1e-6);
        EXPECT_LT(e.worstHarmonicDb, c.highestHarmonicDb);
    }
}

TEST(WavFile, SilenceStaysExactAndSmallValuesKeepTheirMean) {
    TempFolder folder;
    for (SampleFormat format : {SampleFormat::pcm24, SampleFormat::pcm16}) {
        SCOPED_TRACE(nameOf(format));
        // Silence, then 0.3 of a step held, then silence: the dithered 16-bit file keeps the 0.3 on
        // average (rounding alone would give 0, truncation -0.5 below it); exact zeros stay zeros.
        const double step = stepOf(format);
        std::vector<float> written(3 * rate, 0.0f);
        std::fill(written.begin() + rate, written.begin() + 2 * rate, static_cast<float>(0.3 * step));
        std::string path = folder.file("small.wav"), error;
        auto wav = WavFile::open(path, rate, 1, format, error);
        ASSERT_TRUE(wav) << error;
        writeBlocks(*wav, written, 1);
        wav->close();
        ReadBack back = readBack(path);
        ASSERT_EQ(back.samples.size(), written.size());
        double held = 0;
        for (std::size_t i = 0; i < written.size(); ++i) {
            if (written[i] == 0.0f)
                ASSERT_EQ(back.samples[i], 0.0) << "sample " << i;
            else
                held += back.samples[i] / step;
        }
        EXPECT_NEAR(held / rate, format == SampleFormat::pcm16 ? 0.3 : 0.0, 0.01);
    }
}

TEST(WavFile, CodesBeyondFullScaleAreHeldThereAndCounted) {
    TempFolder folder;
    // Full scale itself lies one step beyond the highest code (and is where the lowest one is). 16-bit
    // samples near full scale land either side of it with their dither, so only those well beyond count.
    const struct {
        SampleFormat format;
        std::vector<float> written;
        std::vector<double> read;  // in steps beyond full scale where held there: -1 the highest code
        std::uint64_t clipped;
    } cases[] = {
        {SampleFormat::pcm24, {1.0f, -1.0f, 1.5f, -1.5f, 0.5f}, {1, -1, 1, -1, 0.5}, 3},
        {SampleFormat::pcm16, {1.5f, -1.5f, 2.0f, 0.5f}, {1, -1, 1, 0.5}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(nameOf(c.format));
        std::string path = folder.file("over.wav"), error;
        auto wav = WavFile::open(path, rate, 1, c.format, error);
        ASSERT_TRUE(wav) << error;
        wav->write(c.written.data(), static_cast<std::int64_t>(c.written.size()));
        wav->close();
        ReadBack back = readBack(path);
        ASSERT_EQ(back.samples.size(), c.written.size());
        for (std::size_t i = 0; i < c.written.size(); ++i) {
            // Held at the highest code (full scale less a step) or the lowest (full scale).
            const double expected = c.read[i] == 1 ? 1 - stepOf(c.format) : c.read[i];
            EXPECT_NEAR(back.samples[i], expected, c.read[i] == 0.5 ? 1.5 * stepOf(c.format) : 0)
                << "sample " << i;
        }
        EXPECT_EQ(wav->clippedSamples(), c.clipped);
    }
}

TEST(WavFile, TheHeaderIsRewrittenAboutOnceASecondAndAtTheClose) {
    TempFolder folder;
    for (SampleFormat format : formats) {
        SCOPED_TRACE(nameOf(format));
        std::string path = folder.file("header.wav"), error;
        auto wav = WavFile::open(path, rate, 1, format, error);
        ASSERT_TRUE(wav) << error;
        const std::int64_t at = dataAt(path);
        ASSERT_GT(at, 0);
        // The data length as the header has it, in frames, after each tenth of a second written.
        std::vector<std::int64_t> counted;
        std::vector<float> tenth = sine(rate / 10, 1);
        for (int i = 0; i < 25; ++i) {
            writeBlocks(*wav, tenth, 1);
            counted.push_back(fieldAt(path, static_cast<long>(at - 4)) / bytesOf(format));
        }
        // Never more than a second short of what was written, and not rewritten with every write: three
        // rewrites in 2.5 s (at 1 s and 2 s) give three different counts, 0 among them.
        for (std::size_t i = 0; i < counted.size(); ++i) {
            const std::int64_t written = static_cast<std::int64_t>(i + 1) * rate / 10;
            EXPECT_LE(counted[i], written);
            EXPECT_LT(written - counted[i], rate + rate / 10) << "after " << written << " frames";
        }
        std::vector<std::int64_t> distinct = counted;
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        EXPECT_EQ(distinct, (std::vector<std::int64_t>{0, rate, 2 * rate}));
        wav->close();
        EXPECT_EQ(fieldAt(path, static_cast<long>(at - 4)), 25 * (rate / 10) * bytesOf(format));
        EXPECT_EQ(readBack(path).frames, 25 * (rate / 10));
    }
}

// In a child whose files may not grow beyond `limitBytes` (SIGXFSZ ignored, so writes fail with
// EFBIG as they do with ENOSPC on a full disk): two seconds written, then closed. The child exits 0
// when the file reported the failure; `notice` gets its notice.
bool writeIntoLimit(const std::string& path, int channels, SampleFormat format, rlim_t limitBytes,
                    std::string& notice) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return false;
    pid_t child = fork();
    if (child == 0) {
        close(pipeEnds[0]);
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{limitBytes, limitBytes};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::string error;
        auto wav = WavFile::open(path, rate, channels, format, error);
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
    // Limits that cut a frame in two (an odd byte for mono 16-bit, part of a frame otherwise): the cut
    // frame goes, and the header counts exactly the frames that stay. libsndfile's 16-bit header is the
    // canonical 44 bytes; the float one has a fact chunk too, whose count is repaired as well.
    const struct {
        SampleFormat format;
        int channels;
        rlim_t limitBytes;
    } cases[] = {
        {SampleFormat::pcm16, 1, 65535}, {SampleFormat::pcm16, 1, 65536},   {SampleFormat::pcm16, 2, 65534},
        {SampleFormat::pcm16, 2, 8192},  {SampleFormat::float32, 1, 65535}, {SampleFormat::float32, 2, 65534},
        {SampleFormat::pcm24, 2, 65533},
    };
    TempFolder folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << nameOf(c.format) << ", " << c.channels << " channels, " << c.limitBytes << " bytes");
        std::string path = folder.file("full.wav"), notice;
        ASSERT_TRUE(writeIntoLimit(path, c.channels, c.format, c.limitBytes, notice)) << notice;
        const std::int64_t headerBytes = dataAt(path);
        if (c.format == SampleFormat::pcm16) {
            EXPECT_EQ(headerBytes, canonicalHeaderBytes);
        }
        const std::int64_t frameBytes = bytesOf(c.format) * c.channels;
        const std::int64_t framesKept = (static_cast<std::int64_t>(c.limitBytes) - headerBytes) / frameBytes;
        const std::int64_t dataBytes = framesKept * frameBytes;
        EXPECT_EQ(std::filesystem::file_size(path), headerBytes + dataBytes);
        EXPECT_EQ(fieldAt(path, 4), headerBytes + dataBytes - 8);                 // RIFF length
        EXPECT_EQ(fieldAt(path, static_cast<long>(headerBytes - 4)), dataBytes);  // data length
        if (c.format == SampleFormat::float32) {
            EXPECT_EQ(fieldAt(path, 44), framesKept);  // the fact chunk's count
        }
        ReadBack back = readBack(path);
        ASSERT_TRUE(back.opened);
        EXPECT_EQ(back.frames, framesKept);
        // What the file keeps is the start of what was written.
        std::vector<float> written = sine(framesKept, c.channels);
        for (std::size_t i = 0; i < written.size(); ++i)
            ASSERT_NEAR(back.samples[i], written[i], 1.5 * stepOf(c.format)) << "sample " << i;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.2f s", static_cast<double>(framesKept) / rate);
        EXPECT_EQ(notice, "writing the WAV file " + path +
                              " failed (File too large), so the recording stopped there; the file keeps " +
                              seconds);
    }
}

TEST(WavFile, ASecondWriterIsRefusedAndTheFirstFileStaysWhole) {
    TempFolder folder;
    std::string path = folder.file("shared.wav"), error;
    auto first = WavFile::open(path, rate, 1, SampleFormat::float32, error);
    ASSERT_TRUE(first) << error;
    std::vector<float> written = sine(rate, 1);
    writeBlocks(*first, std::vector<float>(written.begin(), written.begin() + rate / 2), 1);
    // Refused before it touches the file: not emptied, not a header written over the first one's.
    auto second = WavFile::open(path, rate, 1, SampleFormat::float32, error);
    EXPECT_FALSE(second);
    EXPECT_EQ(error, "another tongen is writing the WAV file " + path);
    writeBlocks(*first, std::vector<float>(written.begin() + rate / 2, written.end()), 1);
    first->close();
    ReadBack back = readBack(path);
    ASSERT_TRUE(back.opened);
    ASSERT_EQ(back.frames, rate);
    for (std::size_t i = 0; i < written.size(); ++i) ASSERT_EQ(back.samples[i], written[i]) << "sample " << i;
    // Once the first has finished the path is free again.
    auto third = WavFile::open(path, rate, 1, SampleFormat::float32, error);
    EXPECT_TRUE(third) << error;
}

TEST(WavFile, AFifoIsRefusedAtOnce) {
    TempFolder folder;
    std::string path = folder.file("fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    std::string error;
    // Without a reader: opening it to write would wait for one for ever (the test would hang here).
    EXPECT_FALSE(WavFile::open(path, rate, 1, SampleFormat::float32, error));
    EXPECT_EQ(error, "the WAV path " + path + " is a FIFO that nobody reads");
    // With one: still no place for a header that is rewritten as the file grows.
    int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_FALSE(WavFile::open(path, rate, 1, SampleFormat::float32, error));
    EXPECT_EQ(error, "the WAV path " + path + " is a FIFO, where a WAV file's header cannot be rewritten");
    close(reader);
}

TEST(WavFile, APathThatTakesNoFileSaysWhyInItsOwnWords) {
    TempFolder folder;
    const std::string folderPath = folder.path.string();
    const struct {
        std::string path;
        std::string cause;
    } cases[] = {
        {"/nonexistent-folder/x.wav", "No such file or directory"},
        {folderPath, "Is a directory"},
        // A device that takes no bytes: its first header fails, with the system's cause, not
        // libsndfile's own text.
        {"/dev/full", "No space left on device"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(WavFile::open(c.path, rate, 1, SampleFormat::float32, error)) << c.path;
        EXPECT_EQ(error, "cannot write the WAV file " + c.path + ": " + c.cause);
    }
}

}  // namespace
}  // namespace tongen
