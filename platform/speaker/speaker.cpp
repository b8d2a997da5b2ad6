#include "platform/speaker.h"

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
std::uint64_t appendCount = 0;  // program thread only
SpeakerSound sound;             // program thread only; engines copy it when they are made

constexpr double longestDurationTicks = 67108864;
// A blocked wait looks again after this long even without a wake, and runs the wait hook each time,
// so signals and screen updates are seen while the player is busy.
constexpr long waitSliceNanoseconds = 20'000'000;

// Waits on the program thread until done() holds: on the virtual clock by running the player a unit
// at a time, otherwise by blocking on the progress futex the player bumps.
template <class Done>
void waitFor(Done done) {
    if (sinkKind == SinkKind::virtualClock) {
        while (!done()) {
            if (waitHook) waitHook();
            virtualHooks->advanceOneUnit();
        }
        return;
    }
    while (!done()) {
        if (waitHook) waitHook();  // may throw to end the program; nothing is held across it
        shared.waiters.fetch_add(1, std::memory_order_seq_cst);
        std::uint32_t seen = shared.progress.load(std::memory_order_seq_cst);
        if (!done()) futexWait(shared.progress, seen, waitSliceNanoseconds);
        shared.waiters.fetch_sub(1, std::memory_order_seq_cst);
    }
}

// Queues one entry behind whatever waits, and starts an idle player. Returns the entry's number.
std::uint32_t append(const ToneEntry& entry) {
    ++appendCount;
    std::uint32_t number = shared.queue.appended();
    if (sinkKind == SinkKind::none) return number;
    waitFor([] { return shared.queue.waiting() < toneQueueCapacity; });
    std::uint32_t before = shared.progress.load(std::memory_order_seq_cst);
    shared.queue.push(entry);
    if (shared.idle.load(std::memory_order_seq_cst)) {
        // A sink asleep while the player is idle (a closed device, a resting pacer) wakes to play it.
        if (sinkKind == SinkKind::real) wakeSinkThreads();
        // The idle player starts at the next tick boundary; while it is idle nothing else bumps the
        // counter, so a change means it has started (even if it has already run out again).
        waitFor([before] {
            return !shared.idle.load(std::memory_order_seq_cst) ||
                   shared.progress.load(std::memory_order_seq_cst) != before;
        });
    }
    return number;
}

void stopSound() {
    if (sinkKind == SinkKind::none) return;
    if (shared.idle.load(std::memory_order_seq_cst) && shared.queue.empty()) return;
    shared.stopRequest.store(true, std::memory_order_seq_cst);
    // Waiting for the stop keeps a later append from being drained with the rest.
    waitFor([] { return !shared.stopRequest.load(std::memory_order_seq_cst); });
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
}
}  // namespace

void attachRealSink() {
    resetShared();
    virtualHooks = nullptr;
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
    waitFor([number] {
        std::uint64_t current = shared.current.load(std::memory_order_acquire);
        auto begun = static_cast<std::uint32_t>(current >> 32);
        auto left = static_cast<std::uint32_t>(current & 0xffffffffu);
        return static_cast<std::int32_t>(begun - (number + 1)) >= 0 && left <= noteReturnUnits;
    });
}

void waitUntilSpeakerIdle() {
    if (sinkKind == SinkKind::none) return;
    waitFor([] { return shared.idle.load(std::memory_order_seq_cst) && shared.queue.empty(); });
}

std::uint64_t tonesAppended() {
    return appendCount;
}

void setSpeakerWaitHook(WaitHook hook) {
    waitHook = hook;
}

}  // namespace tongen
