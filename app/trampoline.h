#pragma once
// The trampoline's seam, beside app/program.h for the hosts that run the screens otherwise than the
// program's own start: the scenarios and benchmarks start at another screen, and the key fuzzer looks
// at each screen as it is entered. No screen and no part of the program's start calls these but
// runProgram itself.
#include "app/program.h"

namespace tongen {

// The trampoline alone, from `first` until the program ends: runProgram is this from mainScreen,
// between the reset of the state and the wait for the speaker.
void runScreens(Screen first);

// Told of every screen the trampoline is about to run; null (the default) for none.
using ScreenObserver = void (*)(Screen next);
void observeScreens(ScreenObserver observer);

}  // namespace tongen
