#include "app/options.h"

#include <charconv>
#include <cmath>
#include <cstdio>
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

const char* nameOf(Waveform waveform) {
    return waveform == Waveform::square ? "square" : waveform == Waveform::sine ? "sine" : "triangle";
}

// A number of dB as the messages write it: -3.6, -60.
std::string decibels(double db) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", db);
    return text;
}

// What --level takes: up to each waveform's highest level, which leaves its peaks their headroom.
const std::string levelAccepts = "a number of dB from " + decibels(lowestLevelDb) + " to " +
                                 decibels(highestLevelDb(Waveform::square)) + " (square), " +
                                 decibels(highestLevelDb(Waveform::sine)) + " (sine) or " +
                                 decibels(highestLevelDb(Waveform::triangle)) + " (triangle)";

// The level is checked against the waveform once every option is read (--wave may come after it); here
// only that the whole value is a number, read alike in every locale.
bool applyLevel(ProgramOptions& options, std::string_view value) {
    double db = 0;
    auto [end, fault] = std::from_chars(value.data(), value.data() + value.size(), db);
    if (fault != std::errc() || end != value.data() + value.size() || !std::isfinite(db)) return false;
    options.sound.levelDb = db;
    return true;
}

bool applySampleFormat(ProgramOptions& options, std::string_view value) {
    static const std::pair<const char*, SampleFormat> names[] = {
        {"float", SampleFormat::float32}, {"24", SampleFormat::pcm24}, {"16", SampleFormat::pcm16}};
    return pick(names, value, options.sampleFormat);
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

constexpr const char* helpName = "help";
constexpr const char* versionName = "version";

const Option table[] = {
    {"wave", "square|sine|triangle", "square, sine or triangle",
     "the waveform at each pitch, default square (the PC speaker itself)", applyWave},
    {"pitch", "timer|exact", "timer or exact",
     "timer (default): 1193182 / D as the PC's timer; exact: the held pitch", applyPitch},
    {"level", "DB", levelAccepts.c_str(),
     "nominal peak in dBFS, default -12: square plateau, sine/triangle crest", applyLevel},
    {"channel", "both|left|right", "both, left or right",
     "the side the tone sounds on, default both; the other stays silent", applyChannel},
    {"audio", "SINK", "auto, null or wav:PATH", "where the sound goes, as TONGEN_AUDIO (which it overrides)",
     applyAudio},
    {"sample-format", "float|24|16", "float, 24 or 16",
     "samples of every WAV file written: 32-bit float (default), 24 or 16 bits", applySampleFormat},
    {"printer", "PRINTER", "a CUPS queue, a device or file, or none",
     "where the note list prints, as TONGEN_PRINTER (which it overrides)", applyPrinter},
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
    std::string levelGiven;  // the last --level's text, for a level the waveform cannot take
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
        if (name == "level") levelGiven = *given;
    }
    // Every sample below full scale: a waveform's peaks rise above its level, by its band-limited
    // ringing or a bend at a change of pitch, and need that headroom.
    const SpeakerSound& sound = result.options.sound;
    const double highest = highestLevelDb(sound.waveform);
    if (!levelGiven.empty() && !(sound.levelDb >= lowestLevelDb && sound.levelDb <= highest))
        return refuse("--level takes a number of dB from " + decibels(lowestLevelDb) + " to " +
                      decibels(highest) + " with --wave " + nameOf(sound.waveform) +
                      " (its peaks rise up to " + decibels(peakAboveLevelDb(sound.waveform)) +
                      " dB above the level and need that headroom " + "below full scale), not \"" +
                      levelGiven + "\"");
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
