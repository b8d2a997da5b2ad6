// The default sweep on the real null sink: its wall time against the speaker model's 6218 step tones of
// 5 units, and the CPU the program uses meanwhile. A console host of the benchmark's own types the
// three empty entries and then gives no key until the end rows stand on the screen.
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>

#include "app/program.h"
#include "app/screens.h"
#include "app/state.h"
#include "app/trampoline.h"
#include "bench/bench.h"
#include "bench/screen_host.h"
#include "platform/console.h"
#include "platform/console/console_host.h"
#include "platform/speaker.h"
#include "platform/speaker/speaker_private.h"

namespace tongen::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t unitsPerTick = tickPeriods / unitPeriods;

// Thrown from the host once the run has ended, to leave the screens.
struct SweepEnded {};

class SweepHost : public ScriptedHost {
  public:
    SweepHost() : ScriptedHost({keyEnter, keyEnter, keyEnter}) {}  // the setup's three defaults
    bool pollKey(std::string& keyText) override {
        // The first poll after a tone was appended comes right after the first step's playTone
        // returned, which waited for the clock-tick boundary the player starts at.
        if (!started && tonesAppended() > tonesBefore) {
            started = true;
            startTime = Clock::now();
            startCpu = processCpuSeconds();
        }
        if (sweepEndRowShown() && cycleCount > 0) {
            endCount = cycleCount;
            throw SweepEnded{};
        }
        return ScriptedHost::pollKey(keyText);
    }

    std::uint64_t tonesBefore = tonesAppended();  // other benchmarks may have played before
    bool started = false;
    Clock::time_point startTime;
    double startCpu = 0;
    float endCount = 0;
};

TONGEN_BENCH(sweep_pace) {
    std::string error;
    if (!startSpeaker("null", error)) {
        std::fprintf(stderr, "sweep_pace: %s\n", error.c_str());
        return {};
    }
    resetProgramState();
    resetConsole();
    SweepHost host;
    installConsoleHost(&host);
    setToneCounter(tonesAppended);  // as the program wires it
    try {
        runScreens(sweepSetup);
    } catch (const SweepEnded&) {
    }
    // The queued step tones and the closing tone sound out; the player goes idle at the clock-tick
    // boundary after the closing tone.
    waitUntilSpeakerIdle();
    Clock::time_point idleTime = Clock::now();
    double cpu = processCpuSeconds() - host.startCpu;
    installConsoleHost(nullptr);
    setToneCounter(nullptr);
    stopSpeaker();

    // From the tick boundary the player started at: one unit before the first tone, the step tones,
    // the closing tone, and the rest of the tick in which it ends.
    std::int64_t soundUnits = 1 + defaultSweepSteps * sweepStepUnits + sweepClosingUnits;
    std::int64_t idleUnits = (soundUnits + unitsPerTick - 1) / unitsPerTick * unitsPerTick;
    double unitSeconds = static_cast<double>(unitPeriods) / static_cast<double>(timerHz);
    double wall = std::chrono::duration<double>(idleTime - host.startTime).count();
    double stepsWall =
        wall - static_cast<double>(idleUnits - defaultSweepSteps * sweepStepUnits) * unitSeconds;
    double model = static_cast<double>(defaultSweepSteps * sweepStepUnits) * unitSeconds;
    double deviationPercent = 100.0 * (stepsWall / model - 1.0);
    double cpuPercent = 100.0 * cpu / wall;

    bool countRight = host.endCount == static_cast<float>(defaultSweepSteps);
    if (!countRight) std::fprintf(stderr, "sweep_pace: the run ended at count %g\n", host.endCount);
    return {
        Figure{"default sweep: wall time of 6218 steps", stepsWall, "s", "model 53.36 s", countRight},
        Figure{"default sweep: wall time off the model's", deviationPercent, "%", "within +-0.2",
               countRight && std::fabs(deviationPercent) < 0.2},
        Figure{"default sweep: CPU during the run", cpuPercent, "% of a core", "< 3", cpuPercent < 3},
    };
}

}  // namespace
}  // namespace tongen::bench
