#include "app/options.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "platform/speaker/audio_sinks.h"

namespace tongen {

namespace {

// One option of the table. `apply` takes a value and says whether the option accepts it; an option
// without `takes` is a flag, which takes no value.
struct Option {
    const char* name;     // without the leading dashes
    const char* takes;    // the value as the usage line shows it; null for a flag
    const char* accepts;  // what a value may be, for the line that refuses another
    const char* help;     // one line
    bool (*apply)(ProgramOptions& options, std::string_view value);
};

template <class Value, std::size_t count>
bool pick(const std::pair<const char*, Value> (&names)[count], std::string_view value, Value& into) {
    for (const auto& [name, meaning] : names)
        if (value == name) {
            into = meaning;
            return true;
        }
    return false;
}

bool applyWave(ProgramOptions& options, std::string_view value) {
    static const std::pair<const char*, Waveform> names[] = {
        {"square", Waveform::square}, {"sine", Waveform::sine}, {"triangle", Waveform::triangle}};
    return pick(names, value, options.sound.waveform);
}

bool applyPitch(ProgramOptions& options, std::string_view value) {
    static const std::pair<const char*, PitchMode> names[] = {{"timer", PitchMode::timer},
                                                              {"exact", PitchMode::exact}};
    return pick(names, value, options.sound.pitch);
}

bool applyLevel(ProgramOptions& options, std::string_view value) {
    // The whole value is a number, read alike in every locale.
    double db = 0;
    auto [end, fault] = std::from_chars(value.data(), value.data() + value.size(), db);
    if (fault != std::errc() || end != value.data() + value.size()) return false;
    if (!(db >= lowestLevelDb && db <= highestLevelDb)) return false;
    options.sound.levelDb = db;
    return true;
}

bool applyChannel(ProgramOptions& options, std::string_view value) {
    static const std::pair<const char*, OutputChannel> names[] = {
        {"both", OutputChannel::both}, {"left", OutputChannel::left}, {"right", OutputChannel::right}};
    return pick(names, value, options.sound.channel);
}

bool applyAudio(ProgramOptions& options, std::string_view value) {
    if (!namesSpeakerSink(value)) return false;
    options.audio = std::string(value);
    return true;
}

bool applyPrinter(ProgramOptions& options, std::string_view value) {
    options.printer = std::string(value);
    return true;
}

bool applyPath(std::optional<std::string> ProgramOptions::*field, ProgramOptions& options,
               std::string_view value) {
    options.*field = std::string(value);
    return true;
}

bool applyRecord(ProgramOptions& options, std::string_view value) {
    return applyPath(&ProgramOptions::record, options, value);
}

bool applyLog(ProgramOptions& options, std::string_view value) {
    return applyPath(&ProgramOptions::log, options, value);
}

bool applyMeasure(ProgramOptions& options, std::string_view value) {
    return applyPath(&ProgramOptions::measure, options, value);
}

bool applyAnalyze(ProgramOptions& options, std::string_view value) {
    return applyPath(&ProgramOptions::analyze, options, value);
}

constexpr std::string_view recordingPrefix = "wav:";

bool applyInput(ProgramOptions& options, std::string_view value) {
    if (value == recordingPrefix) return false;
    options.input = std::string(value);
    return true;
}

// What the options ask of one another, once all are read: "" when they agree.
std::string disagreement(const ProgramOptions& options) {
    const bool recording = !inputRecording(options).empty();
    if (options.analyze && (!options.measure || !recording))
        return "--analyze needs --measure DIR and --input wav:PATH, the recording to measure";
    if (recording && !options.analyze) return "--input wav:PATH is read with --analyze LOG";
    return "";
}

constexpr const char* helpName = "help";
constexpr const char* versionName = "version";

const Option table[] = {
    {"wave", "square|sine|triangle", "square, sine or triangle",
     "the waveform at each pitch, default square (the PC speaker itself)", applyWave},
    {"pitch", "timer|exact", "timer or exact",
     "timer (default): 1193182 / D as the PC's timer; exact: the held pitch", applyPitch},
    {"level", "DB", "a number of dB from -60 to 0",
     "nominal peak in dBFS, default -12: square plateau, sine/triangle crest", applyLevel},
    {"channel", "both|left|right", "both, left or right",
     "the side the tone sounds on, default both; the other stays silent", applyChannel},
    {"audio", "SINK", "auto, null or wav:PATH", "where the sound goes, as TONGEN_AUDIO (which it overrides)",
     applyAudio},
    {"printer", "PRINTER", "a CUPS queue, a device or file, or none",
     "where the note list prints, as TONGEN_PRINTER (which it overrides)", applyPrinter},
    {"record", "PATH", "a path", "a WAV of exactly what the sound device plays, beside it", applyRecord},
    {"log", "PATH", "a path", "the tone log: a CSV row for each tone as it begins to sound", applyLog},
    {"measure", "DIR", "a folder", "write the response of each sweep run to DIR/response-NNN.csv and .svg",
     applyMeasure},
    {"input", "auto|NAME|wav:PATH", "auto, a capture device's name or wav:PATH",
     "where --measure listens; wav:PATH: a recording, with --analyze", applyInput},
    {"analyze", "LOG", "the path of a tone log",
     "no screen: measure --input's recording against LOG, then exit", applyAnalyze},
    {helpName, nullptr, nullptr, "print this help and exit", nullptr},
    {versionName, nullptr, nullptr, "print the version and exit", nullptr},
};

std::string optionList() {
    std::string names;
    for (const Option& option : table) {
        if (!names.empty()) names += ", ";
        names += std::string("--") + option.name;
    }
    return names;
}

CommandLine refuse(std::string error) {
    CommandLine result;
    result.action = CommandLine::Action::refuse;
    result.error = std::move(error);
    return result;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
    CommandLine result;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string_view argument = arguments[i];
        if (argument.substr(0, 2) != "--" || argument.size() == 2) {
            std::string what = argument.substr(0, 1) == "-" ? "unknown option " : "unexpected argument ";
            return refuse(what + std::string(argument) + "; the options are " + optionList());
        }
        std::string_view name = argument.substr(2);
        std::optional<std::string_view> given;
        if (auto equals = name.find('='); equals != std::string_view::npos) {
            given = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        const Option* option = nullptr;
        for (const Option& candidate : table)
            if (name == candidate.name) option = &candidate;
        if (!option)
            return refuse("unknown option --" + std::string(name) + "; the options are " + optionList());
        const std::string dashed = "--" + std::string(name);
        if (!option->takes) {
            if (given) return refuse(dashed + " takes no value");
            result.action = name == helpName ? CommandLine::Action::help : CommandLine::Action::version;
            return result;
        }
        if (!given && i + 1 < arguments.size()) given = arguments[++i];
        if (!given || given->empty()) return refuse(dashed + " needs a value: " + option->accepts);
        if (!option->apply(result.options, *given))
            return refuse(dashed + " takes " + option->accepts + ", not \"" + std::string(*given) + "\"");
    }
    if (std::string fault = disagreement(result.options); !fault.empty()) return refuse(fault);
    return result;
}

std::string usageLine() {
    std::string line = "usage: tongen";
    for (const Option& option : table)
        line += option.takes ? std::string(" [--") + option.name + " " + option.takes + "]"
                             : std::string(" [--") + option.name + "]";
    return line;
}

std::string helpText() {
    std::string text =
        usageLine() +
        "\n"
        "\n"
        "A tone generator for the terminal: hold a reference pitch to tune an instrument against, list\n"
        "the frequencies of the notes, or sweep a tone to measure the frequency response of equipment.\n"
        "Keys are shown on every screen; Esc or Q on the main screen ends the program.\n"
        "\n"
        "Options (--name VALUE or --name=VALUE; the last of a repeated option counts):\n";
    for (const Option& option : table) {
        std::string left =
            std::string("  --") + option.name + (option.takes ? std::string(" ") + option.takes : "");
        if (left.size() < 30) left.resize(30, ' ');
        text += left + " " + option.help + "\n";
    }
    text +=
        "\n"
        "Environment:\n"
        "  TONGEN_AUDIO    unset or auto: the default sound device; null: silent; wav:PATH: write a WAV "
        "file\n"
        "  TONGEN_PRINTER  unset: the CUPS default printer; NAME or cups:NAME: a CUPS queue;\n"
        "                  a path or file:PATH: a device or file; none: no printer\n";
    return text;
}

std::string inputRecording(const ProgramOptions& options) {
    std::string_view input = options.input;
    return input.substr(0, recordingPrefix.size()) == recordingPrefix
               ? std::string(input.substr(recordingPrefix.size()))
               : std::string();
}

std::string audioSetting(const ProgramOptions& options) {
    if (options.audio) return *options.audio;
    const char* setting = std::getenv("TONGEN_AUDIO");
    return setting ? setting : "";
}

std::string printerSetting(const ProgramOptions& options) {
    if (options.printer) return *options.printer;
    const char* setting = std::getenv("TONGEN_PRINTER");
    return setting ? setting : "";
}

}  // namespace tongen
