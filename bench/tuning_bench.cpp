// The tuning mode's key loop on the virtual clock: how long a stepped pitch takes to sound after its
// key, and what the loop costs the program thread while it holds a tone.
#include <algorithm>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "app/program.h"
#include "app/screens.h"
#include "app/state.h"
#include "app/trampoline.h"
#include "bench/bench.h"
#include "platform/console.h"
#include "platform/speaker.h"
#include "tests/support/headless_console.h"
#include "tests/support/virtual_speaker.h"

namespace {

using namespace tongen;

double cpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Runs the program from its start on the headless console until the script is over.
void runScripted() {
    resetConsole();
    resetProgramState();
    try {
        runScreens(mainScreen);
    } catch (const ScriptEnded&) {
    }
}

}  // namespace

TONGEN_BENCH(tuningKeyLoop) {
    using tongen::bench::Figure;
    std::vector<Figure> figures;

    // Key to new pitch: Up and Down alternately while 440 Hz is held, each key at another phase of
    // the 3-unit tones. The new pitch sounds after the 32 tones queued before it and the current one.
    {
        VirtualSpeaker speaker;
        HeadlessConsole console(speaker);
        console.type("440\r");
        const std::int64_t holdPeriods = timerHz;  // about one second between keys
        constexpr int keyCount = 40;
        // A script wait counts from when the step before it was taken. So each key follows a check that
        // notes the poll it ran at; the key is due a known offset after it, walked across one 3-unit
        // tone, and is read at the first poll from then on, as a terminal's key would be.
        std::vector<std::int64_t> keyTimes(keyCount);
        for (int i = 0; i < keyCount; ++i) {
            const std::int64_t offset = (613 * i) % (3 * unitPeriods);
            console.waitPeriods(holdPeriods);
            console.then([&, i, offset] { keyTimes[i] = speaker.nowPeriods() + offset; });
            console.waitPeriods(offset);
            console.press(i % 2 == 0 ? keyUp : keyDown);
        }
        console.waitPeriods(holdPeriods);
        runScripted();
        const int upDivisor = divisorFor(466), downDivisor = divisorFor(440);
        double worstMs = 0, sumMs = 0;
        const auto& log = speaker.toneLog();
        for (std::size_t i = 0; i < keyTimes.size(); ++i) {
            const int divisor = i % 2 == 0 ? upDivisor : downDivisor;
            auto first = std::find_if(log.begin(), log.end(), [&](const ToneLogEntry& entry) {
                return entry.startPeriods >= keyTimes[i] && entry.divisor == divisor;
            });
            if (first == log.end()) {  // never sounded: the figure must show it
                worstMs = sumMs = std::numeric_limits<double>::infinity();
                break;
            }
            const double ms = static_cast<double>(first->startPeriods - keyTimes[i]) * 1000.0 / timerHz;
            worstMs = std::max(worstMs, ms);
            sumMs += ms;
        }
        // The key is read when playTone finds room, within one 3-unit tone; the new pitch then waits for
        // the 32 queued tones and the sounding one: 34 × 3 × 2048 periods, about 175 ms at worst.
        const double boundMs = 34.0 * 3 * unitPeriods * 1000.0 / timerHz;
        const double meanMs = sumMs / static_cast<double>(keyTimes.size());
        figures.push_back({"key to stepped pitch sounding, worst", worstMs, "ms",
                           "<= 175 (34 tones of 5.15 ms)", worstMs <= boundMs + 0.01});
        figures.push_back(
            {"key to stepped pitch sounding, mean", meanMs, "ms", "<= 175", meanMs <= boundMs + 0.01});
    }

    // The loop's own cost: a minute of held tone on the virtual clock, where waiting costs nothing.
    {
        VirtualSpeaker speaker;
        HeadlessConsole console(speaker);
        console.type("440\r");
        console.wait(60);
        const double start = cpuSeconds();
        runScripted();
        const double cpuMs = (cpuSeconds() - start) * 1000;
        const double heldSeconds = static_cast<double>(speaker.nowPeriods()) / timerHz;
        figures.push_back({"key loop holding a tone", cpuMs / heldSeconds, "ms CPU / s tone", "< 10",
                           cpuMs / heldSeconds < 10});
    }
    return figures;
}
