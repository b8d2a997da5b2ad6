#pragma once
// What the player began, as the virtual clock logs it: one entry per tone or rest taken off the queue.
// The player fills the log only when given one (the virtual clock); the real sinks pass none.
#include <cstdint>

namespace tongen {

struct ToneLogEntry {
    std::int64_t startPeriods;  // when the entry began to sound (or its silence began, for a rest)
    std::int64_t endPeriods;    // when its sounding and silent time were over; -1 while it is current
    int divisor;
    std::uint32_t soundUnits;
    std::uint32_t silentUnits;
    double exactHz = 0;  // the unrounded pitch the entry was queued with
};

}  // namespace tongen
