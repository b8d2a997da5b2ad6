// A short whole-program key fuzz; the long one (a million keys) is in the benchmarks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/program_fuzz.h"

namespace tongen {
namespace {

TEST(ProgramFuzz, TwentyThousandRandomKeysKeepEveryInvariant) {
    std::uint64_t seed = 20261222;
    if (const char* replay = std::getenv("TONGEN_FUZZ_SEED")) seed = std::strtoull(replay, nullptr, 10);
    try {
        std::uint64_t exits = fuzzing::fuzzProgram(seed, 20000);
        // Escape and Q are among the keys, so the program must have ended and started again.
        EXPECT_GT(exits, 0u);
    } catch (const std::exception& error) {
        FAIL() << error.what() << " (seed " << seed << ")";
    }
}

}  // namespace
}  // namespace tongen
