#include "platform/speaker.h"

#include <time.h>

#include <algorithm>
#include <cmath>

#include "platform/speaker/futex.h"
#include "platform/speaker/speaker_sink.h"
#include "platform/speaker/tone_queue.h"

namespace tongen {

namespace {

enum class SinkKind { none, real, virtualClock };

SpeakerShared shared;
SinkKind sinkKind = SinkKind::none;
const VirtualClockHooks* virtualHooks = nullptr;
WaitHook waitHook = nullptr;
SleepHook sleepHook = nullptr;
const RealSinkHooks* sinkHooks = nullptr;
std::uint64_t appendCount = 0;  // program thread only
SpeakerSound sound;             // program thread only; engines copy it when they are made

constexpr double longestDurationTicks = 67108864;
// A blocked wait looks again after a slice even without a wake, and runs the wait hook each time: keys
// typed meanwhile go into the type-ahead and a terminal gone away is seen. A signal needs no look: it
// interrupts the wait at once (it comes to the program thread, every other thread blocks it). While the
// player moves the slice is as long as a paced sink's longest pass, so it adds no wake-ups of its own
// (each costs about 35 us of CPU on a virtual machine); once a slice has passed without a move (a long
// note, a stalled player) the looks come every 20 ms.
constexpr long movingSliceNanoseconds = 100'000'000;
constexpr long stillSliceNanoseconds = 20'000'000;

std::int64_t steadyNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// A player that should render and has not while the program thread waited this long is stalled (its
// pacer held up, its device's callback gone quiet): longer than two of a paced sink's longest passes
// (100 ms each), so a player that merely renders in large steps is never taken for one. The time is
// the waits' own, summed from their time-outs, which the kernel keeps: not a clock the process reads,
// which a stall of the clock itself (a virtual machine's, or one shifted by libfaketime) would stop too.
constexpr std::int64_t stallNanoseconds = 250'000'000;
// Program thread only: the sink's count of renders as last seen, and how long the waits have waited
// since without it moving while the player had work.
std::int64_t rendersSeen = -1;
std::int64_t stillNanoseconds = 0;

// Looks at the sink's renders after a wait of `waitedNanoseconds` (0: a look only).
void notePlayerAfterWait(std::int64_t waitedNanoseconds) {
    if (sinkKind != SinkKind::real || !sinkHooks) return;
    const std::int64_t renders = sinkHooks->renders();
    if (renders < 0 || renders != rendersSeen) {
        rendersSeen = renders;
        stillNanoseconds = 0;
        return;
    }
    stillNanoseconds += waitedNanoseconds;
}

bool playerStalled() {
    notePlayerAfterWait(0);
    return rendersSeen >= 0 && stillNanoseconds >= stallNanoseconds;
}

// A wait on the progress futex of at most `nanoseconds`, counted towards a stall unless the player
// moved meanwhile (a wake, or a signal, returns it early: then only part of it may have passed, and a
// moved player resets the count anyway).
void waitOnProgress(std::uint32_t seen, long nanoseconds) {
    futexWait(shared.progress, seen, nanoseconds);
    notePlayerAfterWait(shared.progress.load(std::memory_order_seq_cst) == seen ? nanoseconds : 0);
}

// While the player is stalled and the user has acted (a key typed into a wait for it), the program
// thread no longer waits for the player: it paces its tones by the system clock itself, as the null sink
// would, in a queue of the same depth that nothing plays (the stalled player could not sound them in
// their time), and the end waits for none of it. It keeps the screens answering keys at their usual
// pace without spinning. Once the player renders again, the waits are the player's again.
struct StallPacing {
    bool on = false;
    std::int64_t ends[toneQueueCapacity + 1];  // when each tone queued meanwhile would have ended
    int count = 0;
} stallPacing;

std::int64_t nanosecondsOf(std::uint64_t units) {
    return static_cast<std::int64_t>(units) * unitPeriods * 1'000'000'000 / timerHz;
}

// How a wait of the program thread ended.
enum class WaitEnd { done, keyWhileStalled, stalled };

// Waits on the program thread until done() holds: on the virtual clock by running the player a unit
// at a time, otherwise by blocking on the progress futex the player bumps. With a stalled player it
// gives up once a key waits for the screen, or at once if `untilStalled` (the end of the program waits
// for no stalled player).
template <class Done>
WaitEnd waitFor(Done done, bool untilStalled = false) {
    if (sinkKind == SinkKind::virtualClock) {
        while (!done()) {
            if (waitHook) waitHook();
            virtualHooks->advanceOneUnit();
        }
        return WaitEnd::done;
    }
    bool moved = true;
    while (!done()) {
        const bool keyWaiting = waitHook && waitHook();  // may throw to end the program; nothing is held
        if (playerStalled()) {
            if (untilStalled) return WaitEnd::stalled;
            if (keyWaiting) return WaitEnd::keyWhileStalled;
        }
        shared.waiters.fetch_add(1, std::memory_order_seq_cst);
        std::uint32_t seen = shared.progress.load(std::memory_order_seq_cst);
        if (!done()) waitOnProgress(seen, moved ? movingSliceNanoseconds : stillSliceNanoseconds);
        moved = shared.progress.load(std::memory_order_seq_cst) != seen;
        shared.waiters.fetch_sub(1, std::memory_order_seq_cst);
    }
    return WaitEnd::done;
}

// Stall pacing ends as soon as the player renders again.
bool pacingAStall() {
    if (stallPacing.on && !playerStalled()) stallPacing.on = false;
    return stallPacing.on;
}

// A tone of `units` queued while the player is stalled: it waits while the queue's depth of such tones
// has not yet had its time (in the still slices, running the hook), as the tone would have for room, but
// no longer once a key waits or the player moves again; then it counts the tone's time.
void paceAStalledTone(std::uint64_t units) {
    auto dropEnded = [](std::int64_t now) {
        int ended = 0;
        while (ended < stallPacing.count && stallPacing.ends[ended] <= now) ++ended;
        std::copy(stallPacing.ends + ended, stallPacing.ends + stallPacing.count, stallPacing.ends);
        stallPacing.count -= ended;
    };
    dropEnded(steadyNanoseconds());
    while (stallPacing.count == toneQueueCapacity + 1) {
        const bool keyWaiting = waitHook && waitHook();
        if (keyWaiting || !pacingAStall()) return;
        const std::int64_t left = stallPacing.ends[0] - steadyNanoseconds();
        std::uint32_t seen = shared.progress.load(std::memory_order_seq_cst);
        if (left > 0)
            waitOnProgress(seen, static_cast<long>(std::min<std::int64_t>(left, stillSliceNanoseconds)));
        dropEnded(steadyNanoseconds());
    }
    const std::int64_t now = steadyNanoseconds();
    const std::int64_t from =
        stallPacing.count > 0 ? std::max(now, stallPacing.ends[stallPacing.count - 1]) : now;
    stallPacing.ends[stallPacing.count++] = from + nanosecondsOf(units);
}

void beginStallPacing() {
    stallPacing.on = true;
    stallPacing.count = 0;
}

// Program thread only: the entry queued last, and how many times in a row it has been queued since
// the last stop (0: nothing counts, such as after tones a stalled player was not given).
ToneEntry lastQueued{};
std::uint64_t queuedInARow = 0;

bool sameHeldPitch(const ToneEntry& a, const ToneEntry& b) {
    return a.kind == ToneKind::hold && b.kind == ToneKind::hold && a.divisor == b.divisor &&
           a.soundUnits == b.soundUnits && a.silentUnits == b.silentUnits && a.exactHz == b.exactHz;
}

// The tuning screen holds its pitch by queuing the same short entry again whenever a place comes free,
// looking for a key in between: on a sink that renders by the clock alone, whose pacer would otherwise
// have to hand the program thread its room ten times a second, the player renews the entry itself and
// the program thread sleeps until a key. That is so once the entry to queue is the one the whole full
// queue holds and the one sounding (queued one more time in a row than the queue has places): every
// entry the player then begins again is the one the program thread would have put back, and the queue
// stands as full as it would, so the sound and the key's way to the next tone are the same.
bool heldPitchMayRenew(const ToneEntry& entry) {
    return sleepHook && waitHook && sinkKind == SinkKind::real && queuedInARow > toneQueueCapacity &&
           sameHeldPitch(entry, lastQueued) && shared.queue.waiting() == toneQueueCapacity &&
           !shared.idle.load(std::memory_order_seq_cst) && sinkHooks->passedWake &&
           sinkHooks->passedWake() >= 0;
}

// The end of a renewal: the sink renders what is due at the moment the program thread woke it (it may
// have slept half a second), the renewals up to there included, before the player takes the queue's
// entries in their order again. A sink that rendered nothing even so is stalled (its clock held back, a
// write that does not return): the waits after know it at once, as they would have had they waited all
// along, and give way to the key that ended the sleep. The look for the sink's pass is bounded (in the
// waits' own milliseconds, as a stalled clock would not count them) well within the time a key may
// take to end the program, unless the sink is in the middle of a pass begun before the wake: half a
// second's render and write may take that long on a loaded machine under a sanitizer (seen once with
// every core busy, the held pitch then broken in the file 0.19 s before the key), and such a sink is
// not stalled unless it stays so for the stall's own limit.
void endRenewal() {
    constexpr int longestLooks = 50;
    constexpr int longestLooksMidPass = static_cast<int>(stallNanoseconds / 1'000'000);
    const std::int64_t rendersBefore = sinkHooks->renders();
    wakeSinkThreads();
    const std::uint32_t woken = shared.sinkWake.load(std::memory_order_seq_cst);
    for (int looks = 0; looks < longestLooksMidPass; ++looks) {
        const std::int64_t pass = sinkHooks->passedWake();
        if (pass < 0 || static_cast<std::int32_t>(static_cast<std::uint32_t>(pass) - woken) >= 0) break;
        if (looks >= longestLooks && !sinkHooks->midPass()) break;
        shared.waiters.fetch_add(1, std::memory_order_seq_cst);
        std::uint32_t seen = shared.progress.load(std::memory_order_seq_cst);
        futexWait(shared.progress, seen, 1'000'000);
        shared.waiters.fetch_sub(1, std::memory_order_seq_cst);
    }
    if (rendersBefore >= 0 && sinkHooks->renders() == rendersBefore) {
        rendersSeen = rendersBefore;
        stillNanoseconds = stallNanoseconds;
    }
    shared.renewing.store(false, std::memory_order_seq_cst);
    // The pacer planned its sleep for a queue that stood full: now it runs down.
    wakeSinkThreads();
}

// Sleeps in the sleep hook, the held pitch renewing itself, until the wait hook finds a key (or throws
// to end the program: the renewal ends all the same).
void renewUntilAKey() {
    if (waitHook()) return;
    shared.renewing.store(true, std::memory_order_seq_cst);
    struct Ending {
        ~Ending() { endRenewal(); }
    } ending;
    // A stop the user asked for (Ctrl+Z) ends the renewal first, so the file holds the pitch up to the
    // stop: a pass still to come would see only the stopped time and leave out what it had not written.
    do
        if (sleepHook()) return;
    while (!waitHook());
}

// Queues one entry behind whatever waits, and starts an idle player. Returns the entry's number.
std::uint32_t append(const ToneEntry& entry) {
    ++appendCount;
    std::uint32_t number = shared.queue.appended();
    if (sinkKind == SinkKind::none) return number;
    const std::uint64_t units = std::uint64_t{entry.soundUnits} + entry.silentUnits;
    if (pacingAStall()) {
        queuedInARow = 0;
        paceAStalledTone(units);
        return number;
    }
    if (heldPitchMayRenew(entry)) renewUntilAKey();
    if (waitFor([] { return shared.queue.waiting() < toneQueueCapacity; }) != WaitEnd::done) {
        queuedInARow = 0;
        beginStallPacing();
        paceAStalledTone(units);
        return number;
    }
    std::uint32_t before = shared.progress.load(std::memory_order_seq_cst);
    shared.queue.push(entry);
    queuedInARow = queuedInARow > 0 && sameHeldPitch(entry, lastQueued) ? queuedInARow + 1 : 1;
    lastQueued = entry;
    if (shared.idle.load(std::memory_order_seq_cst)) {
        // A sink asleep while the player is idle (a closed device, a resting pacer) wakes to play it;
        // its waiting for the sink counts from here.
        stillNanoseconds = 0;
        if (sinkKind == SinkKind::real) wakeSinkThreads();
        // The idle player starts at the next tick boundary; while it is idle nothing else bumps the
        // counter, so a change means it has started (even if it has already run out again).
        if (waitFor([before] {
                return !shared.idle.load(std::memory_order_seq_cst) ||
                       shared.progress.load(std::memory_order_seq_cst) != before;
            }) != WaitEnd::done)
            beginStallPacing();
    }
    return number;
}

void stopSound() {
    if (sinkKind == SinkKind::none) return;
    stallPacing.count = 0;  // what a stalled player was not given goes with the rest
    queuedInARow = 0;
    if (shared.idle.load(std::memory_order_seq_cst) && shared.queue.empty()) return;
    shared.stopRequest.store(true, std::memory_order_seq_cst);
    // Waiting for the stop keeps a later append from being drained with the rest.
    if (waitFor([] { return !shared.stopRequest.load(std::memory_order_seq_cst); }) != WaitEnd::done)
        beginStallPacing();
}

}  // namespace

SpeakerShared& speakerShared() {
    return shared;
}

void wakeSinkThreads() {
    shared.sinkWake.fetch_add(1, std::memory_order_seq_cst);
    futexWakeAll(shared.sinkWake);
}

namespace {
void resetShared() {
    shared.queue.reset();
    shared.idle.store(true);
    shared.stopRequest.store(false);
    shared.current.store(0);
    shared.renewing.store(false);
}
}  // namespace

void attachRealSink(const RealSinkHooks* hooks) {
    resetShared();
    virtualHooks = nullptr;
    sinkHooks = hooks;
    stallPacing = {};
    rendersSeen = -1;
    stillNanoseconds = 0;
    queuedInARow = 0;
    sinkKind = SinkKind::real;
}

void attachVirtualClock(const VirtualClockHooks* hooks) {
    resetShared();
    virtualHooks = hooks;
    sinkKind = SinkKind::virtualClock;
}

void detachSink() {
    sinkKind = SinkKind::none;
    virtualHooks = nullptr;
    sinkHooks = nullptr;
    stallPacing = {};
    resetShared();
}

double roundHalfEven(double x) {
    return std::nearbyint(x);
}  // default rounding mode: to nearest even

int divisorFor(long frequency) {
    return static_cast<int>(timerHz / frequency);
}

std::uint32_t durationUnits(double durationTicks) {
    double units = roundHalfEven(durationTicks * 32);
    return units < 1 ? 1u : static_cast<std::uint32_t>(units);
}

void setSpeakerSound(const SpeakerSound& next) {
    sound = next;
}

const SpeakerSound& speakerSound() {
    return sound;
}

double peakAboveLevelDb(Waveform waveform) {
    switch (waveform) {
        case Waveform::square:
            return 3.7;
        case Waveform::sine:
            return 0.6;
        case Waveform::triangle:
            return 0.9;
    }
    return 0;
}

double highestLevelDb(Waveform waveform) {
    return -peakAboveLevelDb(waveform);
}

double amplitudeOf(double levelDb) {
    return std::pow(10.0, levelDb / 20);
}

double soundingHz(PitchMode mode, int divisor, double exactHz) {
    if (mode == PitchMode::exact && exactHz > 0) return exactHz;
    return static_cast<double>(timerHz) / divisor;
}

double noteLetterHz(char letter) {
    // Semitones above C; the timer's table lies in the octave from C 1046.50 Hz (A = 1760 Hz).
    static constexpr struct {
        char letter;
        int semitone;
    } scale[] = {{'C', 0}, {'D', 2}, {'E', 4}, {'F', 5}, {'G', 7}, {'A', 9}, {'B', 11}};
    for (const auto& note : scale)
        if (note.letter == letter) return 1760 * std::pow(2.0, (note.semitone - 9) / 12.0);
    return 0;
}

void playTone(long frequency, double durationTicks) {
    playTone(frequency, durationTicks, static_cast<double>(frequency));
}

void playTone(long frequency, double durationTicks, double heldHz, ToneKind kind, std::int64_t step) {
    if (durationTicks == 0) {
        stopSound();
        return;
    }
    if (sinkKind == SinkKind::virtualClock) virtualHooks->frequencyRequested(frequency);
    if (!(durationTicks >= 0 && durationTicks <= longestDurationTicks))
        throw IllegalFunctionCall("playTone: duration outside 0 .. 67108864 clock ticks");
    if (frequency < lowestSpeakerHz || frequency > highestSpeakerHz)
        throw IllegalFunctionCall("playTone: frequency outside 37 .. 32767 Hz");
    append({divisorFor(frequency), durationUnits(durationTicks), 0, heldHz, kind, step});
}

void playNote(std::string_view letter) {
    // Octave 4, a quarter note at tempo 120 (291 units) of which the last eighth (36 units) is silent.
    static constexpr struct {
        char letter;
        int divisor;
    } notes[] = {{'C', 1129}, {'D', 1004}, {'E', 903}, {'F', 847}, {'G', 753}, {'A', 677}, {'B', 602}};
    int divisor = 0;
    if (letter.size() == 1)
        for (const auto& note : notes)
            if (note.letter == letter[0]) divisor = note.divisor;
    if (divisor == 0) throw IllegalFunctionCall("playNote: not a note letter A .. G");
    std::uint32_t number = append({divisor, 255, 36, noteLetterHz(letter[0]), ToneKind::note});
    if (sinkKind == SinkKind::none) return;
    // Nothing is appended meanwhile, so once the note is begun the queue is empty; wait for its last
    // sounding units.
    auto noteNearlyOver = [number] {
        std::uint64_t current = shared.current.load(std::memory_order_acquire);
        auto begun = static_cast<std::uint32_t>(current >> 32);
        auto left = static_cast<std::uint32_t>(current & 0xffffffffu);
        return static_cast<std::int32_t>(begun - (number + 1)) >= 0 && left <= noteReturnUnits;
    };
    if (!pacingAStall() && waitFor(noteNearlyOver) == WaitEnd::done) return;
    if (!stallPacing.on) beginStallPacing();
    // Paced by the clock: the note's time up to its last sounding units, unless a key comes first.
    const std::int64_t returnAt = (stallPacing.count > 0 ? stallPacing.ends[stallPacing.count - 1] : 0) -
                                  nanosecondsOf(36 + noteReturnUnits);
    while (steadyNanoseconds() < returnAt && pacingAStall()) {
        if (waitHook && waitHook()) return;
        std::uint32_t seen = shared.progress.load(std::memory_order_seq_cst);
        waitOnProgress(seen, static_cast<long>(std::min<std::int64_t>(returnAt - steadyNanoseconds(),
                                                                      stillSliceNanoseconds)));
    }
}

void waitUntilSpeakerIdle() {
    if (sinkKind == SinkKind::none || pacingAStall()) return;
    waitFor([] { return shared.idle.load(std::memory_order_seq_cst) && shared.queue.empty(); }, true);
}

std::uint64_t tonesAppended() {
    return appendCount;
}

void setSpeakerWaitHook(WaitHook hook) {
    waitHook = hook;
}

void setSpeakerSleepHook(SleepHook hook) {
    sleepHook = hook;
}

}  // namespace tongen
