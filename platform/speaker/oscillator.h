#pragma once
// The waveforms that run off a phase accumulator rather than the timer's count: sine and triangle at
// either pitch, and the square at the exact pitch. The phase (in cycles, double) advances sample by
// sample; where the square changes level or the triangle turns, a band-limited step or ramp goes in at
// the exact moment of the crossing, and a change of pitch keeps the phase and bends the slope there
// with a band-limited ramp, so the wave stays continuous and band-limited through every change.
// Owned by whichever context renders, like the synth it writes into.
#include <cstdint>

#include "platform/speaker.h"
#include "platform/speaker/band_limited.h"

namespace tongen {

class Oscillator {
  public:
    // `amplitude`: the square's plateau, the crest of sine and triangle.
    Oscillator(BandLimitedSynth& synth, Waveform waveform, double amplitude);

    // From `periods` on the wave runs at `cyclesPerSample`: from phase 0 (the rise through zero, the
    // square's high half) if it was not running, otherwise on from the phase it has reached.
    void setPitch(std::int64_t periods, double cyclesPerSample);
    // Every sample at or before `periods` is written, every crossing up to it placed.
    void runTo(std::int64_t periods);
    // The wave ends at `periods`: nothing after it is written (its gain must be 0 there).
    void stop(std::int64_t periods);

  private:
    void moveBy(double distance);
    // The crossings of a run of whole samples, gathered for the synth.
    struct CrossingBatch {
        static constexpr int size = 64;
        BandLimitedSynth::Crossing crossings[size];
        int count = 0;
    };
    void writeSample(std::int64_t sample);
    void runWholeSamples(std::int64_t count);
    double cross(CrossingBatch& batch, std::int64_t sample, double before, double phase);
    void flush(CrossingBatch& batch);
    double slopeAt(double cyclesPerSample) const;  // of the written wave, per sample

    BandLimitedSynth& synth_;
    Waveform waveform_;
    double amplitude_;
    bool running_ = false;
    std::int64_t next_ = 0;    // the next sample to write
    SamplePosition at_{0, 0};  // where the phase has been advanced to
    double phase_ = 0;         // cycles at at_, 0 ≤ phase_ < 1
    double cyclesPerSample_ = 0;
    double samplesPerCycle_ = 0;  // its inverse, so crossings are found by multiplying
    int tier_ = 0;                // the kernel of the level changes and turns at this pitch
    double nextCrossing_ = 0;     // phase of the next level change or turn, up to 1.25
    bool high_ = false;           // square: the level is at +amplitude (it starts at −amplitude)
    bool rising_ = true;          // triangle: on its way up
    // Sine by rotation from the last exact value: cos and sin of 2π phase, and of one sample's turn.
    double cosine_ = 1, sine_ = 0, turnCosine_ = 1, turnSine_ = 0;
    int rotations_ = 0;  // since the last exact value; -1 when the next sample needs one
};

}  // namespace tongen
