#pragma once
// The command line: GNU-style options (--name VALUE or --name=VALUE, the last of a repeated one wins),
// read from one table in which every option has its values and one line of help. They choose only how
// the speaker sounds and where sound and print go; no option changes a screen.
#include <optional>
#include <string>
#include <vector>

#include "platform/speaker.h"
#include "platform/speaker/audio_sinks.h"

namespace tongen {

struct ProgramOptions {
    SpeakerSound sound;
    SampleFormat sampleFormat = SampleFormat::float32;  // --sample-format, of every WAV file written
    std::optional<std::string> audio;                   // --audio, over TONGEN_AUDIO
    std::optional<std::string> printer;                 // --printer, over TONGEN_PRINTER
};

struct CommandLine {
    enum class Action { run, help, version, refuse };
    Action action = Action::run;
    ProgramOptions options;
    // refuse: one line naming the option and what it accepts (without the program's name).
    std::string error;
};

// The arguments after the program's name, in order; the first --help, --version or fault ends the
// reading.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);

// "usage: tongen [--wave square|sine|triangle] ..." on one line, without a line feed.
std::string usageLine();
// What --help prints: the usage line, what tongen is, every option of the table, the variables.
std::string helpText();

// The sink and the printer to use: the option's value, else the variable's ("" when it is unset).
std::string audioSetting(const ProgramOptions& options);
std::string printerSetting(const ProgramOptions& options);

}  // namespace tongen
