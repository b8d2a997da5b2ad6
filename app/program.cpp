#include "app/program.h"

#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>

#include "app/screens.h"
#include "app/state.h"
#include "app/trampoline.h"
#include "platform/console.h"
#include "platform/error.h"
#include "platform/measure.h"
#include "platform/printer.h"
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
    noteScreenEntered();  // a screen under way is not one that waits for a key
}

void observeScreens(ScreenObserver observer) {
    screenObserver = observer;
}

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

namespace {

// The exit status for what ended the program, and the report a failure gets.
int statusOf(std::exception_ptr failure, std::string& report) {
    if (!failure) return 0;
    try {
        std::rethrow_exception(failure);
    } catch (const ProgramInterrupted& interrupted) {
        return 128 + interrupted.signalNumber;
    } catch (const std::exception& e) {
        report = std::string("internal error: ") + e.what();
    } catch (...) {
        report = "internal error: an exception of unknown type";
    }
    return internalFailureStatus;
}

}  // namespace

int endProgram(std::exception_ptr failure) {
    std::string report;
    int status = statusOf(failure, report);
    // Each step on its own: a failure in one must not keep the terminal from being given back.
    auto step = [&report](void (*action)()) {
        try {
            action();
        } catch (...) {
            if (report.empty()) report = "internal error while ending";
        }
    };
    step(stopSpeaker);
    // The sweep runs still waiting for their measurement, once the speaker has stopped.
    std::string measured;
    bool measureFailed = false;
    try {
        measureFailed = !stopLiveMeasure(measured);
    } catch (...) {
        if (report.empty()) report = "internal error while measuring";
    }
    step([] { installPrinter(nullptr); });
    step(releaseConsoleHost);
    try {
        std::string notices = speakerNotices();
        if (!notices.empty()) std::fprintf(stderr, "tongen: %s\n", notices.c_str());
        if (speakerOutputFailed() && status == 0) status = 1;
        if (!measured.empty()) std::fprintf(stderr, "tongen: %s\n", measured.c_str());
        if (measureFailed && status == 0) status = 1;
        // A lost print is a failed run; a signal's status stands.
        std::string lostPrints = takePrinterNotices();
        if (!lostPrints.empty()) {
            std::fprintf(stderr, "tongen: %s\n", lostPrints.c_str());
            if (status == 0) status = 1;
        }
    } catch (...) {
    }
    if (!report.empty()) {
        std::fprintf(stderr, "tongen: %s\n", report.c_str());
        if (status == 0) status = internalFailureStatus;
    }
    return status;
}

}  // namespace tongen
