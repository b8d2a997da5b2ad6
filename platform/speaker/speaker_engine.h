#pragma once
// The player and the renderer: takes tones off the shared queue on the queue's unit grid and turns the
// speaker's 1-bit level into band-limited samples. One engine belongs to one sink; only the context
// that currently renders for that sink calls into it (the SDL callback, a pacing thread, or the program
// thread on the virtual clock).
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/speaker/band_limited.h"
#include "platform/speaker/oscillator.h"
#include "platform/speaker/tone_log.h"
#include "platform/speaker/tone_queue.h"

namespace tongen {

// Bipolar level of the speaker cone at the default level, −12 dBFS.
inline const double speakerAmplitude = amplitudeOf(defaultLevelDb);

// Logs the virtual clock keeps; the real sinks pass none, so the player never allocates there.
struct PlayerLogs {
    std::vector<ToneLogEntry> tones;
    std::vector<std::int64_t> idle;
};

class SpeakerEngine {
  public:
    // sampleRate 0: the player only, no samples (the virtual clock without capture).
    SpeakerEngine(SpeakerShared& shared, int sampleRate, PlayerLogs* logs,
                  const SpeakerSound& sound = speakerSound());

    int sampleRate() const { return synth_ ? synth_->sampleRate() : 0; }
    // Samples per frame of render and collectFinished: 1, or 2 (left, right) for one side only.
    int channels() const { return channels_; }
    std::int64_t nowPeriods() const { return now_ < 0 ? 0 : now_; }
    // The next unit boundary the player has not yet looked at.
    std::int64_t nextBoundary() const { return nextBoundary_; }
    // Runs the player and the square wave up to and including `periods`.
    void advanceTo(std::int64_t periods);
    // The next `frames` frames, advancing the player as far as they need. The same samples come out
    // whatever the frame counts of successive calls.
    void render(float* out, std::int64_t frames);
    // Frames already final after advanceTo, appended to `out` (the virtual clock's capture).
    void collectFinished(std::vector<float>& out);
    std::int64_t samplesRendered() const { return synth_ ? synth_->samplesFinished() : 0; }
    // An idle player takes no tone before this many samples are rendered: a pacer that slept while the
    // player was idle renders the silence that became due meanwhile, and the tone that woke it comes
    // after that silence, not at its start.
    void startNoToneBefore(std::int64_t samples) { noToneBeforeSamples_ = samples; }
    // The end of the sink: a tone still sounding fades out from where the player stands, and no tone
    // is begun after it. Returns the frames still to render until the fade has reached silence (0
    // when it has), so the output ends on its ramp instead of a click.
    std::int64_t endSound();

  private:
    enum class State { idle, starting, playing, holding };
    void unitStep(std::int64_t t);
    bool beginNext(std::int64_t t);
    void goIdle(std::int64_t t);
    void soundOn(std::int64_t t, const ToneEntry& entry);
    void renderMono(float* out, std::int64_t frames);
    void soundOff(std::int64_t t);
    void waveEdge(std::int64_t t);
    void publish(std::uint32_t soundLeft);
    void bump();
    void wakeWaiters();
    void advanceUnwoken(std::int64_t periods);
    void renderFrames(float* out, std::int64_t frames);

    SpeakerShared& shared_;
    PlayerLogs* logs_;
    SpeakerSound sound_;
    double amplitude_;
    int channels_;
    std::unique_ptr<BandLimitedSynth> synth_;
    // Every waveform but the timer's square: that one keeps its edges on the timer-period grid below.
    std::unique_ptr<Oscillator> oscillator_;
    double highestHz_ = 0;           // pitches above it are silent
    std::vector<float> monoFrames_;  // one side only: the samples before they are spread to two

    std::int64_t now_ = -1;          // everything at or before this time is done
    std::int64_t nextBoundary_ = 0;  // next unit boundary the player has to look at

    // Player
    State state_ = State::idle;
    std::int64_t beginAt_ = 0;   // starting: when the first entry begins
    std::int64_t soundEnd_ = 0;  // playing: end of the sounding time
    std::int64_t entryEnd_ = 0;  // playing: end of the silent time
    ToneEntry entry_{};
    bool loggingEntry_ = false;
    bool wakePending_ = false;  // progress moved since the program thread was last woken
    std::int64_t noToneBeforeSamples_ = 0;
    bool ended_ = false;  // after endSound: the wave fades, the player takes nothing more

    // The speaker's wave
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
