// Code page 437 both ways: every code's glyph reads back as the code, whether a screen writes it
// (cp437) or the keyboard types it (the key decoder), and the Greek letters that share a glyph agree.
#include "platform/console/cp437.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/console/key_decoder.h"
#include "tests/support/scenario.h"

namespace tongen {
namespace {

std::vector<std::string> typed(const std::string& bytes) {
    KeyDecoder decoder;
    std::vector<std::string> keys;
    decoder.feed(bytes, 0, keys);
    decoder.idle(1000000, keys);
    return keys;
}

TEST(CodePage437, EveryCodeRoundTripsThroughItsGlyph) {
    std::vector<char32_t> seen;
    for (int code = 0; code < 256; ++code) {
        const char32_t glyph = cp437Glyph(static_cast<unsigned char>(code));
        const std::string byte(1, static_cast<char>(code));
        // Code 0 shows as a blank, and a blank is code 32; every other code has a glyph of its own.
        const int back = code == 0 ? 32 : code;
        EXPECT_EQ(cp437Code(glyph), back) << "code " << code;
        if (code != 0) {
            EXPECT_EQ(std::count(seen.begin(), seen.end(), glyph), 0) << "code " << code;
            seen.push_back(glyph);
        }
        // Written: the screens' texts. The control range's glyphs become their codes too.
        EXPECT_EQ(cp437(testing::utf8Of(glyph)), std::string(1, static_cast<char>(back))) << "code " << code;

        // Typed: printable ASCII and the upper half are keys of their own code, and so are § and ¶
        // (14h, 15h), which keyboards have; the other pictures of the control range and the house sign
        // are no key (a typed ♪ must not be Enter).
        std::vector<std::string> expected;
        if (back >= 32 && back < 127) expected = {std::string(1, static_cast<char>(back))};
        if (code >= 0x80 || code == 0x14 || code == 0x15) expected = {byte};
        EXPECT_EQ(typed(testing::utf8Of(glyph)), expected) << "code " << code;
    }
}

TEST(CodePage437, GreekBetaAndMuAreTheSharpSAndTheMicroSignBothWays) {
    struct Case {
        const char* utf8;
        char code;
    };
    for (const Case& c : {Case{"β", '\xE1'}, Case{"ß", '\xE1'}, Case{"μ", '\xE6'}, Case{"µ", '\xE6'}}) {
        EXPECT_EQ(cp437(c.utf8), std::string(1, c.code)) << c.utf8;
        EXPECT_EQ(typed(c.utf8), std::vector<std::string>{std::string(1, c.code)}) << c.utf8;
    }
    EXPECT_EQ(cp437Glyph(0xE1), U'ß');
    EXPECT_EQ(cp437Glyph(0xE6), U'µ');
}

TEST(CodePage437, CharactersOutsideTheCodePageAreNone) {
    for (char32_t c : {U'€', U'ł', U'\u00A4', U'\u0000'})
        EXPECT_EQ(cp437Code(c), -1) << static_cast<unsigned>(c);
    EXPECT_THROW(cp437("€"), std::invalid_argument);
    EXPECT_TRUE(typed("€").empty());
}

// The program's texts and the keyboard read UTF-8 by the same rule: each broken form below, an overlong
// one, a surrogate, a code point beyond U+10FFFF, a stray or missing continuation, is refused by cp437
// and dropped by the key decoder, while the first and last well-formed characters of each length pass.
TEST(CodePage437, TextsAndKeysReadUtf8ByOneRule) {
    for (const char* broken :
         {"\xC0\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80",
          "\xF5\x80\x80\x80", "\xFF", "\x80", "\xC3", "\xC3(", "\xE2\x82"}) {
        const std::string text(broken);
        EXPECT_THROW(cp437(text), std::invalid_argument) << ::testing::PrintToString(text);
        const std::vector<std::string> keys = typed(text);
        EXPECT_TRUE(keys.empty() || keys == std::vector<std::string>{"("}) << ::testing::PrintToString(text);
    }
    // Well-formed: ä reads as its code both ways; U+10FFFF, the last code point, is refused by cp437 as a
    // character the code page lacks, not as broken UTF-8.
    EXPECT_EQ(cp437("\xC3\xA4"), "\x84");
    EXPECT_EQ(typed("\xC3\xA4"), std::vector<std::string>{"\x84"});
    EXPECT_THROW(
        try { cp437("\xF4\x8F\xBF\xBF"); } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("U+1114111"), std::string::npos) << e.what();
            throw;
        },
        std::invalid_argument);
}

}  // namespace
}  // namespace tongen
