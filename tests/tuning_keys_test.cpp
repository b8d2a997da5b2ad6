// The key loop: the held tone on the virtual clock, and what each key does by the order of its tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/state.h"
#include "platform/console.h"
#include "tests/support/scenario.h"
#include "tests/support/tuning_support.h"

namespace tongen::testing {
namespace {

// Plays typed keys on the virtual clock and checks what the key loop sounds, echoes and keeps. The
// HeldTone tests compare the speaker's log of tones with its list of requests, and a mark taken
// between two waits separates the pitch under test from what came before. The KeyLoop tests
// compare the prompt row, the cursor and entryText, which can disagree because a note letter is
// echoed but not kept.
TEST(HeldTone, StartToneOfOneTickThenShortTonesBackToBackWithTheQueueFull) {
    Scenario scenario;
    scenario.console.type("440\r");
    scenario.console.wait(1.0);
    scenario.console.then([&] {
        const auto& log = scenario.speaker.toneLog();
        const std::vector<Tone> tones = tonesOf(log);
        ASSERT_GT(tones.size(), 100u);  // about 0.9 s of 5.15 ms tones
        EXPECT_EQ(tones[0], (Tone{2711, 32, 0}));
        for (std::size_t i = 1; i < tones.size(); ++i) {
            ASSERT_EQ(tones[i], (Tone{2711, 3, 0})) << "entry " << i;
            // Start and end must be equal, so even a gap of one period between two tones fails.
            ASSERT_EQ(log[i].startPeriods, log[i - 1].endPeriods) << "gap before entry " << i;
        }
        // Every request but the sounding and the logged ones still waits: the queue is kept full.
        const auto& requested = scenario.speaker.requestedFrequencies();
        EXPECT_EQ(requested.size() - log.size(), 32u);
        for (long hz : requested) ASSERT_EQ(hz, 440);
    });
    EXPECT_EQ(scenario.run(), Scenario::Ending::scriptEnded);
}

struct WindowCase {
    std::string keys;  // typed from program start; the last key sets the pitch under test
    long heldHz;       // 0: silent
};

// The pitch is rounded first and then held against 37 to 32767: 73.2 halved is 36.6 and sounds as
// 37, 36.5 goes to the even 36 and is silent, and 16383.75 doubled is 32767.5, which goes to 32768
// and is silent.
TEST(HeldTone, PitchIsHeldWhenItRoundsHalfToEvenIntoTheWindow) {
    const WindowCase cases[] = {
        {"36.6\r", 37}, {"73.2\rP", 37},      {"73.2\rp", 37},  {"36.5\r", 0},
        {"36.4\r", 0},  {"32767.4\r", 32767}, {"32767.5\r", 0}, {"16383.75\rO", 0},
        {"40000\r", 0}, {"5\r", 0},           {"440.5\r", 440}, {"441.5\r", 442},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.keys);
        Scenario scenario;
        std::size_t mark = 0;
        scenario.console.type(c.keys);
        scenario.console.wait(0.3);  // the last key has been read and its tones queued
        scenario.console.then([&] { mark = scenario.speaker.requestedFrequencies().size(); });
        scenario.console.wait(1.0);
        scenario.console.then([&] {
            const std::vector<long> held = requestsSince(scenario.speaker, mark);
            if (c.heldHz == 0) {
                EXPECT_TRUE(held.empty());
            } else {
                // One second takes about 194 tones of 5.15 ms; the count comes first because the
                // loop would pass on an empty list.
                ASSERT_GT(held.size(), 100u);
                for (long hz : held) ASSERT_EQ(hz, c.heldHz);
            }
        });
        EXPECT_EQ(scenario.run(), Scenario::Ending::scriptEnded);
    }
}

struct KeyCase {
    const char* name;
    std::string keys;
    std::string echo;  // row 6 behind the prompt
    int cursorColumn;
    std::string entry;
};

// Backspace rewrites the entry from the cursor column less the number of kept characters. After
// "4a4" the cursor is at 15 with two kept, so the remaining 4 lands at column 13, a blank covers
// column 14 and the cursor stops there.
TEST(KeyLoop, KeysAreEchoedKeptTakenBackOrDroppedByTheOrderOfTheTests) {
    // In the case of the dropped keys the last 4 is a separate string, because "\x014" would be
    // read as a single escape.
    const KeyCase cases[] = {
        {"note letter between digits", "4a4", "4A 4", 15, "44"},
        {"comma dropped", "37,9", "379", 14, "379"},
        {"codes 46 to 64 kept", "./09:;<=>?@", "./09:;<=>?@", 22, "./09:;<=>?@"},
        {"other keys dropped", std::string("4 +-,\tIZiz\x84\x81\x01") + "4", "44", 13, "44"},
        {"backspace after 440", "440\b", "44", 13, "44"},
        {"backspace twice", "440\b\b", "4", 12, "4"},
        // The column arithmetic counts only kept characters, so the rewrite lands further right.
        {"backspace after a note letter", "4a4\b", "4A4", 14, "4"},
        {"backspace on an empty entry", "\b", "", 11, ""},
        {"backspace on an empty entry, then digits", "\b\b44", "44", 13, "44"},
        {"octave keys without a pitch", "oOpP", "", 11, ""},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario scenario;
        scenario.console.type(c.keys);
        scenario.console.wait(1.0);
        scenario.console.then([&] {
            EXPECT_TRUE(screenIs(mainScreenWith({prompt + c.echo})));
            EXPECT_TRUE(cursorIs(6, c.cursorColumn));
            EXPECT_EQ(entryText, c.entry);
        });
        EXPECT_EQ(scenario.run(), Scenario::Ending::scriptEnded);
    }
}

TEST(KeyLoop, BackspaceAfterDigitsLeavesAnEntryThatConfirms) {
    // A Backspace on the empty entry must not be kept: it would make the entry read as 0.
    Scenario scenario;
    // The first Backspace meets an empty entry, the second takes back the 5, and Enter reads 440.
    scenario.console.type("\b4405\b\r");
    scenario.console.wait(0.3);
    scenario.console.then([&] {
        EXPECT_TRUE(screenIs(mainScreenWith({prompt + "440 Hz  ", prompt})));
        EXPECT_EQ(frequency, 440.0f);
        EXPECT_EQ(tonesOf(scenario.speaker.toneLog()).at(0), (Tone{2711, 32, 0}));
    });
    EXPECT_EQ(scenario.run(), Scenario::Ending::scriptEnded);
}

// The cursor's column 6 less 75 kept characters is -69, which leaves no column to rewrite from.
TEST(KeyLoop, BackspaceWhoseColumnFallsBelowOneTakesTheCharacterBackAndKeepsTheEcho) {
    // 75 characters: 70 fill row 6 to column 80, five go on in row 7.
    const std::string typed = "440" + std::string(72, ':');
    Scenario scenario;
    // Held by value, so the screen from before the Backspace is still there to compare with.
    ConsoleState before;
    scenario.console.type(typed);
    scenario.console.wait(0.3);
    scenario.console.then([&] {
        EXPECT_TRUE(cursorIs(7, 6));
        before = consoleState();
    });
    scenario.console.type("\b");
    scenario.console.wait(0.3);
    scenario.console.then([&] {
        EXPECT_EQ(entryText, typed.substr(0, 74));
        const ConsoleState& after = consoleState();
        for (int row = 0; row < screenRows; ++row)
            for (int column = 0; column < screenColumns; ++column)
                ASSERT_EQ(after.cells[row][column], before.cells[row][column]);
        EXPECT_TRUE(cursorIs(7, 6));
    });
    EXPECT_EQ(scenario.run(), Scenario::Ending::scriptEnded);
}

TEST(KeyLoop, NoteLettersPlayTheirNoteAndAreNotKept) {
    Scenario scenario;
    scenario.console.type("abcdefg");
    scenario.console.wait(0.5);
    scenario.console.then([&] {
        EXPECT_TRUE(screenIs(mainScreenWith({prompt + "A B C D E F G "})));
        // Each note letter takes two columns, its capital and a space: 11 + 7 x 2 = 25.
        EXPECT_TRUE(cursorIs(6, 25));
        EXPECT_EQ(entryText, "");
        // The whole log is compared, so no held tone may slip in between the notes. A smaller
        // divisor is a higher pitch: A (677) and B (602) lie above C to G (1129 to 753).
        EXPECT_EQ(tonesOf(scenario.speaker.toneLog()), (std::vector<Tone>{{677, 255, 36},
                                                                          {602, 255, 36},
                                                                          {1129, 255, 36},
                                                                          {1004, 255, 36},
                                                                          {903, 255, 36},
                                                                          {847, 255, 36},
                                                                          {753, 255, 36}}));
    });
    EXPECT_EQ(scenario.run(), Scenario::Ending::scriptEnded);
}

}  // namespace
}  // namespace tongen::testing
