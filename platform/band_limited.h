#pragma once
// Band-limited synthesis of a 1-bit level: every level change is a band-limited step placed at its
// exact time in timer periods, and a slow gain multiplies the result where sound starts or stops.
//
// A step of height d at sample position x = i + fraction is split in two: the exact step d, summed into
// the level from sample i + 1 on, and the ringing d × (S(k − x) − u(k − x)) added directly to the 64
// samples k = i − 31 .. i + 32 (S: the step band-limited by a windowed-sinc impulse, u: the ideal step).
// So output sample n is d × S(n − x), the level is exact whatever the table's rounding (a held tone
// never drifts, and rounding errors do not pile up in the running sum), and the ringing is zero beyond
// the kernel. Owned by whichever context renders.
#include <cstdint>
#include <vector>

#include "platform/speaker.h"

namespace tongen {

inline constexpr int stepTaps = 64;
inline constexpr int stepPhases = 512;  // sub-sample resolution of the table; linear between phases
// Samples a finished output sample must lag the newest step: half the kernel.
inline constexpr int stepLatencySamples = stepTaps / 2;

// The ringing table: stepPhases + 1 rows, interpolated linearly between neighbouring rows.
struct StepKernel {
    std::vector<float> values;  // row p, tap j: S(t) − (j ≥ 32 ? 1 : 0), t = j − 31 − p/stepPhases
};
const StepKernel& stepKernel();

// The 64 multiply-adds of one step, in the best form the processor runs (chosen once, at first use).
using RingingLoop = void (*)(float* out, const float* row, float delta, float between);
RingingLoop ringingLoop();

class BandLimitedSynth {
  public:
    // The level starts at initialLevel (the integral of no steps), with the gain at 0.
    BandLimitedSynth(int sampleRate, double initialLevel);

    int sampleRate() const { return sampleRate_; }
    // The level changes by `delta` at `periods`, which must not lie before an earlier step by more
    // than the kernel's reach into samples already finished.
    void addStep(std::int64_t periods, double delta);
    // The gain moves with a raised-cosine ramp from its value at `periods` to `target`.
    void rampGain(std::int64_t periods, double target);
    // How many samples are final once every step up to and including `periods` has been added.
    std::int64_t samplesCompleteAt(std::int64_t periods) const;
    std::int64_t samplesFinished() const { return finished_; }
    // Writes the next `count` finished samples (count ≤ samplesCompleteAt(...) − samplesFinished()).
    void finish(float* out, std::int64_t count);
    // Length of a gain ramp in timer periods, so the level can keep changing while the gain fades.
    std::int64_t rampPeriods() const { return rampPeriods_; }

  private:
    struct GainEvent {
        std::int64_t startSample;
        double from;
        double to;
    };
    double gainAt(std::int64_t sample) const;
    double eventGain(const GainEvent& event, std::int64_t sample) const;

    const StepKernel* kernel_;
    RingingLoop addRinging_;
    int sampleRate_;
    std::int64_t rampSamples_;
    std::int64_t rampPeriods_;
    std::vector<double> steps_;  // steps_[i]: exact level change at sample base_ + i
    // ringing_[i]: band-limiting correction of sample base_ + i. Float, like the output: it never
    // accumulates beyond the 64 samples of one kernel, and float halves the cost of the inner loop.
    std::vector<float> ringing_;
    std::int64_t base_ = 0;
    std::int64_t finished_ = 0;
    double integral_ = 0;
    static constexpr int gainEventSlots = 16;
    GainEvent gainEvents_[gainEventSlots];
    int gainEventCount_ = 1;  // gainEvents_[0] is the one in force at finished_
};

inline void BandLimitedSynth::addStep(std::int64_t periods, double delta) {
    // Exact position: periods × sampleRate / timerHz samples, split into whole sample and phase.
    std::int64_t scaled = periods * sampleRate_;
    std::int64_t whole = scaled / timerHz;
    std::int64_t remainder = scaled - whole * timerHz;
    std::int64_t phaseScaled = remainder * stepPhases;
    std::int64_t phase = phaseScaled / timerHz;
    float between = static_cast<float>(static_cast<double>(phaseScaled - phase * timerHz) * (1.0 / timerHz));
    std::int64_t first = whole - (stepTaps / 2 - 1) - base_;
    if (first < 0 || first + stepTaps > static_cast<std::int64_t>(ringing_.size())) return;  // never
    steps_[static_cast<std::size_t>(first + stepTaps / 2)] += delta;
    addRinging_(&ringing_[static_cast<std::size_t>(first)],
                &kernel_->values[static_cast<std::size_t>(phase * stepTaps)], static_cast<float>(delta),
                between);
}

}  // namespace tongen
