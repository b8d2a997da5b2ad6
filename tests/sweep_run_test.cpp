// The sweep run and its end menu on the virtual clock: step counts and the values shown, the tones each
// run queues (one unbroken glide of 5-unit step tones and a closing tone of 2 clockTicks), pause and
// resume, Escape, the menu's ways on and the endless repetition.
#include <gtest/gtest.h>

#include <cfloat>
#include <functional>
#include <string>
#include <vector>

#include "app/screens.h"
#include "app/state.h"
#include "platform/console.h"
#include "platform/console/console_host.h"
#include "platform/speaker.h"
#include "tests/support/headless_console.h"
#include "tests/support/scenario.h"
#include "tests/support/sweep_screens.h"

namespace tongen::testing {
namespace {

using namespace sweep;

constexpr unsigned stepUnits = 5;      // 0.16 clockTicks
constexpr unsigned closingUnits = 64;  // 2 clockTicks
constexpr double clockTickSeconds = 65536.0 / 1193182.0;

int divisorOf(int hz) {
    return static_cast<int>(1193182 / hz);
}

// The tones of the tone log split into runs: each run is its step tones and, if it has one, the closing
// tone that ends it. Fails the test on any tone that is neither.
struct SweepRun {
    std::vector<ToneLogEntry> steps;
    bool closed = false;
    ToneLogEntry closing{};
};
std::vector<SweepRun> runsOf(const std::vector<ToneLogEntry>& log) {
    std::vector<SweepRun> runs(1);
    for (const ToneLogEntry& entry : log) {
        EXPECT_EQ(entry.silentUnits, 0u);
        if (entry.soundUnits == stepUnits) {
            runs.back().steps.push_back(entry);
        } else if (entry.soundUnits == closingUnits) {
            runs.back().closed = true;
            runs.back().closing = entry;
            runs.emplace_back();
        } else {
            ADD_FAILURE() << "a tone of " << entry.soundUnits << " units in a sweep";
        }
    }
    if (runs.back().steps.empty() && !runs.back().closed) runs.pop_back();
    return runs;
}

// Every tone of the run begins where the one before it ended: the sweep is one unbroken glide.
::testing::AssertionResult unbroken(const SweepRun& run) {
    for (std::size_t i = 1; i < run.steps.size(); ++i) {
        if (run.steps[i].startPeriods != run.steps[i - 1].endPeriods) {
            return ::testing::AssertionFailure() << "a gap before step tone " << i + 1;
        }
    }
    if (run.closed && !run.steps.empty() && run.closing.startPeriods != run.steps.back().endPeriods) {
        return ::testing::AssertionFailure() << "a gap before the closing tone";
    }
    return ::testing::AssertionSuccess();
}

void expectRequestsInRange(const VirtualSpeaker& speaker) {
    for (long hz : speaker.requestedFrequencies()) {
        EXPECT_GE(hz, 37);
        EXPECT_LE(hz, 32767);
    }
}

class SweepRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        resetProgramState();
        resetConsole();
    }
};

// Whole runs without a key: the figures the sweep is measured by.
TEST_F(SweepRunTest, RunsReachTheirBound) {
    struct Case {
        std::string name, keys;
        int steps;
        std::string firstShown, lastShown;
        int firstHz, lastHz;  // the pitches of the first and the last step tone, if any
        int stepTones;
        int closingHz;  // 0: no closing tone
    };
    const std::vector<Case> cases{
        {"defaults", "\r\r\r", 6218, " 40.04", " 20005.69", 40, 20006, 6218, 20006},
        {"downward", "\r20000\r40\r", 4778, " 19974", " 39.96", 19974, 40, 4778, 40},
        {"speed 1", "1\r\r\r", 62150, " 40", " 20001.61", 40, 20002, 62150, 20002},
        {"speed 100", "100\r\r\r", 625, " 40.4", " 20087.16", 40, 20087, 625, 20087},
        // The last step passes 32767: neither a step tone nor a closing tone.
        {"37 up to 32767", "\r37\r32767\r", 6790, " 37.03", " 32778.39", 37, 32746, 6789, 0},
        // The last step lies below 37: no step tone, but it rounds to 37 for the closing tone.
        {"32767 down to 37", "\r32767\r37\r", 5217, " 32724.4", " 36.99", 32724, 37, 5216, 37},
        // A step exactly on 37 or 32767 Hz is no step tone, the condition being strict, but it closes.
        {"onto 32767", "10000\r16383.5\r32767\r", 1, " 32767", " 32767", 0, 0, 0, 32767},
        {"onto 37", "3846.1537\r74\r37\r", 1, " 37", " 37", 0, 0, 0, 37},
        {"1000 to 1000", "\r1000\r1000\r", 1, " 1001", " 1001", 1001, 1001, 1, 1001},
        {"speed -5", "-5\r\r\r", 1, " 39.97", " 39.97", 40, 40, 1, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetProgramState();
        resetConsole();
        Scenario scenario;
        scenario.console.type(c.keys);
        std::string firstRow;
        scenario.console.then([&] { firstRow = screenRow(12); });
        scenario.console.setSettleSeconds(600);  // longer than the slowest run (speed 1, about 9 minutes)
        ASSERT_EQ(scenario.runFrom(sweepSetup), Scenario::Ending::scriptEnded);

        EXPECT_EQ(firstRow, liveRow(c.firstShown, " 1"));
        EXPECT_EQ(screenRow(12), liveRow(c.lastShown, " " + std::to_string(c.steps)));
        EXPECT_EQ(screenRow(14), endRow);
        EXPECT_EQ(screenRow(15), hintRow);
        EXPECT_TRUE(cursorIs(16, 1));
        EXPECT_EQ(cycleCount, static_cast<float>(c.steps));

        std::vector<SweepRun> runs = runsOf(scenario.speaker.toneLog());
        ASSERT_EQ(runs.size(), 1u);
        const SweepRun& run = runs[0];
        ASSERT_EQ(run.steps.size(), static_cast<std::size_t>(c.stepTones));
        if (c.stepTones > 0) {
            EXPECT_EQ(run.steps.front().divisor, divisorOf(c.firstHz));
            EXPECT_EQ(run.steps.back().divisor, divisorOf(c.lastHz));
            EXPECT_TRUE(unbroken(run));
            // The run's pace is the step tones': so many 5-unit tones of 2048 timer periods each.
            EXPECT_EQ(run.steps.back().endPeriods - run.steps.front().startPeriods,
                      static_cast<std::int64_t>(c.stepTones) * stepUnits * 2048);
        }
        EXPECT_EQ(run.closed, c.closingHz != 0);
        if (run.closed) {
            EXPECT_EQ(run.closing.divisor, divisorOf(c.closingHz));
        }
        expectRequestsInRange(scenario.speaker);
    }
}

// Sees every key poll of the program before the scenario's script answers it, and may answer it
// itself: the run polls once per step and the menu once per look, so a key can be given exactly where
// a test needs it.
class PollWatcher : public ConsoleHost {
  public:
    using Answer = std::function<bool(std::string& keyText)>;
    PollWatcher(HeadlessConsole& script, Answer answer) : script_(script), answer_(std::move(answer)) {
        installConsoleHost(this);
    }
    ~PollWatcher() override { installConsoleHost(&script_); }
    bool pollKey(std::string& keyText) override { return answer_(keyText) || script_.pollKey(keyText); }
    void idleWait() override { script_.idleWait(); }
    void present(const ConsoleState& state) override { script_.present(state); }

  private:
    HeadlessConsole& script_;
    Answer answer_;
};

// Each step rewrites the live row in place: the first five steps of the default sweep.
TEST_F(SweepRunTest, LiveRowFollowsEveryStep) {
    Scenario scenario;
    scenario.console.type("\r\r\r");
    std::vector<std::string> rows;  // row 12 after each step
    bool escaped = false;
    PollWatcher watcher(scenario.console, [&](std::string& keyText) {
        if (cycleCount > static_cast<float>(rows.size())) rows.push_back(screenRow(12));
        if (rows.size() < 5 || escaped) return false;
        keyText = keyEscape;  // after the fifth step
        escaped = true;
        return true;
    });
    ASSERT_EQ(scenario.runFrom(sweepSetup), Scenario::Ending::scriptEnded);
    EXPECT_EQ(rows, (std::vector<std::string>{liveRow(" 40.04", " 1"), liveRow(" 40.08", " 2"),
                                              liveRow(" 40.12", " 3"), liveRow(" 40.16", " 4"),
                                              liveRow(" 40.2", " 5")}));
    // Escape after the fifth step: four step tones, then the closing tone at 40 Hz.
    EXPECT_EQ(tonesOf(scenario.speaker.toneLog()), (std::vector<Tone>{{divisorOf(40), stepUnits, 0},
                                                                      {divisorOf(40), stepUnits, 0},
                                                                      {divisorOf(40), stepUnits, 0},
                                                                      {divisorOf(40), stepUnits, 0},
                                                                      {divisorOf(40), closingUnits, 0}}));
}

// The columns of the live row, for the widest values a default run shows.
TEST_F(SweepRunTest, LiveRowColumns) {
    Scenario scenario;
    scenario.console.type("\r\r\r");
    scenario.console.setSettleSeconds(60);
    ASSERT_EQ(scenario.runFrom(sweepSetup), Scenario::Ending::scriptEnded);
    std::string row = screenRow(12);
    EXPECT_EQ(row, liveRow(" 20005.69", " 6218"));
    // The labels' columns are those of the live row in sweep_end.txt; the numbers' columns are these.
    EXPECT_EQ(row.substr(13, 10), " 20005.69 ");  // from column 14, its sign position
    EXPECT_EQ(row.substr(23, 5), "     ");
    EXPECT_EQ(row.substr(64, 5), " 6218");  // the count from column 65
}

// Escape as the first key ends the run after its first step, which sounds no step tone; the closing
// tone sounds at that step's frequency.
TEST_F(SweepRunTest, EscapeEndsTheRunWithoutAStepTone) {
    Scenario scenario;
    scenario.console.type("\r\r\r");
    scenario.console.press(keyEscape);
    ASSERT_EQ(scenario.runFrom(sweepSetup), Scenario::Ending::scriptEnded);
    EXPECT_EQ(tonesOf(scenario.speaker.toneLog()), (std::vector<Tone>{{divisorOf(40), closingUnits, 0}}));
    EXPECT_TRUE(screenIs(rowsOf({speedRow(""), startRow(""), endPromptRow(""), defaultSummary,
                                 liveRow(" 40.04", " 1"), endRow, hintRow})));
    EXPECT_EQ(repeatMode, "");
}

// Any key but Escape pauses the run (also "W", Enter and extended keys); the next key, Escape included,
// only resumes it. The queued tones run out meanwhile, and the run then goes on to its bound.
TEST_F(SweepRunTest, AnyOtherKeyPausesUntilTheNextKey) {
    struct Case {
        std::string name, pauseKey;
    };
    for (const Case& c : std::vector<Case>{{"x", "x"}, {"W", "W"}, {"Enter", keyEnter}, {"Up", keyUp}}) {
        SCOPED_TRACE(c.name);
        resetProgramState();
        resetConsole();
        Scenario scenario;
        scenario.console.type("100\r\r\r");
        scenario.console.wait(2.0);
        scenario.console.press(c.pauseKey);
        bool silentInPause = false;
        scenario.console.wait(1.0);
        scenario.console.then([&] { silentInPause = scenario.speaker.playerIdle(); });
        scenario.console.press(keyEscape);
        scenario.console.setSettleSeconds(10);
        ASSERT_EQ(scenario.runFrom(sweepSetup), Scenario::Ending::scriptEnded);

        EXPECT_EQ(screenRow(12), liveRow(" 20087.16", " 625"));
        EXPECT_EQ(screenRow(14), endRow);
        EXPECT_EQ(screenRow(15), hintRow);
        std::vector<SweepRun> runs = runsOf(scenario.speaker.toneLog());
        ASSERT_EQ(runs.size(), 1u);
        ASSERT_EQ(runs[0].steps.size(), 625u);
        ASSERT_TRUE(runs[0].closed);
        // One break in the glide, while the run stood still on the step the pause came in.
        int breaks = 0;
        std::int64_t silentPeriods = 0;
        for (std::size_t i = 1; i < runs[0].steps.size(); ++i) {
            std::int64_t gap = runs[0].steps[i].startPeriods - runs[0].steps[i - 1].endPeriods;
            if (gap != 0) {
                ++breaks;
                silentPeriods = gap;
            }
        }
        EXPECT_EQ(breaks, 1);
        // The pause lasts the second until the next key, less the quarter second of queued tones.
        EXPECT_GT(silentPeriods, static_cast<std::int64_t>(0.6 * 1193182));
        EXPECT_LT(silentPeriods, static_cast<std::int64_t>(1.0 * 1193182));
        EXPECT_TRUE(silentInPause);
        EXPECT_EQ(repeatMode, "");
    }
}

// A speed so large that a step leaves the single-precision range: the live row shows the largest
// finite value of the step's sign, the run ends at that step, and no tone is requested.
TEST_F(SweepRunTest, StepBeyondTheSinglePrecisionRangeEndsTheRun) {
    struct Case {
        std::string keys, number;
    };
    for (const Case& c : std::vector<Case>{{"3.4E38\r32767\r32767\r", " 3.402823466385289E+38"},
                                           {"1E39\r32767\r32767\r", " 3.402823466385289E+38"},
                                           {"1E38\r32767\r37\r", "-3.402823466385289E+38"}}) {
        SCOPED_TRACE(c.keys);
        resetProgramState();
        resetConsole();
        Scenario scenario;
        scenario.console.type(c.keys);
        ASSERT_EQ(scenario.runFrom(sweepSetup), Scenario::Ending::scriptEnded);
        EXPECT_EQ(std::abs(sweepFrequency), FLT_MAX);
        EXPECT_EQ(cycleCount, 1.0f);
        // The long number moves the count past column 80, so it stands on row 13 by the fit rule.
        const std::string live = liveRow(c.number, " 1");
        const std::size_t countAt = live.size() - std::string(" 1 )").size();
        EXPECT_EQ(screenRow(12), live.substr(0, countAt));
        EXPECT_EQ(screenRow(13), live.substr(countAt));
        EXPECT_EQ(screenRow(15), endRow);
        EXPECT_EQ(screenRow(16), hintRow);
        EXPECT_TRUE(scenario.speaker.toneLog().empty());
        EXPECT_TRUE(scenario.speaker.requestedFrequencies().empty());
    }
}

// J, j and Enter in the end menu lead to a new setup that asks for all three values again.
TEST_F(SweepRunTest, MenuStartsANewSetup) {
    for (const std::string key : {"J", "j", "\r"}) {
        SCOPED_TRACE(key);
        resetProgramState();
        resetConsole();
        Scenario scenario;
        scenario.console.type("\r\r\r");
        scenario.console.press(keyEscape);
        scenario.console.type(key);
        ASSERT_EQ(scenario.runFrom(sweepSetup), Scenario::Ending::scriptEnded);
        EXPECT_TRUE(screenIs({"", titleRow, subtitleRow, speedRow("")}));
        EXPECT_TRUE(cursorIs(4, 29));
        EXPECT_EQ(repeatMode, "");
    }
}

// The menu's first test is "J" and Enter: they lead to a new setup also in repeat mode, and end it.
TEST_F(SweepRunTest, NewSetupEndsTheRepetition) {
    for (const std::string key : {"J", "\r"}) {
        SCOPED_TRACE(key);
        resetProgramState();
        resetConsole();
        repeatMode = "W";
        Scenario scenario;
        scenario.console.type("\r1000\r1000\r");
        // The one step of this sweep reaches its bound; the key comes at the menu's first look, which
        // follows the closing tone.
        bool given = false;
        PollWatcher watcher(scenario.console, [&](std::string& keyText) {
            if (given || scenario.speaker.requestedFrequencies().size() != 2) return false;
            given = true;
            keyText = key;
            return true;
        });
        ASSERT_EQ(scenario.runFrom(sweepSetup), Scenario::Ending::scriptEnded);
        EXPECT_TRUE(given);
        EXPECT_EQ(repeatMode, "");
        EXPECT_TRUE(screenIs({"", titleRow, subtitleRow, speedRow("")}));
    }
}

// "W" (or "w") repeats the sweep without end from where the first run began; the first repetition plays
// under the old end rows, which are blanked when it ends; Escape leads to a menu that waits again.
TEST_F(SweepRunTest, MenuRepeatsEndlesslyUntilEscape) {
    struct Case {
        std::string name, keys, repeatKey;
        int firstHz;  // the first step tone of every run
        int steps;
    };
    for (const Case& c : std::vector<Case>{{"upward", "100\r\r\r", "W", 40, 625},
                                           {"downward", "100\r20000\r40\r", "w", 19740, 475}}) {
        SCOPED_TRACE(c.name);
        resetProgramState();
        resetConsole();
        Scenario scenario;
        scenario.console.type(c.keys);
        scenario.console.wait(6.5);  // the single run is over, its menu waits
        scenario.console.then([] {
            EXPECT_EQ(screenRow(14), endRow);
            EXPECT_EQ(screenRow(15), hintRow);
        });
        scenario.console.type(c.repeatKey);
        scenario.console.then([] {
            EXPECT_EQ(repeatMode, "W");
            EXPECT_EQ(cycleCount, 1.0f);
            EXPECT_EQ(screenRow(14), endRow);
            EXPECT_EQ(screenRow(15), hintRow);
        });
        scenario.console.wait(6.5);  // the first repetition is over; the second one runs
        scenario.console.then([] {
            EXPECT_EQ(screenRow(14), "");
            EXPECT_EQ(screenRow(15), "");
            EXPECT_TRUE(cursorIs(13, 1));  // a repeated run's live row ends like any other
        });
        scenario.console.press(keyEscape);
        ASSERT_EQ(scenario.runFrom(sweepSetup), Scenario::Ending::scriptEnded);

        EXPECT_EQ(screenRow(14), endRow);
        EXPECT_EQ(screenRow(15), hintRow);
        EXPECT_EQ(repeatMode, "");
        std::vector<SweepRun> runs = runsOf(scenario.speaker.toneLog());
        ASSERT_EQ(runs.size(), 3u);
        for (const SweepRun& run : runs) {
            EXPECT_TRUE(run.closed);
            EXPECT_EQ(run.steps.front().divisor, divisorOf(c.firstHz));
        }
        EXPECT_EQ(runs[0].steps.size(), static_cast<std::size_t>(c.steps));
        EXPECT_EQ(runs[1].steps.size(), static_cast<std::size_t>(c.steps));
        // The repetition starts without waiting: its first tone follows the closing tone at once.
        EXPECT_EQ(runs[2].steps.front().startPeriods, runs[1].closing.endPeriods);
        EXPECT_LT(runs[2].steps.size(), static_cast<std::size_t>(c.steps));
    }
}

// Any other key in the menu leads to the main screen, where a pitch held before the sweep sounds again.
TEST_F(SweepRunTest, MenuReturnsToTheMainScreenWithTheHeldPitch) {
    frequency = 440;
    Scenario scenario;
    scenario.console.type("\r\r\r");
    scenario.console.press(keyEscape);
    scenario.console.type("x");
    ASSERT_EQ(scenario.runFrom(sweepSetup), Scenario::Ending::scriptEnded);
    EXPECT_EQ(repeatMode, "");
    EXPECT_EQ(screenRow(6), screenFile("tuning_prompt_rows").rows[6]);
    std::vector<Tone> tones = tonesOf(scenario.speaker.toneLog());
    ASSERT_GT(tones.size(), 2u);
    EXPECT_EQ(tones[0], (Tone{divisorOf(40), closingUnits, 0}));
    EXPECT_EQ(tones.back(), (Tone{divisorOf(440), 3, 0}));
}

}  // namespace
}  // namespace tongen::testing
