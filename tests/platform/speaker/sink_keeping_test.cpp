// The tone log and the recording kept beside a real sink (the null sink's pacing thread renders, the
// keeper's thread writes): every tone a row at the frame where the recording sounds it, the silence
// after them, the recording as long as what was rendered; and files that cannot be kept (a log that cannot
// be written, a FIFO, a file another tongen writes) refused at the start. Runs under ThreadSanitizer with
// the other sink tests.
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/speaker.h"
#include "platform/speaker/speaker_private.h"
#include "platform/speaker/tone_log_rows.h"
#include "platform/speaker/wav_file.h"

namespace tongen {
namespace {

std::string temporaryPath(const char* name) {
    return std::string(::testing::TempDir()) + "tongen-keeping-" + std::to_string(getpid()) + "-" + name;
}

TEST(SinkKeeping, TheNullSinksLogAndRecordingFollowItsFrames) {
    const std::string log = temporaryPath("log.csv"), record = temporaryPath("record.wav");
    std::string error;
    setSpeakerSound(SpeakerSound{});
    ASSERT_TRUE(startSpeaker("null", error, {log, record})) << error;
    playTone(440, 1, 440, ToneKind::entry);
    for (int i = 0; i < 20; ++i) playTone(440, 0.1, 440, ToneKind::hold);
    playTone(1000, 0.16f, 1000.5, ToneKind::step, 7);
    waitUntilSpeakerIdle();
    stopSpeaker();
    EXPECT_EQ(speakerNotices(), "");
    EXPECT_FALSE(speakerOutputFailed());

    std::ifstream file(log);
    std::stringstream text;
    text << file.rdbuf();
    std::vector<ToneLogRow> rows;
    ASSERT_TRUE(parseToneLog(text.str(), rows, error)) << error;
    ASSERT_EQ(rows.size(), 4u) << text.str();
    EXPECT_EQ(rows[0].kind, ToneKind::entry);
    EXPECT_EQ(rows[1].kind, ToneKind::hold);  // the twenty renewals are one row
    EXPECT_EQ(rows[2].kind, ToneKind::step);
    EXPECT_EQ(rows[2].step, 7);
    EXPECT_EQ(rows[3].kind, ToneKind::silence);
    const double framesPerUnit = static_cast<double>(unitPeriods) * 48000 / timerHz;
    EXPECT_NEAR(static_cast<double>(rows[1].sample - rows[0].sample), 32 * framesPerUnit, 1);
    EXPECT_NEAR(static_cast<double>(rows[2].sample - rows[1].sample), 60 * framesPerUnit, 1);
    EXPECT_NEAR(rows[2].soundingHz, 1193182.0 / 1193, 1e-6);  // six decimals in the log
    EXPECT_DOUBLE_EQ(rows[2].screenHz, 1000.5);

    SF_INFO info{};
    SNDFILE* wav = sf_open(record.c_str(), SFM_READ, &info);
    ASSERT_NE(wav, nullptr);
    std::vector<float> frames(static_cast<std::size_t>(info.frames));
    sf_readf_float(wav, frames.data(), info.frames);
    sf_close(wav);
    ASSERT_GT(static_cast<std::int64_t>(frames.size()), rows[3].sample);
    // Silent up to the entry's first frame, the square's plateau (−12 dBFS) from a ramp after it.
    const auto first = static_cast<std::size_t>(rows[0].sample);
    for (std::size_t i = 0; i + 1 < first; ++i) ASSERT_EQ(frames[i], 0.0f) << i;
    EXPECT_NEAR(std::fabs(frames[first + 120]), amplitudeOf(-12), 0.05);
    std::remove(log.c_str());
    std::remove(record.c_str());
}

// The recording keeps the WAV sink's rules: a FIFO and a file another tongen writes are refused at the
// start, as a log that cannot be written is.
TEST(SinkKeeping, FilesThatCannotBeKeptAreRefusedAtTheStart) {
    const std::string fifo = temporaryPath("fifo"), taken = temporaryPath("taken.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string error;
    std::unique_ptr<WavFile> other = WavFile::open(taken, 48000, 1, SampleFormat::float32, error);
    ASSERT_TRUE(other) << error;
    const std::string missing = "/nonexistent-folder/tones.csv";
    const struct {
        SoundKeeping keeping;
        std::string error;
    } cases[] = {
        {{missing, ""}, "cannot write the tone log " + missing + ": No such file or directory"},
        {{"", fifo}, "the WAV path " + fifo + " is a FIFO that nobody reads"},
        {{"", taken}, "another tongen is writing the WAV file " + taken},
    };
    for (const auto& c : cases) {
        error.clear();
        EXPECT_FALSE(startSpeaker("null", error, c.keeping));
        EXPECT_EQ(error, c.error);
    }
    other->close();
    std::remove(fifo.c_str());
    std::remove(taken.c_str());
}

}  // namespace
}  // namespace tongen
