#include "tests/support/scenario.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "app/options.h"
#include "app/state.h"
#include "app/trampoline.h"
#include "platform/console.h"
#include "platform/console/utf8.h"
#include "platform/speaker/speaker_engine.h"

namespace tongen::testing {

namespace {

// The screen scenarios run again under every other waveform and pitch mode (a table in CMakeLists.txt):
// TONGEN_TEST_SOUND holds the options, read as the program reads its command line, and every virtual
// speaker of the run sounds so. No screen and no tone's timing may change; the scenarios then also
// render their sound, which must stay finite and within its level's reach.
bool readSoundUnderTest() {
    const char* setting = std::getenv("TONGEN_TEST_SOUND");
    if (!setting || !*setting) return false;
    std::vector<std::string> arguments;
    std::istringstream words(setting);
    for (std::string word; words >> word;) arguments.push_back(word);
    CommandLine line = parseCommandLine(arguments);
    if (line.action != CommandLine::Action::run) {
        std::fprintf(stderr, "TONGEN_TEST_SOUND=%s: %s\n", setting, line.error.c_str());
        std::exit(2);
    }
    setSpeakerSound(line.options.sound);
    return true;
}
const bool soundUnderTest = readSoundUnderTest();

// Code points in a UTF-8 text; a malformed byte counts as one.
std::size_t utf8Length(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// One row of the screen in UTF-8, all 80 cells.
std::string rowText(int row) {
    std::string out;
    for (const Cell& cell : consoleState().cells[row - 1]) utf8::append(out, cp437Glyph(cell.character));
    return out;
}

std::string padded(const std::string& text) {
    std::size_t length = utf8Length(text);
    return length >= screenColumns ? text : text + std::string(screenColumns - length, ' ');
}

std::string describeCell(int row, int column, const Cell& cell) {
    std::ostringstream out;
    out << "row " << row << " column " << column << ": " << int(cell.foreground) << " on "
        << int(cell.background) << (cell.blink ? " blinking" : "");
    return out.str();
}

}  // namespace

::testing::AssertionResult screenIs(const std::vector<std::string>& rows) {
    if (rows.size() > static_cast<std::size_t>(screenRows))
        return ::testing::AssertionFailure() << "expected screen has " << rows.size() << " rows";
    bool same = true;
    std::ostringstream diff;
    diff << "screens differ (rows marked *, expected above actual):\n";
    for (int r = 1; r <= screenRows; ++r) {
        std::string expected = padded(r <= static_cast<int>(rows.size()) ? rows[r - 1] : "");
        std::string actual = rowText(r);
        char label[8];
        std::snprintf(label, sizeof label, "%2d", r);
        if (expected != actual) {
            same = false;
            diff << "* " << label << " expected |" << expected << "|\n";
            diff << "* " << label << " actual   |" << actual << "|\n";
        } else {
            diff << "  " << label << "          |" << actual << "|\n";
        }
    }
    if (same) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << diff.str();
}

::testing::AssertionResult cursorIs(int row, int column) {
    if (cursorRow() == row && cursorColumn() == column) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "cursor at row " << cursorRow() << " column " << cursorColumn()
                                         << ", expected row " << row << " column " << column << "\n"
                                         << screenDump();
}

::testing::AssertionResult coloursAre(int foreground, int background, bool blink) {
    std::ostringstream differing;
    int count = 0;
    for (int r = 1; r <= screenRows; ++r)
        for (int c = 1; c <= screenColumns; ++c) {
            const Cell& cell = consoleState().cells[r - 1][c - 1];
            if (cell.foreground != foreground || cell.background != background || cell.blink != blink) {
                if (count < 10) differing << "  " << describeCell(r, c, cell) << "\n";
                ++count;
            }
        }
    if (count == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << count << " cells are not " << foreground << " on " << background
                                         << (blink ? " blinking" : "") << ", among them:\n"
                                         << differing.str();
}

std::string utf8Of(char32_t code) {
    std::string out;
    utf8::append(out, code);
    return out;
}

std::string screenRow(int row) {
    std::string text = rowText(row);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

std::string screenDump() {
    std::ostringstream out;
    for (int r = 1; r <= screenRows; ++r) {
        char label[8];
        std::snprintf(label, sizeof label, "%2d", r);
        out << label << " |" << rowText(r) << "|\n";
    }
    return out.str();
}

std::ostream& operator<<(std::ostream& out, const Tone& tone) {
    return out << "{divisor " << tone.divisor << ", sound " << tone.soundUnits << ", silent "
               << tone.silentUnits << "}";
}

std::vector<Tone> tonesOf(const std::vector<ToneLogEntry>& log) {
    std::vector<Tone> tones;
    tones.reserve(log.size());
    for (const ToneLogEntry& entry : log)
        tones.push_back({entry.divisor, entry.soundUnits, entry.silentUnits});
    return tones;
}

Scenario::Scenario(int sampleRate, bool captureSamples)
    : speaker(sampleRate, captureSamples || soundUnderTest), console(speaker) {}

Scenario::~Scenario() {
    if (!soundUnderTest) return;
    // Nothing rises far above the nominal peak: the band limit's ringing of the square adds less than a
    // fifth, and a square above a quarter of the rate is its fundamental alone, 4/π of its plateau.
    const double reach = 1.3 * amplitudeOf(speakerSound().levelDb);
    std::size_t wrong = 0;
    for (float value : speaker.samples())
        if (!std::isfinite(value) || std::abs(value) > reach) ++wrong;
    if (wrong > 0) ADD_FAILURE() << wrong << " samples are not finite or beyond " << reach;
}

namespace {

// A key or check still queued when the program has ended never ran: a check written after the key that
// ends the program would otherwise pass without looking at anything.
void failOnStepsLeft(const HeadlessConsole& console) {
    if (!console.scriptDone())
        ADD_FAILURE() << "the program ended with script steps left over (keys never read, checks never run)";
}

}  // namespace

Scenario::Ending Scenario::run() {
    resetConsole();
    resetProgramState();
    try {
        runProgram();
    } catch (const ScriptEnded&) {
        return Ending::scriptEnded;
    }
    failOnStepsLeft(console);
    return Ending::exited;
}

// The console too is left as the test set it: a screen that writes in the colours in force, or below
// what an earlier screen left, is tested from that state.
Scenario::Ending Scenario::runFrom(Screen first) {
    try {
        runScreens(first);
    } catch (const ScriptEnded&) {
        return Ending::scriptEnded;
    }
    failOnStepsLeft(console);
    return Ending::exited;
}

}  // namespace tongen::testing
