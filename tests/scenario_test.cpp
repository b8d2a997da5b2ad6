// The scenario harness itself: its comparisons must fail on a difference and say where, and the runs
// must start and end as the screen tests rely on.
#include "tests/support/scenario.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "app/program.h"
#include "app/state.h"
#include "platform/console.h"
#include "platform/speaker.h"
#include "tests/support/screen_files.h"

namespace tongen {
namespace {

using namespace tongen::testing;

class ScenarioHarness : public ::testing::Test {
  protected:
    void SetUp() override { resetConsole(); }
};

TEST_F(ScenarioHarness, ScreenIsComparesWholeRowsAndMarksTheDifferingOnes) {
    locate(2, 1);
    printText(cp437("Höhe: ") + "\r");
    locate(25, 79);
    printText("z");
    std::vector<std::string> rows(25);
    rows[1] = "Höhe: ♪";
    rows[24] = std::string(78, ' ') + "z";
    EXPECT_TRUE(screenIs(rows));

    rows[1] = "Hohe: ♪";
    ::testing::AssertionResult result = screenIs(rows);
    ASSERT_FALSE(result);
    std::string message = result.message();
    EXPECT_NE(message.find("*  2 expected |Hohe: ♪"), std::string::npos) << message;
    EXPECT_NE(message.find("*  2 actual   |Höhe: ♪"), std::string::npos) << message;
    EXPECT_EQ(message.find("*  1"), std::string::npos) << message;

    // A row that differs only in trailing blanks, or a missing last row, is still a difference.
    rows[1] = "Höhe: ♪";
    rows.pop_back();
    EXPECT_FALSE(screenIs(rows));
    EXPECT_FALSE(screenIs({"", "Höhe: ♪ x"}));
    EXPECT_FALSE(screenIs(std::vector<std::string>(26)));
}

TEST_F(ScenarioHarness, CursorColoursRowsAndDump) {
    setColor(18, 3);
    locate(4, 7);
    printText("ab  ");
    EXPECT_TRUE(cursorIs(4, 11));
    EXPECT_FALSE(cursorIs(4, 10));
    EXPECT_EQ(screenRow(4), "      ab");
    EXPECT_EQ(screenRow(5), "");
    ::testing::AssertionResult colours = coloursAre(7, 0);
    ASSERT_FALSE(colours);
    EXPECT_NE(std::string(colours.message()).find("4 cells"), std::string::npos) << colours.message();
    EXPECT_NE(std::string(colours.message()).find("row 4 column 7: 2 on 3 blinking"), std::string::npos)
        << colours.message();
    clearScreen();
    EXPECT_TRUE(coloursAre(2, 3, true));
    EXPECT_FALSE(coloursAre(2, 3));

    std::string dump = screenDump();
    EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 25);
    EXPECT_NE(dump.find("25 |" + std::string(80, ' ') + "|"), std::string::npos);
}

TEST(ScreenFiles, EveryFileReadsAsAWholeScreen) {
    // The files the C++ scenarios and the end-to-end tests share: each one 25 rows, the version filled in.
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(
             std::filesystem::path(__FILE__).parent_path() / "data" / "screens")) {
        const ScreenFile& screen = screenFile(entry.path().stem().string());
        EXPECT_EQ(screen.rows.size(), 25u) << entry.path();
        for (const std::string& row : screen.rows) EXPECT_EQ(row.find("@VERSION@"), std::string::npos);
        ++files;
    }
    EXPECT_GE(files, 5);
    EXPECT_EQ(screenFile("main_screen").rows[0], std::string(54, ' ') + "tongen " TONGEN_VERSION);
    EXPECT_EQ(screenFile("help_page").cursorRow, 24);
    EXPECT_EQ(screenFile("help_page").cursorColumn, 1);
    EXPECT_EQ(screenFile("note_list_question").cursorRow, 0);  // says nothing of the cursor
    EXPECT_THROW(screenFile("no such screen"), std::runtime_error);
}

TEST(ScenarioTones, TonesOfKeepsDivisorAndUnits) {
    std::vector<ToneLogEntry> log = {{0, 100, 2711, 3, 0}, {100, 200, 677, 255, 36}};
    EXPECT_EQ(tonesOf(log), (std::vector<Tone>{{2711, 3, 0}, {677, 255, 36}}));
    std::ostringstream text;
    text << Tone{677, 255, 36};
    EXPECT_EQ(text.str(), "{divisor 677, sound 255, silent 36}");
}

float seenFrequency = -1;
std::string seenKeys;

void probeScreen() {
    seenFrequency = frequency;
    enter(nullptr);
}

// Reads keys until Escape, then plays a tone and ends the program.
void keyScreen() {
    for (;;) {
        std::string key = readKey();
        if (key == keyEscape) break;
        seenKeys += key;
    }
    playTone(440, 1);
    enter(nullptr);
}

TEST(ScenarioRuns, RunFromKeepsTheStateTheTestSet) {
    Scenario scenario;
    resetConsole();
    setColor(2, 0);
    printText("before");
    frequency = 123;
    EXPECT_EQ(scenario.runFrom(probeScreen), Scenario::Ending::exited);
    EXPECT_EQ(seenFrequency, 123);
    EXPECT_EQ(screenRow(1), "before");
    EXPECT_EQ(consoleState().foreground, 2);
}

TEST(ScenarioRuns, RunFromEndsWithTheScriptOrTheProgram) {
    {
        Scenario scenario;
        seenKeys.clear();
        scenario.console.type("ab");
        scenario.console.wait(2);
        scenario.console.type("c");
        EXPECT_EQ(scenario.runFrom(keyScreen), Scenario::Ending::scriptEnded);
        EXPECT_EQ(seenKeys, "abc");
        // Two seconds of script and one of settling.
        EXPECT_GE(scenario.speaker.nowPeriods(), 3 * timerHz);
        EXPECT_LT(scenario.speaker.nowPeriods(), 3 * timerHz + timerHz / 100);
    }
    {
        Scenario scenario;
        seenKeys.clear();
        scenario.console.type("x");
        scenario.console.press(keyEscape);
        EXPECT_EQ(scenario.runFrom(keyScreen), Scenario::Ending::exited);
        EXPECT_EQ(seenKeys, "x");
        // The end did not wait for the tone.
        EXPECT_FALSE(scenario.speaker.playerIdle());
    }
}

TEST(ScenarioRuns, RunStartsFromAResetProgramAndEndsWithTheProgram) {
    Scenario scenario;
    frequency = 440;
    entryText = "left over";
    locate(10, 10);
    printText("left over");
    float frequencyAtFirstPoll = -1;
    std::string entryAtFirstPoll = "?";
    scenario.console.then([&] {
        frequencyAtFirstPoll = frequency;
        entryAtFirstPoll = entryText;
    });
    scenario.console.type("Q");
    EXPECT_EQ(scenario.run(), Scenario::Ending::exited);
    EXPECT_EQ(frequencyAtFirstPoll, 0);
    EXPECT_EQ(entryAtFirstPoll, "");
    EXPECT_NE(screenRow(10), "         left over");
    // The program's end waits until the speaker has played everything.
    EXPECT_TRUE(scenario.speaker.playerIdle());
}

TEST(ScenarioRuns, StepsLeftOverWhenTheProgramEndsFailTheTest) {
    // A failing check queued after the key that ends the program: it never runs, and the run says so.
    bool checked = false;
    EXPECT_NONFATAL_FAILURE(
        {
            Scenario scenario;
            scenario.console.type("Q");
            scenario.console.then([&] {
                checked = true;
                ADD_FAILURE() << "a check after the end ran";
            });
            EXPECT_EQ(scenario.run(), Scenario::Ending::exited);
        },
        "script steps left over");
    EXPECT_FALSE(checked);

    // A key the screen never read, from another screen.
    EXPECT_NONFATAL_FAILURE(
        {
            Scenario scenario;
            seenKeys.clear();
            scenario.console.press(keyEscape);
            scenario.console.type("y");
            EXPECT_EQ(scenario.runFrom(keyScreen), Scenario::Ending::exited);
        },
        "script steps left over");

    // Every step taken: no failure.
    Scenario scenario;
    scenario.console.then([&] { checked = true; });
    scenario.console.type("Q");
    EXPECT_EQ(scenario.run(), Scenario::Ending::exited);
    EXPECT_TRUE(checked);
}

}  // namespace
}  // namespace tongen
