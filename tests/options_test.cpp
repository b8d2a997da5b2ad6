// The command line: every option in both GNU forms, the last of a repeated one, the values each takes
// and the line that refuses any other, --help and --version (-h, -V); the options file under it, and
// where it is; and the variables the sink and printer options stand over.
#include "app/options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tongen {
namespace {

using Action = CommandLine::Action;

// The sound is compared twice: with a default SpeakerSound, and field by field with written-out
// values. The first shows that the parser leaves the defaults alone, the second catches a change
// of the defaults themselves.
TEST(Options, NoneGiveThePcSpeakersSquareAtTheTimersPitch) {
    // The first list spells out its type because the loop deduces the element type from it; the
    // bare braces of the second give nothing to deduce from.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, {"--no-config"}}) {
        CommandLine line = parseCommandLine(arguments);
        EXPECT_EQ(line.action, Action::run);
        EXPECT_EQ(line.options.sound, SpeakerSound{});
        EXPECT_EQ(line.options.sound.waveform, Waveform::square);
        EXPECT_EQ(line.options.sound.pitch, PitchMode::timer);
        EXPECT_EQ(line.options.sound.levelDb, -12);
        EXPECT_EQ(line.options.sound.channel, OutputChannel::both);
        // An optional in a boolean test tells whether it holds a value, not what the value is. An
        // option that was not given has to stay empty, so that audioSetting and printerSetting can
        // tell it from a given one and turn to the environment variables.
        EXPECT_FALSE(line.options.audio);
        EXPECT_FALSE(line.options.printer);
    }
}

// Each row is a command line and the complete result expected of it. All four results are compared
// for every row, so an option that also disturbs another one's setting fails here.
TEST(Options, EveryValueInBothFormsAndTheLastOfARepeatedOption) {
    // An empty audio or printer means that the option was not given. sampleFormat comes last and
    // has a default, so that just the rows about it need to name it.
    struct Case {
        std::vector<std::string> arguments;
        SpeakerSound sound;
        std::optional<std::string> audio, printer;
        SampleFormat sampleFormat = SampleFormat::float32;
    };
    const SpeakerSound plain{};
    // Applies a change to a copy of the default sound and returns the copy, so a row states only
    // what differs from the defaults.
    auto with = [&](auto change) {
        SpeakerSound sound = plain;
        change(sound);
        return sound;
    };
    // Rows that repeat an option end on the last value: sine and then square gives the plain sound
    // again, since square is the default. In "--audio=wav:/tmp/a=b.wav" just the first equals sign
    // separates name and value, and the path keeps its own. In the two-argument form "-60" has to
    // be taken as the value of --level although it begins with a dash.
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
             // -0.6 lies above the square's highest level of -3.7 and the level is read while the
             // waveform is still the default square. The row passes only if the limit is checked
             // after --wave=sine has been read as well.
             s.levelDb = -0.6;
             s.waveform = Waveform::sine;
         }),
         {},
         {}},
        {{"--wave", "triangle", "--level", "-0.9"},
         with([](SpeakerSound& s) {
             // The opposite order, with the waveform first. -0.9 is exactly the highest level a
             // triangle takes, so the limit itself has to be accepted.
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
        // The arguments joined with blanks serve as the trace text; without it a failure would
        // show the line in the loop but not which row it came from.
        std::string shown;
        for (const std::string& a : c.arguments) shown += a + " ";
        SCOPED_TRACE(shown);
        CommandLine line = parseCommandLine(c.arguments);
        // After a refusal the options mean nothing, so the test stops at this row and shows the
        // parser's own message. The rows behind it are then not run.
        ASSERT_EQ(line.action, Action::run) << line.error;
        EXPECT_EQ(line.options.sound, c.sound);
        EXPECT_EQ(line.options.audio, c.audio);
        EXPECT_EQ(line.options.printer, c.printer);
        EXPECT_EQ(line.options.sampleFormat, c.sampleFormat);
    }
}

// Covers the options that measure an existing recording: --analyze needs both --measure and an
// --input of the wav: form, and the sound options may stand beside them.
TEST(Options, AnalyzeTakesItsLogTheRecordingAndTheFolder) {
    CommandLine line = parseCommandLine({"--analyze=run.csv", "--input", "wav:/rec/a=b.wav", "--measure",
                                         "out", "--wave=sine", "--level=-6"});
    ASSERT_EQ(line.action, Action::run) << line.error;
    EXPECT_EQ(line.options.analyze, "run.csv");
    EXPECT_EQ(line.options.measure, "out");
    // inputRecording takes off the "wav:" in front and leaves the rest as it is, the equals sign
    // in the path included.
    EXPECT_EQ(inputRecording(line.options), "/rec/a=b.wav");
    EXPECT_EQ(line.options.sound.waveform, Waveform::sine);
    EXPECT_EQ(line.options.sound.levelDb, -6);
    // Without --input the setting reads "auto", which names no recording, so inputRecording gives
    // an empty text.
    EXPECT_EQ(parseCommandLine({}).options.input, "auto");
    EXPECT_EQ(inputRecording(parseCommandLine({}).options), "");
}

// Each fault is refused with one line that names the option and what it accepts.
TEST(Options, FaultsAreRefusedWithTheOptionAndWhatItAccepts) {
    // The tail of the messages for an unknown option and for a stray argument. The same list
    // stands again in the options file test below, and the usage and help test has its own; a new
    // option has to be entered in all three.
    const std::string all =
        "; the options are --wave, --pitch, --level, --channel, --audio, --sample-format, --printer, "
        "--record, "
        "--log, --measure, --input, --analyze, --no-config, --help (-h), --version (-V)";
    // Not a number of dB at or below full scale; and one beyond what the waveform takes, which names
    // the headroom its peaks need (checked once every option is read, so --wave may follow).
    const std::string notANumber =
        "--level takes a number of dB from -60 to 0 less the waveform's headroom, not ";
    // Builds the message for a level between the waveform's limit and 0. The figures are passed as
    // text because the message is compared character by character; the highest level is the
    // headroom with a minus sign, so 3.7 goes with "-3.7".
    auto beyond = [](const char* wave, const char* highest, const char* headroom, const char* given) {
        return std::string("--level takes a number of dB from -60 to ") + highest + " with --wave " + wave +
               " (its peaks rise up to " + headroom +
               " dB above the level and need that headroom below full scale), not \"" + given + "\"";
    };
    // The two level messages divide at 0: "0.01" and "3" lie above full scale and get the general
    // text, while "0" and "-3.6" are within -60 to 0 but above the square's -3.7 and get the one
    // with the headroom. Where --level is repeated, the last value is quoted, -0.5 and not -1.
    // "--pitch=" counts as a missing value, short flags cannot be joined as in "-hV", and "--" is
    // refused like an unknown option instead of ending the options.
    const struct {
        std::vector<std::string> arguments;
        std::string error;
    } cases[] = {
        {{"--wave", "saw"}, "--wave takes square, sine or triangle, not \"saw\""},
        {{"--wave=Sine"}, "--wave takes square, sine or triangle, not \"Sine\""},
        {{"--level", "0", "--wave", "square"}, beyond("square", "-3.7", "3.7", "0")},
        {{"--level=-3.6"}, beyond("square", "-3.7", "3.7", "-3.6")},
        {{"--level", "3"}, notANumber + "\"3\""},
        {{"--level=-60.5"}, notANumber + "\"-60.5\""},
        {{"--level=0.01"}, notANumber + "\"0.01\""},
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
        {{"-hV"}, "unknown option -hV" + all},
        {{"-"}, "unknown option -" + all},
        {{"--"}, "unknown option --" + all},
        {{"440"}, "unexpected argument 440" + all},
        {{"--input=wav:"}, "--input takes auto, a capture device's name or wav:PATH, not \"wav:\""},
        {{"--analyze", "log.csv"},
         "--analyze needs --measure DIR and --input wav:PATH, the recording to measure"},
        {{"--analyze", "log.csv", "--measure", "out"},
         "--analyze needs --measure DIR and --input wav:PATH, the recording to measure"},
        {{"--analyze", "log.csv", "--measure", "out", "--input", "auto"},
         "--analyze needs --measure DIR and --input wav:PATH, the recording to measure"},
        {{"--input", "wav:rec.wav"}, "--input wav:PATH is read with --analyze LOG"},
        {{"--help=yes"}, "--help takes no value"},
        {{"--version=1"}, "--version takes no value"},
        {{"--no-config=yes"}, "--no-config takes no value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        CommandLine line = parseCommandLine(c.arguments);
        // These checks do not stop the test, so one run shows each row whose message has changed.
        EXPECT_EQ(line.action, Action::refuse);
        EXPECT_EQ(line.error, c.error);
        // Holds the one-line rule on its own: a new row with a line break in its expected text
        // fails here even if the parser gives the same text.
        EXPECT_EQ(line.error.find('\n'), std::string::npos);
    }
}

// Read in order: the first --help, --version or fault decides.
TEST(Options, TheFirstHelpVersionOrFaultDecides) {
    EXPECT_EQ(parseCommandLine({"--help"}).action, Action::help);
    EXPECT_EQ(parseCommandLine({"--version"}).action, Action::version);
    EXPECT_EQ(parseCommandLine({"-h"}).action, Action::help);
    EXPECT_EQ(parseCommandLine({"-V"}).action, Action::version);
    // Together with the two lines on --help and --version below, this shows that neither flag
    // outranks the other; the one that stands first wins.
    EXPECT_EQ(parseCommandLine({"-V", "--help"}).action, Action::version);
    // --no-config decides nothing by itself, so reading goes on to the flag behind it.
    EXPECT_EQ(parseCommandLine({"--no-config", "-h"}).action, Action::help);
    EXPECT_EQ(parseCommandLine({"--help", "--version"}).action, Action::help);
    EXPECT_EQ(parseCommandLine({"--version", "--help"}).action, Action::version);
    // The bad --wave=saw stands behind --help and is never reached; with the order turned round,
    // as in the next line, the fault comes first and the line is refused.
    EXPECT_EQ(parseCommandLine({"--wave=sine", "--help", "--wave=saw"}).action, Action::help);
    EXPECT_EQ(parseCommandLine({"--wave=saw", "--help"}).action, Action::refuse);
}

TEST(Options, UsageAndHelpShowEveryOption) {
    // The usage line is compared as a whole, so the order of the options and the short forms in it
    // are fixed here too.
    const std::string usage = usageLine();
    EXPECT_EQ(
        usage,
        "usage: tongen [--wave square|sine|triangle] [--pitch timer|exact] [--level DB] [--channel "
        "both|left|right] [--audio SINK] [--sample-format float|24|16] [--printer PRINTER] [--record PATH] "
        "[--log PATH] [--measure DIR] [--input auto|NAME|wav:PATH] [--analyze LOG] [--no-config] [-h|--help] "
        "[-V|--version]");
    const std::string help = helpText();
    // rfind with position 0 can match only at the very start, so a result of 0 means that the help
    // opens with the usage line and its line end.
    EXPECT_EQ(help.rfind(usage + "\n", 0), 0u);
    // Each text is searched for with a line end in front, so it has to begin its line. The option
    // rows include their padding: "  --pitch timer|exact" has 21 characters and 10 blanks behind
    // it, which makes 31, the same as "  --wave square|sine|triangle" with its 2. A longer option
    // row that moves the column therefore fails for the other rows as well.
    for (const char* row :
         {"  --wave square|sine|triangle  ", "  --pitch timer|exact          ",
          "  --level DB                   ", "  --channel both|left|right    ",
          "  --audio SINK                 ", "  --sample-format float|24|16  ",
          "  --printer PRINTER            ", "  --record PATH                ",
          "  --log PATH                   ", "  --measure DIR                ",
          "  --input auto|NAME|wav:PATH   ", "  --analyze LOG                ",
          "  --no-config                  ", "  -h, --help                   ",
          "  -V, --version                ", "Options file: $XDG_CONFIG_HOME/tongen/options, ",
          "  TONGEN_AUDIO ", "  TONGEN_PRINTER "})
        EXPECT_NE(help.find(std::string("\n") + row), std::string::npos) << row;
}

// A private folder with the options file of each case.
class OptionsFile : public ::testing::Test {
  protected:
    // mkdtemp writes the name it chose over the six X of the pattern, so the string must be
    // writable and is read back only after the call. If it fails, the assertion ends SetUp, the
    // test body is not run and folder stays empty.
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "tongen-options-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    // Removes whatever the last case left, be it a file or a folder named options.
    void TearDown() override { std::filesystem::remove_all(folder); }
    std::filesystem::path folder;
};

// The options file, --no-config, the command line winning, a bad line refused with its file and line
// number, -h and -V: each case an options file (or none, or one that cannot be read), a command line,
// and what they give. PATH in an error stands for the file's path.
TEST_F(OptionsFile, UnderTheCommandLine) {
    // Two markers for the file column which are not contents: no file at all, and a folder in the
    // file's place. They begin with code 1 so that they cannot be taken for the text of a row. The
    // blank behind \x01 is needed: without it the "a" of "a folder" would be read as another
    // hexadecimal digit.
    const std::string noFile = "\x01 none", directory = "\x01 a folder";
    // The members behind action have defaults, so a help or version row can end there. A refused
    // row has to fill sound, audio and printer just to reach its error; those three are not
    // compared for it.
    struct Case {
        const char* what;
        std::string file;
        std::vector<std::string> arguments;
        Action action;
        SpeakerSound sound = {};
        std::optional<std::string> audio = {}, printer = {};
        std::string error = {};
    };
    const SpeakerSound plain{};
    auto with = [&](auto change) {
        SpeakerSound sound = plain;
        change(sound);
        return sound;
    };
    const SpeakerSound sineExact = with([](SpeakerSound& s) {
        s.waveform = Waveform::sine;
        s.pitch = PitchMode::exact;
    });
    // The same list as in the test of the command line's faults; the two have to change together.
    const std::string all =
        "; the options are --wave, --pitch, --level, --channel, --audio, --sample-format, --printer, "
        "--record, "
        "--log, --measure, --input, --analyze, --no-config, --help (-h), --version (-V)";
    const Case cases[] = {
        {"the file's options count", "--wave sine\n--pitch exact\n", {}, Action::run, sineExact},
        {"both forms, blanks around them, comments and blank lines",
         "# for tuning\n\n  --wave=triangle   # the softest\n--level -30\r\n\t--channel\tleft\n#--pitch "
         "exact",
         {},
         Action::run,
         SpeakerSound{Waveform::triangle, PitchMode::timer, -30, OutputChannel::left}},
        {"a value is the rest of its line; # begins a comment only at a line's start or after a blank",
         "--printer file:/tmp/my notes.txt # the list\n--audio=wav:/tmp/take#2.wav",
         {},
         Action::run,
         plain,
         "wav:/tmp/take#2.wav",
         "file:/tmp/my notes.txt"},
        {"a later line wins over an earlier one",
         "--wave sine\n--wave triangle\n",
         {},
         Action::run,
         with([](SpeakerSound& s) { s.waveform = Waveform::triangle; })},
        {"the command line wins",
         "--wave sine\n--pitch exact\n--printer none\n",
         {"--wave=square", "--printer", "lp"},
         Action::run,
         with([](SpeakerSound& s) { s.pitch = PitchMode::exact; }),
         {},
         "lp"},
        {"--no-config skips the file", "--wave sine\n--pitch exact\n", {"--no-config"}, Action::run, plain},
        {"--no-config skips a bad file too, wherever it stands",
         "--wave saw\n",
         {"--pitch", "exact", "--no-config"},
         Action::run,
         with([](SpeakerSound& s) { s.pitch = PitchMode::exact; })},
        {"no file there", noFile, {"--wave", "sine"}, Action::run, with([](SpeakerSound& s) {
             // A file that is not there is no fault and the command line alone counts; a folder in
             // its place, further down, is refused.
             s.waveform = Waveform::sine;
         })},
        {"an empty file", "", {}, Action::run, plain},
        {"a bad line: its file and number",
         "--wave sine\n\n# the level\n--level 5\n",
         {},
         Action::refuse,
         plain,
         {},
         {},
         "PATH:4: --level takes a number of dB from -60 to 0 less the waveform's headroom, not \"5\""},
        {"a level beyond the headroom of the waveform the file and the command line end with",
         "--level -0.7\n",
         {"--wave", "triangle"},
         Action::refuse,
         plain,
         {},
         {},
         "--level takes a number of dB from -60 to -0.9 with --wave triangle (its peaks rise up to 0.9 dB "
         "above the level and need that headroom below full scale), not \"-0.7\""},
        {"a bad line is refused though the command line sets the option",
         "--wave saw\n",
         {"--wave", "sine"},
         Action::refuse,
         plain,
         {},
         {},
         "PATH:1: --wave takes square, sine or triangle, not \"saw\""},
        {"one option a line",
         "--wave sine --pitch exact\n",
         {},
         Action::refuse,
         plain,
         {},
         {},
         "PATH:1: --wave takes square, sine or triangle, not \"sine --pitch exact\""},
        {"an option without its value",
         "--pitch\n",
         {},
         Action::refuse,
         plain,
         {},
         {},
         "PATH:1: --pitch needs a value: timer or exact"},
        {"an unknown option",
         "--wave sine\n--colour red\n",
         {},
         Action::refuse,
         plain,
         {},
         {},
         "PATH:2: unknown option --colour" + all},
        {"a line that is no option",
         "wave sine\n",
         {},
         Action::refuse,
         plain,
         {},
         {},
         "PATH:1: unexpected argument wave" + all},
        {"the flags belong on the command line",
         "--no-config\n",
         {},
         Action::refuse,
         plain,
         {},
         {},
         "PATH:1: --no-config belongs on the command line, not in the options file"},
        {"-V in the file",
         "-V\n",
         {},
         Action::refuse,
         plain,
         {},
         {},
         "PATH:1: --version belongs on the command line, not in the options file"},
        {"a file that cannot be read",
         directory,
         {},
         Action::refuse,
         plain,
         {},
         {},
         "PATH: cannot be read: Is a directory"},
        {"-h: the help, the file unread", "--wave saw\n", {"-h"}, Action::help},
        {"-V: the version, the file unread", "--wave saw\n", {"-V"}, Action::version},
        {"--help after options", "--wave sine\n", {"--pitch=exact", "--help"}, Action::help},
        {"a fault of the command line before the file's",
         "--wave saw\n",
         {"--level", "9"},
         Action::refuse,
         plain,
         {},
         {},
         "--level takes a number of dB from -60 to 0 less the waveform's headroom, not \"9\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::filesystem::path path = folder / "options";
        // The cases share one path, so the file or folder of the case before has to go first: a
        // leftover folder would keep the next file from being written, and a leftover file would
        // be read by the case that wants none.
        std::filesystem::remove_all(path);
        if (c.file == directory) {
            std::filesystem::create_directory(path);
        } else if (c.file != noFile) {
            // Binary mode writes the "\r\n" of a row as it stands. The stream is a temporary and
            // closes at the end of this statement, so the contents are in the file before it is
            // parsed. An empty text still creates the file, which makes that case differ from the
            // one without a file.
            std::ofstream(path, std::ios::binary) << c.file;
        }
        const CommandLine line = parseCommandLine(c.arguments, path.string());
        // The action decides which fields below have a meaning, so a wrong one ends the test here.
        // Help and version rows are finished with this check.
        ASSERT_EQ(line.action, c.action) << line.error;
        if (c.action == Action::refuse) {
            std::string error = c.error;
            // The folder's name differs from run to run, so the path is put in here: "PATH:4: ..."
            // becomes the real path followed by ":4: ...". Only the first PATH is replaced, and
            // errors without one are compared as they stand.
            if (auto at = error.find("PATH"); at != std::string::npos) error.replace(at, 4, path.string());
            EXPECT_EQ(line.error, error);
            EXPECT_EQ(line.error.find('\n'), std::string::npos);
        } else if (c.action == Action::run) {
            EXPECT_EQ(line.options.sound, c.sound);
            EXPECT_EQ(line.options.audio, c.audio);
            EXPECT_EQ(line.options.printer, c.printer);
        }
    }
}

// Where the file is looked for: XDG_CONFIG_HOME when it is an absolute path, else under HOME.
TEST(OptionsFilePath, FollowsXdgConfigHomeElseHome) {
    const char* configBefore = std::getenv("XDG_CONFIG_HOME");
    const char* homeBefore = std::getenv("HOME");
    // The values are copied because setenv and unsetenv may invalidate what getenv returned. From
    // here on the two pointers are tested for null only, which tells an unset variable from an
    // empty one.
    const std::string keptConfig = configBefore ? configBefore : "", keptHome = homeBefore ? homeBefore : "";
    const struct {
        const char* config;  // null: unset
        const char* home;
        std::string path;
    } cases[] = {
        {"/etc/xdg-test", "/home/u", "/etc/xdg-test/tongen/options"},
        {nullptr, "/home/u", "/home/u/.config/tongen/options"},
        {"", "/home/u", "/home/u/.config/tongen/options"},
        {"relative/config", "/home/u", "/home/u/.config/tongen/options"},
        {nullptr, nullptr, ""},
        {nullptr, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Null and "" are separate cases: the first removes the variable, the second sets it to an
        // empty text.
        if (c.config) {
            setenv("XDG_CONFIG_HOME", c.config, 1);
        } else {
            unsetenv("XDG_CONFIG_HOME");
        }
        if (c.home) {
            setenv("HOME", c.home, 1);
        } else {
            unsetenv("HOME");
        }
        // This must not become an assertion that ends the test: the variables are put back below,
        // and an early return would leave the changed ones to the tests that run later in the same
        // process.
        EXPECT_EQ(optionsFilePath(), c.path);
    }
    // A variable that did not exist before is removed again, not left behind empty.
    if (configBefore) {
        setenv("XDG_CONFIG_HOME", keptConfig.c_str(), 1);
    } else {
        unsetenv("XDG_CONFIG_HOME");
    }
    if (homeBefore) {
        setenv("HOME", keptHome.c_str(), 1);
    } else {
        unsetenv("HOME");
    }
}

// The sink and printer options stand over their variables; without them the variables count.
TEST(Options, AudioAndPrinterOptionsWinOverTheirVariables) {
    const char* audioBefore = std::getenv("TONGEN_AUDIO");
    const char* printerBefore = std::getenv("TONGEN_PRINTER");
    const std::string keptAudio = audioBefore ? audioBefore : "",
                      keptPrinter = printerBefore ? printerBefore : "";
    // The values differ from those given as options below, so each result shows which of the two
    // sources it came from.
    setenv("TONGEN_AUDIO", "wav:/tmp/from-the-variable.wav", 1);
    setenv("TONGEN_PRINTER", "none", 1);
    EXPECT_EQ(audioSetting(parseCommandLine({}).options), "wav:/tmp/from-the-variable.wav");
    EXPECT_EQ(printerSetting(parseCommandLine({}).options), "none");
    // The variables are still set at this point, so "null" and the file can only have come from
    // the options.
    EXPECT_EQ(audioSetting(parseCommandLine({"--audio", "null"}).options), "null");
    EXPECT_EQ(printerSetting(parseCommandLine({"--printer=file:/tmp/p"}).options), "file:/tmp/p");
    unsetenv("TONGEN_AUDIO");
    unsetenv("TONGEN_PRINTER");
    // With neither option nor variable the setting is an empty text.
    EXPECT_EQ(audioSetting(parseCommandLine({}).options), "");
    EXPECT_EQ(printerSetting(parseCommandLine({}).options), "");
    // Both variables are unset by now, so only one that existed before has to be written back.
    if (audioBefore) setenv("TONGEN_AUDIO", keptAudio.c_str(), 1);
    if (printerBefore) setenv("TONGEN_PRINTER", keptPrinter.c_str(), 1);
}

}  // namespace
}  // namespace tongen
