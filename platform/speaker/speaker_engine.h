#pragma once
// The glue one sink renders through: the player (platform/speaker/player.h) on the queue's unit grid,
// the wave it switches (platform/speaker/speaker_wave.h), and the band-limited synth both write into,
// read out as frames of the sink's channel layout. One engine belongs to one sink; only the context
// that currently renders for that sink calls into it (the SDL callback, a pacing thread, or the program
// thread on the virtual clock).
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/speaker/band_limited.h"
#include "platform/speaker/player.h"
#include "platform/speaker/speaker_wave.h"
#include "platform/speaker/tone_queue.h"

namespace tongen {

class SpeakerEngine {
  public:
    // sampleRate 0: the player only, no samples (the virtual clock without capture).
    SpeakerEngine(SpeakerShared& shared, int sampleRate, PlayerLog* log,
                  const SpeakerSound& sound = speakerSound());

    int sampleRate() const { return synth_ ? synth_->sampleRate() : 0; }
    // Samples per frame of render and collectFinished: 1, or 2 (left, right) for one side only.
    int channels() const { return channels_; }
    std::int64_t nowPeriods() const { return now_ < 0 ? 0 : now_; }
    // The next unit boundary the player has not yet looked at.
    std::int64_t nextBoundary() const { return player_.nextBoundary(); }
    // Runs the player and the square wave up to and including `periods`.
    void advanceTo(std::int64_t periods);
    // The next `frames` frames, advancing the player as far as they need. The same samples come out
    // whatever the frame counts of successive calls.
    void render(float* out, std::int64_t frames);
    // Frames already final after advanceTo, appended to `out` (the virtual clock's capture).
    void collectFinished(std::vector<float>& out);
    std::int64_t samplesRendered() const { return synth_ ? synth_->samplesFinished() : 0; }
    // Timer periods the queued tones keep the player busy from where it stands (Player::periodsQueued).
    std::int64_t periodsQueued() const { return player_.periodsQueued(); }
    // An idle player takes no tone before this many samples are rendered (Player::startNoToneBefore).
    void startNoToneBefore(std::int64_t samples) { player_.startNoToneBefore(samples); }
    // Samples that reached full scale (magnitude 1) and were held there: the last guard before any sink,
    // which the levels of the speaker never reach. Read by any thread.
    std::uint64_t clippedSamples() const { return clipped_.load(std::memory_order_acquire); }
    // The end of the sink: a tone still sounding fades out from where the player stands, and no tone
    // is begun after it. Returns the frames still to render until the fade has reached silence (0
    // when it has), so the output ends on its ramp instead of a click.
    std::int64_t endSound();
    // The tone log's reports (Player::reportStarts), stamped with what setRenderStamp last said.
    void reportStarts(ToneStartRing* ring) { player_.reportStarts(ring, &stamp_); }
    void setRenderStamp(const RenderStamp& stamp) { stamp_ = stamp; }
    std::uint64_t startsLost() const { return player_.startsLost(); }

  private:
    void renderMono(float* out, std::int64_t frames);
    void advanceUnwoken(std::int64_t periods);
    void renderFrames(float* out, std::int64_t frames);
    void countClipped(float* samples, std::int64_t count);

    SpeakerSound sound_;
    int channels_;
    std::unique_ptr<BandLimitedSynth> synth_;  // null: the player only
    SpeakerWave wave_;
    Player player_;
    std::vector<float> monoFrames_;          // one side only: the samples before they are spread to two
    std::atomic<std::uint64_t> clipped_{0};  // written by the rendering context only
    RenderStamp stamp_;

    std::int64_t now_ = -1;  // everything at or before this time is done
};

}  // namespace tongen
