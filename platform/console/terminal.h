#pragma once
// The console host for the user's terminal: the screen writer draws the cells with the strings of the
// terminal's terminfo entry (ncursesw's), the keyboard's bytes are decoded into PC key texts, and the
// signals that end or suspend the program are handled on the program thread.
#include <memory>
#include <string>
#include <vector>

#include "platform/console/console_host.h"
#include "platform/console/screen_writer.h"

namespace tongen {

class KeyDecoder;

// A string capability of the terminfo entry set up for the current terminal (setupterm done), as the
// entry writes it, padding and all; "" where the entry has none.
std::string terminfoString(const char* name);

// Hands the decoder the key sequences of the terminfo entry set up for the current terminal (setupterm
// done): every capability of the key tables the entry has.
void addTerminfoSequences(KeyDecoder& decoder);

// The strings the screen writer draws with, from the terminfo entry set up for the current terminal
// (setupterm done); utf8: the locale's character set is UTF-8.
TerminalStrings terminalStrings(bool utf8);

// True when standard input and output are both a terminal.
bool haveInteractiveTerminal();

// Takes over the terminal (no alternate screen) and installs the host; signals are caught from here on.
// Returns null if the terminal cannot be set up, with why: which TERM, and what is wrong with it.
std::unique_ptr<ConsoleHost> openTerminal(std::string& why);
// Gives the terminal back as it was, the last screen left in place and the cursor below it (as the
// host's release does at the program's end).
void closeTerminal();

// What the last handler of a fault runs once it has given the terminal back, before the process ends
// as the fault would end it: only async-signal-safe calls. The program hands it the speaker's
// silenceSpeakerNow (app/main.cpp); null (the default) for nothing.
using FaultAction = void (*)();
void setFaultAction(FaultAction action);

// The notice a terminal smaller than the grid shows instead of it, fitted to width x height: the size
// needed and the size it has, wrapped, and shortened where the wrapped lines do not fit.
std::vector<std::string> sizeNotice(int width, int height);

}  // namespace tongen
