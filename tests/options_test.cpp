// The command line: every option in both GNU forms, the last of a repeated one, the values each takes
// and the line that refuses any other, --help and --version, and the variables the sink and printer
// options stand over.
#include "app/options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace tongen {
namespace {

using Action = CommandLine::Action;

TEST(Options, NoneGiveTheSpecifiedProgram) {
    CommandLine line = parseCommandLine({});
    EXPECT_EQ(line.action, Action::run);
    EXPECT_EQ(line.options.sound, SpeakerSound{});
    EXPECT_EQ(line.options.sound.waveform, Waveform::square);
    EXPECT_EQ(line.options.sound.pitch, PitchMode::timer);
    EXPECT_EQ(line.options.sound.levelDb, -12);
    EXPECT_EQ(line.options.sound.channel, OutputChannel::both);
    EXPECT_FALSE(line.options.audio);
    EXPECT_FALSE(line.options.printer);
}

TEST(Options, EveryValueInBothFormsAndTheLastOfARepeatedOption) {
    struct Case {
        std::vector<std::string> arguments;
        SpeakerSound sound;
        std::optional<std::string> audio, printer;
        SampleFormat sampleFormat = SampleFormat::float32;
    };
    const SpeakerSound plain{};
    auto with = [&](auto change) {
        SpeakerSound sound = plain;
        change(sound);
        return sound;
    };
    const Case cases[] = {
        {{"--wave", "sine"}, with([](SpeakerSound& s) { s.waveform = Waveform::sine; }), {}, {}},
        {{"--wave=triangle"}, with([](SpeakerSound& s) { s.waveform = Waveform::triangle; }), {}, {}},
        {{"--wave=sine", "--wave", "square"}, plain, {}, {}},
        {{"--pitch", "exact"}, with([](SpeakerSound& s) { s.pitch = PitchMode::exact; }), {}, {}},
        {{"--pitch=exact", "--pitch=timer"}, plain, {}, {}},
        {{"--level", "-60"}, with([](SpeakerSound& s) { s.levelDb = -60; }), {}, {}},
        // Up to each waveform's highest level, whichever of the two comes first.
        {{"--level=-3.7"}, with([](SpeakerSound& s) { s.levelDb = -3.7; }), {}, {}},
        {{"--level=-20.5", "--level", "-4.25"}, with([](SpeakerSound& s) { s.levelDb = -4.25; }), {}, {}},
        {{"--level=-0.6", "--wave=sine"},
         with([](SpeakerSound& s) {
             s.levelDb = -0.6;
             s.waveform = Waveform::sine;
         }),
         {},
         {}},
        {{"--wave", "triangle", "--level", "-0.9"},
         with([](SpeakerSound& s) {
             s.levelDb = -0.9;
             s.waveform = Waveform::triangle;
         }),
         {},
         {}},
        {{"--channel", "left"}, with([](SpeakerSound& s) { s.channel = OutputChannel::left; }), {}, {}},
        {{"--channel=right"}, with([](SpeakerSound& s) { s.channel = OutputChannel::right; }), {}, {}},
        {{"--channel=left", "--channel=both"}, plain, {}, {}},
        {{"--audio", "null"}, plain, "null", {}},
        {{"--audio=wav:/tmp/a=b.wav"}, plain, "wav:/tmp/a=b.wav", {}},
        {{"--audio=auto", "--audio", "wav:x"}, plain, "wav:x", {}},
        {{"--printer", "file:/tmp/notes.txt"}, plain, {}, "file:/tmp/notes.txt"},
        {{"--printer=none", "--printer=lp"}, plain, {}, "lp"},
        {{"--sample-format", "24"}, plain, {}, {}, SampleFormat::pcm24},
        {{"--sample-format=16"}, plain, {}, {}, SampleFormat::pcm16},
        {{"--sample-format=16", "--sample-format", "float"}, plain, {}, {}, SampleFormat::float32},
        {{"--wave", "triangle", "--pitch=exact", "--level", "-30", "--channel", "right", "--audio=null",
          "--printer", "none"},
         SpeakerSound{Waveform::triangle, PitchMode::exact, -30, OutputChannel::right},
         "null",
         "none"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.arguments) shown += a + " ";
        SCOPED_TRACE(shown);
        CommandLine line = parseCommandLine(c.arguments);
        ASSERT_EQ(line.action, Action::run) << line.error;
        EXPECT_EQ(line.options.sound, c.sound);
        EXPECT_EQ(line.options.audio, c.audio);
        EXPECT_EQ(line.options.printer, c.printer);
        EXPECT_EQ(line.options.sampleFormat, c.sampleFormat);
    }
}

// Each fault is refused with one line that names the option and what it accepts.
TEST(Options, FaultsAreRefusedWithTheOptionAndWhatItAccepts) {
    const std::string all =
        "; the options are --wave, --pitch, --level, --channel, --audio, --sample-format, --printer, --help, "
        "--version";
    // Not a number; and a number beyond what the waveform takes, which names the headroom its peaks
    // need (checked once every option is read, so --wave may follow).
    const std::string notANumber =
        "--level takes a number of dB from -60 to -3.7 (square), -0.6 (sine) or -0.9 (triangle), not ";
    auto beyond = [](const char* wave, const char* highest, const char* headroom, const char* given) {
        return std::string("--level takes a number of dB from -60 to ") + highest + " with --wave " + wave +
               " (its peaks rise up to " + headroom +
               " dB above the level and need that headroom below full scale), not \"" + given + "\"";
    };
    const struct {
        std::vector<std::string> arguments;
        std::string error;
    } cases[] = {
        {{"--wave", "saw"}, "--wave takes square, sine or triangle, not \"saw\""},
        {{"--wave=Sine"}, "--wave takes square, sine or triangle, not \"Sine\""},
        {{"--level", "3"}, beyond("square", "-3.7", "3.7", "3")},
        {{"--level", "0", "--wave", "square"}, beyond("square", "-3.7", "3.7", "0")},
        {{"--level=-3.6"}, beyond("square", "-3.7", "3.7", "-3.6")},
        {{"--level=-60.5"}, beyond("square", "-3.7", "3.7", "-60.5")},
        {{"--level=0", "--wave=sine"}, beyond("sine", "-0.6", "0.6", "0")},
        {{"--wave=triangle", "--level=-0.85"}, beyond("triangle", "-0.9", "0.9", "-0.85")},
        {{"--level", "-1", "--wave", "sine", "--level", "-0.5"}, beyond("sine", "-0.6", "0.6", "-0.5")},
        {{"--level", "x"}, notANumber + "\"x\""},
        {{"--level=-12dB"}, notANumber + "\"-12dB\""},
        {{"--level=nan"}, notANumber + "\"nan\""},
        {{"--level=-inf"}, notANumber + "\"-inf\""},
        {{"--level", " -12"}, notANumber + "\" -12\""},
        {{"--sample-format", "32"}, "--sample-format takes float, 24 or 16, not \"32\""},
        {{"--sample-format"}, "--sample-format needs a value: float, 24 or 16"},
        {{"--channel"}, "--channel needs a value: both, left or right"},
        {{"--pitch="}, "--pitch needs a value: timer or exact"},
        {{"--pitch", "exact", "--pitch"}, "--pitch needs a value: timer or exact"},
        {{"--pitch", "equal"}, "--pitch takes timer or exact, not \"equal\""},
        {{"--audio", "pulse"}, "--audio takes auto, null or wav:PATH, not \"pulse\""},
        {{"--audio=wav:"}, "--audio takes auto, null or wav:PATH, not \"wav:\""},
        {{"--printer"}, "--printer needs a value: a CUPS queue, a device or file, or none"},
        {{"--bogus"}, "unknown option --bogus" + all},
        {{"--wave=sine", "--Wave=sine"}, "unknown option --Wave" + all},
        {{"-w"}, "unknown option -w" + all},
        {{"--"}, "unknown option --" + all},
        {{"440"}, "unexpected argument 440" + all},
        {{"--help=yes"}, "--help takes no value"},
        {{"--version=1"}, "--version takes no value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        CommandLine line = parseCommandLine(c.arguments);
        EXPECT_EQ(line.action, Action::refuse);
        EXPECT_EQ(line.error, c.error);
        EXPECT_EQ(line.error.find('\n'), std::string::npos);
    }
}

// Read in order: the first --help, --version or fault decides.
TEST(Options, TheFirstHelpVersionOrFaultDecides) {
    EXPECT_EQ(parseCommandLine({"--help"}).action, Action::help);
    EXPECT_EQ(parseCommandLine({"--version"}).action, Action::version);
    EXPECT_EQ(parseCommandLine({"--help", "--version"}).action, Action::help);
    EXPECT_EQ(parseCommandLine({"--version", "--help"}).action, Action::version);
    EXPECT_EQ(parseCommandLine({"--wave=sine", "--help", "--wave=saw"}).action, Action::help);
    EXPECT_EQ(parseCommandLine({"--wave=saw", "--help"}).action, Action::refuse);
}

TEST(Options, UsageAndHelpShowEveryOption) {
    const std::string usage = usageLine();
    EXPECT_EQ(usage,
              "usage: tongen [--wave square|sine|triangle] [--pitch timer|exact] [--level DB] [--channel "
              "both|left|right] [--audio SINK] [--sample-format float|24|16] [--printer PRINTER] [--help] "
              "[--version]");
    const std::string help = helpText();
    EXPECT_EQ(help.rfind(usage + "\n", 0), 0u);
    for (const char* row : {"  --wave square|sine|triangle  ", "  --pitch timer|exact          ",
                            "  --level DB                   ", "  --channel both|left|right    ",
                            "  --audio SINK                 ", "  --sample-format float|24|16  ",
                            "  --printer PRINTER            ", "  --help                       ",
                            "  --version                    ", "  TONGEN_AUDIO ", "  TONGEN_PRINTER "})
        EXPECT_NE(help.find(std::string("\n") + row), std::string::npos) << row;
}

// The sink and printer options stand over their variables; without them the variables count.
TEST(Options, AudioAndPrinterOptionsWinOverTheirVariables) {
    const char* audioBefore = std::getenv("TONGEN_AUDIO");
    const char* printerBefore = std::getenv("TONGEN_PRINTER");
    const std::string keptAudio = audioBefore ? audioBefore : "",
                      keptPrinter = printerBefore ? printerBefore : "";
    setenv("TONGEN_AUDIO", "wav:/tmp/from-the-variable.wav", 1);
    setenv("TONGEN_PRINTER", "none", 1);
    EXPECT_EQ(audioSetting(parseCommandLine({}).options), "wav:/tmp/from-the-variable.wav");
    EXPECT_EQ(printerSetting(parseCommandLine({}).options), "none");
    EXPECT_EQ(audioSetting(parseCommandLine({"--audio", "null"}).options), "null");
    EXPECT_EQ(printerSetting(parseCommandLine({"--printer=file:/tmp/p"}).options), "file:/tmp/p");
    unsetenv("TONGEN_AUDIO");
    unsetenv("TONGEN_PRINTER");
    EXPECT_EQ(audioSetting(parseCommandLine({}).options), "");
    EXPECT_EQ(printerSetting(parseCommandLine({}).options), "");
    if (audioBefore) setenv("TONGEN_AUDIO", keptAudio.c_str(), 1);
    if (printerBefore) setenv("TONGEN_PRINTER", keptPrinter.c_str(), 1);
}

}  // namespace
}  // namespace tongen
