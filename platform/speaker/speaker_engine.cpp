#include "platform/speaker/speaker_engine.h"

#include <algorithm>
#include <cmath>

namespace tongen {

namespace {
// How far the renderer runs ahead between collections, in periods: one unit is about 82 samples.
constexpr std::int64_t renderChunkPeriods = unitPeriods;
// One side only: frames are rendered in pieces of this many, then spread to two channels.
constexpr std::int64_t monoPieceFrames = 1024;

// Holds every sample within full scale and returns how many reached it. The levels leave every sample
// below full scale (highestLevelDb), so this only counts what would otherwise clip unseen further on.
std::uint64_t holdWithinFullScale(float* samples, std::int64_t count) {
    std::uint64_t reached = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        const float sample = samples[i];
        reached += std::abs(sample) >= 1.0f;
        samples[i] = std::clamp(sample, -1.0f, 1.0f);
    }
    return reached;
}

std::unique_ptr<BandLimitedSynth> synthFor(int sampleRate, const SpeakerSound& sound) {
    if (sampleRate <= 0) return nullptr;
    // The square's level sits at its low half while silent; sine and triangle rest at 0.
    double restLevel = sound.waveform == Waveform::square ? -amplitudeOf(sound.levelDb) : 0;
    return std::make_unique<BandLimitedSynth>(sampleRate, restLevel);
}
}  // namespace

SpeakerEngine::SpeakerEngine(SpeakerShared& shared, int sampleRate, PlayerLog* log, const SpeakerSound& sound)
    : sound_(sound),
      channels_(channelsOf(sound.channel)),
      synth_(synthFor(sampleRate, sound)),
      wave_(synth_.get(), sound),
      player_(shared, log, wave_, synth_.get()) {
    if (synth_ && channels_ > 1) monoFrames_.resize(monoPieceFrames);
}

std::int64_t SpeakerEngine::endSound() {
    player_.end();
    // The player has run up to now_ already; the fade can begin no earlier.
    std::int64_t silentSample = wave_.endSound(nowPeriods());
    return std::max<std::int64_t>(0, silentSample - samplesRendered());
}

void SpeakerEngine::advanceTo(std::int64_t periods) {
    advanceUnwoken(periods);
    player_.wakeWaiters();
}

void SpeakerEngine::advanceUnwoken(std::int64_t periods) {
    while (true) {
        std::int64_t boundary = player_.nextBoundary();
        wave_.runEdges(std::min(boundary - 1, periods));
        if (boundary > periods) break;
        wave_.runTo(boundary);  // the old pitch up to the boundary
        player_.unitStep();
    }
    wave_.runTo(periods);
    now_ = std::max(now_, periods);
}

void SpeakerEngine::collectFinished(std::vector<float>& out) {
    if (!synth_) return;
    std::int64_t ready = synth_->samplesCompleteAt(now_) - synth_->samplesFinished();
    if (ready <= 0) return;
    std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(ready * channels_));
    if (channels_ == 1) {
        synth_->finish(out.data() + at, ready);
        return countClipped(out.data() + at, ready);
    }
    for (std::int64_t done = 0; done < ready;) {
        std::int64_t count = std::min(ready - done, monoPieceFrames);
        synth_->finish(monoFrames_.data(), count);
        float* frames = out.data() + at + static_cast<std::size_t>(done * 2);
        const int side = sound_.channel == OutputChannel::left ? 0 : 1;
        for (std::int64_t i = 0; i < count; ++i) {
            frames[2 * i + side] = monoFrames_[static_cast<std::size_t>(i)];
            frames[2 * i + 1 - side] = 0.0f;
        }
        done += count;
    }
    countClipped(out.data() + at, ready * 2);
}

void SpeakerEngine::countClipped(float* samples, std::int64_t count) {
    if (std::uint64_t reached = holdWithinFullScale(samples, count))
        clipped_.fetch_add(reached, std::memory_order_release);
}

void SpeakerEngine::render(float* out, std::int64_t frames) {
    renderFrames(out, frames);
    if (synth_) countClipped(out, frames * channels_);
    player_.wakeWaiters();
}

void SpeakerEngine::renderFrames(float* out, std::int64_t frames) {
    if (channels_ == 1) return renderMono(out, frames);
    // One side only: the other is written as exact zeros.
    const int side = sound_.channel == OutputChannel::left ? 0 : 1;
    while (frames > 0) {
        std::int64_t count = std::min(frames, monoPieceFrames);
        renderMono(monoFrames_.data(), count);
        for (std::int64_t i = 0; i < count; ++i) {
            out[2 * i + side] = monoFrames_[static_cast<std::size_t>(i)];
            out[2 * i + 1 - side] = 0.0f;
        }
        out += 2 * count;
        frames -= count;
    }
}

void SpeakerEngine::renderMono(float* out, std::int64_t frames) {
    while (frames > 0) {
        std::int64_t ready = synth_->samplesCompleteAt(now_) - synth_->samplesFinished();
        if (ready <= 0) {
            advanceUnwoken(now_ + renderChunkPeriods);
            continue;
        }
        std::int64_t count = std::min(ready, frames);
        synth_->finish(out, count);
        out += count;
        frames -= count;
    }
}

}  // namespace tongen
