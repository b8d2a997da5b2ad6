#pragma once
// What the player began, as the virtual clock logs it: one entry per tone or rest taken off the queue,
// and each moment the player went idle. Kept through the player's log seam (PlayerLog in
// platform/speaker/player.h), which the real sinks leave empty.
#include <cstdint>
#include <vector>

#include "platform/speaker/player.h"

namespace tongen {

struct ToneLogEntry {
    std::int64_t startPeriods;  // when the entry began to sound (or its silence began, for a rest)
    std::int64_t endPeriods;    // when its sounding and silent time were over; -1 while it is current
    int divisor;
    std::uint32_t soundUnits;
    std::uint32_t silentUnits;
    double exactHz = 0;  // the unrounded pitch the entry was queued with
};

// The tone log and the idle log in order; the program thread reads them between the player's steps.
class PlayerLogs final : public PlayerLog {
  public:
    std::vector<ToneLogEntry> tones;
    std::vector<std::int64_t> idle;

    void entryBegun(std::int64_t periods, const ToneEntry& entry) override {
        tones.push_back({periods, -1, entry.divisor, entry.soundUnits, entry.silentUnits, entry.exactHz});
    }
    void entryEnded(std::int64_t periods) override { tones.back().endPeriods = periods; }
    void wentIdle(std::int64_t periods) override { idle.push_back(periods); }
};

}  // namespace tongen
