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

int main(int argc, char** argv) {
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

    auto terminal = tongen::openTerminal();
    if (!terminal) {
        tongen::stopSpeaker();
        std::fputs("tongen: cannot set up the terminal\n", stderr);
        return 2;
    }

    tongen::setSpeakerWaitHook(tongen::serviceConsoleHost);

    int status = 0;
    try {
        tongen::runProgram();
    } catch (const tongen::ProgramInterrupted& interrupted) {
        status = 128 + interrupted.signalNumber;
    }
    tongen::stopSpeaker();
    tongen::installPrinter(nullptr);
    tongen::closeTerminal();
    tongen::installConsoleHost(nullptr);
    std::string notices = tongen::speakerNotices();
    if (!notices.empty()) std::fprintf(stderr, "tongen: %s\n", notices.c_str());
    // A lost print is a failed run; a signal's status stands.
    std::string lostPrints = tongen::takePrinterNotices();
    if (!lostPrints.empty()) {
        std::fprintf(stderr, "tongen: %s\n", lostPrints.c_str());
        if (status == 0) status = 1;
    }
    return status;
}
