#pragma once
// The terminal host's side of signals and job control, apart from its drawing and input: the flags the
// handlers set for checkEvents, the pipe that wakes a key wait, the hand-back the last handler of a
// fault writes, Ctrl+Z's stop and whether anyone could continue the program after it, and the output
// description that never blocks the program thread. All of it belongs to the program thread, but for
// the handlers, which touch only the flags, the wake pipe and the prepared hand-back.
#include <termios.h>

#include <atomic>
#include <string_view>

#include "platform/console/terminal.h"  // FaultAction

namespace tongen {

// Set by the signal handlers, read and cleared by the program thread. A signal may be handled on any
// thread (the audio thread too), so these are lock-free atomics rather than volatile flags.
struct SignalFlags {
    std::atomic<int> endingSignal{0};   // the first signal that ends the program
    std::atomic<int> endingSignals{0};  // how many have come: a further one gives up the hand-back's wait
    std::atomic<bool> suspendWanted{false};
    std::atomic<bool> continued{false};
    std::atomic<bool> resized{false};
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "signal handlers may only touch lock-free atomics");
extern SignalFlags terminalSignals;

// The handlers for the run, from the opening of the terminal to its close: the program's ends, Ctrl+Z
// and SIGCONT, the resize, SIGPIPE ignored, and the faults' last handler. Restoring puts back what was
// there before (SIGPIPE stays ignored).
void installSignalHandlers();
void restoreSignalHandlers();

// A key wait blocks in poll with no time-out, so a signal that lands on another thread, or between the
// wait's look at the flags and its poll, must still wake it: every handler writes a byte to a pipe
// whose read end a wait polls beside the terminal (-1 while no handler is installed).
int wakeDescriptor();
void drainWakes();

// What the last handler writes and sets before the process ends by a fault: the hand-back as it would
// be made now, prepared by the program thread while the terminal is ours, and withdrawn once it is not.
void prepareFaultHandBack(std::string_view bytes, const termios& modes);
void withdrawFaultHandBack();

// Our process group has the terminal (or the terminal is gone, where nothing waits for it).
bool inForeground();
// Whether our process group is orphaned: no member has a parent in another group of the same session.
// No shell could continue it once stopped (sh -c without job control, a terminal's -e command), so
// the kernel discards the terminal's stop signals for it; Ctrl+Z does nothing there either.
bool processGroupOrphaned();
// A stop as the terminal's Ctrl+Z makes it (SIGTSTP with its default action, so the shell sees the
// job stopped by SIGTSTP), not SIGSTOP, which nothing discards: the kernel ignores this one where the
// group is orphaned and no one could continue it.
void stopAsTerminalStop();

// The terminal for the program's output: a file description of its own, opened anew on the same
// device and non-blocking, so a terminal that stops reading (a stalled link, a frozen emulator) never
// holds up the program thread, and standard output's own description, shared with the shell, keeps
// its flags. Where the device cannot be opened anew (not ours to open, as after su), standard output's
// description is made non-blocking for the run and given its flags back at every way out.
struct OutputTerminal {
    int fd = -1;
    bool own = false;  // fd is ours to close
};
OutputTerminal openOutputTerminal();
// Standard output's description as the shell gave it, where the host had made it non-blocking.
void restoreSharedOutput();

}  // namespace tongen
