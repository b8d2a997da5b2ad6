// The terminal host on a pseudo-terminal: the bytes it writes when one row of ten cells changes and for
// each step of the sweep's live row, and the CPU a screen costs while it waits for a key. A child process
// runs the host on the pty's slave side as its standard input and output; the parent counts what arrives
// on the master side.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curses.h>  // term.h needs its types
#include <term.h>    // the terminal's cursor address, to price the cursor's moves

#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "bench/bench.h"
#include "platform/console.h"
#include "platform/console/console_host.h"
#include "platform/console/cp437.h"
#include "platform/console/terminal.h"

namespace {

constexpr double waitSeconds = 10;  // the key wait measured
constexpr int liveRowSteps = 200;   // sweep steps measured on the live row

void send(int fd, char c) {
    while (write(fd, &c, 1) < 0 && errno == EINTR) {
    }
}

char receive(int fd) {
    char c = 0;
    while (read(fd, &c, 1) < 0 && errno == EINTR) {
    }
    return c;
}

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The child: a full screen of text, then one row of ten cells changed, then a key wait that the
// parent ends with a key after waitFor seconds (a screen waiting for a key sleeps until one comes).
[[noreturn]] void runChild(int slave, int toParent, int fromParent, const char* term, double waitFor) {
    dup2(slave, STDIN_FILENO);
    dup2(slave, STDOUT_FILENO);
    setenv("TERM", term, 1);
    setenv("LANG", "C.UTF-8", 1);
    std::setlocale(LC_ALL, "");
    std::string why;
    auto host = tongen::openTerminal(why);
    if (!host) _exit(3);
    using namespace tongen;
    setColor(2, 0);
    clearScreen();
    for (int row = 1; row <= 24; ++row) {
        locate(row, 1);
        printText("Tonh\x94he: 440 Hz  Oktave hoch O, tiefer P, Halbton hoch/tief, C-Dur-Tonleiter  ");
    }
    serviceConsoleHost();
    send(toParent, 'a');
    receive(fromParent);
    // Ten cells of one row: a pitch and its unit, as a step of the tuning screen writes them.
    locate(12, 30);
    printText(" 466.16 Hz");
    serviceConsoleHost();
    send(toParent, 'b');
    receive(fromParent);
    // Ten cells in another colour, as the sweep's live display changes them.
    setColor(14, 1);
    locate(20, 5);
    printText("20000.0 Hz");
    serviceConsoleHost();
    send(toParent, 'c');
    receive(fromParent);
    // The sweep's live row, step after step, as the run writes it (green on black, the cursor left on
    // the row below): what each step must cost at least is the bytes of the cells that changed and an
    // address to each run of them and back.
    setColor(2, 0);
    clearScreen();
    float hz = 40;
    std::size_t least = 0;
    for (int step = 1; step <= liveRowSteps + 1; ++step) {
        ConsoleState before = consoleState();
        hz = static_cast<float>(static_cast<double>(hz) * (static_cast<double>(0.001f) + 1.0));
        locate(12, 4);
        printText("Frequenz: ");
        printNumber(floorToHundredths(hz), NumberForm::doublePrecision);
        nextPrintZone();
        printText("Hz  ");
        printSpaces(25);
        printText("(Cycl.:");
        printNumber(step, NumberForm::singlePrecision);
        printText(")  ");
        printNewLine();
        serviceConsoleHost();
        if (step == 1) {
            send(toParent, 'd');  // the first step draws the screen: not counted
            receive(fromParent);
            continue;
        }
        const ConsoleState& after = consoleState();
        for (int column = 0; column < screenColumns; ++column) {
            if (after.cells[11][column] == before.cells[11][column]) continue;
            char32_t glyph = cp437Glyph(after.cells[11][column].character);
            least += glyph < 0x80 ? 1 : glyph < 0x800 ? 2 : 3;
            if (column == 0 || after.cells[11][column - 1] == before.cells[11][column - 1])
                least += std::strlen(tiparm(tigetstr("cup"), 11, column));
        }
        least += std::strlen(tiparm(tigetstr("cup"), after.row - 1, after.column - 1));
    }
    send(toParent, 'e');
    if (write(toParent, &least, sizeof least) != sizeof least) _exit(5);
    receive(fromParent);

    double cpuBefore = processCpuSeconds();
    if (waitFor > 0)
        while (readKey().empty()) {
        }
    double cpu = processCpuSeconds() - cpuBefore;
    closeTerminal();
    installConsoleHost(nullptr);
    if (write(toParent, &cpu, sizeof cpu) != sizeof cpu) _exit(4);
    _exit(0);
}

// Reads what the terminal side has until it stays quiet for 100 ms; returns the byte count.
std::size_t drain(int master) {
    std::size_t count = 0;
    char buffer[4096];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) return count;
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) return count;
        count += static_cast<std::size_t>(n);
    }
}

struct Measured {
    std::size_t fullScreenBytes = 0, rowBytes = 0, colouredRowBytes = 0;
    std::size_t liveRowBytes = 0, liveRowLeast = 0;  // over liveRowSteps steps
    double cpuShare = -1;
    bool ok = false;
};

Measured measure(const char* term, double waitFor) {
    Measured m;
    int master = -1, slave = -1;
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) return m;
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) return m;
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        close(master);
        close(up[0]);
        close(down[1]);
        runChild(slave, up[1], down[0], term, waitFor);
    }
    close(slave);
    close(up[1]);
    close(down[0]);
    // Each step: wait for the child's mark while reading the terminal, then count what arrived.
    auto step = [&](char mark) {
        std::size_t count = 0;
        char buffer[4096];
        for (;;) {
            pollfd p[2] = {{master, POLLIN, 0}, {up[0], POLLIN, 0}};
            poll(p, 2, 1000);
            if (p[0].revents & POLLIN) {
                ssize_t n = read(master, buffer, sizeof buffer);
                if (n > 0) count += static_cast<std::size_t>(n);
            }
            if (p[1].revents & (POLLIN | POLLHUP)) {
                if (receive(up[0]) != mark) return std::size_t{0};
                return count + drain(master);
            }
        }
    };
    m.fullScreenBytes = step('a');
    send(down[1], 'n');
    m.rowBytes = step('b');
    send(down[1], 'n');
    m.colouredRowBytes = step('c');
    send(down[1], 'n');
    step('d');
    send(down[1], 'n');
    m.liveRowBytes = step('e');
    if (read(up[0], &m.liveRowLeast, sizeof m.liveRowLeast) != sizeof m.liveRowLeast) m.liveRowLeast = 0;
    send(down[1], 'n');
    // The key wait: keep reading the terminal side so the child never blocks on output; after waitFor
    // seconds a key ends the wait.
    double cpu = -1;
    const auto waitEnds = std::chrono::steady_clock::now() + std::chrono::duration<double>(waitFor);
    bool keySent = waitFor <= 0;
    for (;;) {
        pollfd p[2] = {{master, POLLIN, 0}, {up[0], POLLIN, 0}};
        poll(p, 2, 100);
        if (!keySent && std::chrono::steady_clock::now() >= waitEnds) {
            send(master, 'x');
            keySent = true;
        }
        if (p[0].revents & POLLIN) {
            char buffer[4096];
            if (read(master, buffer, sizeof buffer) <= 0) p[0].revents = 0;
        }
        if (p[1].revents & (POLLIN | POLLHUP)) {
            if (read(up[0], &cpu, sizeof cpu) != sizeof cpu) cpu = -1;
            break;
        }
    }
    drain(master);
    int status = 0;
    waitpid(child, &status, 0);
    close(master);
    close(up[0]);
    close(down[1]);
    m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && cpu >= 0;
    m.cpuShare = waitFor > 0 ? cpu / waitFor * 100 : 0;
    return m;
}

}  // namespace

TONGEN_BENCH(terminal_output_and_idle) {
    std::vector<tongen::bench::Figure> figures;
    for (const char* term : {"tmux-256color", "xterm-256color"}) {
        bool idle = term == std::string("tmux-256color");  // the wait costs the same under any TERM
        Measured m = measure(term, idle ? waitSeconds : 0);
        std::string at = std::string(" (") + term + ")";
        if (!m.ok) {
            figures.push_back({"terminal host on a pty failed" + at, 0, "", "runs", false});
            continue;
        }
        figures.push_back({"bytes for the first full screen" + at, static_cast<double>(m.fullScreenBytes),
                           "bytes", "(for scale)", true});
        figures.push_back({"bytes for one row of ten changed cells" + at, static_cast<double>(m.rowBytes),
                           "bytes", "< 80", m.rowBytes < 80});
        figures.push_back({"bytes for ten changed cells in new colours" + at,
                           static_cast<double>(m.colouredRowBytes), "bytes", "< 80",
                           m.colouredRowBytes < 80});
        double liveRow = static_cast<double>(m.liveRowBytes) / liveRowSteps;
        double least = static_cast<double>(m.liveRowLeast) / liveRowSteps;
        char goal[64];
        std::snprintf(goal, sizeof goal, "<= 1.2 x %.1f, its cells and moves", least);
        figures.push_back(
            {"bytes of a sweep step's live row" + at, liveRow, "bytes", goal, liveRow <= 1.2 * least});
        if (idle)
            figures.push_back(
                {"CPU while waiting 10 s for a key" + at, m.cpuShare, "% of a core", "< 1", m.cpuShare < 1});
    }
    return figures;
}
