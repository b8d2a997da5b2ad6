// The real program on a pseudo-terminal with the null sink: time to the first drawn screen, CPU while a
// screen waits for a key and while a tone is held, peak resident memory. And the long key fuzz.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "bench/bench.h"
#include "tests/support/program_fuzz.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string programPath() {
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return "tongen";
    std::string path(self, static_cast<std::size_t>(length));
    return path.substr(0, path.rfind('/') + 1) + "tongen";
}

struct Child {
    pid_t pid = -1;
    int master = -1;
    std::string output;
};

Child start() {
    Child child;
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    child.pid = forkpty(&child.master, nullptr, nullptr, &size);
    if (child.pid == 0) {
        setenv("TONGEN_AUDIO", "null", 1);
        setenv("TERM", "xterm-256color", 1);
        setenv("LANG", "C.UTF-8", 1);
        std::string path = programPath();
        // The program as it starts without options: no options file of the user's changes the figures.
        execl(path.c_str(), "tongen", "--no-config", static_cast<char*>(nullptr));
        _exit(127);
    }
    fcntl(child.master, F_SETFL, O_NONBLOCK);
    return child;
}

// Reads what the program wrote until `text` appears or the deadline passes.
bool readUntil(Child& child, const std::string& text, double seconds) {
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (child.output.find(text) == std::string::npos) {
        if (Clock::now() > deadline) return false;
        pollfd fd{child.master, POLLIN, 0};
        poll(&fd, 1, 10);
        char buffer[4096];
        ssize_t n = read(child.master, buffer, sizeof buffer);
        if (n > 0) child.output.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

void drain(Child& child, double seconds) {
    readUntil(child, "\x01never\x02", seconds);
}

// Seconds of CPU the process has used so far (user and system).
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    for (int i = 1; i <= 13 && stat >> field; ++i) {
    }
    long user = 0, system = 0;
    stat >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double peakResidentMiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return -1;
}

// CPU as a percentage of one core over `seconds`, while the program's output is drained.
double cpuPercentOver(Child& child, double seconds) {
    double before = cpuSeconds(child.pid);
    auto start = Clock::now();
    drain(child, seconds);
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    return 100.0 * (cpuSeconds(child.pid) - before) / wall;
}

}  // namespace

TONGEN_BENCH(program_on_a_terminal) {
    using tongen::bench::Figure;
    auto started = Clock::now();
    Child child = start();
    bool drawn = readUntil(child, "Tongenerator zum Abstimmen", 10);
    drain(child, 0.3);  // the first prompt and cursor follow the title
    double startupMs = std::chrono::duration<double, std::milli>(Clock::now() - started).count() - 300;
    double idlePercent = cpuPercentOver(child, 5);
    (void)!write(child.master, "440\r", 4);
    drain(child, 0.5);
    double heldPercent = cpuPercentOver(child, 5);
    double peakMiB = peakResidentMiB(child.pid);
    (void)!write(child.master, "q", 1);
    int status = 0;
    for (int i = 0; i < 300 && waitpid(child.pid, &status, WNOHANG) == 0; ++i) drain(child, 0.01);
    close(child.master);
    return {
        Figure{"startup to the first drawn screen", startupMs, "ms", "< 300", drawn && startupMs < 300},
        Figure{"waiting for a key, no tone (null sink)", idlePercent, "% of a core", "< 1", idlePercent < 1},
        Figure{"holding a tone (null sink)", heldPercent, "% of a core", "< 5", heldPercent < 5},
        Figure{"peak resident memory", peakMiB, "MiB", "< 64", peakMiB > 0 && peakMiB < 64},
    };
}

TONGEN_BENCH(key_fuzz_million) {
    using tongen::bench::Figure;
    auto started = Clock::now();
    bool clean = true;
    std::uint64_t exits = 0;
    try {
        exits = tongen::fuzzing::fuzzProgram(1, 1'000'000);
    } catch (const std::exception& error) {
        std::printf("   key fuzz failed: %s\n", error.what());
        clean = false;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return {
        Figure{"a million random keys, invariants broken", clean ? 0.0 : 1.0, "count", "0", clean},
        Figure{"a million random keys, program runs ended", static_cast<double>(exits), "count", "> 0",
               exits > 0},
        Figure{"a million random keys, time taken", seconds, "s", "< 600", seconds < 600},
    };
}
