#pragma once
// The program's transfers of control. Every screen is a procedure without arguments that names the
// screen to enter next and returns to the trampoline, so a screen never returns to the one that entered
// it and the stack stays flat however long the program runs.

#include <exception>

namespace tongen {

using Screen = void (*)();

// The screen to run when the current one returns; enter(nullptr) ends the program.
void enter(Screen next);

// Program start: creates the state (all 0 or empty), runs the screens from mainScreen until
// exitProgram ends them, then waits until the speaker has played what was queued.
void runProgram();

// The exit status after a failure inside the program (EX_SOFTWARE of sysexits.h).
inline constexpr int internalFailureStatus = 70;

// The end of the program on every way out, failure being the exception that ended runProgram (null
// after the exit sequence): the sound silenced, the printer let go and the terminal given back, each
// where it was set up; then the speaker's notices and, after a failure, a one-line report on standard
// error, and the prints lost at their end. Returns the exit status: 0 after the exit sequence, 1 when a
// print was lost, 128 + N after a signal N, 70 after any other failure. Never throws.
int endProgram(std::exception_ptr failure);

}  // namespace tongen
