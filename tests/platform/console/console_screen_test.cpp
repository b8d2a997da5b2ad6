// The cell model as whole screens: wrapping, the line end, the deferred wrap of row 24, scrolling of the
// window only, print zones, colours, and the range errors of locate and setColor.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/error.h"
#include "tests/support/scenario.h"

namespace tongen {
namespace {

using testing::cursorIs;
using testing::screenIs;

class ConsoleScreen : public ::testing::Test {
  protected:
    void SetUp() override { resetConsole(); }
    // Every row 1 .. 25 labelled with its number, so a scroll shows which rows moved.
    static void labelRows() {
        for (int r = 1; r <= screenRows; ++r) {
            locate(r, 1);
            printText("row " + std::to_string(r));
        }
    }
    static const Cell& cell(int row, int column) { return consoleState().cells[row - 1][column - 1]; }
};

TEST_F(ConsoleScreen, LineEndAfter79And80Characters) {
    printText(std::string(79, 'a'));
    printNewLine();
    EXPECT_TRUE(cursorIs(2, 1));
    printText(std::string(80, 'b'));
    printNewLine();
    printText("c");
    // The 80-character row wrapped by itself, so its line end leaves one empty row.
    EXPECT_TRUE(screenIs({std::string(79, 'a'), std::string(80, 'b'), "", "c"}));
    EXPECT_TRUE(cursorIs(4, 2));
}

TEST_F(ConsoleScreen, LineEndOnRow24ScrollsTheWindowOnly) {
    labelRows();
    locate(24, 8);
    printNewLine();
    std::vector<std::string> expected;
    for (int r = 2; r <= 24; ++r) expected.push_back("row " + std::to_string(r));
    expected.push_back("");
    expected.push_back("row 25");
    EXPECT_TRUE(screenIs(expected));
    EXPECT_TRUE(cursorIs(24, 1));
}

TEST_F(ConsoleScreen, Row25NeverScrollsAndLeavingItScrollsTheWindow) {
    labelRows();
    locate(25, 1);
    printText("x");
    printNewLine();
    std::vector<std::string> expected;
    for (int r = 2; r <= 24; ++r) expected.push_back("row " + std::to_string(r));
    expected.push_back("");
    expected.push_back("xow 25");
    EXPECT_TRUE(screenIs(expected));
    EXPECT_TRUE(cursorIs(24, 1));

    // Writing past column 80 of row 25 wraps into the window the same way.
    locate(25, 80);
    printText("y");
    printText("z");
    expected.erase(expected.begin());
    expected.insert(expected.end() - 1, "z");
    expected.back() = std::string("xow 25") + std::string(73, ' ') + "y";
    EXPECT_TRUE(screenIs(expected));
    EXPECT_TRUE(cursorIs(24, 2));
}

TEST_F(ConsoleScreen, FitRuleStartsATextThatWouldPassColumn80OnTheNextRow) {
    locate(3, 75);
    printText("0123456789");
    EXPECT_TRUE(screenIs({"", "", "", "0123456789"}));
    EXPECT_TRUE(cursorIs(4, 11));

    // Exactly up to column 80 fits; the cursor then wraps to the next row.
    locate(6, 71);
    printText("abcdefghij");
    EXPECT_TRUE(cursorIs(7, 1));
    // A text longer than 80 characters gets no line end first; it wraps where it stands.
    locate(9, 75);
    printText(std::string(81, 'k'));
    EXPECT_TRUE(screenIs({"", "", "", "0123456789", "", std::string(70, ' ') + "abcdefghij", "", "",
                          std::string(74, ' ') + "kkkkkk", std::string(75, 'k')}));
    // printNumber goes by the same rule with its whole text, blanks included.
    locate(12, 77);
    printNumber(440, NumberForm::singlePrecision);  // " 440 " is five characters
    EXPECT_TRUE(cursorIs(13, 6));
}

TEST_F(ConsoleScreen, PrintSpacesHasNoFitRule) {
    locate(2, 79);
    printSpaces(5);
    EXPECT_TRUE(cursorIs(3, 4));
    printSpaces(0);
    EXPECT_TRUE(cursorIs(3, 4));
}

TEST_F(ConsoleScreen, NextPrintZoneWritesBlanksToTheNextZoneOrEndsTheLine) {
    locate(1, 1);
    printText(std::string(80, 'x'));  // the blanks must overwrite these
    locate(1, 18);
    nextPrintZone();
    EXPECT_TRUE(cursorIs(1, 29));
    EXPECT_TRUE(screenIs({std::string(17, 'x') + std::string(11, ' ') + std::string(52, 'x')}));
    locate(1, 57);
    nextPrintZone();
    EXPECT_TRUE(cursorIs(2, 1));

    // Every column: the next of 15, 29, 43, 57 past it, or a line end when none is left before 71.
    for (int column = 1; column <= screenColumns; ++column) {
        locate(5, column);
        nextPrintZone();
        int expected = 0;
        for (int zone : {15, 29, 43, 57})
            if (expected == 0 && zone > column) expected = zone;
        if (expected == 0) {
            EXPECT_TRUE(cursorIs(6, 1)) << "from column " << column;
        } else {
            EXPECT_TRUE(cursorIs(5, expected)) << "from column " << column;
        }
    }
}

TEST_F(ConsoleScreen, WrapOnRow24WaitsForTheNextWrite) {
    struct Case {
        const char* name;
        std::function<void()> next;
        std::vector<std::string> rows21to24;
        int cursorColumn;
    };
    const std::string full(80, 'w');
    const std::vector<Case> cases = {
        {"a character", [] { printText("a"); }, {"row 23", "row 24", full, "a"}, 2},
        {"blanks", [] { printSpaces(2); }, {"row 23", "row 24", full, ""}, 3},
        {"a print zone", [] { nextPrintZone(); }, {"row 23", "row 24", full, ""}, 15},
        {"a line end", [] { printNewLine(); }, {"row 24", full, "", ""}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetConsole();
        labelRows();
        locate(24, 1);
        printNewLine();  // row 1 .. 23 now hold rows 2 .. 24, row 24 is blank
        printText(full);
        // Nothing has scrolled yet: the cursor reads row 24, column 1.
        EXPECT_TRUE(cursorIs(24, 1));
        EXPECT_EQ(testing::screenRow(1), "row 2");
        EXPECT_EQ(testing::screenRow(24), full);
        c.next();
        for (int r = 21; r <= 24; ++r) EXPECT_EQ(testing::screenRow(r), c.rows21to24[r - 21]) << "row " << r;
        EXPECT_EQ(testing::screenRow(25), "row 25");
        EXPECT_TRUE(cursorIs(24, c.cursorColumn));
    }
}

TEST_F(ConsoleScreen, LocateCancelsAPendingWrap) {
    locate(24, 1);
    printText(std::string(80, 'w'));
    locate(10, 5);
    printText("a");
    EXPECT_EQ(testing::screenRow(24), std::string(80, 'w'));
    EXPECT_TRUE(cursorIs(10, 6));
}

TEST_F(ConsoleScreen, EveryCodeIsItsGlyphNothingIsAControl) {
    printText(std::string("\r\"\n\0\x1b", 5) + "\x0e");
    EXPECT_TRUE(screenIs({"♪\"◙ ←♫"}));
    EXPECT_TRUE(cursorIs(1, 7));
}

TEST_F(ConsoleScreen, ColoursOfWritesClearsAndScrolledRows) {
    setColor(2, 0);
    clearScreen();
    EXPECT_TRUE(testing::coloursAre(2, 0));
    // 16 .. 31 blink in colour fg - 16; only background mod 8 counts.
    setColor(20, 9);
    printText("A");
    EXPECT_EQ(cell(1, 1), (Cell{'A', 4, 1, true}));
    EXPECT_EQ(cell(1, 2), (Cell{' ', 2, 0, false}));
    setColor(14, 12);
    locate(24, 1);
    printNewLine();
    // Row 23 is the old row 24 (2 on 0); the row scrolled in is blank in the colours in force.
    for (int c = 1; c <= screenColumns; ++c) {
        EXPECT_EQ(cell(24, c), (Cell{' ', 14, 4, false})) << "column " << c;
        EXPECT_EQ(cell(23, c), (Cell{' ', 2, 0, false})) << "column " << c;
        EXPECT_EQ(cell(25, c), (Cell{' ', 2, 0, false})) << "column " << c;
    }
    setColor(31, 7);
    clearScreen();
    EXPECT_TRUE(testing::coloursAre(15, 7, true));
    EXPECT_TRUE(cursorIs(1, 1));
}

TEST_F(ConsoleScreen, LocateAndSetColorOutsideTheirRangesAreIllegalFunctionCalls) {
    locate(5, 6);
    setColor(3, 1);
    const ConsoleState before = consoleState();
    for (auto [row, column] : {std::pair{0, 1}, {26, 1}, {1, 0}, {1, 81}, {-1, -1}})
        EXPECT_THROW(locate(row, column), IllegalFunctionCall) << row << ", " << column;
    for (auto [fg, bg] : {std::pair{32, 0}, {-1, 0}, {0, 16}, {0, -1}})
        EXPECT_THROW(setColor(fg, bg), IllegalFunctionCall) << fg << ", " << bg;
    EXPECT_THROW(locateRow(26), IllegalFunctionCall);
    EXPECT_EQ(consoleState().foreground, before.foreground);
    EXPECT_EQ(consoleState().background, before.background);
    EXPECT_TRUE(cursorIs(5, 6));
    // The edges are legal.
    EXPECT_NO_THROW(locate(25, 80));
    EXPECT_NO_THROW(setColor(31, 15));
    EXPECT_NO_THROW(setColor(0, 0));
    locateRow(3);
    EXPECT_TRUE(cursorIs(3, 80));
}

TEST_F(ConsoleScreen, EveryChangeMovesTheRevision) {
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"clearScreen", [] { clearScreen(); }},
        {"setColor", [] { setColor(2, 0); }},
        {"locate", [] { locate(3, 4); }},
        {"locateRow", [] { locateRow(5); }},
        {"printText", [] { printText("x"); }},
        {"printNumber", [] { printNumber(1.5, NumberForm::singlePrecision); }},
        {"printNewLine", [] { printNewLine(); }},
        {"printSpaces", [] { printSpaces(3); }},
        {"nextPrintZone", [] { nextPrintZone(); }},
        {"resetConsole", [] { resetConsole(); }},
    };
    for (const auto& [name, change] : changes) {
        std::uint64_t before = consoleState().revision;
        change();
        EXPECT_GT(consoleState().revision, before) << name;
    }
}

}  // namespace
}  // namespace tongen
