#pragma once
// The queue player: takes tones off the shared queue on the queue's unit grid and switches the speaker's
// wave on and off for them. It looks at its state once on every unit boundary t (unitPeriods apart);
// "tick" below means t is also a tick boundary (a multiple of tickPeriods).
//
//   idle      -> starting  tick, the queue holds a tone and noToneBefore samples are rendered;
//                          the first entry is due one unit later
//   starting  -> playing   that unit is over: the first entry is taken and sounds
//   starting  -> idle      the queue was emptied meanwhile (only a stop does that)
//   playing   -> playing   the entry's sounding and silent units are over and the next one waits
//                          (its sounding units over first, the speaker falls silent for the silent ones);
//                          while the program thread lets a held pitch renew itself (SpeakerShared's
//                          renewing), the same entry begins again and the queue stays as it stands
//   playing   -> holding   the entry is over and nothing waits: the speaker keeps its last pitch, or
//                          silence ...
//   playing   -> idle      ... unless t is a tick, when it goes idle at once
//   holding   -> playing   a tone waits
//   holding   -> idle      tick
//   any       -> idle      tick with a stop request: the queue is emptied, the speaker falls silent
//   after end()            the player takes nothing more, in whatever state it stood
//
// The program thread's waits sleep on the progress counter; it moves when the player starts, begins an
// entry, reaches the last noteReturnUnits sounding units of one or its sounding end, goes idle or
// carries out a stop, and the sleepers are woken once per render call (wakeWaiters).
// Owned by the one context that renders for the sink, like the wave it switches.
#include <atomic>
#include <cstdint>

#include "platform/speaker/band_limited.h"
#include "platform/speaker/speaker_wave.h"
#include "platform/speaker/tone_queue.h"
#include "platform/speaker/tone_starts.h"

namespace tongen {

// What the player begins and when it goes idle, told as it happens to a log that keeps it: the tests'
// virtual clock keeps one (tests/support/tone_log.h); the real sinks give none, and their reports to the
// tone log's thread go through the ring of reportStarts instead.
class PlayerLog {
  public:
    // An entry taken off the queue begins to sound (or to rest, for a silent one) at `periods`.
    virtual void entryBegun(std::int64_t periods, const ToneEntry& entry) = 0;
    // The entry begun last is over at `periods`: its sounding and silent time, or cut short by a stop.
    virtual void entryEnded(std::int64_t periods) = 0;
    // The speaker falls silent and the player goes idle at `periods`.
    virtual void wentIdle(std::int64_t periods) = 0;

  protected:
    ~PlayerLog() = default;
};

class Player {
  public:
    // `synth`: the renderer whose finished samples the noToneBefore rule counts; null without samples.
    Player(SpeakerShared& shared, PlayerLog* log, SpeakerWave& wave, const BandLimitedSynth* synth);

    // The next unit boundary the player has not yet looked at.
    std::int64_t nextBoundary() const { return nextBoundary_; }
    // Looks at the state on nextBoundary() and moves on to the boundary after it.
    void unitStep() {
        stepAt(nextBoundary_);
        nextBoundary_ += unitPeriods;
    }
    // Wakes the program thread's waits if the progress counter moved since the last call.
    void wakeWaiters();
    // An idle player takes no tone before this many samples are rendered: a pacer that slept while the
    // player was idle renders the silence that became due meanwhile, and the tone that woke it comes
    // after that silence, not at its start.
    void startNoToneBefore(std::int64_t samples) { noToneBeforeSamples_ = samples; }
    // The end of the sink: no tone is begun after it.
    void end() { ended_ = true; }
    // How long the tones already queued keep the player busy from its next boundary on, in timer
    // periods: what is left of the entry it plays and every waiting one. Only the rendering context asks.
    std::int64_t periodsQueued() const;
    // From now on every tone begun, and every moment the speaker falls silent, goes to `ring` with the
    // stamp the sink keeps up to date; renewals of a held pitch that continue its sound are left out.
    void reportStarts(ToneStartRing* ring, const RenderStamp* stamp) {
        starts_ = ring;
        stamp_ = stamp;
    }
    // Reports the ring had no room for (the log's thread fell behind).
    std::uint64_t startsLost() const { return startsLost_.load(std::memory_order_relaxed); }

  private:
    enum class State { idle, starting, playing, holding };
    void stepAt(std::int64_t t);
    bool beginNext(std::int64_t t);
    void goIdle(std::int64_t t);
    void endLoggedEntry(std::int64_t t);
    void publish(std::uint32_t soundLeft);
    void bump();
    void reportStart(std::int64_t t, const ToneEntry& entry);
    void reportSilence(std::int64_t t);
    std::int64_t samplesRendered() const { return synth_ ? synth_->samplesFinished() : 0; }

    SpeakerShared& shared_;
    PlayerLog* log_;
    SpeakerWave& wave_;
    const BandLimitedSynth* synth_;

    std::int64_t nextBoundary_ = 0;
    State state_ = State::idle;
    std::int64_t beginAt_ = 0;   // starting: when the first entry begins
    std::int64_t soundEnd_ = 0;  // playing: end of the sounding time
    std::int64_t entryEnd_ = 0;  // playing: end of the silent time
    ToneEntry entry_{};
    bool loggingEntry_ = false;
    bool wakePending_ = false;  // progress moved since the program thread was last woken
    std::int64_t noToneBeforeSamples_ = 0;
    bool ended_ = false;

    ToneStartRing* starts_ = nullptr;
    const RenderStamp* stamp_ = nullptr;
    bool reportedSounding_ = false;  // the last report was a tone, and the speaker still sounds it
    ToneEntry reported_{};
    std::atomic<std::uint64_t> startsLost_{0};
};

}  // namespace tongen
