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
    StepKernel kernel;
    kernel.values.resize(static_cast<std::size_t>(stepPhases + 1) * stepTaps);
    kernel.differences.resize(kernel.values.size());
    std::vector<double> row(stepTaps);
    for (int p = 0; p <= stepPhases; ++p) {
        double fraction = static_cast<double>(p) / stepPhases;
        double sum = 0;
        for (int j = 0; j < stepTaps; ++j) {
            row[j] = impulse(j - (stepTaps / 2 - 1) - fraction);
            sum += row[j];
        }
        for (int j = 0; j < stepTaps; ++j)
            kernel.values[static_cast<std::size_t>(p) * stepTaps + j] = static_cast<float>(row[j] / sum);
    }
    for (int p = 0; p < stepPhases; ++p)
        for (int j = 0; j < stepTaps; ++j) {
            std::size_t i = static_cast<std::size_t>(p) * stepTaps + j;
            kernel.differences[i] = kernel.values[i + stepTaps] - kernel.values[i];
        }
    return kernel;
}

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
      deltas_(deltaBufferSamples + stepTaps, 0.0),
      integral_(initialLevel) {
    gainEvents_[0] = {0, 0.0, 0.0};
    stepKernel();
}

std::int64_t BandLimitedSynth::samplesCompleteAt(std::int64_t periods) const {
    // Sample n is final when no later step can reach it: every step still to come lies after
    // `periods`, and a step at x samples touches samples from floor(x) − 31 on.
    std::int64_t reach = (periods + 1) * sampleRate_ / timerHz;  // floor of the next step's position
    return std::max<std::int64_t>(finished_, reach - (stepLatencySamples - 1));
}

void BandLimitedSynth::addStep(std::int64_t periods, double delta) {
    // Exact position: periods × sampleRate / timerHz samples, split into whole sample and phase.
    std::int64_t scaled = periods * sampleRate_;
    std::int64_t whole = scaled / timerHz;
    std::int64_t remainder = scaled % timerHz;
    std::int64_t phaseScaled = remainder * stepPhases;
    int phase = static_cast<int>(phaseScaled / timerHz);
    float between = static_cast<float>(static_cast<double>(phaseScaled % timerHz) / timerHz);
    std::int64_t first = whole - (stepTaps / 2 - 1) - base_;
    if (first < 0 || first + stepTaps > static_cast<std::int64_t>(deltas_.size())) return;  // never
    const StepKernel& kernel = stepKernel();
    const float* values = &kernel.values[static_cast<std::size_t>(phase) * stepTaps];
    const float* differences = &kernel.differences[static_cast<std::size_t>(phase) * stepTaps];
    double* out = &deltas_[static_cast<std::size_t>(first)];
    for (int j = 0; j < stepTaps; ++j) out[j] += delta * static_cast<double>(values[j] + between * differences[j]);
}

double BandLimitedSynth::eventGain(const GainEvent& event, std::int64_t sample) const {
    if (sample <= event.startSample) return event.from;
    if (sample >= event.startSample + rampSamples_) return event.to;
    double x = static_cast<double>(sample - event.startSample) / static_cast<double>(rampSamples_);
    return event.from + (event.to - event.from) * (1 - std::cos(std::numbers::pi * x)) / 2;
}

double BandLimitedSynth::gainAt(std::int64_t sample) const {
    const GainEvent* current = &gainEvents_[0];
    for (int i = 1; i < gainEventCount_ && gainEvents_[i].startSample <= sample; ++i) current = &gainEvents_[i];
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
    for (std::int64_t i = 0; i < count; ++i) {
        std::int64_t n = finished_ + i;
        while (gainEventCount_ > 1 && gainEvents_[1].startSample <= n) {
            std::memmove(&gainEvents_[0], &gainEvents_[1], sizeof(GainEvent) * (gainEventCount_ - 1));
            --gainEventCount_;
        }
        double& slot = deltas_[static_cast<std::size_t>(n - base_)];
        integral_ += slot;
        slot = 0;
        out[i] = static_cast<float>(integral_ * eventGain(gainEvents_[0], n));
    }
    finished_ += count;
    std::int64_t spent = finished_ - base_;
    if (spent >= deltaBufferSamples / 2) {
        std::size_t keep = deltas_.size() - static_cast<std::size_t>(spent);
        std::memmove(deltas_.data(), deltas_.data() + spent, keep * sizeof(double));
        std::fill(deltas_.begin() + static_cast<std::ptrdiff_t>(keep), deltas_.end(), 0.0);
        base_ = finished_;
    }
}

}  // namespace tongen
