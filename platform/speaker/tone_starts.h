#pragma once
// What the render context hands the tone log's thread: each tone as the player begins it (and each
// moment the speaker falls silent), with where its frames lie on the output's timeline, through a
// single-producer single-consumer ring that never blocks and never allocates once made. Whichever
// context renders is the producer (one at a time, handed over by the sink's render flag); the log's
// thread is the consumer.
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/speaker.h"

namespace tongen {

// Where the engine's frames lie on the output's timeline, set by the sink before each render call:
// output frame = engine frame + frameOffset (silence the device was closed or lost for lies between), and
// output frame firstFrame leaves the device at clockSeconds (CLOCK_MONOTONIC).
struct RenderStamp {
    std::int64_t frameOffset = 0;
    std::int64_t firstFrame = 0;
    double clockSeconds = 0;
};

struct ToneStart {
    std::int64_t periods;  // when it began, on the engine's timer-period timeline
    int divisor;           // 0: the speaker fell silent
    std::uint32_t units;
    double exactHz;
    ToneKind kind;
    std::int64_t step;
    RenderStamp stamp;
};

template <class Item>
class SpscRing {
  public:
    explicit SpscRing(std::uint32_t capacity) : slots_(new Item[capacity]), capacity_(capacity) {}
    // Producer. False when full: the item is dropped (the producer never waits).
    bool push(const Item& item) {
        std::uint32_t t = tail_.load(std::memory_order_relaxed);
        if (t - head_.load(std::memory_order_acquire) >= capacity_) return false;
        slots_[t % capacity_] = item;
        tail_.store(t + 1, std::memory_order_release);
        return true;
    }
    // Producer: a slot to fill in place, then publish(); null when full.
    Item* claim() {
        std::uint32_t t = tail_.load(std::memory_order_relaxed);
        if (t - head_.load(std::memory_order_acquire) >= capacity_) return nullptr;
        return &slots_[t % capacity_];
    }
    void publish() { tail_.store(tail_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
    // Consumer: the oldest item, or null; release() once it is read.
    const Item* front() const {
        std::uint32_t h = head_.load(std::memory_order_relaxed);
        if (h == tail_.load(std::memory_order_acquire)) return nullptr;
        return &slots_[h % capacity_];
    }
    void release() { head_.store(head_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

  private:
    std::unique_ptr<Item[]> slots_;
    std::uint32_t capacity_;
    std::atomic<std::uint32_t> head_{0};
    std::atomic<std::uint32_t> tail_{0};
};

using ToneStartRing = SpscRing<ToneStart>;

}  // namespace tongen
