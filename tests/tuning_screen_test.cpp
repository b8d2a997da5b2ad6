// The main screen: its layout at start, the refill when the prompts reach the bottom, and the exit.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/state.h"
#include "platform/console.h"
#include "tests/support/scenario.h"
#include "tests/support/tuning_support.h"

namespace tongen::testing {
namespace {

TEST(MainScreen, StartsWithTheFinishedLayoutInGreenOnBlackAndNoTone) {
    Scenario scenario;
    scenario.console.wait(0.5);
    scenario.console.then([&] {
        EXPECT_TRUE(screenIs(mainScreenWith({prompt})));
        EXPECT_TRUE(cursorIs(6, 11));
        const ConsoleState& state = consoleState();
        EXPECT_EQ(state.foreground, 2);
        EXPECT_EQ(state.background, 0);
        int written = 0;
        for (const auto& row : state.cells)
            for (const Cell& cell : row)
                if (cell.character != ' ') {
                    ++written;
                    EXPECT_EQ(cell.foreground, 2);
                    EXPECT_EQ(cell.background, 0);
                }
        EXPECT_GT(written, 200);
        EXPECT_TRUE(scenario.speaker.requestedFrequencies().empty());
        EXPECT_TRUE(scenario.speaker.toneLog().empty());
    });
    EXPECT_EQ(scenario.run(), Scenario::Ending::scriptEnded);
}

TEST(MainScreen, SixteenConfirmedPitchesRefillTheScreenWithTheCarriedPitch) {
    Scenario scenario;
    for (int i = 0; i < 15; ++i) scenario.console.type("440\r");
    scenario.console.wait(0.2);
    scenario.console.then([&] {
        std::vector<std::string> rows(15, prompt + "440 Hz  ");
        rows.push_back(prompt);
        EXPECT_TRUE(screenIs(mainScreenWith(rows)));
        EXPECT_TRUE(cursorIs(21, 11));
    });
    scenario.console.type("440\r");
    scenario.console.wait(0.2);
    scenario.console.then([&] {
        // Two blanks between the colon and the number: the prompt's own and the number's sign position.
        EXPECT_TRUE(screenIs(mainScreenWith({prompt + " 440 Hz", prompt})));
        EXPECT_TRUE(cursorIs(7, 11));
        // Drawn from a clear screen in green, so now every cell is green on black.
        EXPECT_TRUE(coloursAre(2, 0));
        EXPECT_EQ(carryText, "");
        EXPECT_EQ(entryText, "");
        EXPECT_EQ(frequency, 440.0f);
    });
    // The carried row is written once: the next prompts go on below it.
    scenario.console.type("500\r");
    scenario.console.wait(0.2);
    scenario.console.then([&] {
        EXPECT_TRUE(screenIs(mainScreenWith({prompt + " 440 Hz", prompt + "500 Hz  ", prompt})));
        EXPECT_TRUE(cursorIs(8, 11));
    });
    EXPECT_EQ(scenario.run(), Scenario::Ending::scriptEnded);
}

TEST(MainScreen, EntriesKeepTheStackFlat) {
    // Screens name the next one and return: the key loop polls at the same depth however many
    // screens came before. Screens that called one another would sink by a few frames for each entry
    // until the next refill; so the entries here stay between two refills. An optimised build may turn
    // such calls into jumps; the unoptimised sanitizer build of the tests keeps every frame.
    Scenario scenario;
    std::uintptr_t firstDepth = 0, laterDepth = 0;
    scenario.console.type("440\r");
    scenario.console.wait(0.2);
    scenario.console.then([&] { firstDepth = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)); });
    for (int row = 7; row < 21; ++row) {
        for (int i = 0; i < 50; ++i) scenario.console.type("\r");  // 0: the prompt again on the same row
        scenario.console.type("440\r");
    }
    scenario.console.wait(0.2);
    scenario.console.then([&] {
        laterDepth = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        EXPECT_TRUE(cursorIs(21, 11));  // no refill came between the two depths
    });
    EXPECT_EQ(scenario.run(), Scenario::Ending::scriptEnded);
    ASSERT_NE(firstDepth, 0u);
    EXPECT_EQ(laterDepth, firstDepth);
}

struct RefillCase {
    const char* name;
    std::vector<std::string> keys;
    std::string carriedRow;
};

std::vector<std::string> repeated(const std::vector<std::string>& keys, int times) {
    std::vector<std::string> all;
    for (int i = 0; i < times; ++i) all.insert(all.end(), keys.begin(), keys.end());
    return all;
}

TEST(MainScreen, RefillCarriesWhateverTheFrequencyHolds) {
    std::vector<std::string> outOfRange = repeated({"3", "2", "7", "6", "7", "\r"}, 14);
    outOfRange.push_back("O");
    const RefillCase cases[] = {
        // An extended key with no pitch ever set writes 0 and opens the next row each time.
        {"pitch 0", repeated({keyF1}, 16), prompt + " 0 Hz"},
        // 32767 doubled is out of range: its row, the range message and the prompt take three rows.
        {"pitch 65534", outOfRange, prompt + " 65534 Hz"},
    };
    for (const RefillCase& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario scenario;
        for (const std::string& key : c.keys) scenario.console.press(key);
        scenario.console.wait(0.5);
        scenario.console.then([&] {
            EXPECT_TRUE(screenIs(mainScreenWith({c.carriedRow, prompt})));
            EXPECT_TRUE(cursorIs(7, 11));
        });
        EXPECT_EQ(scenario.run(), Scenario::Ending::scriptEnded);
    }
}

TEST(MainScreen, ComingBackFromTheHelpPageDrawsItAfreshAndHoldsThePitchAgain) {
    for (const std::string back : {"\x1b", "\r"}) {
        SCOPED_TRACE(back == "\r" ? "Enter" : "Escape");
        Scenario scenario;
        std::size_t mark = 0;
        scenario.console.type("440\r44h");
        scenario.console.wait(0.5);
        scenario.console.then([&] {
            EXPECT_NE(screenRow(6), prompt + "44H");  // the help page stands in its place
            mark = scenario.speaker.requestedFrequencies().size();
        });
        scenario.console.type(back);
        scenario.console.wait(0.5);
        scenario.console.then([&] {
            EXPECT_TRUE(screenIs(mainScreenWith({prompt})));
            EXPECT_TRUE(cursorIs(6, 11));
            EXPECT_TRUE(coloursAre(2, 0));
            const std::vector<long> held = requestsSince(scenario.speaker, mark);
            ASSERT_GT(held.size(), 50u);
            for (long hz : held) ASSERT_EQ(hz, 440);
        });
        // The digits typed before "H" were abandoned: a lone 0 now reads as 0, not as 440.
        scenario.console.type("0\r");
        scenario.console.wait(0.2);
        scenario.console.then([&] { EXPECT_EQ(frequency, 0.0f); });
        EXPECT_EQ(scenario.run(), Scenario::Ending::scriptEnded);
    }
}

TEST(MainScreen, MInTheMiddleOfAnEntryLeadsToTheSweepAndTheWayBackDropsTheEntry) {
    Scenario scenario;
    std::size_t mark = 0;
    scenario.console.type("440\r44m");
    scenario.console.wait(0.5);
    scenario.console.then([&] { EXPECT_NE(screenRow(7), prompt + "44"); });
    // The setup's defaults, the run left with Escape, and any other key at the end for the main screen.
    scenario.console.type("\r\r\r");
    scenario.console.wait(1);
    scenario.console.type("\x1b");
    scenario.console.wait(1);
    scenario.console.type("x");
    scenario.console.wait(0.2);
    scenario.console.then([&] {
        EXPECT_TRUE(screenIs(mainScreenWith({prompt})));
        EXPECT_TRUE(cursorIs(6, 11));
        EXPECT_EQ(entryText, "");
        mark = scenario.speaker.requestedFrequencies().size();
    });
    scenario.console.wait(0.5);
    scenario.console.then([&] {
        const std::vector<long> held = requestsSince(scenario.speaker, mark);
        ASSERT_GT(held.size(), 50u);
        for (long hz : held) ASSERT_EQ(hz, 440);
    });
    EXPECT_EQ(scenario.run(), Scenario::Ending::scriptEnded);
}

TEST(Exit, EscapeAndQEndAfterTheThreeClosingTonesWithTheScreenLeftInPlace) {
    for (const std::string key : {"\x1b", "Q", "q"}) {
        SCOPED_TRACE(key);
        Scenario scenario;
        ConsoleState before;
        scenario.console.type("440\r");
        scenario.console.wait(0.5);
        scenario.console.then([&] { before = consoleState(); });
        scenario.console.type(key);
        ASSERT_EQ(scenario.run(), Scenario::Ending::exited);

        const ConsoleState& after = consoleState();
        for (int row = 0; row < screenRows; ++row)
            for (int column = 0; column < screenColumns; ++column)
                ASSERT_EQ(after.cells[row][column], before.cells[row][column])
                    << "row " << row + 1 << " column " << column + 1;
        EXPECT_EQ(after.row, before.row);
        EXPECT_EQ(after.column, before.column);
        EXPECT_EQ(after.foreground, 7);
        EXPECT_EQ(after.background, 0);

        // 500, 1000 and 1500 Hz for one clockTick each, one behind the other after the held tone, and
        // the program ended only once they had sounded.
        const auto& log = scenario.speaker.toneLog();
        ASSERT_GE(log.size(), 4u);
        const std::vector<Tone> tones = tonesOf(log);
        const std::vector<Tone> closing(tones.end() - 3, tones.end());
        EXPECT_EQ(closing, (std::vector<Tone>{{2386, 32, 0}, {1193, 32, 0}, {795, 32, 0}}));
        EXPECT_EQ(tones[tones.size() - 4], (Tone{2711, 3, 0}));
        for (std::size_t i = log.size() - 3; i < log.size(); ++i) {
            EXPECT_EQ(log[i].startPeriods, log[i - 1].endPeriods);
            EXPECT_EQ(log[i].endPeriods - log[i].startPeriods, 32 * 2048);
        }
        EXPECT_TRUE(scenario.speaker.playerIdle());
        EXPECT_GE(scenario.speaker.nowPeriods(), log.back().endPeriods);
    }
}

}  // namespace
}  // namespace tongen::testing
