#pragma once
// How a sink attaches to the speaker services of the program thread. Private to platform/.
#include "platform/speaker/tone_queue.h"

namespace tongen {

// What the program thread's waits do while the player has not yet reached what they wait for.
struct VirtualClockHooks {
    void (*advanceOneUnit)();          // run the player to its next unit boundary
    void (*frequencyRequested)(long);  // playTone was called with a nonzero duration
};

// The queue and atomics the program thread shares with the player of the attached sink.
SpeakerShared& speakerShared();
// A real sink renders in a context of its own; waits block on the progress futex.
void attachRealSink();
// The virtual clock renders on the program thread; waits advance it.
void attachVirtualClock(const VirtualClockHooks* hooks);
// No sink: tones are checked and counted but dropped, and nothing waits.
void detachSink();
// Wakes the sink's own threads asleep on the wake word (a tone for an idle player, a new owner, the end).
void wakeSinkThreads();

}  // namespace tongen
