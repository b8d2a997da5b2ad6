#pragma once
// The program's transfers of control. Every screen is a procedure without arguments that names the
// screen to enter next and returns to the trampoline, so a screen never returns to the one that entered
// it and the stack stays flat however long the program runs.

namespace tongen {

using Screen = void (*)();

// The screen to run when the current one returns; enter(nullptr) ends the program.
void enter(Screen next);

// Program start: creates the state (all 0 or empty), runs the screens from mainScreen until
// exitProgram ends them, then waits until the speaker has played what was queued.
void runProgram();

// The trampoline alone, from `first` until the program ends; scenario tests start a screen directly.
void runScreens(Screen first);

// Told of every screen the trampoline is about to run, for the key fuzzer's checks; null for none.
using ScreenObserver = void (*)(Screen next);
void observeScreens(ScreenObserver observer);

}  // namespace tongen
