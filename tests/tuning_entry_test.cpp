// Pitch entry and display: what Enter and the stepping keys leave on the prompt rows, and how the
// display path's flag makes the next Enter take a pitch without confirming it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/state.h"
#include "platform/console.h"
#include "tests/support/scenario.h"
#include "tests/support/tuning_support.h"

namespace tongen::testing {
namespace {

// Runs the tuning screen from scripted key presses and checks the rows, the cursor, the pitch
// state and the tones they leave. A test queues keys, waits and checks on its scenario's console,
// and run() then plays them in that order. OutcomeCase entries each start at program start;
// ShownCase entries first bring shownFlag to -1 and then press Enter twice. In the speaker's log a
// 32-unit tone marks a confirmed entry and 3-unit tones a held pitch.
struct OutcomeCase {
    const char* name;
    std::vector<std::string> keys;  // key texts from program start
    std::vector<std::string> rows;  // from row 6 on
    int cursorRow, cursorColumn;
    float frequency;
    long startToneHz;  // the one-tick tone of the last confirmed entry, 0 if none was played
};

// Gives each character a key press of its own; a named key such as keyUp is appended to the list
// as a whole element instead.
std::vector<std::string> keysOf(const std::string& typed) {
    std::vector<std::string> keys;
    for (char c : typed) keys.emplace_back(1, c);
    return keys;
}

// The prompt rows of tuning_prompt_rows.txt, whose prompt and range message the other cases build
// on, under the main screen's fixed rows.
TEST(EntryAndDisplay, RejectedEntryLeavesTheRowsOfItsFile) {
    Scenario scenario;
    scenario.console.type(rejectedEntry + "\r");
    scenario.console.then([] {
        std::vector<std::string> rows = screenFile("main_screen").rows;
        // Index 5 is row 6, the first prompt row. A row left empty in the prompt file keeps the
        // main screen's text, so the fixed rows are checked too.
        for (std::size_t i = 5; i < rows.size(); ++i)
            if (!rejectedEntryRows.rows[i].empty()) rows[i] = rejectedEntryRows.rows[i];
        EXPECT_TRUE(screenIs(rows));
        EXPECT_TRUE(cursorIs(rejectedEntryRows.cursorRow, rejectedEntryRows.cursorColumn));
    });
    EXPECT_EQ(scenario.run(), Scenario::Ending::scriptEnded);
}

// The prompt fills columns 1 to 10, so 440 and 67 colons, 70 characters, end at column 80. With 64
// colons the echo ends at column 77, and the five characters of " Hz  " do not fit in the three
// columns left and start the next row.
TEST(EntryAndDisplay, EveryOutcomeLeavesItsRows) {
    const std::string accepted440 = prompt + "440 Hz  ";
    // A rejected entry still sets the pitch: 36.99 draws the range message and gets no start tone,
    // yet frequency becomes 36.99.
    const OutcomeCase cases[] = {
        {"Enter, accepted", keysOf("440\r"), {accepted440, prompt}, 7, 11, 440, 440},
        {"Enter, lowest accepted", keysOf("37\r"), {prompt + "37 Hz  ", prompt}, 7, 11, 37, 37},
        {"Enter, highest accepted", keysOf("32767\r"), {prompt + "32767 Hz  ", prompt}, 7, 11, 32767, 32767},
        {"Enter, half to even", keysOf("440.5\r"), {prompt + "440.5 Hz  ", prompt}, 7, 11, 440.5f, 440},
        {"Enter, empty entry", keysOf("\r"), {prompt}, 6, 11, 0, 0},
        // The prompt is written again over columns 1 to 10; what was typed beyond them stays.
        {"Enter, two points read as 0", keysOf("..5\r"), {prompt + "..5"}, 6, 11, 0, 0},
        {"Enter, slash first reads as 0", keysOf("/5\r"), {prompt + "/5"}, 6, 11, 0, 0},
        {"Enter, just below the range",
         keysOf("36.99\r"),
         {prompt + "36.99" + rangeMessage, prompt},
         7,
         11,
         36.99f,
         0},
        {"Enter, just above the range",
         keysOf("32767.01\r"),
         {prompt + "32767.01" + rangeMessage, prompt},
         7,
         11,
         32767.01f,
         0},
        {"Enter, slash ends the number",
         keysOf("4/4\r"),
         {prompt + "4/4" + rangeMessage, prompt},
         7,
         11,
         4,
         0},
        {"Enter, second point ends it",
         keysOf("1.2.3\r"),
         {prompt + "1.2.3" + rangeMessage, prompt},
         7,
         11,
         1.2f,
         0},
        {"Enter, pitch 0 after a pitch", keysOf("440\r\r"), {accepted440, prompt}, 7, 11, 0, 440},
        {"stepping key, in range",
         keysOf("440\rO"),
         {accepted440, prompt + " 880 Hz", prompt},
         8,
         11,
         880,
         440},
        {"stepping key, typed characters stay",
         keysOf("440\r44o"),
         {accepted440, prompt + "44 880 Hz", prompt},
         8,
         11,
         880,
         440},
        {"stepping key, written floored",
         keysOf("440\r") + std::vector<std::string>{keyUp},
         {accepted440, prompt + " 466.16 Hz", prompt},
         8,
         11,
         466.16376f,
         440},
        {"stepping key, out of range",
         keysOf("20000\rO"),
         {prompt + "20000 Hz  ", prompt + " 40000 Hz", prompt + rangeMessage, prompt},
         9,
         11,
         40000,
         20000},
        {"stepping key, pitch 0", {keyF1}, {prompt + " 0 Hz", prompt}, 7, 11, 0, 0},
        // An echo up to column 80 goes on in the next row, and what follows obeys the fit rule.
        {"Enter, echo to column 80",
         keysOf("440" + std::string(67, ':') + "\r"),
         {prompt + "440" + std::string(67, ':'), " Hz  ", prompt},
         8,
         11,
         440,
         440},
        {"Enter, confirmation does not fit",
         keysOf("440" + std::string(64, ':') + "\r"),
         {prompt + "440" + std::string(64, ':'), " Hz  ", prompt},
         8,
         11,
         440,
         440},
        {"Enter, range message does not fit",
         keysOf("5" + std::string(59, ':') + "\r"),
         {prompt + "5" + std::string(59, ':'), rangeMessage, prompt},
         8,
         11,
         5,
         0},
    };
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario scenario;
        for (const std::string& key : c.keys) scenario.console.press(key);
        scenario.console.wait(0.5);
        scenario.console.then([&] {
            EXPECT_TRUE(screenIs(mainScreenWith(c.rows)));
            EXPECT_TRUE(cursorIs(c.cursorRow, c.cursorColumn));
            EXPECT_EQ(frequency, c.frequency);
            // The short tones of a held pitch are in the same log, so only those of 32 units are
            // picked out.
            std::vector<int> startDivisors;
            for (const Tone& tone : tonesOf(scenario.speaker.toneLog()))
                if (tone.soundUnits == 32) startDivisors.push_back(tone.divisor);
            if (c.startToneHz == 0) {
                EXPECT_TRUE(startDivisors.empty());
            } else {
                // Integer division drops the fraction: 1193182 / 440 is about 2711.8 and gives
                // 2711. The one-element list also requires that the start tone sounded once, so a
                // stepping key adds none.
                EXPECT_EQ(startDivisors, std::vector<int>{static_cast<int>(1193182 / c.startToneHz)});
            }
        });
        EXPECT_EQ(scenario.run(), Scenario::Ending::scriptEnded);
    }
}

// A pitch of 0 does not overwrite lastFrequency, but an entry out of range does: 5 lies below the
// lowest accepted 37 and still replaces 466.16376.
TEST(EntryAndDisplay, LastFrequencyKeepsTheLastNonzeroPitch) {
    Scenario scenario;
    scenario.console.type("440\r");
    scenario.console.press(keyUp);
    scenario.console.type("\r");
    scenario.console.wait(0.3);
    scenario.console.then([&] {
        // The empty entry silenced the stepped pitch, which stays the one to come back.
        EXPECT_EQ(frequency, 0.0f);
        EXPECT_EQ(lastFrequency, 466.16376f);
    });
    scenario.console.type("5\r");
    scenario.console.wait(0.3);
    scenario.console.then([&] { EXPECT_EQ(lastFrequency, 5.0f); });
    EXPECT_EQ(scenario.run(), Scenario::Ending::scriptEnded);
}

struct ShownCase {
    const char* name;
    std::vector<std::string> keys;  // leave the display path's flag set with no pitch held
    std::vector<std::string> rows;  // then, from row 6 on; the last one is the waiting prompt
};

// Halving 40 gives 20, below the range, and F1 steps from pitch 0. Both are shown but not held, so
// the flag is still -1 when Enter comes. That Enter uses up the flag instead of confirming; the
// next one finds it at 0.
TEST(EntryAndDisplay, AfterAShownPitchOutOfRangeTheNextEntryIsTakenWithoutConfirmation) {
    const ShownCase cases[] = {
        {"40 Hz halved",
         keysOf("40\rP"),
         {prompt + "40 Hz  ", prompt + " 20 Hz", prompt + rangeMessage, prompt}},
        {"extended key at program start", {keyF1}, {prompt + " 0 Hz", prompt}},
    };
    for (const ShownCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows start at row 6, so four of them put the waiting prompt on row 9 and two put it
        // on row 7.
        const int promptRow = 5 + static_cast<int>(c.rows.size());
        Scenario scenario;
        // mark counts requested tones and logMark logged ones; the two differ while requests wait
        // in the queue. They live outside the lambdas because one step sets them for a later one.
        std::size_t mark = 0, logMark = 0;
        for (const std::string& key : c.keys) scenario.console.press(key);
        scenario.console.wait(0.5);
        scenario.console.then([&] {
            EXPECT_TRUE(screenIs(mainScreenWith(c.rows)));
            EXPECT_TRUE(cursorIs(promptRow, 11));
            EXPECT_EQ(shownFlag, -1.0f);
            mark = scenario.speaker.requestedFrequencies().size();
        });
        scenario.console.wait(0.5);
        scenario.console.then([&] {
            EXPECT_TRUE(requestsSince(scenario.speaker, mark).empty());  // silent
            // Taken after the silent half second, so the 40 Hz tones of the first case lie before
            // the mark and what follows it belongs to the entry 440.
            logMark = scenario.speaker.toneLog().size();
        });
        // Taken, held, but not confirmed: no start tone, no " Hz  ", no new row, the entry kept.
        scenario.console.type("440\r");
        scenario.console.wait(0.5);
        scenario.console.then([&] {
            std::vector<std::string> rows = c.rows;
            rows.back() = prompt + "440";
            EXPECT_TRUE(screenIs(mainScreenWith(rows)));
            EXPECT_TRUE(cursorIs(promptRow, 14));
            EXPECT_EQ(shownFlag, 0.0f);
            EXPECT_EQ(entryText, "440");
            EXPECT_EQ(frequency, 440.0f);
            const std::vector<Tone> tones = tonesOf(scenario.speaker.toneLog());
            // Half a second has room for about 97 tones of 5.15 ms. Without this count the loop
            // below could pass on an empty range.
            ASSERT_GT(tones.size(), logMark + 50);
            for (std::size_t i = logMark; i < tones.size(); ++i) ASSERT_EQ(tones[i], (Tone{2711, 3, 0}));
            logMark = tones.size();
        });
        // The second Enter confirms the kept entry in the ordinary way.
        scenario.console.type("\r");
        scenario.console.wait(0.5);
        scenario.console.then([&] {
            std::vector<std::string> rows = c.rows;
            rows.back() = prompt + "440 Hz  ";
            rows.push_back(prompt);
            EXPECT_TRUE(screenIs(mainScreenWith(rows)));
            EXPECT_TRUE(cursorIs(promptRow + 1, 11));
            const std::vector<Tone> tones = tonesOf(scenario.speaker.toneLog());
            // Searching from the mark ties the start tone to the second Enter, since the tones
            // logged after the first were checked to be short ones.
            EXPECT_NE(std::find(tones.begin() + static_cast<long>(logMark), tones.end(), Tone{2711, 32, 0}),
                      tones.end());
        });
        EXPECT_EQ(scenario.run(), Scenario::Ending::scriptEnded);
    }
}

// The step leaves "44" in the entry, so the 0 typed next makes it 440 although row 8 echoes only
// "0". The stepped 880 Hz is in range, and here Enter confirms at once.
TEST(EntryAndDisplay, DigitsTypedBeforeAStepAreKeptForTheNextEnter) {
    Scenario scenario;
    scenario.console.type("440\r44O0\r");
    scenario.console.wait(0.5);
    scenario.console.then([&] {
        EXPECT_TRUE(
            screenIs(mainScreenWith({prompt + "440 Hz  ", prompt + "44 880 Hz", prompt + "0 Hz  ", prompt})));
        EXPECT_EQ(frequency, 440.0f);
        const std::vector<Tone> tones = tonesOf(scenario.speaker.toneLog());
        // Both confirmed entries are 440 and give the same start tone, hence two; tones at 880 Hz
        // have the divisor 1355 and are not counted.
        EXPECT_EQ(std::count(tones.begin(), tones.end(), Tone{2711, 32, 0}), 2);
    });
    EXPECT_EQ(scenario.run(), Scenario::Ending::scriptEnded);
}

}  // namespace
}  // namespace tongen::testing
