#pragma once
// How a sink attaches to the speaker services of the program thread. Private to platform/.
#include <cstdint>

#include "platform/speaker/tone_queue.h"

namespace tongen {

// What the program thread's waits do while the player has not yet reached what they wait for.
struct VirtualClockHooks {
    void (*advanceOneUnit)();          // run the player to its next unit boundary
    void (*frequencyRequested)(long);  // playTone was called with a nonzero duration
};

// The queue and atomics the program thread shares with the player of the attached sink.
SpeakerShared& speakerShared();
// What the program thread's waits ask a real sink.
struct RealSinkHooks {
    // How many times the player has been rendered for, or -1 while nothing should render it (the player
    // idle, the device being opened): a player that should render and whose count stands still while
    // the program thread waits is stalled.
    std::int64_t (*renders)();
    // Where the sink renders by the steady clock alone (a WAV file, the null sink): the value of the wake
    // word (SpeakerShared::sinkWake) that its last finished pass read before it looked at the clock, so
    // the program thread tells a pass that rendered what was due after it woke the sink. -1 where a
    // device renders on a schedule of its own: there a held pitch never renews itself.
    std::int64_t (*passedWake)();
    // Whether the sink is in the middle of a pass now (rendering or writing what it rendered).
    bool (*midPass)();
};
// A real sink renders in a context of its own; waits block on the progress futex.
void attachRealSink(const RealSinkHooks* hooks);
// The virtual clock renders on the program thread; waits advance it.
void attachVirtualClock(const VirtualClockHooks* hooks);
// No sink: tones are checked and counted but dropped, and nothing waits.
void detachSink();
// Wakes the sink's own threads asleep on the wake word (a tone for an idle player, a new owner, the end).
void wakeSinkThreads();

}  // namespace tongen
