#include "app/program.h"

#include <stdexcept>

#include "app/screens.h"
#include "app/state.h"
#include "platform/speaker.h"

namespace tongen {

namespace {
Screen nextScreen = nullptr;
bool screenEntered = false;
ScreenObserver screenObserver = nullptr;
}  // namespace

void enter(Screen next) {
    nextScreen = next;
    screenEntered = true;
}

void observeScreens(ScreenObserver observer) { screenObserver = observer; }

void runProgram() {
    resetProgramState();
    runScreens(mainScreen);
    waitUntilSpeakerIdle();
}

void runScreens(Screen first) {
    enter(first);
    while (nextScreen != nullptr) {
        Screen current = nextScreen;
        nextScreen = nullptr;
        screenEntered = false;
        if (screenObserver != nullptr) screenObserver(current);
        current();
        // A screen that returns without naming the next one is a fault of that screen, not an end.
        if (!screenEntered) throw std::logic_error("a screen returned without entering the next one");
    }
}

}  // namespace tongen
