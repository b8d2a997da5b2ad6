#pragma once
// Screen scenarios: the real program on the headless console and the virtual clock. A test scripts
// keys, runs the program until it ends or the script runs out, and compares whole screens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/program.h"
#include "tests/support/headless_console.h"
#include "tests/support/virtual_speaker.h"

namespace tongen::testing {

// Expected screen text: up to 25 rows in UTF-8, code page 437 glyphs written as their Unicode
// characters (the C rows' code 13 as ♪). Rows are padded with blanks to 80 columns; missing rows are
// blank. On a difference the message shows both screens row by row with the differing rows marked.
::testing::AssertionResult screenIs(const std::vector<std::string>& rows);
::testing::AssertionResult cursorIs(int row, int column);
// Every cell of the screen in these colours (foreground 0..15 and blink, background 0..7).
::testing::AssertionResult coloursAre(int foreground, int background, bool blink = false);
// One row's text in UTF-8 without its trailing blanks, for a test that checks single rows.
std::string screenRow(int row);
// One character in UTF-8.
std::string utf8Of(char32_t code);
// The whole screen as text, 25 numbered rows, for messages.
std::string screenDump();

// Tone log entries as (divisor, soundUnits, silentUnits), for compact comparisons.
struct Tone {
    int divisor;
    unsigned soundUnits;
    unsigned silentUnits;
    bool operator==(const Tone&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Tone& tone);
std::vector<Tone> tonesOf(const std::vector<ToneLogEntry>& log);

class Scenario {
  public:
    explicit Scenario(int sampleRate = 48000, bool captureSamples = false);
    ~Scenario();

    enum class Ending { exited, scriptEnded };
    // Resets the console and the program state, then runs the program until exitProgram ends it
    // (after the speaker went idle) or the script runs out.
    Ending run();
    // The same from another screen, with the program state left as the test set it (no reset); the end
    // does not wait for the speaker.
    Ending runFrom(Screen first);

    VirtualSpeaker speaker;
    HeadlessConsole console;
};

}  // namespace tongen::testing
