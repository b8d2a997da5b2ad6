#pragma once
// The one seam between the console and whatever shows it: the real terminal or the headless stand-in.
#include <cstdint>
#include <string>

#include "platform/console.h"
#include "platform/error.h"  // ProgramInterrupted, which checkEvents may throw

namespace tongen {

class ConsoleHost {
  public:
    virtual ~ConsoleHost() = default;
    // The next key text that has arrived, if any; never waits.
    virtual bool pollKey(std::string& keyText) = 0;
    // A screen polls with nothing else to do: wait a few milliseconds or until a key arrives.
    virtual void idleWait() = 0;
    // Show the console's cells and cursor; called before the program thread waits or reads a key.
    virtual void present(const ConsoleState& state) = 0;
    // Signals, resizes and the like; may throw ProgramInterrupted to end the program.
    virtual void checkEvents() {}
    // The program is busy (a note sounding, a wait for room in the tone queue): keys that arrive
    // meanwhile are read into the type-ahead, which drops typed keys beyond what a PC's holds.
    virtual void readTypeAhead() {}
    // Whether a key read already waits for the screen to take it.
    virtual bool keyWaiting() const { return false; }
    // Whether the user has asked the program to stop (Ctrl+Z), which the next checkEvents does.
    virtual bool stopWanted() const { return false; }
    // The program ends (releaseConsoleHost): give back what the host took, such as the terminal's modes.
    virtual void release() {}
};

// The host the console talks to. Null (the default) keeps the cells only and has no keys.
void installConsoleHost(ConsoleHost* host);
ConsoleHost* consoleHost();

// How many tones the program has queued so far: readKey tells by it a screen that holds a tone (it
// paces itself on the tone queue and must not sleep) from one that only polls the keyboard, which may
// sleep in the host's idleWait. The program wires the speaker's count here (app/main.cpp, and the
// tests' hosts as it does); without a counter no tone is counted.
using ToneCounter = std::uint64_t (*)();
void setToneCounter(ToneCounter counter);

// Present the console if it changed and let the host check its events. readKey and the edited line
// call this.
void serviceConsoleHost();
// The same while the program thread waits in the speaker, with the keys typed meanwhile read into
// the type-ahead: the speaker's wait hook. True when a key waits for the screen.
bool serviceConsoleHostWhileBusy();
// The speaker's sleep hook: nothing to do until a key, a signal or a change of the terminal comes (a held
// pitch renews itself meanwhile), so the program thread sleeps in the host's idle wait. True when the
// user asked the program to stop, which the next look at the host's events will do.
bool waitForConsoleHostEvent();

}  // namespace tongen
