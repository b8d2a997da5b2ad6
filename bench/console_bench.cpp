// The console's per-call costs that the screens pay between tones: a key poll with no key waiting (the
// key loop polls once per 0.1-tick tone, the sweep once per step), a number text in each form, and a
// whole screen of text written and scrolled.
#include <chrono>
#include <string>

#include "bench/bench.h"
#include "platform/console.h"
#include "platform/console/console_host.h"
#include "platform/speaker.h"

namespace tongen::bench {
namespace {

using Clock = std::chrono::steady_clock;

// A host with no keys that never sleeps, so only the console's own work is timed.
class QuietHost : public ConsoleHost {
  public:
    bool pollKey(std::string&) override { return false; }
    void idleWait() override {}
    void present(const ConsoleState&) override {}
};

template <typename Work>
double nanosecondsPerCall(int calls, Work work) {
    auto start = Clock::now();
    for (int i = 0; i < calls; ++i) work(i);
    std::chrono::duration<double, std::nano> spent = Clock::now() - start;
    return spent.count() / calls;
}

volatile std::size_t sink;  // keeps the results alive

TONGEN_BENCH(consoleCalls) {
    QuietHost host;
    ConsoleHost* previous = consoleHost();
    installConsoleHost(&host);
    setToneCounter(tonesAppended);  // as the program wires it
    resetConsole();

    double poll = nanosecondsPerCall(1'000'000, [](int) { sink = readKey().size(); });
    double singleText = nanosecondsPerCall(200'000, [](int i) {
        sink = numberText(37.9f + static_cast<float>(i), NumberForm::singlePrecision).size();
    });
    double doubleText = nanosecondsPerCall(200'000, [](int i) {
        sink =
            numberText(floorToHundredths(440.0f + static_cast<float>(i) * 0.37f), NumberForm::doublePrecision)
                .size();
    });
    double screen = nanosecondsPerCall(20'000, [](int i) {
        for (int row = 0; row < 25; ++row) {
            printText("   Frequenz: ");
            printNumber(static_cast<double>(i + row), NumberForm::singlePrecision);
            printNewLine();
        }
    });

    installConsoleHost(previous);
    setToneCounter(nullptr);
    resetConsole();
    // Tones between polls are at least one queue unit (about 1.7 ms); a poll should be a tiny part of it.
    return {
        Figure{"readKey with no key waiting", poll / 1000.0, "us", "< 10", poll < 10'000},
        Figure{"numberText, single-precision form", singleText / 1000.0, "us", "< 20", singleText < 20'000},
        Figure{"numberText of a Hundredths, double-precision form", doubleText / 1000.0, "us", "< 20",
               doubleText < 20'000},
        Figure{"25 rows of text and number written and scrolled", screen / 1000.0, "us", "< 500",
               screen < 500'000},
    };
}

}  // namespace
}  // namespace tongen::bench
