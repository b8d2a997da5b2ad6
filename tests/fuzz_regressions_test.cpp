// Inputs the fuzzers found faults with, kept as plain tests so the faults stay mended.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/console/key_decoder.h"

namespace tongen {
namespace {

TEST(FuzzRegressions, SequenceWithAHugeParameterIsDroppedWholeWithoutOverflow) {
    // A CSI parameter of 27 digits overflowed the parameter's integer (undefined behaviour) before the
    // sequence was found unknown; the keys around it must come through untouched.
    KeyDecoder decoder;
    std::vector<std::string> keys;
    decoder.feed("5q\x1b\x1b[288888888888888888888015 23~x", 0, keys);
    decoder.idle(1000000, keys);
    ASSERT_GE(keys.size(), 2u);
    EXPECT_EQ(keys.front(), "5");
    EXPECT_EQ(keys[1], "q");
    EXPECT_EQ(keys.back(), "x");
}

}  // namespace
}  // namespace tongen
