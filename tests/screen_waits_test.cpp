// Every screen's wait for a key, on the headless console whose idle wait sleeps as the terminal's does
// (until the next key may have come, however long): the screens that wait for a key sleep and poll no
// more than their keys need; the screens under way (a held tone, the running note list and sweep, the
// sweep repeating by itself through the end of its runs) never sleep and keep the speaker sounding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/state.h"
#include "platform/console.h"
#include "platform/console/console_host.h"
#include "platform/speaker.h"
#include "tests/support/scenario.h"

namespace tongen::testing {
namespace {

// Passes everything to the script and counts the sweep runs begun: a run polls below its live row (row 13),
// the end-of-sweep menu below its end rows (row 15 in repeat mode, after the blanking).
class RunCounter : public ConsoleHost {
  public:
    explicit RunCounter(HeadlessConsole& script) : script_(script) { installConsoleHost(this); }
    ~RunCounter() override { installConsoleHost(&script_); }
    bool pollKey(std::string& keyText) override {
        if (cursorRow() == 13 && lastRow_ != 13) ++runsBegun;
        lastRow_ = cursorRow();
        return script_.pollKey(keyText);
    }
    void idleWait() override { script_.idleWait(); }
    void present(const ConsoleState& state) override { script_.present(state); }
    int runsBegun = 0;

  private:
    HeadlessConsole& script_;
    int lastRow_ = 0;
};

// What the program did in the window between two checks.
struct Window {
    std::uint64_t idleWaits = 0, polls = 0, tonesAppended = 0;
    int runsBegun = 0;
    std::size_t tonesBegun = 0;
    bool speakerFellIdle = false;
};

// Keys typed after a pause of `afterSeconds` (from the step before).
struct Keys {
    double afterSeconds;
    std::string text;  // each byte one key, or one extended key's text
};

struct WaitCase {
    const char* screen;
    std::vector<Keys> keys;
    double settleSeconds;  // from the last keys to the window
    bool waitsForAKey;     // true: sleeps; false: under way, never sleeps
    int runsBegun;         // in the window, for the sweep's repetition (at least this many)
};

constexpr double windowSeconds = 2.0;

Window watch(const WaitCase& c) {
    resetProgramState();
    resetConsole();
    Scenario scenario;
    RunCounter runs(scenario.console);
    for (const Keys& keys : c.keys) {
        scenario.console.wait(keys.afterSeconds);
        if (keys.text.size() == 2 && keys.text[0] == '\0')
            scenario.console.press(keys.text);
        else
            scenario.console.type(keys.text);
    }
    scenario.console.wait(c.settleSeconds);
    Window before, after;
    auto take = [&](Window& w) {
        w.idleWaits = scenario.console.idleWaitCount();
        w.polls = scenario.console.pollCount();
        w.tonesAppended = tonesAppended();
        w.runsBegun = runs.runsBegun;
        w.tonesBegun = scenario.speaker.toneLog().size();
    };
    std::int64_t windowStart = 0, windowEnd = 0;
    scenario.console.then([&] {
        take(before);
        windowStart = scenario.speaker.nowPeriods();
    });
    scenario.console.wait(windowSeconds);
    scenario.console.then([&] {
        take(after);
        windowEnd = scenario.speaker.nowPeriods();
    });
    scenario.console.setSettleSeconds(0.1);
    EXPECT_EQ(scenario.run(), Scenario::Ending::scriptEnded) << c.screen;
    Window w;
    w.idleWaits = after.idleWaits - before.idleWaits;
    w.polls = after.polls - before.polls;
    w.tonesAppended = after.tonesAppended - before.tonesAppended;
    w.runsBegun = after.runsBegun - before.runsBegun;
    w.tonesBegun = after.tonesBegun - before.tonesBegun;
    for (std::int64_t at : scenario.speaker.idleLog())
        if (at > windowStart && at <= windowEnd) w.speakerFellIdle = true;
    return w;
}

TEST(ScreenWaits, WaitingScreensSleepAndScreensUnderWayNever) {
    const WaitCase cases[] = {
        {"main screen, no pitch held", {}, 0.5, true, 0},
        {"main screen holding 440 Hz", {{0, "440\r"}}, 0.5, false, 0},
        {"main screen after an empty entry (silent)", {{0, "440\r"}, {0.5, "\r"}}, 0.5, true, 0},
        {"main screen after a note letter", {{0, "A"}}, 1.0, true, 0},
        {"help page", {{0, "H"}}, 0.5, true, 0},
        {"help page after its version line", {{0, "H"}, {0.2, "V"}}, 0.5, true, 0},
        {"note list's question", {{0, "HL"}}, 0.5, true, 0},
        {"note list running", {{0, "HLN"}}, 0.5, false, 0},
        {"note list paused", {{0, "HLN"}, {0.5, "x"}}, 0.5, true, 0},
        {"note list at its end", {{0, "HLN"}}, 15.0, true, 0},
        {"sweep setup's entry", {{0, "M"}}, 0.5, true, 0},
        {"sweep running", {{0, "M\r\r\r"}}, 0.5, false, 0},
        {"sweep paused", {{0, "M\r\r\r"}, {0.5, "x"}}, 0.5, true, 0},
        {"end-of-sweep menu after one run", {{0, "M\r1000\r1000\r"}}, 0.5, true, 0},
        // 1000 to 1200 Hz at speed 100: 19 steps and the closing tone, 0.27 s a run.
        {"sweep repeating by itself", {{0, "M100\r1000\r1200\r"}, {0.5, "W"}}, 0.5, false, 5},
        // From 37 to 32767 Hz (5.9 s a run) the last step, 32778.39 Hz, has neither a step tone nor a
        // closing tone: nothing is queued between that step's read, the menu's and the next run's first.
        {"sweep repeating, runs ending without a tone", {{0, "M100\r37\r32767\r"}, {7, "W"}}, 5.0, false, 1},
        // A negative speed ends every run at its first step: a step tone and a closing tone a run.
        {"sweep repeating runs of one step", {{0, "M-5\r\r\r"}, {0.5, "W"}}, 0.5, false, 10},
        {"end-of-sweep menu after Escape in the repetition",
         {{0, "M100\r1000\r1200\r"}, {0.5, "W"}, {0.5, keyEscape}},
         0.5,
         true,
         0},
    };
    for (const WaitCase& c : cases) {
        SCOPED_TRACE(c.screen);
        Window w = watch(c);
        if (c.waitsForAKey) {
            // It sleeps until the window's end, when the next key may come: a poll or two for the wake.
            EXPECT_GE(w.idleWaits, 1u);
            EXPECT_LE(w.polls, 3u);
            EXPECT_EQ(w.tonesAppended, 0u);
        } else {
            EXPECT_EQ(w.idleWaits, 0u) << "a screen under way slept as if it waited for a key";
            EXPECT_GT(w.tonesBegun, 0u);
            EXPECT_FALSE(w.speakerFellIdle) << "the speaker fell silent while the screen was under way";
            EXPECT_GE(w.runsBegun, c.runsBegun);
        }
    }
}

}  // namespace
}  // namespace tongen::testing
