#pragma once
// Band-limited synthesis: every level change is a band-limited step placed at its exact time, every
// change of slope a band-limited ramp, and a slow gain multiplies the result where sound starts or stops.
//
// A step of height d at sample position x = i + fraction is split in two: the exact step d, summed into
// the level from sample i + 1 on, and the ringing d × (S(k − x) − u(k − x)) added directly to the 128
// samples k = i − 63 .. i + 64 (S: the step band-limited by a windowed-sinc impulse, u: the ideal step).
// So output sample n is d × S(n − x), the level is exact whatever the table's rounding (a held tone
// never drifts, and rounding errors do not pile up in the running sum), and the ringing is zero beyond
// the kernel. A change of slope by s at x adds s × (R(k − x) − r(k − x)) in the same way (R: the
// integral of S, r: the ideal ramp); the waveform that bends there writes its own exact samples with
// addSample. Owned by whichever context renders.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/speaker.h"

namespace tongen {

// The kernels themselves, one for each band of pitches, and how each was chosen, are band_limited.cpp's;
// the longest, for the lowest pitches and for every start and bend, reaches this many samples.
inline constexpr int stepTaps = 128;
inline constexpr int stepPhases = 512;  // sub-sample resolution of the tables; linear between phases
// Samples a finished output sample must lag the newest step: half the longest kernel.
inline constexpr int stepLatencySamples = stepTaps / 2;

// The kernel (its tier) for a pitch of `cyclesPerSample`, its share of the sample rate.
int kernelTierFor(double cyclesPerSample);

// A moment in samples: the whole sample at or before it and the fraction after that, 0 ≤ fraction < 1.
struct SamplePosition {
    std::int64_t whole;
    double fraction;
};

class BandLimitedSynth {
  public:
    // The level starts at initialLevel (the integral of no steps), with the gain at 0.
    BandLimitedSynth(int sampleRate, double initialLevel);

    int sampleRate() const { return sampleRate_; }
    // Where a moment in timer periods lies in samples, exactly.
    SamplePosition positionOf(std::int64_t periods) const;
    // The level changes by `delta` at `periods`, band-limited by the kernel of `tier`; it must not lie
    // before an earlier step by more than the kernel's reach into samples already finished.
    void addStep(std::int64_t periods, double delta, int tier = 0);
    // The same at a moment between timer periods.
    void addStep(SamplePosition at, double delta, int tier = 0);
    // The timer's square wave up to one of the player's moments: edges from `next` on while they lie at
    // or before `limit`, each a step of ±height (up after a low half), a high half lasting highPeriods and
    // a low one lowPeriods; the same steps as addStep at each edge, with the position kept up by sums.
    // Returns the first edge after `limit`; `high` follows the level.
    std::int64_t addSquareEdges(std::int64_t next, std::int64_t limit, bool& high, std::int64_t highPeriods,
                                std::int64_t lowPeriods, double height, int tier);
    // A level change (or, with `ramps`, a change of slope) at each of `count` moments, in one call.
    struct Crossing {
        SamplePosition at;
        double delta;
    };
    void addCrossings(const Crossing* crossings, int count, bool ramps, int tier);
    // The slope of what addSample writes changes by `slopeDelta` (per sample) at `at`.
    void addRamp(SamplePosition at, double slopeDelta, int tier = 0);
    // Adds `value` to one sample that is not yet finished: the exact value of a waveform that is not a
    // level of steps, written once per sample.
    void addSample(std::int64_t sample, float value) {
        touched_ = std::max(touched_, sample + 1);
        ringing_[0][static_cast<std::size_t>(sample - base_)] += value;
    }
    // The same for `count` samples from `sample` on: where to add them.
    float* samplesFrom(std::int64_t sample, std::int64_t count) {
        touched_ = std::max(touched_, sample + count);
        return &ringing_[0][static_cast<std::size_t>(sample - base_)];
    }
    // How many samples from `sample` on samplesFrom may write.
    std::int64_t roomFrom(std::int64_t sample) const {
        return static_cast<std::int64_t>(ringing_[0].size()) - (sample - base_);
    }
    // The gain moves with a raised-cosine ramp from its value at `periods` to `target`.
    void rampGain(std::int64_t periods, double target);
    // How many samples are final once every step up to and including `periods` has been added.
    std::int64_t samplesCompleteAt(std::int64_t periods) const;
    std::int64_t samplesFinished() const { return finished_; }
    // Writes the next `count` finished samples (count ≤ samplesCompleteAt(...) − samplesFinished()).
    void finish(float* out, std::int64_t count);
    // Length of a gain ramp in timer periods, so the level can keep changing while the gain fades.
    std::int64_t rampPeriods() const { return rampPeriods_; }
    // From this long after a fade begins every sample has a gain of exactly 0, so a waveform may stop
    // writing samples without a click.
    std::int64_t silentAfterPeriods() const { return silentAfterPeriods_; }

  private:
    struct GainEvent {
        std::int64_t startSample;
        double from;
        double to;
    };
    double gainAt(std::int64_t sample) const;
    double eventGain(const GainEvent& event, std::int64_t sample) const;
    void addRinging(std::int64_t whole, std::int64_t phase, float between, int taps, const float* table,
                    double delta);

    // One kernel's tables as the steps read them: stepPhases + 1 rows of `taps` each, interpolated
    // linearly between neighbouring rows, the ringing of a step and of a ramp.
    struct Kernel {
        int taps;
        const float* steps;
        const float* ramps;
    };
    static const Kernel* kernelTables();  // by tier; built once, shared by every synth
    const Kernel* kernels_;
    // The multiply-adds of one step, in the best form the processor runs (chosen once, at first use).
    using RingingLoop = void (*)(float* out, const float* row, int taps, float delta, float between);
    RingingLoop addRinging_;
    int sampleRate_;
    std::int64_t rampSamples_;
    std::int64_t rampPeriods_;
    std::int64_t silentAfterPeriods_;
    std::vector<double> steps_;  // steps_[i]: exact level change at sample base_ + i
    // ringing_[lane][i]: band-limiting correction of sample base_ + i, and the exact samples of a waveform
    // written there; the output is the sum of the lanes. Float, like the output: it never accumulates
    // beyond the samples of one kernel, and float halves the cost of the inner loop. Steps take the two
    // lanes in turn: a step a sample or so after the one before it (every step of the highest pitches)
    // would otherwise read back, at another alignment, what that one has just stored, and stall the
    // processor until those stores are done.
    static constexpr int ringingLanes = 2;
    std::vector<float> ringing_[ringingLanes];
    int nextLane_ = 0;
    std::int64_t base_ = 0;
    std::int64_t finished_ = 0;
    std::int64_t touched_ = 0;  // one past the last sample any step, ramp or sample has written to
    double integral_ = 0;
    static constexpr int gainEventSlots = 16;
    GainEvent gainEvents_[gainEventSlots];
    int gainEventCount_ = 1;  // gainEvents_[0] is the one in force at finished_
};

inline SamplePosition BandLimitedSynth::positionOf(std::int64_t periods) const {
    std::int64_t scaled = periods * sampleRate_;
    std::int64_t whole = scaled / timerHz;
    return {whole, static_cast<double>(scaled - whole * timerHz) * (1.0 / timerHz)};
}

inline void BandLimitedSynth::addRinging(std::int64_t whole, std::int64_t phase, float between, int taps,
                                         const float* table, double delta) {
    std::int64_t first = whole - (taps / 2 - 1) - base_;
    if (first < 0 || first + taps > static_cast<std::int64_t>(ringing_[0].size())) return;  // never
    touched_ = std::max(touched_, base_ + first + taps);
    std::vector<float>& lane = ringing_[nextLane_];
    nextLane_ ^= 1;
    addRinging_(&lane[static_cast<std::size_t>(first)], table + phase * taps, taps, static_cast<float>(delta),
                between);
}

inline void BandLimitedSynth::addStep(std::int64_t periods, double delta, int tier) {
    // Exact position: periods × sampleRate / timerHz samples, split into whole sample and phase.
    std::int64_t scaled = periods * sampleRate_;
    std::int64_t whole = scaled / timerHz;
    std::int64_t remainder = scaled - whole * timerHz;
    std::int64_t phaseScaled = remainder * stepPhases;
    std::int64_t phase = phaseScaled / timerHz;
    float between = static_cast<float>(static_cast<double>(phaseScaled - phase * timerHz) * (1.0 / timerHz));
    std::int64_t at = whole + 1 - base_;
    if (at < 0 || at >= static_cast<std::int64_t>(steps_.size())) return;  // never
    steps_[static_cast<std::size_t>(at)] += delta;
    const Kernel& kernel = kernels_[tier];
    addRinging(whole, phase, between, kernel.taps, kernel.steps, delta);
}

inline void BandLimitedSynth::addStep(SamplePosition at, double delta, int tier) {
    double scaled = at.fraction * stepPhases;
    auto phase = static_cast<std::int64_t>(scaled);
    std::int64_t index = at.whole + 1 - base_;
    if (index < 0 || index >= static_cast<std::int64_t>(steps_.size())) return;  // never
    steps_[static_cast<std::size_t>(index)] += delta;
    const Kernel& kernel = kernels_[tier];
    addRinging(at.whole, phase, static_cast<float>(scaled - static_cast<double>(phase)), kernel.taps,
               kernel.steps, delta);
}

inline void BandLimitedSynth::addRamp(SamplePosition at, double slopeDelta, int tier) {
    double scaled = at.fraction * stepPhases;
    auto phase = static_cast<std::int64_t>(scaled);
    const Kernel& kernel = kernels_[tier];
    addRinging(at.whole, phase, static_cast<float>(scaled - static_cast<double>(phase)), kernel.taps,
               kernel.ramps, slopeDelta);
}

}  // namespace tongen
