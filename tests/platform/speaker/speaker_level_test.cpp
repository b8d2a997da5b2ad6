// The levels: no sample reaches full scale at the highest --level of each waveform. Every divisor
// 36 .. 32248 and the exact pitches the screens sound are held at that level at 48 and 44.1 kHz, and the
// changes of pitch are played through (jumps between pairs of pitches a sweep's step apart, the fastest
// sweep across the whole range); each waveform's worst peak above its level is its headroom in
// peakAboveLevelDb, which must cover it and not lie far above it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/speaker.h"
#include "platform/speaker/speaker_engine.h"

namespace tongen {
namespace {

struct Entry {
    int divisor;
    double exactHz;
};

// The peak of `seconds` of frames from an engine of its own, its queue kept full with 5-unit entries
// (a sweep's steps) from `next`, as a multiple of the level's amplitude; `clipped` gets the guard's count.
double peakOf(const SpeakerSound& sound, int rate, double seconds, const std::function<Entry(int)>& next,
              std::uint64_t& clipped) {
    SpeakerShared shared;
    SpeakerEngine engine(shared, rate, nullptr, sound);
    const auto frames = static_cast<std::int64_t>(seconds * rate);
    std::vector<float> block(512);
    float peak = 0;
    int step = 0;
    for (std::int64_t done = 0; done < frames; done += 512) {
        for (Entry entry = next(step); shared.queue.push({entry.divisor, 5, 0, entry.exactHz});)
            entry = next(++step);
        engine.render(block.data(), 512);
        for (float sample : block) peak = std::max(peak, std::abs(sample));
    }
    clipped += engine.clippedSamples();
    return peak / amplitudeOf(sound.levelDb);
}

Entry atPitch(double hz) {
    return {divisorFor(std::lround(hz)), hz};
}

// The pitches the exact mode sounds: the note list's 107 rows, the exit tones, the note letters, and
// every eighth of a semitone from 37 Hz to the highest that sounds at 48 kHz.
std::vector<double> exactPitches() {
    std::vector<double> pitches;
    for (int k = 63; k < 170; ++k) pitches.push_back(static_cast<float>(0.96463 * std::pow(1.05946309, k)));
    for (double hz : {500.0, 1000.0, 1500.0}) pitches.push_back(hz);
    for (char letter : std::string("CDEFGAB")) pitches.push_back(noteLetterHz(letter));
    for (double hz = 37; hz <= highestSoundingShare * 48000; hz *= std::pow(2.0, 1.0 / 96))
        pitches.push_back(hz);
    return pitches;
}

const char* nameOf(Waveform waveform) {
    return waveform == Waveform::square ? "square" : waveform == Waveform::sine ? "sine" : "triangle";
}

// Where a waveform's peaks were highest, at its highest level.
struct Worst {
    double ratio = 0;
    std::string where;
    std::uint64_t clipped = 0;
    void take(double peak, const std::string& what) {
        if (peak > ratio) {
            ratio = peak;
            where = what;
        }
    }
};

std::string at(int rate, const std::string& what) {
    return what + " at " + std::to_string(rate) + " Hz";
}

TEST(SpeakerLevels, NoSampleReachesFullScaleAtTheHighestLevelOfEachWaveform) {
    const std::vector<double> exact = exactPitches();
    // Pairs a jump goes between, each way: a grid over the range, and the pairs where the search that
    // set the headroom found the highest peaks (a jump into the top kernels of the square, a large bend
    // of the sine and the triangle).
    std::vector<std::pair<double, double>> pairs = {{6986.1, 21600},  {6444.9, 15645.5}, {6986.1, 16959.2},
                                                    {97.4, 21600},    {201.2, 18383.2},  {218.0, 14433.6},
                                                    {326.3, 15645.5}, {488.3, 14433.6}};
    for (int i = 0; i < 16; ++i)
        for (int j = i + 1; j < 16; ++j)
            pairs.push_back({37 * std::pow(21600 / 37.0, i / 15.0), 37 * std::pow(21600 / 37.0, j / 15.0)});
    for (Waveform waveform : {Waveform::square, Waveform::sine, Waveform::triangle}) {
        SCOPED_TRACE(nameOf(waveform));
        Worst worst;
        for (PitchMode mode : {PitchMode::timer, PitchMode::exact}) {
            const SpeakerSound sound{waveform, mode, highestLevelDb(waveform), OutputChannel::both};
            const std::string modeName = mode == PitchMode::timer ? "timer " : "exact ";
            for (int rate : {48000, 44100}) {
                // Held: every divisor for the timer's square (sine and triangle at every eleventh), the
                // exact pitches in the exact mode.
                if (mode == PitchMode::timer)
                    for (int divisor = 36; divisor <= 32248;
                         divisor += waveform == Waveform::square ? 1 : 11) {
                        double hz = static_cast<double>(timerHz) / divisor;
                        worst.take(peakOf(
                                       sound, rate, 0.05,
                                       [&](int) {
                                           return Entry{divisor, hz};
                                       },
                                       worst.clipped),
                                   at(rate, "divisor " + std::to_string(divisor) + " held"));
                    }
                else
                    for (double hz : exact)
                        worst.take(peakOf(
                                       sound, rate, 0.05, [&](int) { return atPitch(hz); }, worst.clipped),
                                   at(rate, std::to_string(hz) + " Hz held"));
                for (auto [low, high] : pairs)
                    worst.take(peakOf(
                                   sound, rate, 0.12,
                                   [&](int step) { return atPitch(step % 2 ? high : low); }, worst.clipped),
                               at(rate, modeName + "jumps between " + std::to_string(low) + " and " +
                                            std::to_string(high) + " Hz"));
                // The fastest sweep: a step of 1 % every 5 units from 37 Hz up to 32767 Hz (the top
                // silent), through every kernel's band.
                worst.take(
                    peakOf(
                        sound, rate, 8,
                        [](int step) { return atPitch(std::min(37 * std::pow(1.01, step % 700), 32767.0)); },
                        worst.clipped),
                    at(rate, modeName + "sweep of 1 % steps"));
            }
        }
        const double peakDb = 20 * std::log10(worst.ratio);
        std::printf("%s: peaks rise at most %.3f dB above the level (%s); headroom %.1f dB\n",
                    nameOf(waveform), peakDb, worst.where.c_str(), peakAboveLevelDb(waveform));
        // Below full scale with a 16-bit file's step of dither on top, at the highest level.
        const double highestPeak = worst.ratio * amplitudeOf(highestLevelDb(waveform));
        EXPECT_LT(highestPeak + std::ldexp(1.0, -15), 1.0) << worst.where;
        EXPECT_EQ(worst.clipped, 0u);
        // The headroom is what the peaks need, not a guess above it.
        EXPECT_GT(peakDb, peakAboveLevelDb(waveform) - 0.3) << worst.where;
    }
}

TEST(SpeakerLevels, AboveFullScaleTheGuardHoldsAndCountsEverySample) {
    // 6 dB over the highest level: the square's ringing and its plateau's far side go beyond full scale.
    const SpeakerSound sound{Waveform::square, PitchMode::timer, highestLevelDb(Waveform::square) + 6,
                             OutputChannel::both};
    SpeakerShared shared;
    SpeakerEngine engine(shared, 48000, nullptr, sound);
    std::vector<float> samples(48000);
    std::uint64_t beyond = 0;
    for (std::size_t done = 0; done < samples.size(); done += 512) {
        while (shared.queue.push({2711, 3, 0, 440})) {
        }
        engine.render(samples.data() + done,
                      static_cast<std::int64_t>(std::min<std::size_t>(512, samples.size() - done)));
    }
    for (float sample : samples) {
        ASSERT_LE(std::abs(sample), 1.0f);
        beyond += std::abs(sample) == 1.0f;
    }
    EXPECT_GT(beyond, 1000u);
    EXPECT_EQ(engine.clippedSamples(), beyond);
}

}  // namespace
}  // namespace tongen
