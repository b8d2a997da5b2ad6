#pragma once
// What the speaker sounds for the entry the player has begun, as band-limited steps. The timer's square
// runs off the entry's divisor in the counter's square-wave mode: its edges fall on the timer-period grid,
// high for (D + 1) / 2 periods and low for D / 2, and a new divisor is taken up at the next half-period
// boundary, as the counter reloads. Every other waveform, and any waveform at the exact pitch, follows the
// entry's sounding pitch through the Oscillator. Sound switches on and off under the synth's gain ramp, so
// the wave runs on through a fade and stops writing once the fade is over.
// Owned by the context that renders for the sink, with the player that switches it.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include "platform/speaker/band_limited.h"
#include "platform/speaker/oscillator.h"
#include "platform/speaker/tone_queue.h"

namespace tongen {

class SpeakerWave {
  public:
    // `synth` null: no samples, only whether the speaker sounds and at which divisor.
    SpeakerWave(BandLimitedSynth* synth, const SpeakerSound& sound);

    // From `periods` on the speaker sounds `entry`; a wave already sounding goes on from where it stands
    // at the new pitch.
    void soundOn(std::int64_t periods, const ToneEntry& entry);
    // From `periods` on the speaker is silent: the wave fades out under the gain ramp.
    void soundOff(std::int64_t periods);
    // The end of the sink at `periods`: a sounding wave fades from there. Returns how many samples from
    // the start reach the first one the last fade leaves at a gain of exactly 0 (0 without samples).
    std::int64_t endSound(std::int64_t periods);
    // Places every edge, and ends a finished fade, at or before `limit`. The caller runs the player's
    // boundaries between calls, so that at equal times the player goes first and a pitch begun at an
    // edge governs the half after it. Inline: it runs on every unit boundary of every render call.
    void runEdges(std::int64_t limit) {
        const bool timerEdges = !oscillator_;
        while (true) {
            // The common case: a sounding square between two of the player's boundaries.
            if (timerEdges && waveRunning_ && sounding_) {
                nextEdge_ = synth_->addSquareEdges(nextEdge_, limit, high_, (waveDivisor_ + 1) / 2,
                                                   waveDivisor_ / 2, 2 * amplitude_, edgeTier_);
            }
            std::int64_t edge = timerEdges && waveRunning_ ? nextEdge_ : never;
            std::int64_t stop = waveRunning_ && !sounding_ ? waveStopAt_ : never;
            std::int64_t t = std::min(edge, stop);
            if (t > limit) return;
            if (t == stop && t < edge)
                endFade(t);
            else
                waveEdge(t);
        }
    }
    // The oscillator's samples written up to `periods` (the timer's square has them once its edges are).
    void runTo(std::int64_t periods) {
        if (oscillator_) oscillator_->runTo(periods);
    }

  private:
    static constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();
    void waveEdge(std::int64_t t);
    void endFade(std::int64_t t);

    BandLimitedSynth* synth_;
    double amplitude_;
    // Every waveform but the timer's square: that one keeps its edges on the timer-period grid below.
    std::unique_ptr<Oscillator> oscillator_;
    PitchMode pitch_;
    double highestHz_ = 0;  // pitches above it are silent

    bool sounding_ = false;
    bool waveRunning_ = false;     // sounding, or fading out after sound stopped
    std::int64_t waveStopAt_ = 0;  // fading: when the gain has reached 0 and edges may stop
    std::int64_t fadeFrom_ = 0;    // where the last fade began
    bool high_ = false;
    std::int64_t nextEdge_ = 0;
    int waveDivisor_ = 0;
    int edgeDivisor_ = 0;  // the divisor whose kernel tier the edges use
    int edgeTier_ = 0;
};

}  // namespace tongen
