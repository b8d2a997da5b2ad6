#include "platform/speaker/player.h"

#include <algorithm>

#include "platform/speaker/futex.h"

namespace tongen {

Player::Player(SpeakerShared& shared, PlayerLog* log, SpeakerWave& wave, const BandLimitedSynth* synth)
    : shared_(shared), log_(log), wave_(wave), synth_(synth) {}

void Player::bump() {
    shared_.progress.fetch_add(1, std::memory_order_seq_cst);
    wakePending_ = true;
}

// The program thread is woken once per render call (one device buffer, one pacing step), not once per
// entry begun: the counter itself moves at once, so a wait that looks sees every step, and a call
// renders a whole buffer in microseconds, so the wake comes no later than the room it hands back.
void Player::wakeWaiters() {
    if (!wakePending_) return;
    wakePending_ = false;
    if (shared_.waiters.load(std::memory_order_seq_cst) != 0) futexWakeAll(shared_.progress);
}

std::int64_t Player::periodsQueued() const {
    std::int64_t left = 0;
    if (state_ == State::playing) left = std::max<std::int64_t>(0, entryEnd_ - nextBoundary_);
    if (state_ == State::starting) left = std::max<std::int64_t>(0, beginAt_ - nextBoundary_);
    return left + static_cast<std::int64_t>(shared_.queue.unitsWaiting()) * unitPeriods;
}

void Player::publish(std::uint32_t soundLeft) {
    std::uint64_t begun = shared_.queue.taken();
    shared_.current.store((begun << 32) | soundLeft, std::memory_order_release);
}

void Player::endLoggedEntry(std::int64_t t) {
    if (!loggingEntry_) return;
    log_->entryEnded(t);
    loggingEntry_ = false;
}

void Player::reportStart(std::int64_t t, const ToneEntry& entry) {
    if (!starts_) return;
    if (entry.soundUnits == 0) return reportSilence(t);
    // A held pitch queued again and again is one sound: only its first entry is a row.
    bool renewal = reportedSounding_ && entry.kind == ToneKind::hold && reported_.kind == ToneKind::hold &&
                   entry.divisor == reported_.divisor && entry.exactHz == reported_.exactHz;
    reportedSounding_ = true;
    reported_ = entry;
    if (renewal) return;
    if (!starts_->push({t, entry.divisor, entry.soundUnits, entry.exactHz, entry.kind, entry.step, *stamp_}))
        startsLost_.fetch_add(1, std::memory_order_relaxed);
}

void Player::reportSilence(std::int64_t t) {
    if (!starts_ || !reportedSounding_) return;
    reportedSounding_ = false;
    if (!starts_->push({t, 0, 0, 0, ToneKind::silence, 0, *stamp_}))
        startsLost_.fetch_add(1, std::memory_order_relaxed);
}

bool Player::beginNext(std::int64_t t) {
    ToneEntry next;
    if (state_ == State::playing && shared_.renewing.load(std::memory_order_acquire))
        next = entry_;  // the held pitch renewed: the same entry again, the queue untouched
    else if (!shared_.queue.pop(next))
        return false;
    entry_ = next;
    state_ = State::playing;
    soundEnd_ = t + static_cast<std::int64_t>(next.soundUnits) * unitPeriods;
    entryEnd_ = soundEnd_ + static_cast<std::int64_t>(next.silentUnits) * unitPeriods;
    if (next.soundUnits > 0)
        wave_.soundOn(t, next);
    else
        wave_.soundOff(t);
    if (log_) {
        log_->entryBegun(t, next);
        loggingEntry_ = true;
    }
    reportStart(t, next);
    publish(next.soundUnits);
    bump();
    return true;
}

void Player::goIdle(std::int64_t t) {
    wave_.soundOff(t);
    reportSilence(t);
    state_ = State::idle;
    publish(0);
    shared_.idle.store(true, std::memory_order_seq_cst);
    if (log_) log_->wentIdle(t);
    bump();
}

void Player::stepAt(std::int64_t t) {
    if (ended_) return;
    bool tick = t % tickPeriods == 0;
    if (tick && shared_.stopRequest.load(std::memory_order_acquire)) {
        endLoggedEntry(t);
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
            if (t == soundEnd_ && entry_.silentUnits > 0) {
                wave_.soundOff(t);
                reportSilence(t);
            }
            if (t == entryEnd_) {
                endLoggedEntry(t);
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

}  // namespace tongen
