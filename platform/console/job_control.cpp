// The terminal host's side of signals and job control; see job_control.h. The handlers run on any
// thread and touch only lock-free atomics, the wake pipe and, in the last one, what the program thread
// prepared for it; everything else belongs to the program thread.
#include "platform/console/job_control.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/signal_scope.h"

namespace tongen {

SignalFlags terminalSignals;

namespace {

// A key wait blocks in poll with no time-out, so a signal that lands on another thread, or between the
// wait's look at the flags and its poll, must still wake it: every handler writes a byte here, and the
// wait polls the read end beside the terminal. Both ends are non-blocking; a full pipe is awake enough.
int wakePipe[2] = {-1, -1};

void wakeKeyWait() {
    int saved = errno;
    if (wakePipe[1] >= 0) {
        char byte = 0;
        ssize_t written = write(wakePipe[1], &byte, 1);
        (void)written;
    }
    errno = saved;
}

extern "C" void onEndingSignal(int number) {
    int none = 0;
    terminalSignals.endingSignal.compare_exchange_strong(none, number);
    terminalSignals.endingSignals.fetch_add(1);
    wakeKeyWait();
}
extern "C" void onSuspend(int) {
    terminalSignals.suspendWanted = true;
    wakeKeyWait();
}
extern "C" void onContinue(int) {
    terminalSignals.continued = true;
    wakeKeyWait();
}
extern "C" void onResize(int) {
    terminalSignals.resized = true;
    wakeKeyWait();
}

// What the last handler writes and sets before the process ends by a fault: the hand-back as it would
// be made now, prepared by the program thread in the slot the handler is not reading.
struct Emergency {
    char bytes[512];
    std::size_t length = 0;
    termios modes{};
};
Emergency emergency[2];
std::atomic<int> emergencySlot{-1};  // the slot to use, or -1 while the terminal is not ours
// Standard output's file status flags as the shell gave them, while the host has made that description
// non-blocking (only where the terminal could not be opened anew); -1 otherwise.
std::atomic<int> sharedOutputFlags{-1};
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<FaultAction> faultAction{nullptr};
static_assert(std::atomic<FaultAction>::is_always_lock_free, "read by the last handler");

extern "C" void onFault(int number) {
    // Only async-signal-safe calls: the process is in an unknown state. The action is back to the
    // default already (SA_RESETHAND), so the raise at the end ends the process as the fault would.
    int flags = sharedOutputFlags.load();
    if (flags >= 0) fcntl(STDOUT_FILENO, F_SETFL, flags);  // blocking again, for this write and the shell
    int slot = emergencySlot.load();
    if (slot >= 0) {
        const Emergency& e = emergency[slot];
        ssize_t written = write(STDOUT_FILENO, e.bytes, e.length);
        (void)written;
        tcsetattr(STDIN_FILENO, TCSANOW, &e.modes);
    }
    if (FaultAction action = faultAction.load()) action();
    raise(number);
}

// The signals whose default ends the process. SIGINT, SIGTERM, SIGHUP and SIGQUIT are the program's
// own ends; the others that come from outside end it the same way, where the program was not started
// with them ignored (as nohup and the like do, meaning it). Faults have their own handler. SIGXFSZ is
// none of them: the program ignores it from its start, so a write past a file-size limit fails with
// EFBIG where the printer or the recording can say so.
constexpr int ownEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int otherEndingSignals[] = {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                                      SIGXCPU, SIGIO,   SIGPWR,  SIGSTKFLT};

// Every signal the host handles, with what it does; built when the host opens (the real-time signals'
// numbers are only known at run time).
enum class Action { ending, suspend, resume, resize, ignore, fault };
struct Handled {
    int number;
    Action action;
    struct sigaction previous;
};

std::vector<Handled> handledSignals() {
    std::vector<Handled> all;
    for (int n : ownEndingSignals) all.push_back({n, Action::ending, {}});
    auto ignoredNow = [](int n) {
        struct sigaction now {};
        sigaction(n, nullptr, &now);
        return now.sa_handler == SIG_IGN;
    };
    for (int n : otherEndingSignals)
        if (!ignoredNow(n)) all.push_back({n, Action::ending, {}});
    for (int n = SIGRTMIN; n <= SIGRTMAX; ++n)
        if (!ignoredNow(n)) all.push_back({n, Action::ending, {}});
    all.push_back({SIGTSTP, Action::suspend, {}});
    all.push_back({SIGCONT, Action::resume, {}});
    all.push_back({SIGWINCH, Action::resize, {}});
    all.push_back({SIGPIPE, Action::ignore, {}});
    for (int n : faultSignals) all.push_back({n, Action::fault, {}});
    return all;
}

// The signals handled while the terminal is ours, with what they did before.
std::vector<Handled> handled;

}  // namespace

void installSignalHandlers() {
    if (wakePipe[0] < 0 && pipe2(wakePipe, O_NONBLOCK | O_CLOEXEC) != 0) wakePipe[0] = wakePipe[1] = -1;
    handled = handledSignals();
    for (auto& h : handled) {
        struct sigaction action {};
        sigemptyset(&action.sa_mask);
        switch (h.action) {
            case Action::ending:
                action.sa_handler = onEndingSignal;
                break;
            case Action::suspend:
                action.sa_handler = onSuspend;
                break;
            case Action::resume:
                action.sa_handler = onContinue;
                break;
            case Action::resize:
                action.sa_handler = onResize;
                break;
            case Action::ignore:
                action.sa_handler = SIG_IGN;
                break;
            case Action::fault:
                action.sa_handler = onFault;
                action.sa_flags = SA_RESETHAND | SA_NODEFER;
                break;
        }
        sigaction(h.number, &action, &h.previous);
    }
}

void restoreSignalHandlers() {
    for (auto& h : handled) {
        if (h.action == Action::ignore) continue;  // SIGPIPE stays ignored
        sigaction(h.number, &h.previous, nullptr);
    }
    handled.clear();
    // No handler of ours writes to the pipe any more.
    for (int& end : wakePipe) {
        if (end >= 0) ::close(end);
        end = -1;
    }
}

int wakeDescriptor() {
    return wakePipe[0];
}

void drainWakes() {
    char drained[64];
    while (read(wakePipe[0], drained, sizeof drained) > 0) {
    }
}

void prepareFaultHandBack(std::string_view bytes, const termios& modes) {
    int slot = emergencySlot.load() == 0 ? 1 : 0;
    Emergency& e = emergency[slot];
    e.length = std::min(bytes.size(), sizeof e.bytes);
    std::memcpy(e.bytes, bytes.data(), e.length);
    e.modes = modes;
    emergencySlot.store(slot);
}

void withdrawFaultHandBack() {
    emergencySlot.store(-1);
}

void setFaultAction(FaultAction action) {
    faultAction.store(action);
}

bool inForeground() {
    pid_t owner = tcgetpgrp(STDIN_FILENO);
    return owner < 0 || owner == getpgrp();
}

namespace {

struct ProcessIds {
    pid_t parent = 0, group = 0, session = 0;
};

bool readProcessIds(pid_t pid, ProcessIds& ids) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* file = std::fopen(path, "r");
    if (file == nullptr) return false;
    char text[1024];
    std::size_t length = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[length] = '\0';
    // The command name in parentheses may hold anything; the fields follow its last ')'.
    const char* after = std::strrchr(text, ')');
    if (after == nullptr) return false;
    char state = 0;
    int parent = 0, group = 0, session = 0;
    if (std::sscanf(after + 1, " %c %d %d %d", &state, &parent, &group, &session) != 4) return false;
    ids = {parent, group, session};
    return true;
}

}  // namespace

bool processGroupOrphaned() {
    pid_t group = getpgrp();
    pid_t session = getsid(0);
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return false;  // cannot tell: stop as usual, which the kernel may discard
    bool orphaned = true;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') continue;
        ProcessIds member, parent;
        if (!readProcessIds(static_cast<pid_t>(pid), member) || member.group != group) continue;
        if (!readProcessIds(member.parent, parent)) continue;
        if (parent.group != group && parent.session == session) {
            orphaned = false;
            break;
        }
    }
    closedir(proc);
    return orphaned;
}

void stopAsTerminalStop() {
    struct sigaction plain {
    }, ours{};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    sigaction(SIGTSTP, &plain, &ours);
    raise(SIGTSTP);
    sigaction(SIGTSTP, &ours, nullptr);
}

OutputTerminal openOutputTerminal() {
    struct stat shown {};
    if (fstat(STDOUT_FILENO, &shown) == 0 && S_ISCHR(shown.st_mode)) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", STDOUT_FILENO);
        for (const char* name :
             {static_cast<const char*>(ttyname(STDOUT_FILENO)), static_cast<const char*>(path)}) {
            if (name == nullptr) continue;
            int fd = ::open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) continue;
            struct stat opened {};
            // The same device, or the name led elsewhere (a stale /dev entry in a container).
            if (fstat(fd, &opened) == 0 && opened.st_rdev == shown.st_rdev) return {fd, true};
            ::close(fd);
        }
    }
    int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (flags >= 0 && fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK) == 0) sharedOutputFlags.store(flags);
    return {STDOUT_FILENO, false};
}

void restoreSharedOutput() {
    int flags = sharedOutputFlags.exchange(-1);
    if (flags >= 0) fcntl(STDOUT_FILENO, F_SETFL, flags);
}

}  // namespace tongen
