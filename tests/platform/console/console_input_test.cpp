// Keys: readKey on a host, inputNumber's line editing, upperCase, and the code page 437 texts.
#include <gtest/gtest.h>

#include <cfloat>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/console/console_host.h"
#include "platform/console/cp437.h"
#include "platform/speaker.h"
#include "tests/support/headless_console.h"
#include "tests/support/scenario.h"
#include "tests/support/virtual_speaker.h"

namespace tongen {
namespace {

using testing::cursorIs;
using testing::screenIs;

class ConsoleInput : public ::testing::Test {
  protected:
    void SetUp() override { resetConsole(); }
    VirtualSpeaker clock;
    HeadlessConsole keys{clock};
};

struct LineCase {
    const char* typed;
    double value;
};

TEST_F(ConsoleInput, InputNumberLinesGiveTheirNumberValue) {
    const LineCase cases[] = {
        {"", 0},        {"  12abc", 12}, {"37,9", 37},      {".5", 0.5},         {"1e3", 1000}, {"2D2", 200},
        {"&HFFFF", -1}, {"&H10000", 0},  {"1e39", FLT_MAX}, {"-1e39", -FLT_MAX}, {"440", 440},
    };
    int row = 1;
    for (const LineCase& c : cases) {
        keys.type(c.typed);
        keys.press(keyEnter);
        locate(row, 5);
        EXPECT_EQ(inputNumber(), c.value) << '"' << c.typed << '"';
        std::string shown = "    ? " + std::string(c.typed);
        while (shown.back() == ' ') shown.pop_back();
        EXPECT_EQ(testing::screenRow(row), shown);
        EXPECT_TRUE(cursorIs(row + 1, 1));
        ++row;
    }
}

TEST_F(ConsoleInput, PromptHasNoFitRule) {
    locate(3, 80);
    keys.type("7\r");
    EXPECT_EQ(inputNumber(), 7);
    EXPECT_TRUE(screenIs({"", "", std::string(79, ' ') + "?", " 7"}));
    EXPECT_TRUE(cursorIs(5, 1));
}

TEST_F(ConsoleInput, BackspaceAndLeftStepBackAcrossARowStart) {
    locate(1, 70);
    keys.type("123456789x");  // "? " in 70 .. 71, digits up to column 80, x on row 2
    keys.press(keyBackspace);
    keys.press(keyLeft);  // from column 1 of row 2 back to column 80 of row 1
    keys.type("5");
    keys.then([] {
        EXPECT_TRUE(screenIs({std::string(69, ' ') + "? 123456785"}));
        EXPECT_TRUE(cursorIs(2, 1));
    });
    keys.press(keyEnter);
    EXPECT_EQ(inputNumber(), 123456785);
    EXPECT_TRUE(screenIs({std::string(69, ' ') + "? 123456785"}));
    EXPECT_TRUE(cursorIs(3, 1));
}

TEST_F(ConsoleInput, BackspaceOnAnEmptyLineDoesNothing) {
    locate(2, 1);
    printText("ab");
    keys.press(keyBackspace);
    keys.press(keyLeft);
    keys.then([] {
        EXPECT_TRUE(screenIs({"", "ab? "}));
        EXPECT_TRUE(cursorIs(2, 5));
    });
    keys.type("3\r");
    EXPECT_EQ(inputNumber(), 3);
    EXPECT_TRUE(screenIs({"", "ab? 3"}));
}

TEST_F(ConsoleInput, EscapeRemovesTheWholeLine) {
    locate(10, 76);
    keys.type("12345678");  // across the row start
    keys.press(keyEscape);
    keys.then([] {
        EXPECT_TRUE(screenIs({"", "", "", "", "", "", "", "", "", std::string(75, ' ') + "? "}));
        EXPECT_TRUE(cursorIs(10, 78));
    });
    keys.type("45\r");
    EXPECT_EQ(inputNumber(), 45);
    EXPECT_EQ(testing::screenRow(10), std::string(75, ' ') + "? 45");
    EXPECT_EQ(testing::screenRow(11), "");
}

TEST_F(ConsoleInput, AtMost255CharactersAreKept) {
    keys.type(std::string(254, '0') + "7" + std::string(45, '9'));  // the nines are ignored
    keys.press(keyBackspace);
    keys.type("2\r");
    EXPECT_EQ(inputNumber(), 2);
    // "? " and 255 characters: three full rows and 17 on the fourth, then the line end.
    std::string line = "? " + std::string(254, '0') + "2";
    EXPECT_TRUE(screenIs({line.substr(0, 80), line.substr(80, 80), line.substr(160, 80), line.substr(240)}));
    EXPECT_TRUE(cursorIs(5, 1));
}

TEST_F(ConsoleInput, ExtendedKeysAddCodeZeroAndLeftIsBackspace) {
    keys.type("1");
    keys.press(keyUp);
    keys.type("2");
    keys.press(std::string{'\0', ';'});  // F1
    keys.press(keyLeft);
    keys.press(keyEnter);
    // The line is "1", code 0, "2": reading stops at the code 0.
    EXPECT_EQ(inputNumber(), 1);
    EXPECT_EQ(consoleState().cells[0][3].character, 0);
    EXPECT_TRUE(screenIs({"? 1 2"}));
}

TEST_F(ConsoleInput, BackspaceOverAPendingWrapOnRow24DoesNotScroll) {
    locate(1, 1);
    printText("top");
    locate(24, 71);
    keys.type("12345678");  // "? " in 71 .. 72, the 8 digits reach column 80: the wrap waits
    keys.press(keyBackspace);
    keys.then([] {
        EXPECT_EQ(testing::screenRow(1), "top");
        EXPECT_EQ(testing::screenRow(24), std::string(70, ' ') + "? 1234567");
        EXPECT_TRUE(cursorIs(24, 80));
    });
    keys.type("9\r");
    EXPECT_EQ(inputNumber(), 12345679);
    // Now the line end does the pending wrap and its own: two rows up.
    EXPECT_EQ(testing::screenRow(22), std::string(70, ' ') + "? 12345679");
    EXPECT_EQ(testing::screenRow(23), "");
    EXPECT_TRUE(cursorIs(24, 1));
}

TEST_F(ConsoleInput, ReadKeyGivesOneKeyPerPoll) {
    keys.type("ab");
    keys.press(keyDown);
    keys.wait(1.0);
    keys.type("c");
    EXPECT_EQ(readKey(), "a");
    EXPECT_EQ(readKey(), "b");
    EXPECT_EQ(readKey(), keyDown);
    EXPECT_EQ(readKey(), "");
    EXPECT_EQ(readKey(), "");  // sleeps until "c" is due
    EXPECT_EQ(readKey(), "c");
    EXPECT_EQ(clock.nowPeriods(), 1193182);
}

// Between two empty reads, whatever the program did keeps the second from sleeping: only a screen that
// polls with nothing to do waits for a key (the sweep's repeated run writes its live row between the
// menu's empty poll and its own first read, and must go on at once).
TEST_F(ConsoleInput, ReadKeySleepsOnlyWhenNothingWasDoneSinceTheLastEmptyRead) {
    struct Case {
        const char* name;
        void (*between)();
        bool sleeps;
    };
    const Case cases[] = {
        {"nothing", [] {}, true},
        {"a number's text formed", [] { (void)numberText(cursorRow(), NumberForm::singlePrecision); }, true},
        {"a tone queued", [] { playTone(440, 0.1); }, false},
        {"a tone of duration 0 (nothing queued)", [] { playTone(440, 0); }, true},
        {"a cell written", [] { printText(" "); }, false},
        {"the cursor moved", [] { locate(12, 4); }, false},
        {"a colour set", [] { setColor(2, 0); }, false},
        {"a screen entered", [] { noteScreenEntered(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keys.type("k");
        keys.wait(1.0);
        keys.type("x");
        EXPECT_EQ(readKey(), "k");
        std::uint64_t idles = keys.idleWaitCount();
        std::int64_t before = clock.nowPeriods();
        EXPECT_EQ(readKey(), "") << "the first empty read after a key";
        EXPECT_EQ(keys.idleWaitCount(), idles) << "the first empty read after a key never sleeps: the screen "
                                                  "may go on to queue its first tone";
        c.between();
        EXPECT_EQ(readKey(), "");
        EXPECT_EQ(keys.idleWaitCount() - idles, c.sleeps ? 1u : 0u);
        // A sleep lasts until the next key may have come (a tone's start may take up to a clock tick).
        if (c.sleeps) {
            EXPECT_EQ(clock.nowPeriods() - before, 1193182);
        } else {
            EXPECT_LE(clock.nowPeriods() - before, tickPeriods);
        }
        std::string key;
        while ((key = readKey()).empty()) {
        }
        EXPECT_EQ(key, "x");
    }
}

// A host that counts what the console asks of it.
class CountingHost : public ConsoleHost {
  public:
    bool pollKey(std::string&) override { return false; }
    void idleWait() override { ++idles; }
    void present(const ConsoleState& state) override {
        ++presents;
        presented = state.revision;
    }
    void checkEvents() override { ++checks; }
    int idles = 0, presents = 0, checks = 0;
    std::uint64_t presented = 0;
};

TEST(ConsoleHostSeam, PresentsOnlyWhenTheConsoleChanged) {
    CountingHost host;
    ConsoleHost* previous = consoleHost();
    installConsoleHost(&host);
    serviceConsoleHost();  // a new host is shown the console once
    EXPECT_EQ(host.presents, 1);
    serviceConsoleHost();
    EXPECT_EQ(host.presents, 1);
    EXPECT_EQ(host.checks, 2);
    printText("x");
    EXPECT_EQ(readKey(), "");
    EXPECT_EQ(host.presents, 2);
    EXPECT_EQ(host.presented, consoleState().revision);
    EXPECT_EQ(host.checks, 3);
    installConsoleHost(previous);
    // Without a host there are no keys, and nothing waits.
    installConsoleHost(nullptr);
    EXPECT_EQ(readKey(), "");
    installConsoleHost(previous);
}

TEST(UpperCase, LettersAndTheGermanAndOtherCodePage437Letters) {
    EXPECT_EQ(upperCase(std::string{'\0', 'h'}), keyUp);
    EXPECT_EQ(upperCase(std::string{'\0', 'p'}), keyDown);
    EXPECT_EQ(upperCase(cp437("aäöüéñåçz")), cp437("AÄÖÜÉÑÅÇZ"));
    EXPECT_EQ(upperCase(""), "");
    // Every other code stays as it is.
    const std::string small = cp437("äöüéñåç"), capital = cp437("ÄÖÜÉÑÅÇ");
    for (int code = 0; code < 256; ++code) {
        char c = static_cast<char>(code);
        char expected = c;
        if (code >= 'a' && code <= 'z') expected = static_cast<char>(code - 'a' + 'A');
        if (auto at = small.find(c); at != std::string::npos) expected = capital[at];
        EXPECT_EQ(upperCase(std::string(1, c)), std::string(1, expected)) << "code " << code;
    }
}

TEST(CodePage437, TextsGlyphsAndStandIns) {
    EXPECT_EQ(cp437(" Höhe: "), " H\x94he: ");
    EXPECT_EQ(cp437("Ä♪ß°\r"), "\x8e\x0d\xe1\xf8\r");
    EXPECT_THROW(cp437("€"), std::invalid_argument);
    EXPECT_THROW(cp437("\xc3"), std::invalid_argument);
    EXPECT_EQ(cp437Glyph(13), U'♪');
    EXPECT_EQ(cp437Glyph(0), U' ');
    EXPECT_EQ(cp437Glyph(1), U'☺');
    EXPECT_EQ(cp437Glyph(3), U'♥');
    EXPECT_EQ(cp437Glyph(0x7f), U'⌂');
    EXPECT_EQ(cp437Glyph(0xe1), U'ß');
    EXPECT_EQ(cp437Glyph(0xdb), U'█');
    // Every code's glyph reads back as that code, and every glyph is a different character.
    for (int code = 1; code < 256; ++code) {
        std::u32string glyph(1, cp437Glyph(static_cast<unsigned char>(code)));
        std::string utf8;
        for (char32_t g : glyph) utf8 += testing::utf8Of(g);
        EXPECT_EQ(cp437(utf8), std::string(1, static_cast<char>(code))) << "code " << code;
        char standIn = cp437Ascii(static_cast<unsigned char>(code));
        EXPECT_TRUE(standIn >= 32 && standIn <= 126) << "code " << code;
        if (code >= 32 && code < 127) {
            EXPECT_EQ(standIn, static_cast<char>(code));
        }
    }
    EXPECT_EQ(cp437Ascii(0x84), 'a');
    EXPECT_EQ(cp437Ascii(0x9a), 'U');
    EXPECT_EQ(cp437Ascii(0xc4), '-');
    EXPECT_EQ(cp437Ascii(0xb3), '|');
    EXPECT_EQ(cp437Ascii(0), ' ');
    // The note list's ♪ before every C (and ♫) must not read as a letter or digit: "d C" would be a D.
    for (int note : {13, 14}) {
        char standIn = cp437Ascii(static_cast<unsigned char>(note));
        EXPECT_FALSE((standIn >= 'a' && standIn <= 'z') || (standIn >= 'A' && standIn <= 'Z') ||
                     (standIn >= '0' && standIn <= '9'))
            << "code " << note << " stands as " << standIn;
    }
}

}  // namespace
}  // namespace tongen
