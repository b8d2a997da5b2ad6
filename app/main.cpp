// tongen: a tone generator for tuning instruments and for sweeping audio equipment.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/options.h"
#include "app/program.h"
#include "platform/speaker/audio_sinks.h"
#include "platform/console/console_host.h"
#include "platform/printer.h"
#include "platform/speaker.h"
#include "platform/console/terminal.h"

int main(int argc, char** argv) try {
    const tongen::CommandLine commandLine = tongen::parseCommandLine({argv + 1, argv + argc});
    switch (commandLine.action) {
        case tongen::CommandLine::Action::help:
            std::fputs(tongen::helpText().c_str(), stdout);
            return 0;
        case tongen::CommandLine::Action::version:
            std::printf("tongen %s\n", TONGEN_VERSION);
            return 0;
        case tongen::CommandLine::Action::refuse:
            std::fprintf(stderr, "tongen: %s\n%s\n", commandLine.error.c_str(), tongen::usageLine().c_str());
            return 2;
        case tongen::CommandLine::Action::run:
            break;
    }
    std::setlocale(LC_ALL, "");
    if (!tongen::haveInteractiveTerminal()) {
        std::fputs("tongen: needs an interactive terminal\n", stderr);
        return 2;
    }

    std::string error;
    tongen::setSpeakerSound(commandLine.options.sound);
    if (!tongen::startSpeaker(tongen::audioSetting(commandLine.options), error)) {
        std::fprintf(stderr, "tongen: %s\n", error.c_str());
        return 2;
    }
    tongen::installPrinter(tongen::makePrinterDevice(tongen::printerSetting(commandLine.options)));

    auto terminal = tongen::openTerminal(error);
    if (!terminal) {
        tongen::stopSpeaker();
        std::fprintf(stderr, "tongen: cannot set up the terminal: %s\n", error.c_str());
        return 2;
    }

    tongen::setSpeakerWaitHook(tongen::serviceConsoleHostWhileBusy);
    // A signal's end or any failure of the run: ended while the terminal is still held here.
    std::exception_ptr failure;
    try {
        tongen::runProgram();
    } catch (...) {
        failure = std::current_exception();
    }
    return tongen::endProgram(failure);
} catch (...) {
    // The last catch, for a failure before the run: nothing is left running, nothing left unreported.
    return tongen::endProgram(std::current_exception());
}
