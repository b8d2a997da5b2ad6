/*
 * Drives a speaker engine by hand in virtual time. The clock hooks are plain functions with no
 * object argument, so they reach the one live instance through a file-level pointer. Waits of the
 * program thread move time one boundary at a time through the hooks, while callers move it to a
 * chosen time through advanceTo. Both paths drain finished samples after each step into the same
 * buffer.
 */
#include "tests/support/virtual_speaker.h"

#include <algorithm>
#include <stdexcept>

#include "platform/speaker/speaker_engine.h"
#include "platform/speaker/speaker_sink.h"

namespace tongen {

struct VirtualSpeaker::Impl {
    Impl(int rate, bool capture, const SpeakerSound& sound)
        : sampleRate(rate), engine(speakerShared(), capture ? rate : 0, &logs, sound) {}
    int sampleRate;
    // Must stay declared before the engine, which holds its address: members are built in this
    // order and destroyed in reverse.
    PlayerLogs logs;
    SpeakerEngine engine;
    std::vector<long> requested;
    std::vector<float> samples;
};

namespace {

VirtualSpeaker::Impl* active = nullptr;

void advanceOneUnit() {
    SpeakerEngine& engine = active->engine;
    std::int64_t next = engine.nextBoundary();
    // Run in unit steps so the renderer's buffer never runs far ahead of what it has finished.
    engine.advanceTo(next);
    engine.collectFinished(active->samples);
}

void frequencyRequested(long frequency) {
    active->requested.push_back(frequency);
}

const VirtualClockHooks hooks{advanceOneUnit, frequencyRequested};

}  // namespace

VirtualSpeaker::VirtualSpeaker(int sampleRate, bool captureSamples)
    : VirtualSpeaker(sampleRate, captureSamples, speakerSound()) {}

VirtualSpeaker::VirtualSpeaker(int sampleRate, bool captureSamples, const SpeakerSound& sound) {
    // Thrown before anything is installed, and a constructor that throws runs no destructor, so
    // the existing instance stays attached.
    if (active) throw std::logic_error("only one VirtualSpeaker may exist at a time");
    impl_ = std::make_unique<Impl>(sampleRate, captureSamples, sound);
    active = impl_.get();
    attachVirtualClock(&hooks);
}

VirtualSpeaker::~VirtualSpeaker() {
    // Detached while the pointer and the engine still exist; impl_ is freed only after this body.
    detachSink();
    active = nullptr;
}

std::int64_t VirtualSpeaker::nowPeriods() const {
    return impl_->engine.nowPeriods();
}

void VirtualSpeaker::advanceBy(std::int64_t periods) {
    advanceTo(nowPeriods() + periods);
}

void VirtualSpeaker::advanceTo(std::int64_t periods) {
    SpeakerEngine& engine = impl_->engine;
    // The second condition also handles a boundary exactly at the target. From 0 to 5000 with
    // boundaries every 2048, the steps end at 2048, 4096 and 5000.
    while (engine.nowPeriods() < periods || engine.nextBoundary() <= periods) {
        engine.advanceTo(std::min(periods, engine.nextBoundary()));
        engine.collectFinished(impl_->samples);
        if (engine.nowPeriods() >= periods && engine.nextBoundary() > periods) break;
    }
}

bool VirtualSpeaker::playerIdle() const {
    return speakerShared().idle.load();
}
const std::vector<ToneLogEntry>& VirtualSpeaker::toneLog() const {
    return impl_->logs.tones;
}
const std::vector<std::int64_t>& VirtualSpeaker::idleLog() const {
    return impl_->logs.idle;
}
const std::vector<long>& VirtualSpeaker::requestedFrequencies() const {
    return impl_->requested;
}
const std::vector<float>& VirtualSpeaker::samples() const {
    return impl_->samples;
}
int VirtualSpeaker::sampleRate() const {
    return impl_->sampleRate;
}
int VirtualSpeaker::channels() const {
    return impl_->engine.channels();
}

}  // namespace tongen
