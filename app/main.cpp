// tongen: a tone generator for tuning instruments and for sweeping audio equipment.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/program.h"
#include "platform/audio_sinks.h"
#include "platform/console_host.h"
#include "platform/printer.h"
#include "platform/speaker.h"
#include "platform/terminal.h"

namespace {

const char usageText[] =
    "usage: tongen [--help | --version]\n";

const char helpText[] =
    "usage: tongen [--help | --version]\n"
    "\n"
    "A tone generator for the terminal: hold a reference pitch to tune an instrument against, list\n"
    "the frequencies of the notes, or sweep a tone to measure the frequency response of equipment.\n"
    "Keys are shown on every screen; Esc or Q on the main screen ends the program.\n"
    "\n"
    "Environment:\n"
    "  TONGEN_AUDIO    unset or auto: the default sound device; null: silent; wav:PATH: write a WAV file\n"
    "  TONGEN_PRINTER  unset: the CUPS default printer; NAME or cups:NAME: a CUPS queue;\n"
    "                  a path or file:PATH: a device or file; none: no printer\n";

}  // namespace

int main(int argc, char** argv) try {
    if (argc > 1) {
        if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
            std::fputs(helpText, stdout);
            return 0;
        }
        if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
            std::printf("tongen %s\n", TONGEN_VERSION);
            return 0;
        }
        std::fputs(usageText, stderr);
        return 2;
    }
    std::setlocale(LC_ALL, "");
    if (!tongen::haveInteractiveTerminal()) {
        std::fputs("tongen: needs an interactive terminal\n", stderr);
        return 2;
    }

    std::string error;
    const char* audio = std::getenv("TONGEN_AUDIO");
    if (!tongen::startSpeaker(audio ? audio : "", error)) {
        std::fprintf(stderr, "tongen: %s\n", error.c_str());
        return 2;
    }
    tongen::installPrinterFromEnvironment();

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
