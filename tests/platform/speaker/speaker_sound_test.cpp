// The sound options rendered on the virtual clock: every waveform at either pitch mode sounds the right
// frequency, clean and at its level, glides through pitch changes without a gap or a phase jump, is
// flat to 20 kHz, keeps to one side when asked, and the exact pitch mode sounds what the screens hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include "app/screens.h"
#include "app/state.h"
#include "platform/console.h"
#include "platform/speaker.h"
#include "platform/speaker/speaker_engine.h"
#include "tests/support/harmonics.h"
#include "tests/support/scenario.h"
#include "tests/support/virtual_speaker.h"

namespace tongen {
namespace {

using spectrum::componentAt;
using spectrum::heldPitch;
using spectrum::idealFundamental;
using spectrum::measuredHz;
using spectrum::risingCrossings;
using spectrum::worstOtherComponentDb;

const char* nameOf(Waveform waveform) {
    return waveform == Waveform::square ? "square" : waveform == Waveform::sine ? "sine" : "triangle";
}
const char* nameOf(PitchMode mode) {
    return mode == PitchMode::timer ? "timer" : "exact";
}

constexpr Waveform waveforms[] = {Waveform::square, Waveform::sine, Waveform::triangle};
constexpr PitchMode pitchModes[] = {PitchMode::timer, PitchMode::exact};

// The highest pitch that sounds at 48 kHz: the timer's (divisor 56) and the exact one (0.45 × 48000).
constexpr double highestTimerHz = 21306;
constexpr double highestExactHz = 21600;

// Waveform × pitch mode × pitch, each held for a few seconds: its frequency, its purity and its level.
TEST(SpeakerSound, HeldPitchIsRightCleanAndAtItsLevelInEveryWaveformAndMode) {
    const int rate = 48000;
    // The pitches as the screens hold them (single precision), each at a level of its own (1: the
    // waveform's highest).
    const struct {
        float heldHz;
        double levelDb;
    } rows[] = {{37, -12}, {41.2f, -30}, {440, 1}, {1000, -12}, {10000, -60}, {19999, -6}, {0, -12}};
    for (Waveform waveform : waveforms)
        for (PitchMode mode : pitchModes)
            for (const auto& row : rows) {
                const double heldHz = row.heldHz != 0            ? row.heldHz
                                      : mode == PitchMode::timer ? highestTimerHz
                                                                 : highestExactHz;
                SCOPED_TRACE(std::string(nameOf(waveform)) + " " + nameOf(mode) + " " +
                             std::to_string(heldHz) + " Hz");
                const double levelDb = row.levelDb == 1 ? highestLevelDb(waveform) : row.levelDb;
                const SpeakerSound sound{waveform, mode, levelDb, OutputChannel::both};
                std::vector<float> x = heldPitch(sound, heldHz, rate, 3.7);
                const int divisor = divisorFor(static_cast<long>(roundHalfEven(heldHz)));
                const double expected =
                    mode == PitchMode::timer ? static_cast<double>(timerHz) / divisor : heldHz;

                const auto from = static_cast<std::size_t>(rate / 2),
                           to = static_cast<std::size_t>(3.5 * rate);
                ASSERT_GT(x.size(), to);
                double hz = measuredHz(x, from, to, rate);
                EXPECT_NEAR(hz, expected, mode == PitchMode::timer ? 0.01 : 0.001);

                const double amplitude = amplitudeOf(levelDb);
                const double ideal = idealFundamental(waveform, amplitude);
                double purityDb =
                    worstOtherComponentDb(x, from, 17, expected, rate, ideal, waveform != Waveform::sine);
                EXPECT_GE(purityDb, 100);

                // The nominal peak, from the fundamental and the ideal waveform's ratio of the two.
                double fundamental = std::abs(componentAt(x, from, std::size_t{1} << 17, expected, rate));
                double peakDb = 20 * std::log10(fundamental / ideal * amplitude);
                EXPECT_NEAR(peakDb, levelDb, 0.05);
                std::printf("%-8s %s %9.3f Hz: measured %12.5f Hz, purity %6.1f dB, peak %+8.3f dBFS\n",
                            nameOf(waveform), nameOf(mode), heldHz, hz, purityDb, peakDb);
            }
}

// A pitch the sample rate cannot carry (above 0.45 of it) is silent in every waveform and mode; the
// one just below it sounds.
TEST(SpeakerSound, PitchesAboveTheBandAreSilent) {
    struct Case {
        int rate;
        PitchMode mode;
        double silentHz, soundingHz;
    };
    const Case cases[] = {
        {48000, PitchMode::timer, 21307, 21306},  // divisors 55 and 56
        {44100, PitchMode::timer, 19886, 19560},  // divisors 60 and 61: 19886.4 and 19560.4 Hz
        {48000, PitchMode::exact, 21600.5, 21600},
        {48000, PitchMode::timer, 32767, 21306},  // divisor 36, the top of the range
    };
    for (Waveform waveform : waveforms)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(nameOf(waveform)) + " " + nameOf(c.mode) + " at " +
                         std::to_string(c.rate));
            const SpeakerSound sound{waveform, c.mode, defaultLevelDb, OutputChannel::both};
            float silentPeak = 0, soundingPeak = 0;
            for (float v : heldPitch(sound, c.silentHz, c.rate, 0.5))
                silentPeak = std::max(silentPeak, std::abs(v));
            for (float v : heldPitch(sound, c.soundingHz, c.rate, 0.5))
                soundingPeak = std::max(soundingPeak, std::abs(v));
            EXPECT_EQ(silentPeak, 0.0f);
            EXPECT_GT(soundingPeak, 0.5 * speakerAmplitude);
        }
}

// Where a new pitch begins, the wave goes on from the phase it had reached: over every stretch of one
// pitch, the fundamental's phase is the one a single unbroken wave through every earlier pitch has
// there, and the level never drops between them.
TEST(SpeakerSound, PitchChangesKeepThePhaseAndLeaveNoGap) {
    const int rate = 48000;
    const double pitches[] = {440, 1000, 97.5, 5000.25, 440, 37};
    const int entriesPerPitch = 60;  // 0.31 s of 0.1-tick entries
    for (Waveform waveform : waveforms)
        for (PitchMode mode : pitchModes) {
            SCOPED_TRACE(std::string(nameOf(waveform)) + " " + nameOf(mode));
            VirtualSpeaker speaker(rate, true, {waveform, mode, defaultLevelDb, OutputChannel::both});
            for (double hz : pitches)
                for (int i = 0; i < entriesPerPitch; ++i)
                    playTone(static_cast<long>(roundHalfEven(hz)), 0.1, hz);
            waitUntilSpeakerIdle();
            const auto& log = speaker.toneLog();
            ASSERT_EQ(log.size(), entriesPerPitch * std::size(pitches));
            for (std::size_t i = 1; i < log.size(); ++i)
                ASSERT_EQ(log[i].startPeriods, log[i - 1].endPeriods);
            const std::vector<float>& x = speaker.samples();
            const double samplesPerPeriod = static_cast<double>(rate) / static_cast<double>(timerHz);

            // The model's phase (in cycles, from the first rise) at a moment in periods. The timer's square
            // counts each half out in the divisor in force where the half begins; its fundamental rises a
            // quarter period after an odd divisor's edge, whose high half is one period longer. The other
            // waves turn at the pitch of the entry in force, continuously.
            auto modelPhase = [&](double at) {
                if (waveform == Waveform::square && mode == PitchMode::timer) {
                    std::size_t entry = 0;
                    std::int64_t edge = log.front().startPeriods, rise = edge;
                    bool high = true;
                    int risingDivisor = log.front().divisor;
                    while (true) {
                        while (entry + 1 < log.size() && log[entry + 1].startPeriods <= edge) ++entry;
                        int divisor = log[entry].divisor;
                        if (high) risingDivisor = divisor;
                        std::int64_t next = edge + (high ? (divisor + 1) / 2 : divisor / 2);
                        if (!high && static_cast<double>(next) > at) break;
                        edge = next;
                        high = !high;
                        if (high) rise = edge;
                    }
                    double reference = static_cast<double>(rise) + (risingDivisor % 2 == 1 ? 0.25 : 0.0);
                    return (at - reference) / risingDivisor;
                }
                double cycles = 0;
                for (const ToneLogEntry& entry : log) {
                    double begin = static_cast<double>(entry.startPeriods),
                           end = static_cast<double>(entry.endPeriods);
                    double hz = soundingHz(mode, entry.divisor, entry.exactHz);
                    cycles += (std::min(at, end) - begin) * hz / static_cast<double>(timerHz);
                    if (at <= end) break;
                }
                return cycles;
            };

            for (std::size_t p = 0; p < std::size(pitches); ++p) {
                const ToneLogEntry& first = log[entriesPerPitch * p];
                const ToneLogEntry& last = log[entriesPerPitch * p + entriesPerPitch - 1];
                const double hz = soundingHz(mode, first.divisor, first.exactHz);
                // The stretch of this pitch clear of the kernel's reach (and of the start ramp).
                const auto from =
                    static_cast<std::size_t>(static_cast<double>(first.startPeriods) * samplesPerPeriod) +
                    (p == 0 ? rate / 100 : stepTaps);
                const auto to =
                    static_cast<std::size_t>(static_cast<double>(last.endPeriods) * samplesPerPeriod) -
                    stepTaps;
                // The fundamental is a sine rising through 0 where the phase is whole: cos(2π φ − π/2).
                double angle = std::arg(componentAt(x, from, to - from, hz, rate));
                double centre = static_cast<double>(from + to) / 2;
                double measured =
                    (angle + std::numbers::pi / 2) / (2 * std::numbers::pi) + hz * centre / rate;
                double expected = modelPhase(centre / samplesPerPeriod);
                double offCycles = std::remainder(measured - expected, 1.0);
                EXPECT_LT(std::abs(offCycles) * rate / hz, 0.01)
                    << "pitch " << p << " (" << hz << " Hz): off by " << offCycles * rate / hz << " samples";
            }
            // No gap: over every stretch of the slowest period the wave reaches most of its peak.
            const auto start =
                static_cast<std::size_t>(static_cast<double>(log.front().startPeriods) * samplesPerPeriod) +
                rate / 100;
            const auto stop =
                static_cast<std::size_t>(static_cast<double>(log.back().endPeriods) * samplesPerPeriod) -
                rate / 100;
            const std::size_t stretch = rate / 37 + 1;
            float quietest = 1;
            for (std::size_t i = start; i + stretch < stop; i += stretch / 2) {
                float peak = 0;
                for (std::size_t j = i; j < i + stretch; ++j) peak = std::max(peak, std::abs(x[j]));
                quietest = std::min(quietest, peak);
            }
            // (A band-limited triangle at 5 kHz crests at 0.9 of its nominal peak.)
            EXPECT_GT(quietest, 0.8 * speakerAmplitude);
        }
}

// The fundamental from 20 Hz to 20 kHz against its level at 1 kHz, at 48 kHz.
TEST(SpeakerSound, FundamentalIsFlatFrom20HzTo20kHz) {
    for (Waveform waveform : waveforms)
        for (PitchMode mode : pitchModes) {
            SCOPED_TRACE(std::string(nameOf(waveform)) + " " + nameOf(mode));
            const SpeakerSound sound{waveform, mode, defaultLevelDb, OutputChannel::both};
            double worst = 0;
            for (const spectrum::FlatnessPoint& point :
                 spectrum::fundamentalResponse(sound, 48000, spectrum::flatnessPitches)) {
                EXPECT_NEAR(point.db, 0, 0.1) << point.hz << " Hz";
                if (std::abs(point.db) > std::abs(worst)) worst = point.db;
            }
            std::printf("%-8s %s: fundamental within %+.4f dB of 1 kHz from 20 Hz to 20 kHz\n",
                        nameOf(waveform), nameOf(mode), worst);
        }
}

// One side only: stereo frames, the other side exactly 0 throughout, the sounding side the very samples
// of the tone on both sides.
TEST(SpeakerSound, OneSideLeavesTheOtherExactlySilent) {
    for (Waveform waveform : waveforms)
        for (OutputChannel side : {OutputChannel::left, OutputChannel::right}) {
            SCOPED_TRACE(std::string(nameOf(waveform)) + (side == OutputChannel::left ? " left" : " right"));
            const SpeakerSound both{waveform, PitchMode::exact, -20, OutputChannel::both};
            SpeakerSound one = both;
            one.channel = side;
            std::vector<float> mono = heldPitch(both, 1234.5, 48000, 0.7);
            std::vector<float> stereo = heldPitch(one, 1234.5, 48000, 0.7);
            ASSERT_EQ(stereo.size(), 2 * mono.size());
            const std::size_t sounding = side == OutputChannel::left ? 0 : 1;
            std::size_t nonzero = 0, differing = 0;
            for (std::size_t i = 0; i < mono.size(); ++i) {
                if (stereo[2 * i + 1 - sounding] != 0.0f) ++nonzero;
                if (stereo[2 * i + sounding] != mono[i]) ++differing;
            }
            EXPECT_EQ(nonzero, 0u);
            EXPECT_EQ(differing, 0u);
            EXPECT_GT(*std::max_element(mono.begin(), mono.end()), 0.09f);
        }
}

// Where sound starts and stops: the same raised-cosine ramps in every waveform, nothing before the tone
// and nothing after its fade.
TEST(SpeakerSound, RampsWhereSoundStartsAndStopsInEveryWaveform) {
    const int rate = 48000;
    for (Waveform waveform : waveforms)
        for (PitchMode mode : pitchModes) {
            SCOPED_TRACE(std::string(nameOf(waveform)) + " " + nameOf(mode));
            VirtualSpeaker speaker(rate, true, {waveform, mode, defaultLevelDb, OutputChannel::both});
            playTone(1000, 4);
            waitUntilSpeakerIdle();
            speaker.advanceBy(tickPeriods);
            const std::vector<float>& x = speaker.samples();
            auto sampleAt = [&](std::int64_t periods) {
                return static_cast<std::size_t>(periods * rate / timerHz);
            };
            std::size_t start = sampleAt(speaker.toneLog().at(0).startPeriods),
                        stop = sampleAt(speaker.idleLog().at(0));
            ASSERT_LT(stop + 400, x.size());
            float before = 0, firstMillisecond = 0, during = 0, after = 0;
            for (std::size_t i = 0; i + stepLatencySamples + 8 < start; ++i)
                before = std::max(before, std::abs(x[i]));
            for (std::size_t i = start; i < start + rate / 1000; ++i)
                firstMillisecond = std::max(firstMillisecond, std::abs(x[i]));
            for (std::size_t i = start + 200; i < stop - 200; ++i) during = std::max(during, std::abs(x[i]));
            for (std::size_t i = stop + 200; i < x.size(); ++i) after = std::max(after, std::abs(x[i]));
            EXPECT_EQ(before, 0.0f);
            EXPECT_GT(firstMillisecond, 0.0f);
            EXPECT_LT(firstMillisecond, 0.6 * during);
            EXPECT_GT(during, 0.95 * speakerAmplitude);
            EXPECT_EQ(after, 0.0f);
        }
}

// Sets the sound of the virtual speakers made while it lives.
struct SoundScope {
    explicit SoundScope(const SpeakerSound& sound) : before(speakerSound()) { setSpeakerSound(sound); }
    ~SoundScope() { setSpeakerSound(before); }
    SpeakerSound before;
};

// The default sweep at the exact pitch: the same 6218 step tones back to back and the same duration as
// the timer's, but every step at its own pitch, so the glide is stepless where the timer's steps are
// coarsest (its 405 steps from 40 to 60 Hz sound 21 pitches, the whole hertz, 29 to 43 cents apart).
TEST(SpeakerSound, ExactPitchSweepSoundsEveryStep) {
    struct Run {
        std::vector<ToneLogEntry> log;
        std::size_t low = 0;          // step tones between 37 and 60 Hz
        std::set<double> lowPitches;  // the distinct pitches they sound
    };
    auto sweep = [](PitchMode mode) {
        SoundScope scope({Waveform::sine, mode, defaultLevelDb, OutputChannel::both});
        resetProgramState();
        resetConsole();
        testing::Scenario scenario;
        scenario.console.type("\r\r\r");
        scenario.console.setSettleSeconds(60);
        EXPECT_EQ(scenario.runFrom(sweepSetup), testing::Scenario::Ending::scriptEnded);
        Run run;
        run.log = scenario.speaker.toneLog();
        for (const ToneLogEntry& entry : run.log) {
            // The steps the sweep holds between 37 and 60 Hz, and what each sounds.
            if (entry.soundUnits == 5 && entry.exactHz >= 37 && entry.exactHz <= 60) {
                ++run.low;
                run.lowPitches.insert(soundingHz(mode, entry.divisor, entry.exactHz));
            }
        }
        return run;
    };
    Run timer = sweep(PitchMode::timer), exact = sweep(PitchMode::exact);
    ASSERT_EQ(exact.log.size(), 6218u + 1);  // the steps and the closing tone
    ASSERT_EQ(timer.log.size(), exact.log.size());
    // The same timing from the first tone on (where that begins depends on the key polls before it).
    const std::int64_t exactStart = exact.log[0].startPeriods, timerStart = timer.log[0].startPeriods;
    for (std::size_t i = 0; i < exact.log.size(); ++i) {
        ASSERT_EQ(exact.log[i].startPeriods - exactStart, timer.log[i].startPeriods - timerStart)
            << "entry " << i;
        ASSERT_EQ(exact.log[i].endPeriods - exactStart, timer.log[i].endPeriods - timerStart)
            << "entry " << i;
        ASSERT_EQ(exact.log[i].divisor, timer.log[i].divisor) << "entry " << i;
        if (i > 0) {
            ASSERT_EQ(exact.log[i].startPeriods, exact.log[i - 1].endPeriods) << "a gap before " << i;
        }
    }
    EXPECT_GT(exact.low, 400u);
    EXPECT_EQ(exact.lowPitches.size(), exact.low);
    EXPECT_EQ(timer.low, exact.low);
    EXPECT_EQ(timer.lowPitches.size(), 21u);
    std::printf("default sweep, 37..60 Hz: %zu step tones, %zu distinct pitches exact, %zu timer\n",
                exact.low, exact.lowPitches.size(), timer.lowPitches.size());
}

// What the screens queue carries the pitch they hold beside the rounded one: the held tone and the
// entry's start tone at `frequency`, the note letters at their equal-tempered pitches, the exit tones at
// 500, 1000 and 1500 Hz. Rendered at the exact pitch, a typed 41.2 sounds 41.2 Hz.
TEST(SpeakerSound, ExactModeSoundsThePitchesTheScreensHold) {
    SoundScope scope({Waveform::sine, PitchMode::exact, defaultLevelDb, OutputChannel::both});
    testing::Scenario scenario(48000, true);
    scenario.console.type("41.2\r");
    scenario.console.wait(3.0);
    std::vector<float> held;
    scenario.console.then([&] { held = scenario.speaker.samples(); });
    scenario.console.type("A");
    scenario.console.wait(0.1);
    scenario.console.type("C");
    scenario.console.wait(0.1);
    scenario.console.type(std::string(1, '\x1b'));
    ASSERT_EQ(scenario.run(), testing::Scenario::Ending::exited);

    const auto& log = scenario.speaker.toneLog();
    ASSERT_GT(log.size(), 100u);
    EXPECT_EQ(log[0].soundUnits, 32u);  // the start tone
    for (std::size_t i = 0; i < 100; ++i) {
        ASSERT_EQ(log[i].divisor, divisorFor(41)) << i;
        ASSERT_EQ(log[i].exactHz, static_cast<double>(41.2f)) << i;
    }
    std::vector<double> notes, exits;
    for (const ToneLogEntry& entry : log) {
        if (entry.soundUnits == 255) notes.push_back(entry.exactHz);
        if (entry.soundUnits == 32 && entry.exactHz != static_cast<double>(41.2f))
            exits.push_back(entry.exactHz);
    }
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_NEAR(notes[0], 1760.0, 1e-9);
    EXPECT_NEAR(notes[1], 1046.5023, 1e-4);
    EXPECT_EQ(exits, (std::vector<double>{500, 1000, 1500}));

    const auto from = static_cast<std::size_t>(0.5 * 48000), to = static_cast<std::size_t>(2.9 * 48000);
    ASSERT_GT(held.size(), to);
    EXPECT_NEAR(measuredHz(held, from, to, 48000), 41.2, 0.001);
}

TEST(SpeakerSound, NoteLettersInTheExactModeAreEqualTempered) {
    const double expected[] = {1046.50, 1174.66, 1318.51, 1396.91, 1567.98, 1760.00, 1975.53};
    const char letters[] = {'C', 'D', 'E', 'F', 'G', 'A', 'B'};
    for (int i = 0; i < 7; ++i) EXPECT_NEAR(noteLetterHz(letters[i]), expected[i], 0.005) << letters[i];
    EXPECT_EQ(noteLetterHz('H'), 0);
}

}  // namespace
}  // namespace tongen
