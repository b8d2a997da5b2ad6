#include "platform/speaker/speaker_engine.h"

#include <algorithm>
#include <limits>

#include "platform/speaker/futex.h"

namespace tongen {

namespace {
constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();
// How far the renderer runs ahead between collections, in periods: one unit is about 82 samples.
constexpr std::int64_t renderChunkPeriods = unitPeriods;
// One side only: frames are rendered in pieces of this many, then spread to two channels.
constexpr std::int64_t monoPieceFrames = 1024;
}  // namespace

SpeakerEngine::SpeakerEngine(SpeakerShared& shared, int sampleRate, PlayerLogs* logs,
                             const SpeakerSound& sound)
    : shared_(shared),
      logs_(logs),
      sound_(sound),
      amplitude_(amplitudeOf(sound.levelDb)),
      channels_(channelsOf(sound.channel)) {
    if (sampleRate <= 0) return;
    bool timerSquare = sound.waveform == Waveform::square && sound.pitch == PitchMode::timer;
    // The square's level sits at its low half while silent; sine and triangle rest at 0.
    double restLevel = sound.waveform == Waveform::square ? -amplitude_ : 0;
    synth_ = std::make_unique<BandLimitedSynth>(sampleRate, restLevel);
    if (!timerSquare) oscillator_ = std::make_unique<Oscillator>(*synth_, sound.waveform, amplitude_);
    highestHz_ = highestSoundingShare * sampleRate;
    if (channels_ > 1) monoFrames_.resize(monoPieceFrames);
}

void SpeakerEngine::bump() {
    shared_.progress.fetch_add(1, std::memory_order_seq_cst);
    wakePending_ = true;
}

// The program thread is woken once per render call (one device buffer, one pacing step), not once per
// entry begun: the counter itself moves at once, so a wait that looks sees every step, and a call
// renders a whole buffer in microseconds, so the wake comes no later than the room it hands back.
void SpeakerEngine::wakeWaiters() {
    if (!wakePending_) return;
    wakePending_ = false;
    if (shared_.waiters.load(std::memory_order_seq_cst) != 0) futexWakeAll(shared_.progress);
}

void SpeakerEngine::publish(std::uint32_t soundLeft) {
    std::uint64_t begun = shared_.queue.taken();
    shared_.current.store((begun << 32) | soundLeft, std::memory_order_release);
}

void SpeakerEngine::soundOn(std::int64_t t, const ToneEntry& entry) {
    if (synth_) {
        double hz = soundingHz(sound_.pitch, entry.divisor, entry.exactHz);
        // Too high for the sample rate: silent, as a rest would be (the wave fades at its old pitch).
        if (hz > highestHz_) return soundOff(t);
        if (oscillator_) {
            oscillator_->setPitch(t, hz / synth_->sampleRate());
            if (sounding_) return;
            sounding_ = true;
            waveRunning_ = true;
            synth_->rampGain(t, 1.0);
            return;
        }
    }
    waveDivisor_ = entry.divisor;  // a running wave takes it up at its next half-period boundary
    if (synth_ && entry.divisor != edgeDivisor_) {
        edgeDivisor_ = entry.divisor;
        edgeTier_ = kernelTierFor(static_cast<double>(timerHz) / entry.divisor / synth_->sampleRate());
    }
    if (sounding_) return;
    sounding_ = true;
    if (!synth_) return;
    // Sound begins with the high half at this moment.
    if (!high_) synth_->addStep(t, 2 * amplitude_);
    high_ = true;
    nextEdge_ = t + (entry.divisor + 1) / 2;
    waveRunning_ = true;
    synth_->rampGain(t, 1.0);
}

void SpeakerEngine::soundOff(std::int64_t t) {
    if (!sounding_) return;
    sounding_ = false;
    if (!synth_) return;
    // The wave goes on under the falling gain, so the fade has no step of its own. The timer's square
    // keeps its level when its edges stop; the other waves stop writing once the gain is exactly 0.
    synth_->rampGain(t, 0.0);
    fadeFrom_ = t;
    waveStopAt_ = t + (oscillator_ ? synth_->silentAfterPeriods() : synth_->rampPeriods());
}

std::int64_t SpeakerEngine::endSound() {
    ended_ = true;
    if (!synth_) return 0;
    // The player has run up to now_ already; the fade can begin no earlier.
    if (sounding_) soundOff(nowPeriods());
    // Rendered up to the first sample the fade leaves at a gain of exactly 0.
    std::int64_t silentSample = synth_->positionOf(fadeFrom_ + synth_->silentAfterPeriods()).whole + 1;
    return std::max<std::int64_t>(0, silentSample - synth_->samplesFinished());
}

void SpeakerEngine::waveEdge(std::int64_t t) {
    high_ = !high_;
    synth_->addStep(t, high_ ? 2 * amplitude_ : -2 * amplitude_, edgeTier_);
    // Mode 3 of the timer: an odd divisor is high for (D + 1) / 2 periods and low for (D − 1) / 2.
    nextEdge_ = t + (high_ ? (waveDivisor_ + 1) / 2 : waveDivisor_ / 2);
}

bool SpeakerEngine::beginNext(std::int64_t t) {
    ToneEntry next;
    if (!shared_.queue.pop(next)) return false;
    entry_ = next;
    state_ = State::playing;
    soundEnd_ = t + static_cast<std::int64_t>(next.soundUnits) * unitPeriods;
    entryEnd_ = soundEnd_ + static_cast<std::int64_t>(next.silentUnits) * unitPeriods;
    if (next.soundUnits > 0)
        soundOn(t, next);
    else
        soundOff(t);
    if (logs_) {
        logs_->tones.push_back({t, -1, next.divisor, next.soundUnits, next.silentUnits, next.exactHz});
        loggingEntry_ = true;
    }
    publish(next.soundUnits);
    bump();
    return true;
}

void SpeakerEngine::goIdle(std::int64_t t) {
    soundOff(t);
    state_ = State::idle;
    publish(0);
    shared_.idle.store(true, std::memory_order_seq_cst);
    if (logs_) logs_->idle.push_back(t);
    bump();
}

void SpeakerEngine::unitStep(std::int64_t t) {
    if (ended_) return;
    bool tick = t % tickPeriods == 0;
    if (tick && shared_.stopRequest.load(std::memory_order_acquire)) {
        if (loggingEntry_) {
            logs_->tones.back().endPeriods = t;
            loggingEntry_ = false;
        }
        shared_.queue.drain();
        if (state_ != State::idle) goIdle(t);
        shared_.stopRequest.store(false, std::memory_order_release);
        bump();
        return;
    }
    switch (state_) {
        case State::idle:
            if (tick && samplesRendered() >= noToneBeforeSamples_ && !shared_.queue.empty()) {
                state_ = State::starting;
                beginAt_ = t + unitPeriods;
                shared_.idle.store(false, std::memory_order_seq_cst);
                bump();
            }
            break;
        case State::starting:
            if (t == beginAt_ && !beginNext(t)) goIdle(t);  // nothing but a stop empties the queue
            break;
        case State::playing:
            if (t == soundEnd_ && entry_.silentUnits > 0) soundOff(t);
            if (t == entryEnd_) {
                if (loggingEntry_) {
                    logs_->tones.back().endPeriods = t;
                    loggingEntry_ = false;
                }
                if (beginNext(t)) break;
                // Nothing waits: the speaker keeps its last pitch (or silence) up to a tick boundary.
                state_ = State::holding;
                publish(0);
                if (tick) goIdle(t);
            } else {
                std::uint32_t left =
                    t < soundEnd_ ? static_cast<std::uint32_t>((soundEnd_ - t) / unitPeriods) : 0;
                publish(left);
                if (left == noteReturnUnits || (left == 0 && t == soundEnd_)) bump();
            }
            break;
        case State::holding:
            if (beginNext(t)) break;
            if (tick) goIdle(t);
            break;
    }
}

void SpeakerEngine::advanceTo(std::int64_t periods) {
    advanceUnwoken(periods);
    wakeWaiters();
}

void SpeakerEngine::advanceUnwoken(std::int64_t periods) {
    const bool timerEdges = !oscillator_;
    while (true) {
        // The common case: a sounding wave between two unit boundaries.
        if (timerEdges && waveRunning_ && sounding_) {
            std::int64_t limit = std::min(nextBoundary_ - 1, periods);
            nextEdge_ = synth_->addSquareEdges(nextEdge_, limit, high_, (waveDivisor_ + 1) / 2,
                                               waveDivisor_ / 2, 2 * amplitude_, edgeTier_);
        }
        std::int64_t edge = timerEdges && waveRunning_ ? nextEdge_ : never;
        std::int64_t stop = waveRunning_ && !sounding_ ? waveStopAt_ : never;
        std::int64_t t = std::min({nextBoundary_, edge, stop});
        if (t > periods) break;
        // At equal times the player goes first, so a pitch begun at an edge governs the half after it.
        if (t == nextBoundary_) {
            if (oscillator_) oscillator_->runTo(t);  // the old pitch up to the boundary
            unitStep(t);
            nextBoundary_ += unitPeriods;
        } else if (t == stop && t < edge) {
            waveRunning_ = false;
            if (oscillator_) oscillator_->stop(t);
        } else {
            waveEdge(t);
        }
    }
    if (oscillator_) oscillator_->runTo(periods);
    now_ = std::max(now_, periods);
}

void SpeakerEngine::collectFinished(std::vector<float>& out) {
    if (!synth_) return;
    std::int64_t ready = synth_->samplesCompleteAt(now_) - synth_->samplesFinished();
    if (ready <= 0) return;
    std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(ready * channels_));
    if (channels_ == 1) return synth_->finish(out.data() + at, ready);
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
}

void SpeakerEngine::render(float* out, std::int64_t frames) {
    renderFrames(out, frames);
    wakeWaiters();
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
