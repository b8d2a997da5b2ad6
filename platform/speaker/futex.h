#pragma once
// A bare Linux futex on a 32-bit word: the program thread blocks on it, the audio context wakes it.
// Waking is a plain syscall that never blocks, so the SDL callback may call it.
#include <atomic>
#include <cstdint>

namespace tongen {

// Blocks while *word == expected, at most timeoutNanoseconds (negative: no limit); returns early on a
// wake or a signal.
void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected, long timeoutNanoseconds);
// Wakes every thread blocked on word.
void futexWakeAll(std::atomic<std::uint32_t>& word);

}  // namespace tongen
