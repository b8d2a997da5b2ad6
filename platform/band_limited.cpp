#include "platform/band_limited.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "platform/speaker.h"

namespace tongen {

namespace {

// Kaiser window parameter and cutoff: about 110 dB of stop-band rejection beyond 0.5 × sampleRate with
// 64 taps, so aliases of the square wave's harmonics stay more than 100 dB under its fundamental.
constexpr double kaiserBeta = 11.0;
constexpr double cutoff = 0.44;  // of the sample rate

double besselI0(double x) {
    double sum = 1, term = 1;
    for (int k = 1; k < 60; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

double impulse(double t) {  // t in samples, support (−32, 32)
    constexpr double half = stepTaps / 2;
    if (t <= -half || t >= half) return 0;
    double r = t / half;
    double window = besselI0(kaiserBeta * std::sqrt(1 - r * r)) / besselI0(kaiserBeta);
    double x = 2 * cutoff * t;
    double sinc = x == 0 ? 1 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
    return 2 * cutoff * sinc * window;
}

StepKernel buildKernel() {
    // S on a grid of 1/stepPhases sample over the kernel's support, integrated with Simpson's rule
    // (at this spacing far more exact than the float table), then normalised to rise to exactly 1.
    constexpr int points = stepTaps * stepPhases;
    constexpr double spacing = 1.0 / stepPhases;
    std::vector<double> step(points + 1, 0.0);
    double left = impulse(-stepTaps / 2.0);
    for (int m = 0; m < points; ++m) {
        double a = -stepTaps / 2.0 + m * spacing;
        double right = impulse(a + spacing);
        step[m + 1] = step[m] + spacing / 6 * (left + 4 * impulse(a + spacing / 2) + right);
        left = right;
    }
    const double total = step[points];
    StepKernel kernel;
    kernel.values.resize(static_cast<std::size_t>(stepPhases + 1) * stepTaps);
    for (int p = 0; p <= stepPhases; ++p)
        for (int j = 0; j < stepTaps; ++j) {
            // t = j − 31 − p / stepPhases lies at grid point (t + 32) × stepPhases.
            double s = step[static_cast<std::size_t>((j + 1) * stepPhases - p)] / total;
            double ideal = j >= stepTaps / 2 ? 1 : 0;
            kernel.values[static_cast<std::size_t>(p) * stepTaps + j] = static_cast<float>(s - ideal);
        }
    return kernel;
}

// The inner loop of every step: 64 multiply-adds. `row` is the table row below the step's phase; the
// next row follows it in memory. Built twice, for AVX2 with FMA and for the baseline, and chosen once by what
// the processor has (a plain function pointer rather than an ifunc, which the sanitizers cannot run).
#define TONGEN_ADD_RINGING_BODY                                \
    const float* next = row + stepTaps;                        \
    float low = delta * (1 - between), high = delta * between; \
    for (int j = 0; j < stepTaps; ++j) out[j] += low * row[j] + high * next[j];

__attribute__((target("avx2,fma"))) void addRingingAvx2(float* __restrict out, const float* __restrict row,
                                                        float delta, float between) {
    const float* next = row + stepTaps;
    float low = delta * (1 - between), high = delta * between;
    for (int j = 0; j < stepTaps; ++j)
        out[j] = __builtin_fmaf(high, next[j], __builtin_fmaf(low, row[j], out[j]));
}

void addRingingBaseline(float* __restrict out, const float* __restrict row, float delta, float between) {
    TONGEN_ADD_RINGING_BODY
}
#undef TONGEN_ADD_RINGING_BODY

}  // namespace

RingingLoop ringingLoop() {
    static const RingingLoop chosen = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? addRingingAvx2
                                                                               : addRingingBaseline;
    }();
    return chosen;
}

namespace {

// The buffer holds a few thousand samples ahead of the finished ones; it is compacted when its first
// half is spent, so nothing allocates after construction.
constexpr std::int64_t deltaBufferSamples = 16384;

}  // namespace

const StepKernel& stepKernel() {
    static const StepKernel kernel = buildKernel();
    return kernel;
}

BandLimitedSynth::BandLimitedSynth(int sampleRate, double initialLevel)
    : sampleRate_(sampleRate),
      rampSamples_(std::max<std::int64_t>(1, std::llround(0.002 * sampleRate))),
      rampPeriods_(std::llround(0.002 * timerHz)),
      steps_(deltaBufferSamples + stepTaps, 0.0),
      ringing_(deltaBufferSamples + stepTaps, 0.0f),
      integral_(initialLevel) {
    gainEvents_[0] = {0, 0.0, 0.0};
    kernel_ = &stepKernel();
    addRinging_ = ringingLoop();
}

std::int64_t BandLimitedSynth::samplesCompleteAt(std::int64_t periods) const {
    // Sample n is final when no later step can reach it: every step still to come lies after
    // `periods`, and a step at x samples touches samples from floor(x) − 31 on.
    std::int64_t reach = (periods + 1) * sampleRate_ / timerHz;  // floor of the next step's position
    return std::max<std::int64_t>(finished_, reach - (stepLatencySamples - 1));
}

double BandLimitedSynth::eventGain(const GainEvent& event, std::int64_t sample) const {
    if (sample <= event.startSample) return event.from;
    if (sample >= event.startSample + rampSamples_) return event.to;
    double x = static_cast<double>(sample - event.startSample) / static_cast<double>(rampSamples_);
    return event.from + (event.to - event.from) * (1 - std::cos(std::numbers::pi * x)) / 2;
}

double BandLimitedSynth::gainAt(std::int64_t sample) const {
    const GainEvent* current = &gainEvents_[0];
    for (int i = 1; i < gainEventCount_ && gainEvents_[i].startSample <= sample; ++i)
        current = &gainEvents_[i];
    return eventGain(*current, sample);
}

void BandLimitedSynth::rampGain(std::int64_t periods, double target) {
    // The first sample at or after the moment.
    std::int64_t start = (periods * sampleRate_ + timerHz - 1) / timerHz;
    double from = gainAt(start);
    // A later event replaces any that starts at the same sample or after it.
    while (gainEventCount_ > 1 && gainEvents_[gainEventCount_ - 1].startSample >= start) --gainEventCount_;
    if (gainEventCount_ == gainEventSlots) {  // cannot happen at two events per unit; keep the newest
        std::memmove(&gainEvents_[1], &gainEvents_[2], sizeof(GainEvent) * (gainEventSlots - 2));
        --gainEventCount_;
    }
    gainEvents_[gainEventCount_++] = {start, from, target};
}

void BandLimitedSynth::finish(float* out, std::int64_t count) {
    // Consumed slots are never read again (compaction moves the live part down), so nothing is cleared.
    std::int64_t i = 0;
    while (i < count) {
        std::int64_t n = finished_ + i;
        while (gainEventCount_ > 1 && gainEvents_[1].startSample <= n) {
            std::memmove(&gainEvents_[0], &gainEvents_[1], sizeof(GainEvent) * (gainEventCount_ - 1));
            --gainEventCount_;
        }
        const GainEvent gain = gainEvents_[0];
        // A run of samples under one gain event: ramping, or settled at its target.
        std::int64_t end = count;
        if (gainEventCount_ > 1) end = std::min(end, gainEvents_[1].startSample - finished_);
        const double* steps = &steps_[static_cast<std::size_t>(finished_ - base_)];
        const float* ringing = &ringing_[static_cast<std::size_t>(finished_ - base_)];
        if (n < gain.startSample + rampSamples_) {
            end = std::min(end, gain.startSample + rampSamples_ - finished_);
            for (; i < end; ++i) {
                integral_ += steps[i];
                out[i] = static_cast<float>((integral_ + ringing[i]) * eventGain(gain, finished_ + i));
            }
        } else {
            for (; i < end; ++i) {
                integral_ += steps[i];
                out[i] = static_cast<float>((integral_ + ringing[i]) * gain.to);
            }
        }
    }
    finished_ += count;
    std::int64_t spent = finished_ - base_;
    if (spent >= deltaBufferSamples / 2) {
        std::size_t keep = steps_.size() - static_cast<std::size_t>(spent);
        std::memmove(steps_.data(), steps_.data() + spent, keep * sizeof(double));
        std::fill(steps_.begin() + static_cast<std::ptrdiff_t>(keep), steps_.end(), 0.0);
        std::memmove(ringing_.data(), ringing_.data() + spent, keep * sizeof(float));
        std::fill(ringing_.begin() + static_cast<std::ptrdiff_t>(keep), ringing_.end(), 0.0f);
        base_ = finished_;
    }
}

}  // namespace tongen
