// The rendered signal: pitch, purity (aliases of the square wave's harmonics), continuity of a held
// tone, and independence of the block size the sink pulls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <vector>

#include "platform/speaker.h"
#include "platform/speaker/speaker_engine.h"
#include "tests/support/harmonics.h"
#include "tests/support/virtual_speaker.h"

namespace tongen {
namespace {

using spectrum::Complex;
using spectrum::heldTone;

TEST(SpeakerRender, AliasesStayAHundredDecibelsBelowTheFundamental) {
    double worstOverall = 1000;
    for (int rate : {48000, 44100}) {
        for (int divisor : {36, 43, 71, 169, 677, 2711, 32248}) {
            double db = spectrum::worstNonHarmonicDb(divisor, rate, 17);
            ASSERT_GE(db, 0) << "no frequency has divisor " << divisor;
            EXPECT_GE(db, 100) << "divisor " << divisor << " at " << rate << " Hz";
            std::printf("divisor %5d at %d Hz: worst non-harmonic %.1f dB below the fundamental\n", divisor,
                        rate, db);
            worstOverall = std::min(worstOverall, db);
        }
    }
    RecordProperty("worst_non_harmonic_db", std::to_string(worstOverall));
}

// Rising zero crossings, linearly interpolated, in samples.
std::vector<double> risingCrossings(const std::vector<float>& x, std::size_t from, std::size_t to) {
    std::vector<double> at;
    for (std::size_t i = from; i + 1 < to; ++i)
        if (x[i] < 0 && x[i + 1] >= 0) at.push_back(static_cast<double>(i) + x[i] / (x[i] - x[i + 1]));
    return at;
}

// Phase of the stretch [start, start + length) at `hz`, Hann-windowed, against absolute sample time.
double phaseAt(const std::vector<float>& x, std::size_t start, std::size_t length, double hz, int rate) {
    Complex sum = 0;
    for (std::size_t i = 0; i < length; ++i) {
        double w =
            0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(length));
        double t = static_cast<double>(start + i);
        sum += w * x[start + i] * std::polar(1.0, -2 * std::numbers::pi * hz * t / rate);
    }
    return std::arg(sum);
}

TEST(SpeakerRender, HeldToneHasTheTimersFrequencyExactly) {
    for (int rate : {48000, 44100}) {
        for (long frequency : {37L, 440L, 1000L, 16805L}) {
            std::vector<float> x = heldTone(frequency, rate, 3.6);
            ASSERT_GT(x.size(), static_cast<std::size_t>(3.5 * rate));
            double ideal = static_cast<double>(timerHz) / divisorFor(frequency);
            // Coarse: zero crossings over 3 s; fine: the phase advance over one second.
            std::vector<double> crossings = risingCrossings(x, rate / 2, x.size() - 100);
            ASSERT_GT(crossings.size(), 10u);
            double coarse =
                (static_cast<double>(crossings.size()) - 1) / (crossings.back() - crossings.front()) * rate;
            ASSERT_NEAR(coarse, ideal, 0.2) << frequency << " Hz at " << rate;
            std::size_t length = static_cast<std::size_t>(rate / 2);
            std::size_t a = static_cast<std::size_t>(rate / 2), b = a + static_cast<std::size_t>(2 * rate);
            double turn = phaseAt(x, b, length, coarse, rate) - phaseAt(x, a, length, coarse, rate);
            turn = std::remainder(turn, 2 * std::numbers::pi);
            double measured = coarse + turn / (2 * std::numbers::pi * 2.0);
            EXPECT_NEAR(measured, ideal, 0.01) << frequency << " Hz at " << rate;
        }
    }
}

TEST(SpeakerRender, HeldToneOfShortEntriesHasNoGapAndNoPhaseJump) {
    const int rate = 48000;
    std::vector<float> x = heldTone(440, rate, 2.0, 0.1);
    double period = 2711.0 * rate / timerHz;
    std::vector<double> crossings = risingCrossings(x, rate / 4, x.size() - 100);
    ASSERT_GT(crossings.size(), 600u);
    // One unbroken wave: every rising crossing where a whole number of exact periods puts it.
    for (std::size_t i = 1; i < crossings.size(); ++i) {
        double drift = crossings[i] - crossings[0] - static_cast<double>(i) * period;
        ASSERT_NEAR(drift, 0, 0.1) << "crossing " << i;  // interpolated crossings are good to ~0.03
    }
    // No gap: the level stays up throughout.
    double quietest = 1;
    for (std::size_t i = rate / 4; i + static_cast<std::size_t>(period) < x.size() - 100;
         i += static_cast<std::size_t>(period)) {
        float peak = 0;
        for (std::size_t j = i; j < i + static_cast<std::size_t>(period); ++j)
            peak = std::max(peak, std::abs(x[j]));
        quietest = std::min<double>(quietest, peak);
    }
    EXPECT_GT(quietest, 0.9 * speakerAmplitude);
}

TEST(SpeakerRender, LevelAndRampsWhereSoundStartsAndStops) {
    const int rate = 48000;
    VirtualSpeaker speaker(rate, true);
    playTone(1000, 4);
    waitUntilSpeakerIdle();
    speaker.advanceBy(tickPeriods);
    const std::vector<float>& x = speaker.samples();
    const ToneLogEntry entry = speaker.toneLog().at(0);
    auto sampleAt = [&](std::int64_t periods) { return static_cast<std::size_t>(periods * rate / timerHz); };
    std::size_t start = sampleAt(entry.startPeriods), stop = sampleAt(speaker.idleLog().at(0));
    ASSERT_LT(stop + 400, x.size());
    float before = 0, during = 0, after = 0;
    double power = 0;
    for (std::size_t i = 0; i + 40 < start; ++i) before = std::max(before, std::abs(x[i]));
    for (std::size_t i = start + 200; i < stop - 200; ++i) {
        during = std::max(during, std::abs(x[i]));
        power += static_cast<double>(x[i]) * x[i];
    }
    for (std::size_t i = stop + 200; i < x.size(); ++i) after = std::max(after, std::abs(x[i]));
    EXPECT_EQ(before, 0.0f);
    // A square wave of ±0.25 (−12 dBFS): its RMS is its amplitude; the peaks carry the band limit's
    // ringing (about 9 % of each step) and stay far from clipping.
    EXPECT_NEAR(std::sqrt(power / static_cast<double>(stop - start - 400)), speakerAmplitude, 0.005);
    EXPECT_LT(during, 0.32f);
    EXPECT_LT(after, 1e-6);
    // The start is a ramp, not a click: the first millisecond stays well below the full level.
    float firstMillisecond = 0;
    for (std::size_t i = start; i < start + 24; ++i)
        firstMillisecond = std::max(firstMillisecond, std::abs(x[i]));
    EXPECT_LT(firstMillisecond, 0.6 * speakerAmplitude);
    EXPECT_GT(firstMillisecond, 0.0f);
}

TEST(SpeakerRender, TheEndFadesASoundingToneOverItsRampAndBeginsNothingAfter) {
    for (Waveform wave : {Waveform::square, Waveform::sine}) {
        for (int rate : {48000, 44100}) {
            SCOPED_TRACE(::testing::Message()
                         << (wave == Waveform::square ? "square" : "sine") << " at " << rate);
            SpeakerShared shared;
            SpeakerSound sound;
            sound.waveform = wave;
            SpeakerEngine engine(shared, rate, nullptr, sound);
            shared.queue.push({2711, 1000, 0, 440});
            std::vector<float> held(static_cast<std::size_t>(rate / 5));
            engine.render(held.data(), static_cast<std::int64_t>(held.size()));
            float peak = 0;
            for (float v : held) peak = std::max(peak, std::abs(v));
            ASSERT_GT(peak, 0.9 * speakerAmplitude);
            // The end comes in the middle of the tone, as a signal's does.
            const std::int64_t rampSamples = std::llround(0.002 * rate);
            std::int64_t left = engine.endSound();
            EXPECT_GE(left, rampSamples);
            EXPECT_LE(left, rampSamples + 2 * 64 + 100);  // the kernel's lag and one player step at most
            std::vector<float> tail(static_cast<std::size_t>(left));
            engine.render(tail.data(), left);
            EXPECT_EQ(tail.back(), 0.0f);
            EXPECT_EQ(engine.endSound(), 0);  // nothing more to fade
            // Under the raised cosine that falls to the last sample, and loud at the ramp's start.
            const std::size_t last = tail.size() - 1;
            float rampStart = 0;
            for (std::int64_t before = 0; before < rampSamples; ++before) {
                float v = std::abs(tail[last - static_cast<std::size_t>(before)]);
                double share = static_cast<double>(before + 1) / static_cast<double>(rampSamples);
                double envelope = (1 - std::cos(std::numbers::pi * share)) / 2;
                EXPECT_LE(v, peak * envelope + 1e-6) << before << " samples before the end";
                if (before >= rampSamples / 2) rampStart = std::max(rampStart, v);
            }
            EXPECT_GT(rampStart, 0.4 * speakerAmplitude);  // half a period of 440 Hz under a gain over 0.5
            // A tone queued after the end is never begun.
            shared.queue.push({1129, 100, 0, 1056.6});
            std::vector<float> after(static_cast<std::size_t>(rate / 10), 1.0f);
            engine.render(after.data(), static_cast<std::int64_t>(after.size()));
            EXPECT_EQ(*std::max_element(after.begin(), after.end()), 0.0f);
            EXPECT_EQ(*std::min_element(after.begin(), after.end()), 0.0f);
        }
    }
}

TEST(SpeakerRender, TheEndOfASilentEngineRendersNothingMore) {
    SpeakerShared shared;
    SpeakerEngine engine(shared, 48000, nullptr);
    std::vector<float> block(4800);
    engine.render(block.data(), 4800);
    EXPECT_EQ(engine.endSound(), 0);
    // A tone that has ended and faded long since: nothing left either.
    shared.queue.push({2711, 3, 0, 440});
    std::vector<float> more(48000);
    engine.render(more.data(), 48000);
    EXPECT_EQ(engine.endSound(), 0);
}

// A script of entries that changes pitch, rests, and runs out, rendered in blocks of a given size.
std::vector<float> renderScript(int rate, std::int64_t block) {
    SpeakerShared shared;
    SpeakerEngine engine(shared, rate, nullptr);
    const ToneEntry script[] = {{2711, 3, 0},   {2711, 3, 0}, {1129, 5, 0}, {36, 5, 0}, {677, 255, 36},
                                {32248, 40, 0}, {71, 5, 2},   {169, 1, 1},  {43, 7, 0}, {903, 33, 0}};
    for (const ToneEntry& entry : script) shared.queue.push(entry);
    std::vector<float> out(static_cast<std::size_t>(rate) * 2);
    for (std::size_t at = 0; at < out.size();) {
        std::int64_t count = std::min<std::int64_t>(block, static_cast<std::int64_t>(out.size() - at));
        engine.render(out.data() + at, count);
        at += static_cast<std::size_t>(count);
    }
    return out;
}

TEST(SpeakerRender, SameSamplesWhateverTheBlockSize) {
    for (int rate : {48000, 44100}) {
        std::vector<float> reference = renderScript(rate, 512);
        float loudest = 0;
        for (float v : reference) loudest = std::max(loudest, std::abs(v));
        ASSERT_GT(loudest, 0.2f);
        for (std::int64_t block : {1, 7, 64, 333, 4096, 20000}) {
            std::vector<float> other = renderScript(rate, block);
            ASSERT_EQ(other.size(), reference.size());
            std::size_t firstDifference = 0;
            while (firstDifference < other.size() && other[firstDifference] == reference[firstDifference])
                ++firstDifference;
            EXPECT_EQ(firstDifference, other.size()) << "block " << block << " at " << rate;
        }
    }
}

}  // namespace
}  // namespace tongen
