#pragma once
// The speaker on a virtual clock, for tests and benchmarks: no thread and no device. Every wait of the
// program thread (a full queue, an idle start, playNote, the end of the program, an idle key poll)
// advances virtual time instead of sleeping, so a 53-second sweep runs in milliseconds.
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/speaker.h"
#include "tests/support/tone_log.h"
#include "tests/support/virtual_time.h"

namespace tongen {

class VirtualSpeaker : public VirtualTime {
  public:
    // Installs itself as the speaker's sink; only one may exist at a time. With captureSamples the
    // band-limited signal is rendered at sampleRate and kept. The sound is speakerSound()'s unless given.
    explicit VirtualSpeaker(int sampleRate = 48000, bool captureSamples = false);
    VirtualSpeaker(int sampleRate, bool captureSamples, const SpeakerSound& sound);
    ~VirtualSpeaker();
    VirtualSpeaker(const VirtualSpeaker&) = delete;
    VirtualSpeaker& operator=(const VirtualSpeaker&) = delete;

    std::int64_t nowPeriods() const override;
    // Runs the player (and the renderer when capturing) for this many timer periods.
    void advanceBy(std::int64_t periods);
    void advanceTo(std::int64_t periods) override;

    bool playerIdle() const;
    // Entries in the order the player began them.
    const std::vector<ToneLogEntry>& toneLog() const;
    // Times at which the speaker fell silent and the player went idle.
    const std::vector<std::int64_t>& idleLog() const;
    // Every frequency passed to playTone with a nonzero duration, in call order (also rejected ones).
    const std::vector<long>& requestedFrequencies() const;
    // Interleaved frames of channels() samples each (left first).
    const std::vector<float>& samples() const;
    int sampleRate() const;
    int channels() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tongen
