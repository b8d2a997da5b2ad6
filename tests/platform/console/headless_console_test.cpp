// The headless host: script timing on the virtual clock, checks, the end of the script, and a program
// that polls without letting time pass.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "platform/console.h"
#include "platform/speaker.h"
#include "tests/support/headless_console.h"
#include "tests/support/virtual_speaker.h"

namespace tongen {
namespace {

// Polls as an idle screen does until a key arrives; the virtual time it arrived at.
std::int64_t timeOfNextKey(VirtualSpeaker& clock, std::string& key) {
    for (;;) {
        key = readKey();
        if (!key.empty()) return clock.nowPeriods();
    }
}

TEST(HeadlessConsole, KeysArriveAtTheirScriptTimeOnePerPoll) {
    VirtualSpeaker clock;
    HeadlessConsole console(clock);
    console.type("ab");
    console.wait(1.5);
    console.press(keyUp);
    console.waitPeriods(100);
    console.type("c");
    std::string key;
    EXPECT_EQ(timeOfNextKey(clock, key), 0);
    EXPECT_EQ(key, "a");
    EXPECT_EQ(timeOfNextKey(clock, key), 0);
    EXPECT_EQ(key, "b");
    // Idle waits end exactly when the next step is due.
    EXPECT_EQ(timeOfNextKey(clock, key), 1789773);  // 1.5 s of 1193182 Hz periods, rounded
    EXPECT_EQ(key, keyUp);
    EXPECT_EQ(timeOfNextKey(clock, key), 1789773 + 100);
    EXPECT_EQ(key, "c");
    EXPECT_TRUE(console.scriptDone());
    EXPECT_GT(console.pollCount(), 4u);
}

// An idle wait sleeps as the terminal's does, until the next key may have come: to the next step of the
// script, or to the end of the settle time once the script is done.
TEST(HeadlessConsole, IdleWaitsSleepUntilTheNextStep) {
    VirtualSpeaker clock;
    HeadlessConsole console(clock);
    console.wait(1.0);
    console.then([] {});
    console.wait(0.5);
    console.type("x");
    console.setSettleSeconds(2.0);
    EXPECT_EQ(readKey(), "");  // the first empty read of a poll never idles
    EXPECT_EQ(console.idleWaitCount(), 0u);
    EXPECT_EQ(readKey(), "");
    EXPECT_EQ(console.idleWaitCount(), 1u);
    EXPECT_EQ(clock.nowPeriods(), 1193182);  // the check's time
    EXPECT_EQ(readKey(), "");                // the check ran; no key yet
    EXPECT_EQ(console.idleWaitCount(), 2u);
    EXPECT_EQ(clock.nowPeriods(), 1789773);
    EXPECT_EQ(readKey(), "x");
    EXPECT_EQ(readKey(), "");
    EXPECT_EQ(readKey(), "");
    EXPECT_EQ(clock.nowPeriods(), 1789773 + 2386364);  // the settle time after the last step
    EXPECT_THROW(readKey(), ScriptEnded);
}

TEST(HeadlessConsole, ChecksRunAtTheirTimeInScriptOrder) {
    VirtualSpeaker clock;
    HeadlessConsole console(clock);
    std::vector<std::string> seen;
    std::int64_t checkedAt = -1;
    console.type("1");
    console.wait(0.25);
    console.then([&] {
        checkedAt = clock.nowPeriods();
        seen.push_back("check");
    });
    console.type("2");
    std::string key;
    timeOfNextKey(clock, key);
    seen.push_back(key);
    timeOfNextKey(clock, key);
    seen.push_back(key);
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "check", "2"}));
    EXPECT_EQ(checkedAt, 298296);  // 0.25 s
}

// Checks due together run at one poll, just before the key behind them is taken at that same poll.
TEST(HeadlessConsole, DueChecksRunAtThePollThatTakesTheNextKey) {
    VirtualSpeaker clock;
    HeadlessConsole console(clock);
    int polls = 0;
    std::vector<int> seen;
    console.type("p");
    for (int i = 0; i < 3; ++i) console.then([&] { seen.push_back(polls); });
    console.type("q");
    std::string key;
    for (const char* expected : {"p", "q"}) {
        key.clear();
        while (key.empty()) {
            ++polls;
            key = readKey();
        }
        EXPECT_EQ(key, expected);
    }
    EXPECT_EQ(seen, (std::vector<int>{2, 2, 2}));
    EXPECT_EQ(polls, 2);
}

TEST(HeadlessConsole, TheScriptEndsAfterTheSettleTime) {
    for (double settle : {1.0, 0.2}) {
        VirtualSpeaker clock;
        HeadlessConsole console(clock);
        if (settle != 1.0) console.setSettleSeconds(settle);
        console.wait(0.5);
        console.type("k");
        std::string key;
        timeOfNextKey(clock, key);
        std::int64_t endPeriods = std::llround((0.5 + settle) * 1193182);
        EXPECT_THROW(
            {
                for (;;) {
                    ASSERT_LT(clock.nowPeriods(), endPeriods + 6000) << "polled past the end";
                    EXPECT_EQ(readKey(), "");
                }
            },
            ScriptEnded);
        EXPECT_GE(clock.nowPeriods(), endPeriods);
        // inputNumber waits the same way and ends the same way.
        EXPECT_THROW(inputNumber(), ScriptEnded);
    }
}

// A program busy with tones reads a key late; the wait behind it and the settle time count from then.
TEST(HeadlessConsole, WaitsAndSettleTimeRunFromWhenAStepWasTaken) {
    VirtualSpeaker clock;
    HeadlessConsole console(clock);
    console.type("k");
    console.wait(1);
    console.type("m");
    for (int i = 0; i < 100; ++i) playTone(440, 1);  // waits while 32 wait: virtual time runs on
    std::string key;
    std::int64_t takenK = timeOfNextKey(clock, key);
    EXPECT_EQ(key, "k");
    EXPECT_GT(takenK, 2 * 1193182) << "the tones should have kept the program busy past the script's times";
    EXPECT_EQ(timeOfNextKey(clock, key), takenK + 1193182);
    EXPECT_EQ(key, "m");
    EXPECT_THROW(
        {
            for (;;) readKey();
        },
        ScriptEnded);
    EXPECT_GE(clock.nowPeriods(), takenK + 2 * 1193182);
}

TEST(HeadlessConsole, PollingWithoutTimePassingIsAFault) {
    VirtualSpeaker clock;
    HeadlessConsole console(clock);
    console.wait(10);
    console.type("x");
    std::string key;
    // A screen that polls the host without ever waiting would hang the test; it is stopped instead.
    EXPECT_THROW(
        {
            for (;;) console.pollKey(key);
        },
        std::logic_error);
}

TEST(HeadlessConsole, UninstallsItselfWhenDone) {
    {
        VirtualSpeaker clock;
        HeadlessConsole console(clock);
        EXPECT_EQ(consoleHost(), &console);
    }
    EXPECT_EQ(consoleHost(), nullptr);
}

}  // namespace
}  // namespace tongen
