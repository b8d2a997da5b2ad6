// The sweep setup screen: entries, defaults, the range check in place, the ordering of the bounds and the
// summary row. Each scenario types the three entries and then Escape, which ends the run after its first
// step, so the screen shows the setup together with one live row and the end rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/program.h"
#include "app/screens.h"
#include "app/state.h"
#include "platform/console.h"
#include "platform/speaker.h"
#include "tests/support/scenario.h"
#include "tests/support/sweep_screens.h"

namespace tongen::testing {
namespace {

using namespace sweep;

// The sweep writes in the colours in force, which the main screen sets to green on black.
void greenThenSweep() {
    setColor(2, 0);
    enter(sweepSetup);
}

class SweepSetup : public ::testing::Test {
  protected:
    void SetUp() override { freshProgram(); }
    static void freshProgram() {
        resetProgramState();
        resetConsole();
    }
    // Types the entries, then Escape as the first key of the run, and runs the sweep screens on the
    // scenario's virtual clock.
    static void setUpSweep(Scenario& scenario, const std::string& keys) {
        scenario.console.type(keys);
        scenario.console.press(keyEscape);
        ASSERT_EQ(scenario.runFrom(sweepSetup), Scenario::Ending::scriptEnded);
    }
};

TEST_F(SweepSetup, EmptyOrZeroEntriesTakeTheDefaults) {
    for (const std::string keys : {"\r\r\r", "0\r0\r0\r"}) {
        SCOPED_TRACE(keys);
        freshProgram();
        Scenario scenario;
        scenario.console.type(keys);
        scenario.console.press(keyEscape);
        ASSERT_EQ(scenario.runFrom(greenThenSweep), Scenario::Ending::scriptEnded);

        std::string typed = keys[0] == '0' ? "0" : "";
        EXPECT_TRUE(screenIs(rowsOf({speedRow(typed), startRow(typed), endPromptRow(typed), defaultSummary,
                                     liveRow(" 40.04", " 1"), endRow, hintRow})));
        if (typed.empty()) {
            EXPECT_TRUE(screenIs(endedScreen.rows));
        }
        EXPECT_TRUE(cursorIs(endedScreen.cursorRow, endedScreen.cursorColumn));
        EXPECT_TRUE(coloursAre(endedScreen.foreground, endedScreen.background, endedScreen.blink));
        EXPECT_EQ(sweepSpeed, 10.0f);
        EXPECT_EQ(stepFactor, 0.001f);
        EXPECT_EQ(startFrequency, 40.0f);
        EXPECT_EQ(endFrequency, 20000.0f);
        EXPECT_EQ(descendingStart, 0.0f);
        EXPECT_EQ(cycleCount, 1.0f);
    }
}

// "M" leads to the setup from the main screen and from the help page; the setup writes in the main
// screen's green on black.
TEST_F(SweepSetup, ReachedFromTheMainScreenAndTheHelpPage) {
    for (const std::string keys : {"M", "m", "HM"}) {
        SCOPED_TRACE(keys);
        Scenario scenario;
        scenario.console.type(keys);
        ASSERT_EQ(scenario.run(), Scenario::Ending::scriptEnded);
        EXPECT_TRUE(screenIs({"", titleRow, subtitleRow, speedRow("")}));
        EXPECT_TRUE(cursorIs(4, 29));
        EXPECT_TRUE(coloursAre(2, 0));
    }
}

// The speed has no range test: whatever is typed is shown and used, and only 0 takes the default. No
// key leaves the setup: Escape only takes back what was typed.
TEST_F(SweepSetup, SpeedIsTakenAsTyped) {
    struct Case {
        std::string typed, echo, summarySpeed;
        float factor;
        std::string firstStep;
    };
    for (const Case& c : std::vector<Case>{{"-5", "-5", "-5", -0.0005f, " 39.97"},
                                           {"500", "500", " 500", 0.05f, " 42"},
                                           {"0", "0", " 10", 0.001f, " 40.04"},
                                           {".5", ".5", " .5", 0.00005f, " 40"},
                                           {"55\x1b", "", " 10", 0.001f, " 40.04"}}) {
        SCOPED_TRACE(c.typed);
        freshProgram();
        Scenario scenario;
        setUpSweep(scenario, c.typed + "\r\r\r");
        EXPECT_TRUE(screenIs(rowsOf({speedRow(c.echo), startRow(""), endPromptRow(""),
                                     summaryRow("40", "20000", c.summarySpeed), liveRow(c.firstStep, " 1"),
                                     endRow, hintRow})));
        EXPECT_EQ(stepFactor, c.factor);
    }
}

// 37 and 32767 are allowed at both prompts; a value outside is answered with the message on the row
// above the prompt (columns 1 to 46) and the prompt again on its own row, however often it happens.
TEST_F(SweepSetup, FrequencyRangeIsCheckedInPlace) {
    struct Case {
        std::string name, keys;
        std::string row4, row5, row6, summary, live;
    };
    const std::string speed = speedRow("");
    const std::vector<Case> cases{
        {"start 37", "\r37\r\r", speed, startRow("37"), endPromptRow(""), summaryRow("37", "20000", " 10"),
         liveRow(" 37.03", " 1")},
        {"end 32767", "\r\r32767\r", speed, startRow(""), endPromptRow("32767"),
         summaryRow("40", "32767", " 10"), liveRow(" 40.04", " 1")},
        {"start 36.99", "\r36.99\r1000\r\r", messageOver(speed), startRow("1000"), endPromptRow(""),
         summaryRow("1000", "20000", " 10"), liveRow(" 1001", " 1")},
        // The long rejected entry reaches column 28; the prompt written again covers it.
        {"start 32767.01", "\r32767.01\r\r\r", messageOver(speed), startRow(""), endPromptRow(""),
         defaultSummary, liveRow(" 40.04", " 1")},
        {"start -40, then 1, then 36", "\r-40\r1\r36\r\r\r", messageOver(speed), startRow(""),
         endPromptRow(""), defaultSummary, liveRow(" 40.04", " 1")},
        {"end 36.99", "\r\r36.99\r\r", speed, messageOver(startRow("")), endPromptRow(""), defaultSummary,
         liveRow(" 40.04", " 1")},
        {"end 32767.01", "\r\r32767.01\r5000\r", speed, messageOver(startRow("")), endPromptRow("5000"),
         summaryRow("40", "5000", " 10"), liveRow(" 40.04", " 1")},
        {"end -40", "\r\r-40\r\r", speed, messageOver(startRow("")), endPromptRow(""), defaultSummary,
         liveRow(" 40.04", " 1")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshProgram();
        Scenario scenario;
        setUpSweep(scenario, c.keys);
        EXPECT_TRUE(screenIs(rowsOf({c.row4, c.row5, c.row6, c.summary, c.live, endRow, hintRow})));
        EXPECT_TRUE(cursorIs(16, 1));
    }
}

// After a rejected start value the next entry is echoed on the start row again, from column 21.
TEST_F(SweepSetup, EntryAfterARejectionStaysOnItsRow) {
    Scenario scenario;
    scenario.console.type("\r99999\r");
    scenario.console.then([] {
        const ScreenFile& rejected = screenFile("sweep_range_message");
        EXPECT_EQ(screenRow(4), rejected.rows[3]);
        EXPECT_EQ(screenRow(5), rejected.rows[4]);
        EXPECT_TRUE(cursorIs(rejected.cursorRow, rejected.cursorColumn));
    });
    scenario.console.type("12");
    scenario.console.then([] {
        EXPECT_EQ(screenRow(4), messageOver(speedRow("")));
        EXPECT_EQ(screenRow(5), startRow("12"));
        EXPECT_TRUE(cursorIs(5, 23));
    });
    EXPECT_EQ(scenario.runFrom(sweepSetup), Scenario::Ending::scriptEnded);
    EXPECT_TRUE(cursorIs(5, 23));
}

// A lower end value makes a downward sweep: the summary shows the bounds ordered, the run starts at the
// upper one, and the factor is the single-precision -1.3 times the single-precision 0.001.
TEST_F(SweepSetup, LowerEndGivesADownwardSweep) {
    Scenario scenario;
    setUpSweep(scenario, "\r20000\r40\r");
    EXPECT_TRUE(screenIs(rowsOf({speedRow(""), startRow("20000"), endPromptRow("40"), defaultSummary,
                                 liveRow(" 19974", " 1"), endRow, hintRow})));
    EXPECT_EQ(startFrequency, 40.0f);
    EXPECT_EQ(endFrequency, 20000.0f);
    EXPECT_EQ(descendingStart, 40.0f);
    EXPECT_EQ(stepFactor, -0.0013f);
    EXPECT_EQ(sweepSpeed, 10.0f);
}

TEST_F(SweepSetup, EqualBoundsCountAsUpward) {
    Scenario scenario;
    setUpSweep(scenario, "\r1000\r1000\r");
    EXPECT_TRUE(
        screenIs(rowsOf({speedRow(""), startRow("1000"), endPromptRow("1000"),
                         summaryRow("1000", "1000", " 10"), liveRow(" 1001", " 1"), endRow, hintRow})));
    EXPECT_EQ(descendingStart, 0.0f);
    EXPECT_EQ(stepFactor, 0.001f);
}

// The setup sets the sweep state afresh, whatever an earlier sweep left in it, but leaves repeatMode to
// the run.
TEST_F(SweepSetup, StartsFromFreshSweepState) {
    descendingStart = 40;
    cycleCount = 77;
    repeatMode = "W";
    Scenario scenario;
    scenario.console.type("\r\r\r");
    scenario.console.then([] { EXPECT_EQ(repeatMode, "W"); });
    scenario.console.press(keyEscape);
    ASSERT_EQ(scenario.runFrom(sweepSetup), Scenario::Ending::scriptEnded);
    EXPECT_EQ(descendingStart, 0.0f);
    EXPECT_EQ(cycleCount, 1.0f);
}

}  // namespace
}  // namespace tongen::testing
