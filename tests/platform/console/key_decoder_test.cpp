// The key decoder: terminal bytes and their arrival times to PC key texts.
#include "platform/console/key_decoder.h"

#include <curses.h>
#include <gtest/gtest.h>
#include <term.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/console/terminal.h"

namespace tongen {
namespace {

using Keys = std::vector<std::string>;

std::string ext(int scan) {
    return std::string{'\0', static_cast<char>(scan)};
}

// Everything the bytes give once the Escape silence is over.
Keys decode(KeyDecoder& decoder, std::string_view bytes) {
    Keys keys;
    decoder.feed(bytes, 0, keys);
    decoder.idle(1000000, keys);
    return keys;
}

Keys decode(std::string_view bytes) {
    KeyDecoder decoder;
    return decode(decoder, bytes);
}

std::string hex(const Keys& keys) {
    std::string text;
    for (const auto& k : keys) text += "[" + keyTextHex(k) + "]";
    return text;
}

struct Case {
    const char* bytes;
    std::string key;
};

// The PC key texts of the keys without a character, by the sequences xterm and tmux send (tmux's
// send-keys writes these whatever the pane's TERM), and the variants of the linux console, rxvt and
// screen.
const std::vector<Case> commonSequences = {
    {"\x1b[A", ext(0x48)},
    {"\x1bOA", ext(0x48)},
    {"\x1b[B", ext(0x50)},
    {"\x1bOB", ext(0x50)},
    {"\x1b[D", ext(0x4B)},
    {"\x1bOD", ext(0x4B)},
    {"\x1b[C", ext(0x4D)},
    {"\x1bOC", ext(0x4D)},
    {"\x1b[H", ext(0x47)},
    {"\x1bOH", ext(0x47)},
    {"\x1b[1~", ext(0x47)},
    {"\x1b[7~", ext(0x47)},
    {"\x1b[F", ext(0x4F)},
    {"\x1bOF", ext(0x4F)},
    {"\x1b[4~", ext(0x4F)},
    {"\x1b[8~", ext(0x4F)},
    {"\x1b[5~", ext(0x49)},
    {"\x1b[6~", ext(0x51)},
    {"\x1b[2~", ext(0x52)},
    {"\x1b[3~", ext(0x53)},
    {"\x1bOP", ext(0x3B)},
    {"\x1bOQ", ext(0x3C)},
    {"\x1bOR", ext(0x3D)},
    {"\x1bOS", ext(0x3E)},
    {"\x1b[11~", ext(0x3B)},
    {"\x1b[12~", ext(0x3C)},
    {"\x1b[13~", ext(0x3D)},
    {"\x1b[14~", ext(0x3E)},
    {"\x1b[[A", ext(0x3B)},
    {"\x1b[[B", ext(0x3C)},
    {"\x1b[[C", ext(0x3D)},
    {"\x1b[[D", ext(0x3E)},
    {"\x1b[[E", ext(0x3F)},
    {"\x1b[15~", ext(0x3F)},
    {"\x1b[17~", ext(0x40)},
    {"\x1b[18~", ext(0x41)},
    {"\x1b[19~", ext(0x42)},
    {"\x1b[20~", ext(0x43)},
    {"\x1b[21~", ext(0x44)},
    {"\x1b[23~", ext(0x85)},
    {"\x1b[24~", ext(0x86)},
    {"\x1b[Z", ext(0x0F)},
    // xterm's modifier parameters: 2 Shift, 3 Alt, 5 Ctrl
    {"\x1b[1;2P", ext(0x54)},
    {"\x1b[1;2Q", ext(0x55)},
    {"\x1b[1;2R", ext(0x56)},
    {"\x1b[1;2S", ext(0x57)},
    {"\x1b[15;2~", ext(0x58)},
    {"\x1b[17;2~", ext(0x59)},
    {"\x1b[18;2~", ext(0x5A)},
    {"\x1b[19;2~", ext(0x5B)},
    {"\x1b[20;2~", ext(0x5C)},
    {"\x1b[21;2~", ext(0x5D)},
    {"\x1b[23;2~", ext(0x87)},
    {"\x1b[24;2~", ext(0x88)},
    {"\x1b[1;5P", ext(0x5E)},
    {"\x1b[1;5Q", ext(0x5F)},
    {"\x1b[1;5R", ext(0x60)},
    {"\x1b[1;5S", ext(0x61)},
    {"\x1b[15;5~", ext(0x62)},
    {"\x1b[17;5~", ext(0x63)},
    {"\x1b[18;5~", ext(0x64)},
    {"\x1b[19;5~", ext(0x65)},
    {"\x1b[20;5~", ext(0x66)},
    {"\x1b[21;5~", ext(0x67)},
    {"\x1b[23;5~", ext(0x89)},
    {"\x1b[24;5~", ext(0x8A)},
    {"\x1b[1;3P", ext(0x68)},
    {"\x1b[1;3Q", ext(0x69)},
    {"\x1b[1;3R", ext(0x6A)},
    {"\x1b[1;3S", ext(0x6B)},
    {"\x1b[15;3~", ext(0x6C)},
    {"\x1b[17;3~", ext(0x6D)},
    {"\x1b[18;3~", ext(0x6E)},
    {"\x1b[19;3~", ext(0x6F)},
    {"\x1b[20;3~", ext(0x70)},
    {"\x1b[21;3~", ext(0x71)},
    {"\x1b[23;3~", ext(0x8B)},
    {"\x1b[24;3~", ext(0x8C)},
    // Ctrl+Shift counts as Ctrl, Alt with anything as Alt; older xterms put the modifier after ESC O.
    {"\x1b[1;6P", ext(0x5E)},
    {"\x1b[1;7P", ext(0x68)},
    {"\x1bO2P", ext(0x54)},
    {"\x1bO5S", ext(0x61)},
    // Modified cursor keys as the enhanced keyboard gives them.
    {"\x1b[1;5A", ext(0x8D)},
    {"\x1b[1;5B", ext(0x91)},
    {"\x1b[1;5D", ext(0x73)},
    {"\x1b[1;5C", ext(0x74)},
    {"\x1b[1;5H", ext(0x77)},
    {"\x1b[1;5F", ext(0x75)},
    {"\x1b[5;5~", ext(0x84)},
    {"\x1b[6;5~", ext(0x76)},
    {"\x1b[1;3A", ext(0x98)},
    {"\x1b[1;3B", ext(0xA0)},
    {"\x1b[1;3D", ext(0x9B)},
    {"\x1b[1;3C", ext(0x9D)},
    {"\x1b[3;3~", ext(0xA3)},
    {"\x1b[1;2A", ext(0x48)},
    {"\x1b\x1b[A", ext(0x98)},
    {"\x1b\x1bOP", ext(0x68)},
    // rxvt: '$' Shift, '^' Ctrl, ESC O a .. d Ctrl+arrows, ESC [ a .. d Shift+arrows, F13 .. F20
    {"\x1b[2$", ext(0x52)},
    {"\x1b[11^", ext(0x5E)},
    {"\x1b[3^", ext(0x93)},
    {"\x1bOa", ext(0x8D)},
    {"\x1bOd", ext(0x73)},
    {"\x1b[a", ext(0x48)},
    {"\x1b[25~", ext(0x56)},
    {"\x1b[34~", ext(0x5D)},
    // the application keypad
    {"\x1bOM", "\r"},
    {"\x1bOp", "0"},
    {"\x1bOk", "+"},
};

TEST(KeyDecoder, ReadsEveryCommonSequence) {
    for (const auto& c : commonSequences) {
        EXPECT_EQ(hex(decode(c.bytes)), hex({c.key})) << "bytes " << keyTextHex(c.bytes).substr(3);
    }
}

// The keys of the table by the terminfo entry of each TERM tongen is used under, with that entry's
// sequences added: the entry's own sequence of each key, and the common forms beside it.
class TerminfoKeys : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        int error = 0;
        ASSERT_EQ(setupterm(GetParam(), STDOUT_FILENO, &error), OK) << "no terminfo entry " << GetParam();
        addTerminfoSequences(decoder);
    }
    void TearDown() override {
        if (cur_term) del_curterm(cur_term);
        cur_term = nullptr;
    }
    KeyDecoder decoder;
};

TEST_P(TerminfoKeys, EntrySequencesReadAsTheirKeys) {
    const std::vector<std::pair<const char*, std::string>> plain = {
        {"kcuu1", ext(0x48)}, {"kcud1", ext(0x50)}, {"kcub1", ext(0x4B)}, {"kcuf1", ext(0x4D)},
        {"khome", ext(0x47)}, {"kend", ext(0x4F)},  {"kpp", ext(0x49)},   {"knp", ext(0x51)},
        {"kich1", ext(0x52)}, {"kdch1", ext(0x53)}, {"kf1", ext(0x3B)},   {"kf2", ext(0x3C)},
        {"kf3", ext(0x3D)},   {"kf4", ext(0x3E)},   {"kf5", ext(0x3F)},   {"kf6", ext(0x40)},
        {"kf7", ext(0x41)},   {"kf8", ext(0x42)},   {"kf9", ext(0x43)},   {"kf10", ext(0x44)},
        {"kf11", ext(0x85)},  {"kf12", ext(0x86)},
    };
    int found = 0;
    for (const auto& [name, key] : plain) {
        std::string sequence = terminfoString(name);
        if (sequence.empty()) continue;
        ++found;
        EXPECT_EQ(hex(decode(decoder, sequence)), hex({key})) << GetParam() << " " << name;
    }
    EXPECT_EQ(found, static_cast<int>(plain.size())) << GetParam() << " lacks keys of the table";

    // Where the entry numbers modified function keys the xterm way (kf13 Shift+F1, kf25 Ctrl+F1,
    // kf49 Alt+F1), each reads as that key.
    if (terminfoString("kf13").find(';') != std::string::npos) {
        for (int n = 13; n <= 60; ++n) {
            if (n >= 37 && n <= 48) continue;  // Ctrl+Shift: read as Ctrl, checked below
            int f = (n - 1) % 12;
            int group = (n - 1) / 12;
            int scan = f < 10 ? (group == 1   ? 0x54
                                 : group == 2 ? 0x5E
                                              : 0x68) +
                                    f
                              : (group == 1   ? 0x87
                                 : group == 2 ? 0x89
                                              : 0x8B) +
                                    (f - 10);
            std::string sequence = terminfoString(("kf" + std::to_string(n)).c_str());
            ASSERT_FALSE(sequence.empty()) << "kf" << n;
            EXPECT_EQ(hex(decode(decoder, sequence)), hex({ext(scan)})) << GetParam() << " kf" << n;
        }
    }
    for (const auto& c : commonSequences)
        EXPECT_EQ(hex(decode(decoder, c.bytes)), hex({c.key})) << GetParam() << " " << keyTextHex(c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Terms, TerminfoKeys,
                         ::testing::Values("xterm-256color", "tmux-256color", "screen-256color", "linux"),
                         [](const ::testing::TestParamInfo<const char*>& term) {
                             std::string name = term.param;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

TEST(KeyDecoder, AltF1F4F6F9AreLowerCaseLetters) {
    EXPECT_EQ(decode("\x1b[1;3P"), Keys{ext('h')});
    EXPECT_EQ(decode("\x1b[1;3S"), Keys{ext('k')});
    EXPECT_EQ(decode("\x1b[17;3~"), Keys{ext('m')});
    EXPECT_EQ(decode("\x1b[20;3~"), Keys{ext('p')});
}

TEST(KeyDecoder, OrdinaryBytes) {
    const std::vector<Case> cases = {
        {"a", "a"},     {"Z", "Z"},   {" ", " "},       {"~", "~"},   {"\r", "\r"},     {"\t", "\t"},
        {"\x7f", "\b"}, {"\b", "\b"}, {"\x01", "\x01"}, {"\n", "\n"}, {"\x1a", "\x1a"}, {"\x1f", "\x1f"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(decode(c.bytes)), hex({c.key})) << keyTextHex(c.bytes);
    // A run of characters in one read: each its own key.
    EXPECT_EQ(decode("440\r"), (Keys{"4", "4", "0", "\r"}));
}

TEST(KeyDecoder, AltWithLettersGivesTheirScanCodes) {
    const char* letters = "qwertyuiopasdfghjklzxcvbnm";
    const int scans[] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1E, 0x1F, 0x20,
                         0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x2C, 0x2D, 0x2E, 0x2F, 0x30, 0x31, 0x32};
    for (int i = 0; i < 26; ++i) {
        EXPECT_EQ(decode(std::string("\x1b") + letters[i]), Keys{ext(scans[i])}) << letters[i];
        // Alt+Shift+letter is the same key
        EXPECT_EQ(decode(std::string("\x1b") + static_cast<char>(letters[i] - 32)), Keys{ext(scans[i])});
    }
    EXPECT_EQ(decode("\x1b"
                     "1"),
              Keys{ext(0x78)});
    EXPECT_EQ(decode("\x1b"
                     "0"),
              Keys{ext(0x81)});
}

TEST(KeyDecoder, LoneEscapeAfterTheSilence) {
    KeyDecoder decoder;
    Keys keys;
    decoder.feed("\x1b", 1000, keys);
    EXPECT_TRUE(decoder.pending());
    EXPECT_EQ(decoder.settleMicroseconds(), 1000 + escapeSilenceMicroseconds);
    EXPECT_LT(escapeSilenceMicroseconds, 50000);  // a lone Escape must arrive within 50 ms
    decoder.idle(1000 + escapeSilenceMicroseconds - 1, keys);
    EXPECT_TRUE(keys.empty());
    decoder.idle(1000 + escapeSilenceMicroseconds, keys);
    EXPECT_EQ(keys, Keys{keyEscape});
    EXPECT_FALSE(decoder.pending());
}

TEST(KeyDecoder, AltLetterAgainstEscapeThenLetter) {
    {
        KeyDecoder decoder;
        Keys keys;
        decoder.feed("\x1b", 0, keys);
        decoder.feed("q", 10000, keys);  // within the silence: one key, Alt+Q
        EXPECT_EQ(keys, Keys{ext(0x10)});
    }
    {
        KeyDecoder decoder;
        Keys keys;
        decoder.feed("\x1b", 0, keys);
        decoder.idle(30000, keys);  // a look found nothing after the silence: Escape
        decoder.feed("q", 30000, keys);
        EXPECT_EQ(keys, (Keys{keyEscape, "q"}));
    }
    // Two Escapes pressed quickly are two Escape keys.
    EXPECT_EQ(decode("\x1b\x1b"), (Keys{keyEscape, keyEscape}));
    EXPECT_EQ(decode("\x1b\x1bq"), (Keys{keyEscape, ext(0x10)}));
    // Escape and '[' or 'O' with nothing behind: Alt+[ and Alt+O, not a lost key.
    EXPECT_EQ(decode("\x1b["), Keys{ext(0x1A)});
    EXPECT_EQ(decode("\x1bO"), Keys{ext(0x18)});
}

TEST(KeyDecoder, SplitReadsJoin) {
    const std::vector<std::vector<const char*>> pieces = {
        {"\x1b", "[", "A"}, {"\x1b[1;", "5P"}, {"\x1b[2", "4;3~"}, {"\xc3", "\xa4"}, {"\x1bO", "P"}};
    const Keys expected[] = {{ext(0x48)}, {ext(0x5E)}, {ext(0x8C)}, {"\x84"}, {ext(0x3B)}};
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        KeyDecoder decoder;
        Keys keys;
        std::int64_t t = 0;
        for (const char* piece : pieces[i]) decoder.feed(piece, t += 1000, keys);  // 1 ms apart
        decoder.idle(t + 1000000, keys);
        EXPECT_EQ(hex(keys), hex(expected[i])) << i;
    }
}

// A program busy for a while (a note sounding) reads a sequence late, and its parts may come in reads
// far apart: with no look in between that found the terminal silent, they are one key, never an
// Escape and stray characters.
TEST(KeyDecoder, SequenceSplitAcrossReadsFarApartIsOneKey) {
    const std::vector<std::vector<const char*>> pieces = {{"\x1b", "[A"}, {"\x1b[", "B"}, {"\x1b[1;", "5P"},
                                                          {"\x1b", "q"},  {"\x1bO", "P"}, {"\x1b", "\x1b[A"}};
    const Keys expected[] = {{ext(0x48)}, {ext(0x50)}, {ext(0x5E)}, {ext(0x10)}, {ext(0x3B)}, {ext(0x98)}};
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        KeyDecoder decoder;
        Keys keys;
        decoder.feed(pieces[i][0], 0, keys);
        decoder.feed(pieces[i][1], 500000, keys);  // read half a second later
        decoder.idle(2000000, keys);
        EXPECT_EQ(hex(keys), hex(expected[i])) << i;
    }
    // A flood of arrow keys read in pieces of a fixed size, split anywhere, and late: every one arrives.
    std::string flood;
    for (int i = 0; i < 3000; ++i) flood += i % 2 ? "\x1b[B" : "\x1b[A";
    for (std::size_t size : {1u, 2u, 7u, 256u, 4096u}) {
        KeyDecoder decoder;
        Keys keys;
        std::int64_t t = 0;
        for (std::size_t at = 0; at < flood.size(); at += size)
            decoder.feed(flood.substr(at, size), t += 40000, keys);
        decoder.idle(t + 1000000, keys);
        ASSERT_EQ(keys.size(), 3000u) << size;
        for (std::size_t i = 0; i < keys.size(); ++i)
            ASSERT_EQ(keys[i], ext(i % 2 ? 0x50 : 0x48)) << size << " " << i;
    }
}

TEST(KeyDecoder, Utf8CharactersAsCodePage437) {
    EXPECT_EQ(decode("ä"), Keys{"\x84"});  // 132
    EXPECT_EQ(hex(decode("öüßéÄÖÜ£")), "[94][81][E1][82][8E][99][9A][9C]");
    // Characters code page 437 lacks are dropped, and so are its glyphs for control codes, which
    // would otherwise arrive as Enter or Ctrl keys.
    EXPECT_EQ(decode("€a✓b♪c☺"), (Keys{"a", "b", "c"}));
    EXPECT_EQ(decode("😀x"), Keys{"x"});
    // Broken UTF-8: the broken part is dropped, what follows is read.
    EXPECT_EQ(decode("\xc3(\xa4z\xc0\x80\xe0\x80\x80\xed\xa0\x80y"), (Keys{"(", "z", "y"}));
    EXPECT_EQ(decode("\xc3"), Keys{});  // an unfinished character is dropped after the silence
    // The two glyphs of the control range that keyboards have arrive as the PC gives them.
    EXPECT_EQ(hex(decode("§¶")), "[15][14]");
}

TEST(KeyDecoder, UnknownSequencesAreDroppedWhole) {
    const std::vector<Case> cases = {
        {"\x1b[99~x", "x"}, {"\x1b[1;2;3Ax", "x"}, {"\x1b[?1;2cx", "x"},    {"\x1b[<0;10;20Mx", "x"},
        {"\x1b[Ix", "x"},   {"\x1b[Ex", "x"},      {"\x1b[>0;1;2$yx", "x"}, {"\x1bO5Zx", "x"},
        {"\x1b[[Zx", "x"},  {"\x1b[1;5Xx", "x"},   {"\x1b\x01x", "x"},
    };
    for (const auto& c : cases) {
        Keys expected;
        if (!c.key.empty()) expected.push_back(c.key);
        EXPECT_EQ(hex(decode(c.bytes)), hex(expected)) << keyTextHex(c.bytes);
    }
    // An unfinished sequence is dropped after the silence, not shown as characters.
    EXPECT_EQ(decode("\x1b[12"), Keys{});
    EXPECT_EQ(decode("\x1b[1;5"), Keys{});
    // A runaway sequence is swallowed up to its end, however long.
    EXPECT_EQ(decode("\x1b[" + std::string(500, '7') + "~k"), Keys{"k"});
    // A control byte breaks a sequence off and counts as itself.
    EXPECT_EQ(decode("\x1b[1\r"), Keys{"\r"});
}

TEST(KeyDecoder, BracketedPasteIsText) {
    EXPECT_EQ(hex(decode("\x1b[200~4ä0\x1b[A\r\x1b[201~\x1b[A")), "[34][84][30][5B][41][0D][00 48]");
    // The closing marker split over reads.
    KeyDecoder decoder;
    Keys keys;
    decoder.feed("\x1b[200~a\x1b[2", 0, keys);
    decoder.feed("01~\x1b[B", 1000, keys);
    EXPECT_EQ(hex(keys), "[61][00 50]");
}

// A stray opening marker (one the terminal never closes) is text only until the paste's silence:
// after it keys are keys again, Escape too.
TEST(KeyDecoder, UnendedPasteEndsAfterItsSilence) {
    KeyDecoder decoder;
    Keys keys;
    std::vector<bool> pasted;
    decoder.feed("\x1b[200~ab", 0, keys, &pasted);
    decoder.idle(pasteSilenceMicroseconds - 1, keys, &pasted);
    EXPECT_TRUE(decoder.pasting());
    decoder.feed("\x1b[A", pasteSilenceMicroseconds - 1, keys, &pasted);  // still the paste: text
    decoder.idle(2 * pasteSilenceMicroseconds - 1, keys, &pasted);
    EXPECT_FALSE(decoder.pasting());
    decoder.feed("\x1b", 2 * pasteSilenceMicroseconds, keys, &pasted);
    decoder.idle(2 * pasteSilenceMicroseconds + escapeSilenceMicroseconds, keys, &pasted);
    decoder.feed("\x1b[Ac", 3 * pasteSilenceMicroseconds, keys, &pasted);
    EXPECT_EQ(hex(keys), "[61][62][5B][41][1B][00 48][63]");
    EXPECT_EQ(pasted, (std::vector<bool>{true, true, true, true, false, false, false}));
    // An opening marker's Escape left half-way in the paste's end is text when the paste times out.
    Keys tail;
    KeyDecoder cut;
    cut.feed("\x1b[200~x\x1b[20", 0, tail);
    cut.idle(pasteSilenceMicroseconds, tail);
    EXPECT_FALSE(cut.pasting());
    cut.feed("q", pasteSilenceMicroseconds + 1, tail);
    EXPECT_EQ(hex(tail), "[78][5B][32][30][71]");
    // A paste that goes on, however long, stays text as long as it keeps coming.
    KeyDecoder longPaste;
    Keys text;
    longPaste.feed("\x1b[200~", 0, text);
    for (int i = 1; i <= 50; ++i) {
        longPaste.feed("q", i * (pasteSilenceMicroseconds / 2), text);
        longPaste.idle(i * (pasteSilenceMicroseconds / 2) + pasteSilenceMicroseconds / 4, text);
    }
    EXPECT_TRUE(longPaste.pasting());
    EXPECT_EQ(text, Keys(50, "q"));
}

// st's editing keys outside its keypad mode, which no terminfo entry lists.
TEST(KeyDecoder, StEditingKeys) {
    const std::vector<Case> cases = {
        {"\x1b[P", ext(0x53)},  {"\x1b[2K", ext(0x53)}, {"\x1b[M", ext(0x93)},
        {"\x1b[4h", ext(0x52)}, {"\x1b[4l", ext(0x52)}, {"\x1b[L", ext(0x92)},
        {"\x1b[2J", ext(0x47)}, {"\x1b[K", ext(0x4F)},  {"\x1b[J", ext(0x75)},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(decode(c.bytes)), hex({c.key})) << keyTextHex(c.bytes);
    // The modified function keys that share their final letters keep their meaning.
    EXPECT_EQ(hex(decode("\x1b[1;2P\x1b[2~\x1b[2;5~")), hex({ext(0x54), ext(0x52), ext(0x92)}));
}

TEST(KeyDecoder, TerminfoSequenceTakesPrecedence) {
    KeyDecoder decoder;
    decoder.addSequence("\x1b[Y", ext(0x3B));      // unknown to the common forms
    decoder.addSequence("\x1b[11;9~", ext(0x44));  // a longer one sharing a prefix with a known one
    EXPECT_EQ(decode(decoder, "\x1b[Y"), Keys{ext(0x3B)});
    EXPECT_EQ(decode(decoder, "\x1b[11;9~"), Keys{ext(0x44)});
    EXPECT_EQ(decode(decoder, "\x1b[11~"), Keys{ext(0x3B)});
    decoder.addSequence("x", "y");  // not an Escape sequence: ignored
    EXPECT_EQ(decode(decoder, "x"), Keys{"x"});
}

TEST(KeyDecoder, AnyBytesGiveOnlyWellFormedKeysAndSettle) {
    // Random reads drawn mostly from the bytes sequences are made of, at random times.
    std::mt19937 random(437);
    const std::string alphabet =
        "\x1b\x1b\x1b[[[OOO;;0123456789~$^@ABCDHFPQRSZabcdjkmpqxy\x7f\r\t\xc3\xa4\xe2\x99\xaa\x80";
    KeyDecoder decoder;
    std::int64_t now = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string bytes;
        int length = static_cast<int>(random() % 12);
        for (int i = 0; i < length; ++i)
            bytes += random() % 8 ? alphabet[random() % alphabet.size()] : static_cast<char>(random() % 256);
        now += static_cast<std::int64_t>(random() % 40000);
        Keys keys;
        decoder.feed(bytes, now, keys);
        decoder.idle(now + static_cast<std::int64_t>(random() % 40000), keys);
        for (const auto& key : keys) {
            bool plain = key.size() == 1;
            bool extendedKey = key.size() == 2 && key[0] == '\0';
            ASSERT_TRUE(plain || extendedKey) << "round " << round << ": " << keyTextHex(key);
        }
    }
    Keys keys;
    decoder.idle(now + 1000000, keys);
    EXPECT_FALSE(decoder.pending());
}

TEST(KeyDecoder, Cp437CodeIsTheGlyphTableBackwards) {
    for (int code = 1; code < 256; ++code)
        EXPECT_EQ(cp437Code(cp437Glyph(static_cast<unsigned char>(code))), code) << code;
    EXPECT_EQ(cp437Code(U'€'), -1);
    EXPECT_EQ(keyTextHex(ext(0x48)), "00 48");
    EXPECT_EQ(keyTextHex("\x84"), "84");
}

}  // namespace
}  // namespace tongen
