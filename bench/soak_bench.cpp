// The soak: the default sweep repeating on the real null sink for SOAK_MINUTES minutes, driven through
// the real screens from the main screen by a console host of the benchmark's own that presses M, Enter
// three times and W at the first end menu, and nothing after. Each run is timed from the poll that sees
// its first step to the poll that sees the next run's first step, so the figures are the repetition's
// own: resident memory after each run against the first, CPU per run, and the run's wall time against
// the speaker model. `make soak` runs it (30 minutes unless SOAK_MINUTES says otherwise); without
// SOAK_MINUTES in the environment `make bench` passes it by, as it takes minutes by nature.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>
#include <vector>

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

// A run of the default sweep (its steps and closing tone in bench.h) lasts 53.36 s and 0.11 s. In repeat mode
// the next run follows at once, so the queue never runs dry and one run's period is both together. (Timing a
// run's steps alone from the program's side is off by the closing tone: the program runs ahead of the sound
// by the 32 entries queued, and an entry holding the closing tone is 59 units longer than one holding a step
// tone.) The period of a repeated run is therefore the steps and the closing tone together.

struct SoakOver {};

// Resident set in bytes, from /proc/self/statm (its second field, in pages).
double residentBytes() {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    long sizePages = 0, residentPages = 0;
    int read = std::fscanf(statm, "%ld %ld", &sizePages, &residentPages);
    std::fclose(statm);
    if (read != 2) return 0;
    return static_cast<double>(residentPages) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

struct RunRecord {
    double wallSeconds;
    double cpuSeconds;
    double residentBytes;  // at the run's end
    float lastCount;       // the step count the run ended with
};

class SoakHost : public ScriptedHost {
  public:
    // M for the sweep's setup, then its three defaults.
    explicit SoakHost(Clock::time_point deadline)
        : ScriptedHost({"M", keyEnter, keyEnter, keyEnter}), deadline_(deadline) {}

    bool pollKey(std::string& keyText) override {
        // The sweep polls once per step, right after it wrote the step's live row, so a count of 1
        // here is the first step of a run, seen at the same point of every run.
        if (cycleCount == 1 && previousCount_ != 1) runBegins();
        if (cycleCount > 0) previousCount_ = cycleCount;
        // W once, at the first end menu; its end row is written after the first run's last step.
        if (!pressedW_ && previousCount_ > 1 && sweepEndRowShown()) {
            pressedW_ = true;
            keys.push_back("W");
        }
        return ScriptedHost::pollKey(keyText);
    }

    std::vector<RunRecord> runs;

  private:
    void runBegins() {
        Clock::time_point now = Clock::now();
        double cpu = processCpuSeconds();
        if (running_) {
            runs.push_back(RunRecord{std::chrono::duration<double>(now - runStart_).count(), cpu - runCpu_,
                                     residentBytes(), previousCount_});
            const RunRecord& r = runs.back();
            std::printf("   run %3zu: %.4f s wall, %.4f s CPU, %.0f KiB resident, %g steps\n", runs.size(),
                        r.wallSeconds, r.cpuSeconds, r.residentBytes / 1024.0,
                        static_cast<double>(r.lastCount));
            std::fflush(stdout);
        }
        running_ = true;
        runStart_ = now;
        runCpu_ = cpu;
        // Stop only between runs, so every run recorded is whole.
        if (now >= deadline_) throw SoakOver{};
    }

    Clock::time_point deadline_;
    bool pressedW_ = false;
    bool running_ = false;
    float previousCount_ = 0;
    Clock::time_point runStart_;
    double runCpu_ = 0;
};

TONGEN_BENCH(soak) {
    const char* minutesSetting = std::getenv("SOAK_MINUTES");
    if (minutesSetting == nullptr || *minutesSetting == '\0') {
        std::printf("   passed by: make soak runs it (SOAK_MINUTES, 30 by default)\n");
        return {};
    }
    double minutes = std::atof(minutesSetting);
    if (!(minutes > 0)) minutes = 30;
    std::string error;
    if (!startSpeaker("null", error)) {
        std::fprintf(stderr, "soak: %s\n", error.c_str());
        return {};
    }
    resetProgramState();
    resetConsole();
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(minutes * 60.0));
    SoakHost host(deadline);
    installConsoleHost(&host);
    setToneCounter(tonesAppended);  // as the program wires it
    try {
        runScreens(mainScreen);
    } catch (const SoakOver&) {
    }
    installConsoleHost(nullptr);
    setToneCounter(nullptr);
    stopSpeaker();

    const std::vector<RunRecord>& runs = host.runs;
    if (runs.size() < 2) {
        std::fprintf(stderr, "soak: %zu whole runs in %g minutes; at least 2 are needed\n", runs.size(),
                     minutes);
        return {};
    }
    double unitSeconds = static_cast<double>(unitPeriods) / static_cast<double>(timerHz);
    double modelSeconds =
        static_cast<double>(defaultSweepSteps * sweepStepUnits + sweepClosingUnits) * unitSeconds;
    // The first run starts with an empty queue and the entries typed; from the second on every run
    // starts with the queue full, so the first is measured but its wall time is not held to the model.
    double worstDeviation = 0;
    bool countsRight = true;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (runs[i].lastCount != static_cast<float>(defaultSweepSteps)) countsRight = false;
        if (i == 0) continue;
        double deviation = 100.0 * (runs[i].wallSeconds / modelSeconds - 1.0);
        if (std::fabs(deviation) > std::fabs(worstDeviation)) worstDeviation = deviation;
    }
    if (!countsRight) std::fprintf(stderr, "soak: a run did not end at count %d\n", defaultSweepSteps);
    double growthMiB = 0;
    for (const RunRecord& r : runs)
        growthMiB = std::max(growthMiB, (r.residentBytes - runs[0].residentBytes) / 1048576.0);
    const RunRecord& first = runs.front();
    const RunRecord& last = runs.back();
    double firstCpuMs = 1000.0 * first.cpuSeconds;
    double lastCpuMs = 1000.0 * last.cpuSeconds;
    // CPU per run flat: one run's CPU swings by a quarter or more with the machine's load (well under a
    // second of CPU in 53 s), so the trend is judged on the mean of the last third of the runs against
    // that of the first third: a growing cost shows there, a single busy run does not.
    std::size_t third = std::max<std::size_t>(1, runs.size() / 3);
    double earlyCpu = 0, lateCpu = 0;
    for (std::size_t i = 0; i < third; ++i) {
        earlyCpu += runs[i].cpuSeconds;
        lateCpu += runs[runs.size() - 1 - i].cpuSeconds;
    }
    double cpuTrendPercent = 100.0 * (lateCpu / earlyCpu - 1.0);
    return {
        Figure{"soak: whole runs of the default sweep", static_cast<double>(runs.size()), "runs",
               "every run 6218 steps", countsRight},
        Figure{"soak: resident memory growth after the first run", growthMiB, "MiB", "< 1", growthMiB < 1.0},
        Figure{"soak: CPU of the first run", firstCpuMs, "ms", "reported", true},
        Figure{"soak: CPU of the last run", lastCpuMs, "ms", "reported", true},
        Figure{"soak: CPU per run, last third against first third", cpuTrendPercent, "%", "< +25",
               cpuTrendPercent < 25.0},
        Figure{"soak: first run's period (queue filling)", first.wallSeconds, "s", "model 53.47 s", true},
        Figure{"soak: worst run period off 6218 x 5 + 64 units", worstDeviation, "%", "within +-0.2",
               countsRight && std::fabs(worstDeviation) < 0.2},
    };
}

}  // namespace
}  // namespace tongen::bench
