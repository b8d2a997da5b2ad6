#pragma once
// The one thing the program thread and the player share: the queue of waiting tones and a few atomics
// kept with it. The program thread is the only producer, the player (whichever context renders) the
// only consumer; nothing here locks or allocates.
#include <atomic>
#include <cstdint>

#include "platform/speaker/speaker_private.h"

namespace tongen {

// playNote returns when the queue is empty and at most this many units of its note's sounding time
// remain; the player wakes the program thread at that moment.
inline constexpr std::uint32_t noteReturnUnits = 10;

struct ToneEntry {
    int divisor;
    std::uint32_t soundUnits;
    std::uint32_t silentUnits;
    double exactHz = 0;  // the pitch before rounding, which the exact pitch mode sounds (0: the timer's)
    ToneKind kind = ToneKind::hold;  // for the tone log only
    std::int64_t step = 0;           // the sweep's step count, for a step
};

// Single-producer single-consumer ring of toneQueueCapacity entries. head and tail count entries taken
// and appended since the start; their difference is the number waiting.
class ToneQueue {
  public:
    // Producer side. False when toneQueueCapacity entries wait.
    bool push(const ToneEntry& entry) {
        std::uint32_t t = tail_.load(std::memory_order_relaxed);
        if (t - head_.load(std::memory_order_acquire) >= toneQueueCapacity) return false;
        slots_[t % toneQueueCapacity] = entry;
        tail_.store(t + 1, std::memory_order_release);
        return true;
    }
    // Consumer side.
    bool pop(ToneEntry& entry) {
        std::uint32_t h = head_.load(std::memory_order_relaxed);
        if (h == tail_.load(std::memory_order_acquire)) return false;
        entry = slots_[h % toneQueueCapacity];
        head_.store(h + 1, std::memory_order_release);
        return true;
    }
    // Consumer side: forget everything waiting.
    void drain() { head_.store(tail_.load(std::memory_order_acquire), std::memory_order_release); }
    bool empty() const {
        return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire);
    }
    std::uint32_t waiting() const {
        return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire);
    }
    std::uint32_t taken() const { return head_.load(std::memory_order_acquire); }
    // Consumer side: the sounding and silent units of every waiting entry, together.
    std::uint64_t unitsWaiting() const {
        std::uint32_t h = head_.load(std::memory_order_relaxed), t = tail_.load(std::memory_order_acquire);
        std::uint64_t units = 0;
        for (; h != t; ++h)
            units += std::uint64_t{slots_[h % toneQueueCapacity].soundUnits} +
                     slots_[h % toneQueueCapacity].silentUnits;
        return units;
    }
    std::uint32_t appended() const { return tail_.load(std::memory_order_acquire); }
    // Only while no other thread touches the queue (a sink starting or stopping).
    void reset() {
        head_.store(0);
        tail_.store(0);
    }

  private:
    ToneEntry slots_[toneQueueCapacity]{};
    std::atomic<std::uint32_t> head_{0};
    std::atomic<std::uint32_t> tail_{0};
};

struct SpeakerShared {
    ToneQueue queue;
    // Futex word: bumped by the player whenever it starts, begins an entry, reaches the last 10 sounding
    // units of one, goes idle or carries out a stop.
    std::atomic<std::uint32_t> progress{0};
    std::atomic<std::uint32_t> waiters{0};  // program-thread waits blocked on progress (0 or 1)
    std::atomic<bool> idle{true};
    // (entries begun << 32) | sounding units left of the current entry, one word so playNote reads
    // both at once.
    std::atomic<std::uint64_t> current{0};
    // Set by playTone(f, 0) on the program thread; cleared by the player once it has stopped.
    std::atomic<bool> stopRequest{false};
    // Futex word of the sink's own threads (pacer, device watcher), which sleep on it while the player is
    // idle: bumped by the program thread when it gives an idle player a tone, and by the sink when its
    // owner changes or it stops.
    std::atomic<std::uint32_t> sinkWake{0};
    // Set by the program thread while it sleeps until a key with a held pitch's renewal to append and the
    // queue full of that same entry behind the one sounding it (a sink that renders by the clock only):
    // the player then begins the sounding entry again each time it is over and leaves the queue as it
    // stands, as the program thread would have put the same entry back at its end. Cleared by the program
    // thread once the sink has rendered up to the moment it woke.
    std::atomic<bool> renewing{false};
};

}  // namespace tongen
