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

using Complex = std::complex<double>;

void fft(std::vector<Complex>& a) {
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        Complex step = std::polar(1.0, -2 * std::numbers::pi / static_cast<double>(len));
        for (std::size_t i = 0; i < n; i += len) {
            Complex w = 1;
            for (std::size_t k = 0; k < len / 2; ++k, w *= step) {
                Complex u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
}

// Worst non-harmonic component of a held tone of divisor D, in dB below the ideal fundamental;
// 7-term Blackman-Harris window over 2^15 samples after the start ramp. Negative: no frequency has D.
double aliasRejectionDb(int divisor, int rate) {
    long frequency = static_cast<long>(timerHz / (divisor + 1)) + 1;
    if (divisorFor(frequency) != divisor) return -1;
    const std::size_t n = 1 << 15;
    VirtualSpeaker speaker(rate, true);
    std::int64_t until = static_cast<std::int64_t>((0.3 + static_cast<double>(n) / rate + 0.1) * timerHz);
    while (speaker.nowPeriods() < until) playTone(frequency, 1);
    const std::vector<float>& x = speaker.samples();
    const std::size_t skip = static_cast<std::size_t>(rate * 3 / 10);
    const double c[] = {0.27105140069342, -0.43329793923448, 0.21812299954311, -0.06592544638803,
                        0.01081174209837, -0.00077658482522, 0.00001388721735};
    std::vector<Complex> spectrum(n);
    double windowSum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double t = 2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n), w = 0;
        for (int k = 0; k < 7; ++k) w += c[k] * std::cos(k * t);
        windowSum += w;
        spectrum[i] = w * x[skip + i];
    }
    fft(spectrum);
    double fundamental = static_cast<double>(timerHz) / divisor, binHz = rate / static_cast<double>(n),
           worst = 0;
    for (std::size_t k = 0; k <= n / 2; ++k) {
        double hz = static_cast<double>(k) * binHz;
        if (std::abs(hz - std::round(hz / fundamental) * fundamental) <= 9 * binHz) continue;
        worst = std::max(worst, 2 * std::abs(spectrum[k]) / windowSum);
    }
    return 20 * std::log10(4 / std::numbers::pi * speakerAmplitude / std::max(worst, 1e-300));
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
            double db = aliasRejectionDb(d, rate);
            if (db >= 0) worst = std::min(worst, db);
        }
    return {Figure{"alias rejection, worst of D 36..32248 at 48/44.1 kHz", worst, "dB below fundamental",
                   ">= 100", worst >= 100}};
}

}  // namespace
}  // namespace tongen
