// Speaker figures: render cost, playTone latency, alias rejection.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "platform/audio_sinks.h"
#include "platform/speaker.h"
#include "platform/speaker_engine.h"
#include "platform/virtual_speaker.h"
#include "tests/harmonics.h"

namespace tongen {
namespace {

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// CPU per second of audio for entries fed as fast as the renderer takes them, pulled in device-sized
// blocks of 512 frames at 48 kHz.
double renderCostMs(double seconds, int (*divisorOfStep)(int step), std::uint32_t unitsPerEntry) {
    SpeakerShared shared;
    SpeakerEngine engine(shared, 48000, nullptr);
    std::vector<float> block(512);
    const std::int64_t frames = static_cast<std::int64_t>(seconds * 48000);
    int step = 0;
    double start = threadCpuSeconds();
    for (std::int64_t done = 0; done < frames; done += 512) {
        while (shared.queue.push({divisorOfStep(step), unitsPerEntry, 0})) ++step;
        engine.render(block.data(), 512);
    }
    return (threadCpuSeconds() - start) * 1000 / seconds;
}

int held440(int) {
    return 2711;
}
int held32767(int) {
    return 36;
}
// The fastest sweep: 5-unit entries, each a step of the geometric glide from 37 Hz up to 32767 Hz.
int sweepStep(int step) {
    double f = 37 * std::pow(1.0009, step % 7550);
    return divisorFor(static_cast<long>(std::nearbyint(std::min(f, 32767.0))));
}

TONGEN_BENCH(speakerRenderCost) {
    using bench::Figure;
    double held440Ms = renderCostMs(20, held440, 3);
    double held32767Ms = renderCostMs(10, held32767, 3);
    double sweepMs = renderCostMs(20, sweepStep, 5);
    return {Figure{"render held 440 Hz", held440Ms, "ms CPU / s audio", "< 1", held440Ms < 1},
            Figure{"render held 32767 Hz", held32767Ms, "ms CPU / s audio", "< 1", held32767Ms < 1},
            Figure{"render fastest sweep (5-unit steps)", sweepMs, "ms CPU / s audio", "< 1", sweepMs < 1}};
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

TONGEN_BENCH(speakerAliasRejection) {
    using bench::Figure;
    // Every divisor up to 700 (where harmonics fold back hardest), then every 37th to the lowest pitch.
    double worst = 1000;
    std::vector<int> divisors;
    for (int d = 36; d <= 700; ++d) divisors.push_back(d);
    for (int d = 701; d <= 32248; d += 37) divisors.push_back(d);
    divisors.push_back(32248);
    for (int rate : {48000, 44100})
        for (int d : divisors) {
            double db = spectrum::worstNonHarmonicDb(d, rate, 15);
            if (db >= 0) worst = std::min(worst, db);
        }
    return {Figure{"alias rejection, worst of D 36..32248 at 48/44.1 kHz", worst, "dB below fundamental",
                   ">= 100", worst >= 100}};
}

}  // namespace
}  // namespace tongen
