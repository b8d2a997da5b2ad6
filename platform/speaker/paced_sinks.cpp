// The paced sinks: the null and WAV sinks, and the device's stand-in, rendered by the system clock on
// a thread of their own; and the stamping and keeping of what any context renders.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/speaker/audio_sinks.h"
#include "platform/speaker/futex.h"
#include "platform/speaker/speaker_sink.h"

namespace tongen::sinks {

// The render context's part of keeping: the stamp for the tone log's rows of the coming render call
// (`latency`: from handing a frame over to its leaving the device), and the frames it handed over.
// Time in which nothing was rendered for the device (it was closed while idle, or opened late) is
// silence on the output's timeline at its true length.
void stampRender(Sink* s, std::int64_t nowNanoseconds, bool forDevice) {
    if (!s->keeper) return;
    bool reopened = forDevice && s->deviceReopened.exchange(false, std::memory_order_acq_rel);
    if (forDevice && (!s->deviceRenderedLast || reopened) && s->outputFrames > 0) {
        std::int64_t gap =
            (nowNanoseconds - s->handedUntilNanoseconds) * s->engine->sampleRate() / 1'000'000'000;
        if (gap > 0) {
            s->keeper->handFrames(nullptr, gap, s->handedUntilNanoseconds);
            s->outputFrames += gap;
            s->frameOffset += gap;
        }
    }
    s->deviceRenderedLast = forDevice;
    s->engine->setRenderStamp(
        {s->frameOffset, s->outputFrames,
         static_cast<double>(nowNanoseconds) * 1e-9 + (forDevice ? s->deviceLatencySeconds : 0)});
}

void keepRendered(Sink* s, const float* frames, std::int64_t count, std::int64_t nowNanoseconds) {
    if (!s->keeper) return;
    s->keeper->handFrames(frames, count, nowNanoseconds);
    s->outputFrames += count;
    s->handedUntilNanoseconds = nowNanoseconds + count * 1'000'000'000 / s->engine->sampleRate();
}

namespace {

// Where the pacer's count of due samples starts: the moment it took over, or the end of a stall it left
// out, and the engine's sample then.
struct PacingStart {
    bool pacing = false;
    Clock::time_point time;
    std::int64_t sample = 0;
    bool rested = false;        // slept while the player was idle, keeping the timeline
    Clock::duration planned{};  // the sleep planned after the last pass
};

// The engine's samples the clock says are due at `now`, on a pass that owns the engine.
std::int64_t samplesDue(Sink* s, PacingStart& start, std::int64_t rate, Clock::time_point now) {
    if (!start.pacing) {
        start.pacing = true;
        start.time = now;
        start.sample = s->engine->samplesRendered();
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start.time).count();
    std::int64_t due =
        start.sample + (elapsed / 1000000000) * rate + (elapsed % 1000000000) * rate / 1000000000;
    if (start.rested) s->engine->startNoToneBefore(due);
    // A stall of the process under a tone: the clock goes on from here as though it had stopped.
    const std::int64_t behind = due - s->engine->samplesRendered();
    const std::int64_t limit =
        rate * std::chrono::nanoseconds(stallSkipLimit + start.planned).count() / 1000000000;
    if (!start.rested && behind > limit) {
        start.time = now;
        start.sample = s->engine->samplesRendered();
        due = start.sample;
        s->skippedFrames += behind;
    }
    start.rested = false;
    return due;
}

// Asleep until the owner changes; while the watcher opens the device, no longer than its limit, after
// which the pacer takes over.
void waitForOwner(Sink* s, std::uint32_t seen) {
    long timeoutNanoseconds = -1;
    if (std::int64_t since = s->openingSinceNanoseconds.load(std::memory_order_acquire)) {
        std::int64_t left = since + std::chrono::nanoseconds(openLimit).count() - steadyNanoseconds();
        if (left <= 0) {
            if (handOver(s, ownerNone, ownerPacer)) noteLost(s);
            return;
        }
        timeoutNanoseconds = static_cast<long>(left);
    }
    futexWait(speakerShared().sinkWake, seen, timeoutNanoseconds);
}

}  // namespace

// The pacing thread: renders the samples the system clock says are due, counted in whole samples from
// the moment it took over, so no drift accumulates. It sleeps on the wake word while it does not own the
// engine and while the player is idle; a WAV file then gets the silence that became due meanwhile when it
// wakes, so the file's timeline stays the clock's.
void pacerMain(Sink* s) {
    pthread_setname_np(pthread_self(), "tongen-pacer");  // for ps, top and the tests' counts
    SpeakerShared& shared = speakerShared();
    const std::int64_t rate = s->engine->sampleRate();
    // A file, and the tone log and recording of a sink without a device, keep the clock's timeline.
    const bool keepsTimeline = s->wav != nullptr || (s->keeper && !s->usesSdl);
    float block[pacingFrames * 2];  // frames of one or two channels
    PacingStart start;
    auto wake = Clock::now();
    auto passTime = wake;            // when the last pass looked at the clock
    std::int64_t queuedPeriods = 0;  // what the queued tones held at the last pass
    // Renders `frames` (none if not positive) in pieces of the block, each kept in the file if there is one.
    auto renderFrames = [s, &block](std::int64_t frames) {
        for (std::int64_t left = frames; left > 0;) {
            std::int64_t count = std::min<std::int64_t>(pacingFrames, left);
            std::int64_t now = steadyNanoseconds();
            stampRender(s, now, false);
            s->engine->render(block, count);
            if (s->wav) s->wav->write(block, count);
            // For a device that is lost (or never opened) nothing is handed over: silence.
            keepRendered(s, s->usesSdl ? nullptr : block, count, now);
            left -= count;
        }
    };
    for (;;) {
        // Read before looking at the owner and the player, so a wake after the look is not slept through.
        std::uint32_t seen = shared.sinkWake.load(std::memory_order_seq_cst);
        // The pass after the stop renders what is due up to that moment, so the file ends where the
        // program did, not up to a pacing interval before.
        bool last = s->quit.load(std::memory_order_acquire);
        bool owned = s->owner.load(std::memory_order_acquire) == ownerPacer;
        if (!owned) {
            start.pacing = false;
        } else if (!s->rendering.exchange(true, std::memory_order_acquire)) {
            passTime = Clock::now();
            const std::int64_t due = samplesDue(s, start, rate, passTime);
            if (due > s->engine->samplesRendered()) s->renders.fetch_add(1, std::memory_order_release);
            if (s->pacerStandsIn && !playerIdle()) s->soundLost.store(true, std::memory_order_relaxed);
            renderFrames(due - s->engine->samplesRendered());
            // The end: the last tone's fade is rendered whole (about 2 ms), so the file ends in silence.
            if (last) renderFrames(s->engine->endSound());
            queuedPeriods = s->engine->periodsQueued();
            s->rendering.store(false, std::memory_order_release);
            s->passedWake.store(seen, std::memory_order_release);
        }
        if (last) break;
        if (!owned) {
            waitForOwner(s, seen);
            continue;
        }
        if (playerIdle()) {
            // Silence is due only for a file; elsewhere the clock starts afresh with the next tone. The
            // file's header counts all it holds while it rests.
            if (!keepsTimeline) start.pacing = false;
            start.rested = keepsTimeline;
            if (s->wav) s->wav->updateHeader();
            futexWait(shared.sinkWake, seen, -1);
            wake = Clock::now();
            continue;
        }
        // Asleep on the wake word, not on the clock alone: the end wakes it at once, and so does the
        // program thread that wakes from a held pitch's renewal. While the pitch renews itself the queue
        // stands full, and the file's header is made true at every pass (passes a second apart or less).
        const auto queued = std::chrono::nanoseconds(queuedPeriods * 1000000000 / timerHz);
        const bool renewing = shared.renewing.load(std::memory_order_acquire);
        if (renewing && s->wav) s->wav->updateHeader();
        // From the pass's own moment when it was woken early (the queue changed), else from the time it
        // was due, so late wake-ups do not add up.
        wake = std::min(wake, passTime) +
               (renewing ? Clock::duration(renewingPassInterval)
                         : std::clamp<Clock::duration>(queued - pacingMargin, pacingShortest, pacingLongest));
        auto now = Clock::now();
        if (wake < now) wake = now;
        start.planned = wake - std::min(passTime, wake);
        futexWait(shared.sinkWake, seen, static_cast<long>(std::chrono::nanoseconds(wake - now).count()));
    }
}

}  // namespace tongen::sinks
