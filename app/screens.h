#pragma once
// Every screen procedure and the three subroutines that return. A screen is entered through the
// trampoline (enter in app/program.h) and names the next screen before it returns.

namespace tongen {

// Main screen and exit (app/).
void mainScreen();
void newPrompt();
void refillTest();  // the last step of newPrompt, also entered on its own by the entry and display paths
void exitProgram();

// Key loop, entry and display, stepping (tuning/).
void keyLoop();
void confirmEntry();
void showPitch();
void pitchChecks();  // the zero test, range test and tone start shared by confirmEntry and showPitch
void stepPitch();    // subroutine: returns to the key loop

// Help page and note list (reference/).
void helpScreen();
void noteList();
void waitForKey();  // subroutine: waits for any key and discards it

// Measurement sweep (sweep/).
void sweepSetup();
void showRangeError();  // subroutine
void runSweep();
void endOfSweep();

}  // namespace tongen
