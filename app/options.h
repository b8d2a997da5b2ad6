#pragma once
// The command line over the options file: GNU-style options (--name VALUE or --name=VALUE, the last of a
// repeated one wins; -h and -V for --help and --version), read from one table in which every option has
// its values and one line of help, written from the constants they stand for. They choose only how the
// speaker sounds and where sound and print go; no option changes a screen.
#include <optional>
#include <string>
#include <vector>

#include "platform/speaker.h"

namespace tongen {

struct ProgramOptions {
    SpeakerSound sound;
    SampleFormat sampleFormat = SampleFormat::float32;  // --sample-format, of every WAV file written
    std::optional<std::string> audio;                   // --audio, over TONGEN_AUDIO
    std::optional<std::string> printer;                 // --printer, over TONGEN_PRINTER
    std::optional<std::string> record;                  // --record: a WAV of what the sound device plays
    std::optional<std::string> log;                     // --log: the tone log
    std::optional<std::string> measure;                 // --measure: the folder the responses go to
    std::string input = "auto";                         // --input: auto, a capture device's name, or wav:PATH
    std::optional<std::string> analyze;  // --analyze: the tone log of a recording made elsewhere
};

struct CommandLine {
    enum class Action { run, help, version, refuse };
    Action action = Action::run;
    ProgramOptions options;
    // refuse: one line naming the option and what it accepts (without the program's name); for a line
    // of the options file, after the file's path and the line's number ("PATH:3: ").
    std::string error;
};

// Where the options file is: $XDG_CONFIG_HOME/tongen/options, else $HOME/.config/tongen/options; ""
// when neither gives a place. An XDG_CONFIG_HOME that is empty or not absolute counts as unset.
std::string optionsFilePath();

// The arguments after the program's name, in order, over the options of `optionsFile` ("", or a file
// that is not there: none). The file's lines count first, so the command line wins. The first --help,
// --version or fault of the command line ends the reading before the file is read, and --no-config
// leaves it unread; then the first fault of the file (or a file that cannot be read) refuses the run.
CommandLine parseCommandLine(const std::vector<std::string>& arguments, const std::string& optionsFile = "");

// "usage: tongen [--wave square|sine|triangle] ..." on one line, without a line feed.
std::string usageLine();
// What --help prints: the usage line, what tongen is, every option of the table, the options file, the
// variables.
std::string helpText();

// --input's recording, for --analyze: the path after "wav:" ("" when --input names a device).
std::string inputRecording(const ProgramOptions& options);

// The sink and the printer to use: the option's value, else the variable's ("" when it is unset).
std::string audioSetting(const ProgramOptions& options);
std::string printerSetting(const ProgramOptions& options);

}  // namespace tongen
