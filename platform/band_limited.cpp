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

// The rise of the band-limited step over one sample, from `from` to from + 1: 8-point Gauss-Legendre,
// as the impulse is smooth at this scale.
double riseOver(double from) {
    static constexpr double nodes[] = {-0.9602898564975363, -0.7966664774136267, -0.5255324099163290,
                                       -0.1834346424956498, 0.1834346424956498,  0.5255324099163290,
                                       0.7966664774136267,  0.9602898564975363};
    static constexpr double weights[] = {0.1012285362903763, 0.2223810344533745, 0.3137066458778873,
                                         0.3626837833783620, 0.3626837833783620, 0.3137066458778873,
                                         0.2223810344533745, 0.1012285362903763};
    double sum = 0;
    for (int i = 0; i < 8; ++i) sum += weights[i] * impulse(from + 0.5 + 0.5 * nodes[i]);
    return 0.5 * sum;
}

StepKernel buildKernel() {
    double total = 0;  // the impulse's integral, so the band-limited step rises to exactly 1
    for (int j = 0; j < stepTaps; ++j) total += riseOver(j - stepTaps / 2);
    StepKernel kernel;
    kernel.values.resize(static_cast<std::size_t>(stepPhases + 1) * stepTaps);
    kernel.differences.resize(kernel.values.size());
    for (int p = 0; p <= stepPhases; ++p) {
        double fraction = static_cast<double>(p) / stepPhases;
        double step = 0;  // S at tap j, from below the kernel's support
        for (int j = 0; j < stepTaps; ++j) {
            double t = j - (stepTaps / 2 - 1) - fraction;
            step += riseOver(t - 1);
            double ideal = j >= stepTaps / 2 ? 1 : 0;
            kernel.values[static_cast<std::size_t>(p) * stepTaps + j] = static_cast<float>(step / total - ideal);
        }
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
      steps_(deltaBufferSamples + stepTaps, 0.0),
      ringing_(deltaBufferSamples + stepTaps, 0.0),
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
    if (first < 0 || first + stepTaps > static_cast<std::int64_t>(ringing_.size())) return;  // never
    steps_[static_cast<std::size_t>(first + stepTaps / 2)] += delta;
    const StepKernel& kernel = stepKernel();
    const float* values = &kernel.values[static_cast<std::size_t>(phase) * stepTaps];
    const float* differences = &kernel.differences[static_cast<std::size_t>(phase) * stepTaps];
    double* out = &ringing_[static_cast<std::size_t>(first)];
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
        std::size_t at = static_cast<std::size_t>(n - base_);
        integral_ += steps_[at];
        double level = integral_ + ringing_[at];
        steps_[at] = 0;
        ringing_[at] = 0;
        out[i] = static_cast<float>(level * eventGain(gainEvents_[0], n));
    }
    finished_ += count;
    std::int64_t spent = finished_ - base_;
    if (spent >= deltaBufferSamples / 2) {
        std::size_t keep = steps_.size() - static_cast<std::size_t>(spent);
        for (std::vector<double>* buffer : {&steps_, &ringing_}) {
            std::memmove(buffer->data(), buffer->data() + spent, keep * sizeof(double));
            std::fill(buffer->begin() + static_cast<std::ptrdiff_t>(keep), buffer->end(), 0.0);
        }
        base_ = finished_;
    }
}

}  // namespace tongen
