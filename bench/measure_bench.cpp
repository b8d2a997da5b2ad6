// The measurement's cost: the default sweep (sine at the exact pitch) rendered on the virtual clock,
// through a delay and sox's filter made here, then analysed whole, as --analyze does, against the
// sweep's length. Then as a live run is: the played side prepared block by block as it sounds (its CPU
// per second of sweep, one thread), and what is left for the run's end once the input has caught up,
// the part of the time from the sound's end to the files that the analysis takes (the whole of it is
// measured through a real sound server by bench/measure_live.py). Then --analyze's own part on top: the
// run rendered afresh from its tone log.
#include <time.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "platform/measure/sweep_analysis.h"
#include "platform/measure/sweep_replay.h"
#include "platform/speaker.h"
#include "platform/speaker/tone_log_rows.h"
#include "tests/support/virtual_speaker.h"

namespace tongen::bench {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

TONGEN_BENCH(measure) {
    const int rate = 48000;
    const SpeakerSound sound{Waveform::sine, PitchMode::exact, -12, OutputChannel::both};
    PlayedRun played;
    played.sampleRate = rate;
    std::vector<ToneLogRow> rows;
    {
        VirtualSpeaker speaker(rate, true, sound);
        float hz = 40;
        std::int64_t count = 0;
        while (hz < 20000) {
            hz = static_cast<float>(static_cast<double>(hz) * 1.001);
            playTone(static_cast<long>(roundHalfEven(hz)), 0.16f, hz, ToneKind::step, ++count);
        }
        playTone(static_cast<long>(roundHalfEven(hz)), 2, hz, ToneKind::closing);
        waitUntilSpeakerIdle();
        speaker.advanceBy(timerHz / 10);
        played.frames = speaker.samples();
        for (const ToneLogEntry& entry : speaker.toneLog()) {
            double start = static_cast<double>(entry.startPeriods) * rate / timerHz;
            bool closing = entry.soundUnits == 64;
            std::int64_t sample = firstFrameAt(entry.startPeriods, rate);
            rows.push_back({sample, static_cast<double>(sample) / rate, 0, entry.exactHz, entry.exactHz,
                            entry.divisor, entry.soundUnits, closing ? ToneKind::closing : ToneKind::step,
                            closing ? 0 : static_cast<std::int64_t>(rows.size()) + 1});
            if (!closing)
                played.steps.push_back(
                    {start, static_cast<double>(entry.endPeriods) * rate / timerHz, entry.exactHz, 0});
        }
    }
    // The device: 0.1 s of delay and a second-order low-pass at 12 kHz.
    std::vector<float> input(static_cast<std::size_t>(rate / 10), 0.0f);
    const double w = 2 * std::numbers::pi * 12000 / rate, alpha = std::sin(w) / std::sqrt(2.0),
                 c = std::cos(w);
    const double a0 = 1 + alpha, b0 = (1 - c) / 2 / a0, b1 = (1 - c) / a0, a1 = -2 * c / a0,
                 a2 = (1 - alpha) / a0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (float x : played.frames) {
        double y = b0 * x + b1 * x1 + b0 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        input.push_back(static_cast<float>(y));
    }
    input.resize(input.size() + rate, 0.0f);
    const double sweepSeconds = static_cast<double>(played.frames.size()) / rate;

    const CapturedInput captured{input.data(), static_cast<std::int64_t>(input.size()), rate};
    SweepResponse response;
    std::string why;
    auto start = Clock::now();
    bool measured = analyzeSweep(played, captured, {0, rate, 200}, response, why);
    const double analysis = secondsSince(start);

    // As the keeper hands the frames on (blocks of 1024), each step once the next tone has begun.
    PlayedRun live;
    live.sampleRate = rate;
    PlayedSteps prepared;
    std::size_t given = 0;
    const double cpuBefore = threadCpuSeconds();
    for (std::size_t at = 0; at < played.frames.size(); at += 1024) {
        const std::size_t to = std::min(played.frames.size(), at + 1024);
        live.frames.insert(live.frames.end(), played.frames.begin() + static_cast<long>(at),
                           played.frames.begin() + static_cast<long>(to));
        while (given < played.steps.size() && played.steps[given].endFrame <= static_cast<double>(to))
            live.steps.push_back(played.steps[given++]);
        prepared.prepare(live, false);
    }
    const double preparing = threadCpuSeconds() - cpuBefore;
    SweepResponse atTheEnd;
    start = Clock::now();
    bool measuredAtTheEnd = analyzeSweep(live, captured, {0, rate, 200}, atTheEnd, why, &prepared);
    const double end = secondsSince(start);
    const bool same = measuredAtTheEnd && atTheEnd.rows.size() == response.rows.size() &&
                      atTheEnd.delayFrames == response.delayFrames;

    start = Clock::now();
    std::vector<LoggedRun> runs = sweepRunsOf(rows);
    double origin = 0;
    PlayedRun replayed = replayRun(runs.at(0), rate, sound, rate, origin);
    const double replay = secondsSince(start);
    return {
        {"measure: analysis of the default sweep (6218 steps)", analysis, "s", "< 1",
         measured && analysis < 1},
        {"measure: analysis per second of sweep", 1000 * analysis / sweepSeconds, "ms / s of sweep", "< 18.7",
         measured && analysis / sweepSeconds < 1 / 53.4},
        {"measure: preparing the played side as the run sounds", 1000 * preparing / sweepSeconds,
         "ms CPU / s of sweep", "< 10", preparing / sweepSeconds < 0.01},
        {"measure: the analysis left for the run's end", end, "s", "< 0.5", same && end < 0.5},
        {"measure: the default sweep rendered afresh from its log (--analyze)", replay, "s", "(for scale)",
         replayed.steps.size() == played.steps.size()},
    };
}

}  // namespace
}  // namespace tongen::bench
