// tongen: a tone generator for tuning instruments and for sweeping audio equipment.
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/options.h"
#include "app/program.h"
#include "platform/console/console_host.h"
#include "platform/console/terminal.h"
#include "platform/measure.h"
#include "platform/printer.h"
#include "platform/speaker.h"

namespace {

// What --help and --version print: a write that fails (a full disk, a closed file) is a failed run.
int printToStandardOutput(const std::string& text) {
    bool written = std::fputs(text.c_str(), stdout) >= 0;
    written = std::fflush(stdout) == 0 && written;
    if (written && !std::ferror(stdout)) return 0;
    std::fprintf(stderr, "tongen: cannot write to standard output: %s\n", std::strerror(errno));
    return 1;
}

// The services of a run as the options set them: the speaker's sound, its sink and what is kept beside
// it (the live measurement's input first, so a missing one refuses the run before any sound), then the
// printer. False, the reason told, where one cannot start.
bool startServices(const tongen::ProgramOptions& options) {
    std::string error;
    tongen::setSpeakerSound(options.sound);
    tongen::setWavSampleFormat(options.sampleFormat);
    tongen::KeptSoundListener* measuring = nullptr;
    if (options.measure) {
        measuring = tongen::startLiveMeasure(*options.measure, options.input, error);
        if (!measuring) {
            std::fprintf(stderr, "tongen: %s\n", error.c_str());
            return false;
        }
    }
    const tongen::SoundKeeping keeping{options.log.value_or(""), options.record.value_or(""), measuring};
    if (!tongen::startSpeaker(tongen::audioSetting(options), error, keeping)) {
        std::fprintf(stderr, "tongen: %s\n", error.c_str());
        return false;
    }
    tongen::installPrinter(tongen::makePrinterDevice(tongen::printerSetting(options)));
    return true;
}

}  // namespace

int main(int argc, char** argv) try {
    // A write past a file-size limit (ulimit -f) fails with EFBIG, which the printer reports as out of
    // paper and a recording as its own failure, instead of ending the program with SIGXFSZ.
    std::signal(SIGXFSZ, SIG_IGN);
    const tongen::CommandLine commandLine =
        tongen::parseCommandLine({argv + 1, argv + argc}, tongen::optionsFilePath());
    switch (commandLine.action) {
        case tongen::CommandLine::Action::help:
            return printToStandardOutput(tongen::helpText());
        case tongen::CommandLine::Action::version:
            return printToStandardOutput(std::string("tongen ") + TONGEN_VERSION + "\n");
        case tongen::CommandLine::Action::refuse:
            std::fprintf(stderr, "tongen: %s\n%s\n", commandLine.error.c_str(), tongen::usageLine().c_str());
            return 2;
        case tongen::CommandLine::Action::run:
            break;
    }
    if (commandLine.options.analyze) {
        // No screen and no sound: the measurement of a recording made elsewhere.
        std::string report;
        const tongen::ProgramOptions& options = commandLine.options;
        int status = tongen::analyzeRecording(
            {*options.analyze, tongen::inputRecording(options), *options.measure, options.sound}, report);
        std::fprintf(stderr, "tongen: %s\n", report.c_str());
        return status;
    }
    std::setlocale(LC_ALL, "");
    if (!tongen::haveInteractiveTerminal()) {
        std::fputs("tongen: needs an interactive terminal\n", stderr);
        return 2;
    }

    if (!startServices(commandLine.options)) return 2;

    // The one place that knows every host wires them to one another: the console counts the speaker's
    // tones, a fault silences the sound before the process ends, and (once the terminal is there) the
    // speaker's waits keep the console host served.
    tongen::setToneCounter(tongen::tonesAppended);
    tongen::setFaultAction(tongen::silenceSpeakerNow);
    std::string error;
    auto terminal = tongen::openTerminal(error);
    if (!terminal) {
        tongen::stopSpeaker();
        std::fprintf(stderr, "tongen: cannot set up the terminal: %s\n", error.c_str());
        return 2;
    }

    tongen::setSpeakerWaitHook(tongen::serviceConsoleHostWhileBusy);
    tongen::setSpeakerSleepHook(tongen::waitForConsoleHostEvent);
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
