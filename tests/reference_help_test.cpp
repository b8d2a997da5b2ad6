// The help page as whole screens on the headless console: the page after drawing, the version line,
// and where each key leads.
#include <string>
#include <vector>

#include "app/screens.h"
#include "app/state.h"
#include "platform/console.h"
#include "platform/speaker.h"
#include "tests/support/reference_screens.h"
#include "tests/support/scenario.h"

namespace tongen::testing {
namespace {

// Row 23 after one V (tests/data/screens/help_page_version_line.txt), with the cursor below it.
const ScreenFile& afterOneV = screenFile("help_page_version_line");
const std::string& versionLine = afterOneV.rows[22];

// The drawn page after `count` version lines: each scrolls the window up by one more row.
std::vector<std::string> pageWithVersionLines(int count) {
    std::vector<std::string> rows(drawnHelpPage.begin(), drawnHelpPage.begin() + 23);
    for (int i = 0; i < count; ++i) {
        rows.erase(rows.begin());
        rows.push_back(versionLine);
    }
    rows.push_back("");
    rows.push_back("");
    return rows;
}

TEST(HelpPage, IsDrawnInTheColoursInForceWithTheKeyLineOnRow23) {
    Scenario scenario;
    resetProgramState();
    setColor(2, 0);
    printText("left behind by the screen before");  // the page starts from a cleared screen
    EXPECT_EQ(scenario.runFrom(helpScreen), Scenario::Ending::scriptEnded);
    EXPECT_TRUE(screenIs(drawnHelpPage));
    EXPECT_TRUE(cursorIs(24, 1));
    EXPECT_TRUE(coloursAre(2, 0));
    EXPECT_TRUE(scenario.speaker.toneLog().empty());
    EXPECT_TRUE(scenario.speaker.requestedFrequencies().empty());
}

struct VersionCase {
    std::string keys;
    int versionLines;
};

class HelpPageVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(HelpPageVersion, EachVKeyAddsAVersionLineUnderTheKeyLine) {
    Scenario scenario;
    resetProgramState();
    scenario.console.type(GetParam().keys);
    EXPECT_EQ(scenario.runFrom(helpScreen), Scenario::Ending::scriptEnded);
    EXPECT_TRUE(screenIs(pageWithVersionLines(GetParam().versionLines)));
    EXPECT_TRUE(cursorIs(afterOneV.cursorRow, afterOneV.cursorColumn));
    EXPECT_EQ(keyText, "");  // the last poll found no key
}

INSTANTIATE_TEST_SUITE_P(Keys, HelpPageVersion,
                         ::testing::Values(VersionCase{"V", 1}, VersionCase{"v", 1}, VersionCase{"Vv", 2},
                                           VersionCase{"VxVyV", 3}));

TEST(HelpPage, IgnoresExtendedAndUnlistedKeys) {
    Scenario scenario;
    resetProgramState();
    // Arrows, F1, and extended keys whose scan character is a letter of the page: upper-casing maps the
    // scan character too, but a two-character text never equals a one-character command.
    for (const std::string& key : {keyUp, keyDown, keyLeft, keyRight, std::string{'\0', ';'},
                                   std::string{'\0', 'l'}, std::string{'\0', 'v'}, std::string{'\0', 'q'},
                                   std::string{'\0', 'M'}, keyBackspace, std::string("\t")}) {
        scenario.console.press(key);
    }
    scenario.console.type("1x.Hh ");
    EXPECT_EQ(scenario.runFrom(helpScreen), Scenario::Ending::scriptEnded);
    EXPECT_TRUE(screenIs(drawnHelpPage));
    EXPECT_TRUE(cursorIs(24, 1));
}

class HelpPageQuit : public ::testing::TestWithParam<std::string> {};

TEST_P(HelpPageQuit, EndsTheProgramWithThePageStillShown) {
    Scenario scenario;
    resetProgramState();
    scenario.console.type(GetParam());
    EXPECT_EQ(scenario.runFrom(helpScreen), Scenario::Ending::exited);
    EXPECT_TRUE(screenIs(drawnHelpPage));
}

INSTANTIATE_TEST_SUITE_P(Keys, HelpPageQuit, ::testing::Values("Q", "q"));

class HelpPageBack : public ::testing::TestWithParam<std::string> {};

// Enter works like Escape, although the key line names only Escape. The pitch held before the page
// sounds again once the main screen's key loop runs; the page itself plays nothing.
TEST_P(HelpPageBack, DrawsTheMainScreenAfreshAndTheHeldPitchSoundsAgain) {
    Scenario scenario;
    resetProgramState();
    frequency = 440;
    lastFrequency = 440;
    scenario.console.wait(0.5);
    scenario.console.then([&] {
        EXPECT_TRUE(screenIs(drawnHelpPage));
        EXPECT_TRUE(scenario.speaker.requestedFrequencies().empty());
    });
    scenario.console.press(GetParam());
    scenario.console.wait(0.5);
    scenario.console.then([&] {
        EXPECT_EQ(screenRow(2), screenFile("main_screen").rows[1]);
        EXPECT_EQ(screenRow(6), screenFile("tuning_prompt_rows").rows[6]);
        EXPECT_EQ(screenRow(23), screenFile("main_screen").rows[22]);
        EXPECT_TRUE(cursorIs(6, 11));
        const std::vector<Tone> tones = tonesOf(scenario.speaker.toneLog());
        ASSERT_GT(tones.size(), 50u);  // half a second of 5 ms tones
        for (const Tone& tone : tones) EXPECT_EQ(tone, (Tone{divisorFor(440), 3, 0}));
    });
    EXPECT_EQ(scenario.runFrom(helpScreen), Scenario::Ending::scriptEnded);
}

INSTANTIATE_TEST_SUITE_P(Keys, HelpPageBack, ::testing::Values(keyEscape, keyEnter),
                         [](const ::testing::TestParamInfo<std::string>& caseInfo) {
                             return caseInfo.param == keyEscape ? std::string("Escape")
                                                                : std::string("Enter");
                         });

class HelpPageList : public ::testing::TestWithParam<std::string> {};

TEST_P(HelpPageList, LeadsToThePrinterQuestion) {
    Scenario scenario;
    resetProgramState();
    scenario.console.type(GetParam());
    EXPECT_EQ(scenario.runFrom(helpScreen), Scenario::Ending::scriptEnded);
    EXPECT_TRUE(screenIs(screenFile("note_list_question").rows));
    EXPECT_TRUE(cursorIs(3, 1));
}

INSTANTIATE_TEST_SUITE_P(Keys, HelpPageList, ::testing::Values("L", "l"));

class HelpPageSweep : public ::testing::TestWithParam<std::string> {};

TEST_P(HelpPageSweep, LeadsToTheSweepSetup) {
    Scenario scenario;
    resetProgramState();
    scenario.console.type(GetParam());
    EXPECT_EQ(scenario.runFrom(helpScreen), Scenario::Ending::scriptEnded);
    EXPECT_EQ(screenRow(2), screenFile("sweep_end").rows[1]);
    EXPECT_EQ(screenRow(1), "");
}

INSTANTIATE_TEST_SUITE_P(Keys, HelpPageSweep, ::testing::Values("M", "m"));

}  // namespace
}  // namespace tongen::testing
