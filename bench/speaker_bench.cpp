// Speaker figures: render cost of every waveform, playTone latency, alias rejection, flatness.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "platform/speaker.h"
#include "platform/speaker/speaker_engine.h"
#include "tests/support/harmonics.h"
#include "tests/support/virtual_speaker.h"

namespace tongen {
namespace {

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Step {
    int divisor;
    double exactHz;
};

// CPU per second of audio for entries fed as fast as the renderer takes them, pulled in device-sized
// blocks of 512 frames at 48 kHz.
double renderCostOnceMs(const SpeakerSound& sound, double seconds, Step (*pitchOfStep)(int step),
                        std::uint32_t unitsPerEntry) {
    SpeakerShared shared;
    SpeakerEngine engine(shared, 48000, nullptr, sound);
    std::vector<float> block(static_cast<std::size_t>(512 * engine.channels()));
    const std::int64_t frames = static_cast<std::int64_t>(seconds * 48000);
    int step = 0;
    double start = threadCpuSeconds();
    for (std::int64_t done = 0; done < frames; done += 512) {
        Step next = pitchOfStep(step);
        while (shared.queue.push({next.divisor, unitsPerEntry, 0, next.exactHz})) next = pitchOfStep(++step);
        engine.render(block.data(), 512);
    }
    return (threadCpuSeconds() - start) * 1000 / seconds;
}

// The least of three runs: the work is the same each time, so the least is the one other load on the
// machine disturbed least.
double renderCostMs(const SpeakerSound& sound, double seconds, Step (*pitchOfStep)(int step),
                    std::uint32_t unitsPerEntry) {
    double least = renderCostOnceMs(sound, seconds, pitchOfStep, unitsPerEntry);
    for (int run = 1; run < 3; ++run)
        least = std::min(least, renderCostOnceMs(sound, seconds, pitchOfStep, unitsPerEntry));
    return least;
}

Step held440(int) {
    return {2711, 440};
}
// The highest pitch that sounds at 48 kHz: divisor 56 (21306.8 Hz), or 0.45 × 48000 exactly.
Step heldHighest(int) {
    return {56, highestSoundingShare * 48000};
}
Step held32767(int) {
    return {36, 32767};
}
// The fastest sweep: 5-unit entries, each a step of the geometric glide from 37 Hz up to 32767 Hz.
Step sweepStep(int step) {
    double f = std::min(37 * std::pow(1.0009, step % 7550), 32767.0);
    return {divisorFor(static_cast<long>(std::nearbyint(f))), f};
}

const char* nameOf(Waveform waveform) {
    return waveform == Waveform::square ? "square" : waveform == Waveform::sine ? "sine" : "triangle";
}

TONGEN_BENCH(speakerRenderCost) {
    using bench::Figure;
    std::vector<Figure> figures;
    auto add = [&](const std::string& name, double ms) {
        figures.push_back(Figure{name, ms, "ms CPU / s audio", "< 1", ms < 1});
    };
    for (Waveform waveform : {Waveform::square, Waveform::sine, Waveform::triangle})
        for (PitchMode mode : {PitchMode::timer, PitchMode::exact}) {
            const SpeakerSound sound{waveform, mode, defaultLevelDb, OutputChannel::both};
            std::string name =
                std::string("render ") + nameOf(waveform) + (mode == PitchMode::timer ? "" : " exact");
            add(name + ", held 440 Hz", renderCostMs(sound, 20, held440, 3));
            add(name + (mode == PitchMode::timer ? ", held 21307 Hz (highest sounding)"
                                                 : ", held 21600 Hz (highest sounding)"),
                renderCostMs(sound, 10, heldHighest, 3));
            add(name + ", held 32767 Hz (silent)", renderCostMs(sound, 10, held32767, 3));
            add(name + ", fastest sweep (5-unit steps)", renderCostMs(sound, 20, sweepStep, 5));
        }
    // One side only: the same wave, spread to two channels.
    add("render square, left channel only, held 440 Hz",
        renderCostMs({Waveform::square, PitchMode::timer, defaultLevelDb, OutputChannel::left}, 20, held440,
                     3));
    return figures;
}

TONGEN_BENCH(speakerPlayToneLatency) {
    using bench::Figure;
    std::string error;
    startSpeaker("null", error);
    // Each round: wait until the queue has drained, then time appends into a queue with room.
    double worst = 0, total = 0;
    int count = 0;
    for (int round = 0; round < 20; ++round) {
        playTone(1000, 0);
        for (int i = 0; i < 30; ++i) {
            auto start = std::chrono::steady_clock::now();
            playTone(1000 + i, 1);
            double us =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
            if (i == 0) continue;  // the first waits for the idle player's tick boundary by design
            worst = std::max(worst, us);
            total += us;
            ++count;
        }
    }
    playTone(1000, 0);
    stopSpeaker();
    double mean = total / count;
    return {Figure{"playTone with room in the queue, mean", mean, "us", "< 10", mean < 10},
            Figure{"playTone with room in the queue, worst", worst, "us", "< 10", worst < 10}};
}

// Worst component of a held pitch that is not one of its harmonics (for the sine: any component but the
// fundamental), in dB below the ideal waveform's fundamental.
double worstAliasDb(Waveform waveform, int divisor, int rate, int log2Samples) {
    const std::size_t n = std::size_t{1} << log2Samples;
    const double hz = static_cast<double>(timerHz) / divisor;
    const SpeakerSound sound{waveform, PitchMode::timer, defaultLevelDb, OutputChannel::both};
    std::vector<float> x =
        spectrum::renderedPitch(sound, divisor, hz, rate, 0.5 + static_cast<double>(n) / rate + 0.1);
    return spectrum::worstOtherComponentDb(x, static_cast<std::size_t>(rate / 2), log2Samples, hz, rate,
                                           spectrum::idealFundamental(waveform, speakerAmplitude),
                                           waveform != Waveform::sine);
}

TONGEN_BENCH(speakerAliasRejection) {
    using bench::Figure;
    // Every divisor up to 700 (where harmonics fold back hardest), then every 37th to the lowest pitch.
    std::vector<int> divisors;
    for (int d = 36; d <= 700; ++d) divisors.push_back(d);
    for (int d = 701; d <= 32248; d += 37) divisors.push_back(d);
    divisors.push_back(32248);
    std::vector<Figure> figures;
    for (Waveform waveform : {Waveform::square, Waveform::sine, Waveform::triangle})
        for (int rate : {48000, 44100}) {
            double worst = 1000;
            int worstDivisor = 0;
            for (int d : divisors) {
                double db = worstAliasDb(waveform, d, rate, 15);
                if (db < worst) {
                    worst = db;
                    worstDivisor = d;
                }
            }
            figures.push_back(Figure{std::string("alias rejection, ") + nameOf(waveform) +
                                         ", worst of D 36..32248 at " + (rate == 48000 ? "48" : "44.1") +
                                         " kHz (D " + std::to_string(worstDivisor) + ")",
                                     worst, "dB below fundamental", ">= 100", worst >= 100});
        }
    return figures;
}

TONGEN_BENCH(speakerFlatness) {
    using bench::Figure;
    std::vector<Figure> figures;
    for (Waveform waveform : {Waveform::square, Waveform::sine, Waveform::triangle}) {
        double worst = 0;
        for (PitchMode mode : {PitchMode::timer, PitchMode::exact})
            for (const spectrum::FlatnessPoint& point : spectrum::fundamentalResponse(
                     {waveform, mode, defaultLevelDb, OutputChannel::both}, 48000, spectrum::flatnessPitches))
                if (std::abs(point.db) > std::abs(worst)) worst = point.db;
        figures.push_back(
            Figure{std::string("fundamental 20 Hz..20 kHz against 1 kHz, ") + nameOf(waveform) + ", 48 kHz",
                   worst, "dB (worst)", "within +-0.1", std::abs(worst) <= 0.1});
    }
    return figures;
}

}  // namespace
}  // namespace tongen
