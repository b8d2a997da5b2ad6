#include "platform/speaker/oscillator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace tongen {

namespace {
constexpr double twoPi = 2 * std::numbers::pi;
constexpr double noCrossing = std::numeric_limits<double>::infinity();
// The sine turns by multiplication between exact values of sin and cos; this many turns in a row stay
// within about 1e-14 of the exact value.
constexpr int rotationsPerExactValue = 64;

SamplePosition later(SamplePosition at, double distance) {
    at.fraction += distance;
    if (at.fraction >= 1) {
        at.whole += static_cast<std::int64_t>(at.fraction);
        at.fraction -= std::floor(at.fraction);
    }
    return at;
}
}  // namespace

Oscillator::Oscillator(BandLimitedSynth& synth, Waveform waveform, double amplitude)
    : synth_(synth), waveform_(waveform), amplitude_(amplitude) {}

double Oscillator::slopeAt(double cyclesPerSample) const {
    switch (waveform_) {
        case Waveform::sine:
            return amplitude_ * twoPi * cyclesPerSample * std::cos(twoPi * phase_);
        case Waveform::triangle:
            return (rising_ ? 4 : -4) * amplitude_ * cyclesPerSample;
        case Waveform::square:
            break;
    }
    return 0;
}

void Oscillator::setPitch(std::int64_t periods, double cyclesPerSample) {
    SamplePosition at = synth_.positionOf(periods);
    if (running_) {
        runTo(periods);
        // The phase goes on; only the slope bends here.
        double bend = slopeAt(cyclesPerSample) - slopeAt(cyclesPerSample_);
        if (bend != 0) synth_.addRamp(at, bend);
        cyclesPerSample_ = cyclesPerSample;
    } else {
        running_ = true;
        at_ = at;
        next_ = at.fraction == 0 ? at.whole : at.whole + 1;
        phase_ = 0;
        cyclesPerSample_ = cyclesPerSample;
        switch (waveform_) {
            case Waveform::square:
                if (!high_) synth_.addStep(at, 2 * amplitude_);
                high_ = true;
                nextCrossing_ = 0.5;
                break;
            case Waveform::triangle:
                rising_ = true;
                nextCrossing_ = 0.25;
                synth_.addRamp(at, slopeAt(cyclesPerSample));
                break;
            case Waveform::sine:
                nextCrossing_ = noCrossing;
                synth_.addRamp(at, slopeAt(cyclesPerSample));
                break;
        }
    }
    tier_ = kernelTierFor(cyclesPerSample);
    samplesPerCycle_ = 1 / cyclesPerSample;
    turnCosine_ = std::cos(twoPi * cyclesPerSample);
    turnSine_ = std::sin(twoPi * cyclesPerSample);
    rotations_ = -1;
}

void Oscillator::moveBy(double distance) {
    double target = phase_ + distance * cyclesPerSample_;
    // At most 0.45 cycles per sample: one crossing per move, or two across the end of a cycle.
    while (target >= nextCrossing_) {
        double ahead = std::clamp((nextCrossing_ - phase_) * samplesPerCycle_, 0.0, distance);
        SamplePosition crossing = later(at_, ahead);
        if (waveform_ == Waveform::square) {
            synth_.addStep(crossing, high_ ? -2 * amplitude_ : 2 * amplitude_, tier_);
            high_ = !high_;
        } else {
            synth_.addRamp(crossing, (rising_ ? -8 : 8) * amplitude_ * cyclesPerSample_, tier_);
            rising_ = !rising_;
        }
        nextCrossing_ += 0.5;
    }
    if (target >= 1) {
        target -= 1;
        nextCrossing_ -= 1;
    }
    phase_ = target;
    at_ = later(at_, distance);
}

void Oscillator::writeSample(std::int64_t sample) {
    switch (waveform_) {
        case Waveform::square:
            return;  // its level is the synth's sum of steps
        case Waveform::triangle: {
            double p = phase_;
            double value = p < 0.25 ? 4 * p : p < 0.75 ? 2 - 4 * p : 4 * p - 4;
            synth_.addSample(sample, static_cast<float>(amplitude_ * value));
            return;
        }
        case Waveform::sine:
            if (rotations_ < 0 || rotations_ >= rotationsPerExactValue) {
                cosine_ = std::cos(twoPi * phase_);
                sine_ = std::sin(twoPi * phase_);
                rotations_ = 0;
            }
            synth_.addSample(sample, static_cast<float>(amplitude_ * sine_));
            return;
    }
}

void Oscillator::runTo(std::int64_t periods) {
    if (!running_) return;
    SamplePosition until = synth_.positionOf(periods);
    if (next_ <= until.whole && !(at_.fraction == 0 && at_.whole == next_ - 1)) {
        // From between two samples to the next one.
        moveBy(static_cast<double>(next_ - at_.whole) - at_.fraction);
        at_ = {next_, 0};
        rotations_ = -1;  // a part of a sample: the next value is an exact one
        writeSample(next_);
        ++next_;
    }
    if (next_ <= until.whole) runWholeSamples(std::min(until.whole - next_ + 1, synth_.roomFrom(next_)));
    double rest = static_cast<double>(until.whole - at_.whole) + (until.fraction - at_.fraction);
    if (rest > 0) {
        moveBy(rest);
        at_ = until;
        rotations_ = -1;
    }
}

void Oscillator::runWholeSamples(std::int64_t count) {
    // From sample next_ − 1 on, a whole sample at a time: the phase adds up, and a crossing inside a
    // sample goes in where the phase reaches it (the crossings to the synth a batch at a time).
    float* out = synth_.samplesFrom(next_, count);
    double phase = phase_;
    const double step = cyclesPerSample_;
    CrossingBatch batch;
    // The next phase at which something happens: a crossing, or the end of the cycle.
    double event = std::min(nextCrossing_, 1.0);
    switch (waveform_) {
        case Waveform::square:
            for (std::int64_t i = 0; i < count; ++i) {
                double before = phase;
                phase += step;
                if (phase >= event) {
                    phase = cross(batch, next_ + i, before, phase);
                    event = std::min(nextCrossing_, 1.0);
                }
            }
            break;
        case Waveform::triangle:
            for (std::int64_t i = 0; i < count; ++i) {
                double before = phase;
                phase += step;
                if (phase >= event) {
                    phase = cross(batch, next_ + i, before, phase);
                    event = std::min(nextCrossing_, 1.0);
                }
                // Rising through 0 (4p below a quarter, 4p − 4 above three quarters), or falling.
                double value = rising_ ? 4 * phase - (phase >= 0.5 ? 4 : 0) : 2 - 4 * phase;
                out[i] += static_cast<float>(amplitude_ * value);
            }
            break;
        case Waveform::sine: {
            double c = cosine_, s = sine_;
            int rotations = rotations_;
            for (std::int64_t i = 0; i < count; ++i) {
                phase += step;
                if (phase >= 1) phase -= 1;
                if (rotations < 0 || rotations >= rotationsPerExactValue) {
                    c = std::cos(twoPi * phase);
                    s = std::sin(twoPi * phase);
                    rotations = 0;
                } else {
                    double turned = c * turnCosine_ - s * turnSine_;
                    s = s * turnCosine_ + c * turnSine_;
                    c = turned;
                    ++rotations;
                }
                out[i] += static_cast<float>(amplitude_ * s);
            }
            cosine_ = c;
            sine_ = s;
            rotations_ = rotations;
            break;
        }
    }
    flush(batch);
    phase_ = phase;
    next_ += count;
    at_ = {next_ - 1, 0};
}

double Oscillator::cross(CrossingBatch& batch, std::int64_t sample, double before, double phase) {
    // The crossings the phase has passed in the sample before `sample`, then the end of the cycle;
    // returns the phase brought back below 1.
    while (phase >= nextCrossing_) {
        double ahead = std::clamp((nextCrossing_ - before) * samplesPerCycle_, 0.0, 1.0);
        SamplePosition at = ahead < 1 ? SamplePosition{sample - 1, ahead} : SamplePosition{sample, 0.0};
        if (waveform_ == Waveform::square) {
            batch.crossings[batch.count++] = {at, high_ ? -2 * amplitude_ : 2 * amplitude_};
            high_ = !high_;
        } else {
            batch.crossings[batch.count++] = {at, (rising_ ? -8 : 8) * amplitude_ * cyclesPerSample_};
            rising_ = !rising_;
        }
        if (batch.count == CrossingBatch::size) flush(batch);
        nextCrossing_ += 0.5;
    }
    if (phase >= 1) {
        phase -= 1;
        nextCrossing_ -= 1;
    }
    return phase;
}

void Oscillator::flush(CrossingBatch& batch) {
    if (batch.count == 0) return;
    synth_.addCrossings(batch.crossings, batch.count, waveform_ != Waveform::square, tier_);
    batch.count = 0;
}

void Oscillator::stop(std::int64_t periods) {
    runTo(periods);
    running_ = false;
}

}  // namespace tongen
