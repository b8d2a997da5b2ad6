#pragma once
// The console host for the user's terminal: ncursesw draws the cells, the keyboard's bytes are decoded
// into PC key texts, and the signals that end or suspend the program are handled on the program thread.
#include <memory>

#include "platform/console_host.h"

namespace tongen {

// True when standard input and output are both a terminal.
bool haveInteractiveTerminal();

// Takes over the terminal (no alternate screen) and installs the host; signals are caught from here on.
// Returns null if the terminal cannot be set up.
std::unique_ptr<ConsoleHost> openTerminal();
// Gives the terminal back as it was, the last screen left in place and the cursor below it.
void closeTerminal();

}  // namespace tongen
