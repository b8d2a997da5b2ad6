#include "app/options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "platform/speaker.h"

namespace tongen {

namespace {

// The names a value may have, and what each means.
template <class Value>
struct Choice {
    const char* name;
    Value value;
};

constexpr Choice<Waveform> waveforms[] = {
    {"square", Waveform::square}, {"sine", Waveform::sine}, {"triangle", Waveform::triangle}};
constexpr Choice<PitchMode> pitchModes[] = {{"timer", PitchMode::timer}, {"exact", PitchMode::exact}};
constexpr Choice<OutputChannel> channels[] = {
    {"both", OutputChannel::both}, {"left", OutputChannel::left}, {"right", OutputChannel::right}};
constexpr Choice<SampleFormat> sampleFormats[] = {
    {"float", SampleFormat::float32}, {"24", SampleFormat::pcm24}, {"16", SampleFormat::pcm16}};

template <class Value, std::size_t count>
bool pick(const Choice<Value> (&choices)[count], std::string_view value, Value& into) {
    for (const auto& [name, meaning] : choices)
        if (value == name) {
            into = meaning;
            return true;
        }
    return false;
}

// "square|sine|triangle", as the usage line shows the values.
template <class Value, std::size_t count>
std::string alternatives(const Choice<Value> (&choices)[count]) {
    std::string text;
    for (const auto& choice : choices) text += (text.empty() ? "" : "|") + std::string(choice.name);
    return text;
}

// "square, sine or triangle", as a refusal names them.
template <class Value, std::size_t count>
std::string inWords(const Choice<Value> (&choices)[count]) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += std::string(i == 0 ? "" : i + 1 == count ? " or " : ", ") + choices[i].name;
    return text;
}

// The name of a value, as the help names a default.
template <class Value, std::size_t count>
std::string nameOf(const Choice<Value> (&choices)[count], Value value) {
    for (const auto& choice : choices)
        if (choice.value == value) return choice.name;
    return "?";
}

// A number as the help and the refusals write it: "-60", "-12", "0".
std::string numberText(double x) {
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, x);
    return std::string(text, written.ptr);
}

bool applyWave(ProgramOptions& options, std::string_view value) {
    return pick(waveforms, value, options.sound.waveform);
}

bool applyPitch(ProgramOptions& options, std::string_view value) {
    return pick(pitchModes, value, options.sound.pitch);
}

// Here the whole value is a number of dB at or below full scale, read alike in every locale; once
// every option is read (--wave may come after it, or stand in the options file) it is checked against
// the waveform's headroom.
constexpr double fullScaleDb = 0;
bool applyLevel(ProgramOptions& options, std::string_view value) {
    double db = 0;
    auto [end, fault] = std::from_chars(value.data(), value.data() + value.size(), db);
    if (fault != std::errc() || end != value.data() + value.size()) return false;
    if (!(db >= lowestLevelDb && db <= fullScaleDb)) return false;
    options.sound.levelDb = db;
    return true;
}

std::string levelAccepts() {
    return "a number of dB from " + numberText(lowestLevelDb) + " to " + numberText(fullScaleDb) +
           " less the waveform's headroom";
}

bool applySampleFormat(ProgramOptions& options, std::string_view value) {
    return pick(sampleFormats, value, options.sampleFormat);
}

bool applyChannel(ProgramOptions& options, std::string_view value) {
    return pick(channels, value, options.sound.channel);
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

bool applyInput(ProgramOptions& options, std::string_view value) {
    if (const auto recording = wavPathOf(value); recording && recording->empty()) return false;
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

// One option of the table. An option without `apply` is a flag: it takes no value, and it belongs on
// the command line only.
struct Option {
    std::string name;     // without the leading dashes
    char shortName;       // the one-letter form after a single dash; 0 for none
    std::string takes;    // the value as the usage line shows it
    std::string accepts;  // what a value may be, for the line that refuses another
    std::string help;     // one line
    bool (*apply)(ProgramOptions& options, std::string_view value);
};

constexpr std::string_view helpName = "help";
constexpr std::string_view versionName = "version";
constexpr std::string_view noConfigName = "no-config";

const std::vector<Option>& optionTable() {
    static const std::vector<Option> table = [] {
        const SpeakerSound plain{};
        return std::vector<Option>{
            {"wave", 0, alternatives(waveforms), inWords(waveforms),
             "the waveform at each pitch (" + nameOf(waveforms, Waveform::square) +
                 " is the PC speaker itself), default " + nameOf(waveforms, plain.waveform),
             applyWave},
            {"pitch", 0, alternatives(pitchModes), inWords(pitchModes),
             nameOf(pitchModes, PitchMode::timer) + ": " + std::to_string(timerHz) +
                 " / D as the PC's timer; " + nameOf(pitchModes, PitchMode::exact) +
                 ": the held pitch; default " + nameOf(pitchModes, plain.pitch),
             applyPitch},
            {"level", 0, "DB", levelAccepts(),
             "nominal peak in dBFS, default " + numberText(plain.levelDb) +
                 ": square plateau, sine/triangle crest",
             applyLevel},
            {"channel", 0, alternatives(channels), inWords(channels),
             "the side the tone sounds on, default " + nameOf(channels, plain.channel) +
                 "; the other stays silent",
             applyChannel},
            {"audio", 0, "SINK", "auto, null or wav:PATH",
             "where the sound goes, as TONGEN_AUDIO (which it overrides)", applyAudio},
            {"sample-format", 0, alternatives(sampleFormats), inWords(sampleFormats),
             "samples of every WAV file written: 32-bit float (default), 24 or 16 bits", applySampleFormat},
            {"printer", 0, "PRINTER", "a CUPS queue, a device or file, or none",
             "where the note list prints, as TONGEN_PRINTER (which it overrides)", applyPrinter},
            {"record", 0, "PATH", "a path", "a WAV of exactly what the sound device plays, beside it",
             applyRecord},
            {"log", 0, "PATH", "a path", "the tone log: a CSV row for each tone as it begins to sound",
             applyLog},
            {"measure", 0, "DIR", "a folder",
             "write the response of each sweep run to DIR/response-NNN.csv and .svg", applyMeasure},
            {"input", 0, "auto|NAME|wav:PATH", "auto, a capture device's name or wav:PATH",
             "where --measure listens; wav:PATH: a recording, with --analyze", applyInput},
            {"analyze", 0, "LOG", "the path of a tone log",
             "no screen: measure --input's recording against LOG, then exit", applyAnalyze},
            {std::string(noConfigName), 0, "", "", "read no options file", nullptr},
            {std::string(helpName), 'h', "", "", "print this help and exit", nullptr},
            {std::string(versionName), 'V', "", "", "print the version and exit", nullptr},
        };
    }();
    return table;
}

std::string optionList() {
    std::string names;
    for (const Option& option : optionTable()) {
        if (!names.empty()) names += ", ";
        names += "--" + option.name;
        if (option.shortName) names += std::string(" (-") + option.shortName + ")";
    }
    return names;
}

// What one reading of options gave: the action and error as for CommandLine, and whether it asked
// for no options file.
struct Reading {
    CommandLine::Action action = CommandLine::Action::run;
    std::string error;
    bool noConfig = false;
};

Reading refusal(std::string error) {
    return {CommandLine::Action::refuse, std::move(error), false};
}

// Reads `arguments` in order onto `options`, up to the first --help, --version or fault. Flags are
// refused where `inFile` (a line of the options file).
Reading readOptions(const std::vector<std::string>& arguments, ProgramOptions& options, bool inFile) {
    Reading reading;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string_view argument = arguments[i];
        const Option* option = nullptr;
        std::optional<std::string_view> given;
        if (argument.size() == 2 && argument[0] == '-' && argument[1] != '-') {
            for (const Option& candidate : optionTable())
                if (candidate.shortName == argument[1]) option = &candidate;
            if (!option)
                return refusal("unknown option " + std::string(argument) + "; the options are " +
                               optionList());
        } else {
            if (argument.substr(0, 2) != "--" || argument.size() == 2) {
                std::string what = argument.substr(0, 1) == "-" ? "unknown option " : "unexpected argument ";
                return refusal(what + std::string(argument) + "; the options are " + optionList());
            }
            std::string_view name = argument.substr(2);
            if (auto equals = name.find('='); equals != std::string_view::npos) {
                given = name.substr(equals + 1);
                name = name.substr(0, equals);
            }
            for (const Option& candidate : optionTable())
                if (name == candidate.name) option = &candidate;
            if (!option)
                return refusal("unknown option --" + std::string(name) + "; the options are " + optionList());
        }
        const std::string dashed = "--" + option->name;
        if (!option->apply) {
            if (given) return refusal(dashed + " takes no value");
            if (inFile) return refusal(dashed + " belongs on the command line, not in the options file");
            if (option->name == noConfigName) {
                reading.noConfig = true;
                continue;
            }
            reading.action =
                option->name == helpName ? CommandLine::Action::help : CommandLine::Action::version;
            return reading;
        }
        if (!given && i + 1 < arguments.size()) given = arguments[++i];
        if (!given || given->empty()) return refusal(dashed + " needs a value: " + option->accepts);
        if (!option->apply(options, *given))
            return refusal(dashed + " takes " + option->accepts + ", not \"" + std::string(*given) + "\"");
    }
    return reading;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// One line of the options file as the arguments it stands for: NAME, NAME=VALUE or NAME VALUE, where
// VALUE is the rest of the line, so that it may hold blanks (a path). A # at the start of the line or
// after a blank begins a comment. None for a blank line or a comment.
std::vector<std::string> lineArguments(std::string_view line) {
    for (std::size_t hash = line.find('#'); hash != std::string_view::npos; hash = line.find('#', hash + 1))
        if (hash == 0 || isBlank(line[hash - 1])) {
            line = line.substr(0, hash);
            break;
        }
    line = trimmed(line);
    if (line.empty()) return {};
    const std::size_t blank = line.find_first_of(" \t");
    const std::size_t equals = line.find('=');
    if (blank == std::string_view::npos || (equals != std::string_view::npos && equals < blank))
        return {std::string(line)};
    return {std::string(line.substr(0, blank)), std::string(trimmed(line.substr(blank)))};
}

// The options file's text; nullopt with `error` set when it is there but cannot be read, "" when it is
// not there at all.
std::optional<std::string> readOptionsFile(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::string();
        error = path + ": cannot be read: " + std::strerror(errno);
        return std::nullopt;
    }
    std::string text;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && !S_ISREG(status.st_mode)) {
        error =
            path + ": cannot be read: " + (S_ISDIR(status.st_mode) ? std::strerror(EISDIR) : "not a file");
        ::close(fd);
        return std::nullopt;
    }
    char block[4096];
    for (;;) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got > 0) {
            text.append(block, static_cast<std::size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            error = path + ": cannot be read: " + std::strerror(errno);
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return text;
}

// The options of the file onto `options`: the first fault, as "PATH:LINE: ...", or "".
std::string readFileOptions(const std::string& path, ProgramOptions& options) {
    std::string error;
    const std::optional<std::string> text = readOptionsFile(path, error);
    if (!text) return error;
    std::string_view rest = *text;
    for (int number = 1; !rest.empty(); ++number) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const Reading reading = readOptions(lineArguments(line), options, true);
        if (reading.action == CommandLine::Action::refuse)
            return path + ":" + std::to_string(number) + ": " + reading.error;
    }
    return {};
}

}  // namespace

std::string optionsFilePath() {
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    if (configHome && configHome[0] == '/') return std::string(configHome) + "/tongen/options";
    const char* home = std::getenv("HOME");
    if (home && home[0] != '\0') return std::string(home) + "/.config/tongen/options";
    return {};
}

namespace {

// Every sample below full scale: a waveform's peaks rise above its level, by its band-limited ringing or
// a bend at a change of pitch, and need that headroom. Checked on the options as they end up, the
// command line's over the file's.
CommandLine withLevelChecked(CommandLine result) {
    const SpeakerSound& sound = result.options.sound;
    const double highest = highestLevelDb(sound.waveform);
    if (result.action != CommandLine::Action::run ||
        (sound.levelDb >= lowestLevelDb && sound.levelDb <= highest))
        return result;
    result.action = CommandLine::Action::refuse;
    result.error = "--level takes a number of dB from " + numberText(lowestLevelDb) + " to " +
                   numberText(highest) + " with --wave " + nameOf(waveforms, sound.waveform) +
                   " (its peaks rise up to " + numberText(peakAboveLevelDb(sound.waveform)) +
                   " dB above the level and need that headroom below full scale), not \"" +
                   numberText(sound.levelDb) + "\"";
    return result;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& arguments, const std::string& optionsFile) {
    CommandLine result;
    // The command line alone first: it decides whether the file is read at all.
    const Reading commandLine = readOptions(arguments, result.options, false);
    result.action = commandLine.action;
    result.error = commandLine.error;
    if (result.action != CommandLine::Action::run) return result;
    if (!commandLine.noConfig && !optionsFile.empty()) {
        // Then the file's options with the command line's over them.
        ProgramOptions layered;
        result.error = readFileOptions(optionsFile, layered);
        if (!result.error.empty()) {
            result.action = CommandLine::Action::refuse;
            return result;
        }
        readOptions(arguments, layered, false);
        result.options = layered;
    }
    if (std::string fault = disagreement(result.options); !fault.empty()) {
        result.action = CommandLine::Action::refuse;
        result.error = fault;
        return result;
    }
    return withLevelChecked(result);
}

std::string usageLine() {
    std::string line = "usage: tongen";
    for (const Option& option : optionTable()) {
        line += " [";
        if (option.shortName) line += std::string("-") + option.shortName + "|";
        line += "--" + option.name + (option.apply ? " " + option.takes : "") + "]";
    }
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
    for (const Option& option : optionTable()) {
        std::string left = "  ";
        if (option.shortName) left += std::string("-") + option.shortName + ", ";
        left += "--" + option.name + (option.apply ? " " + option.takes : "");
        if (left.size() < 30) left.resize(30, ' ');
        text += left + " " + option.help + "\n";
    }
    text +=
        "\n"
        "Options file: $XDG_CONFIG_HOME/tongen/options, else ~/.config/tongen/options, is read first:\n"
        "one option a line as on the command line (--wave sine or --wave=sine), # begins a comment;\n"
        "the command line wins, --no-config skips the file.\n"
        "\n"
        "Environment:\n"
        "  TONGEN_AUDIO    unset or auto: the default sound device; null: silent; wav:PATH: write a WAV "
        "file\n"
        "  TONGEN_PRINTER  unset: the CUPS default printer; NAME or cups:NAME: a CUPS queue;\n"
        "                  a path or file:PATH: a device or file; none: no printer\n";
    return text;
}

std::string inputRecording(const ProgramOptions& options) {
    const std::optional<std::string_view> recording = wavPathOf(options.input);
    return recording ? std::string(*recording) : std::string();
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
