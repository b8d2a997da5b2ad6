#pragma once
// The text console and keyboard: an 80 x 25 grid of code page 437 cells with PC colours, a cursor with
// the deferred wrap of row 24, a scrolling window of rows 1 to 24, the system's own number texts, and
// key texts read without waiting. All of it belongs to the program thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/console/cp437.h"  // cp437(): the screens' texts
#include "platform/number_text.h"    // the number texts printNumber writes

namespace tongen {

inline constexpr int screenRows = 25;
inline constexpr int screenColumns = 80;
inline constexpr int windowRows = 24;  // rows 1 .. 24 scroll; row 25 never does

struct Cell {
    unsigned char character = ' ';  // code page 437 code
    unsigned char foreground = 7;   // 0 .. 15
    unsigned char background = 0;   // 0 .. 7
    bool blink = false;
    bool operator==(const Cell&) const = default;
};

struct ConsoleState {
    Cell cells[screenRows][screenColumns];  // [row - 1][column - 1]
    int row = 1;                            // cursor, 1-based
    int column = 1;
    bool wrapDeferred =
        false;           // a character went to column 80 of row 24; the scroll waits for the next write
    int foreground = 7;  // as set by setColor: 0 .. 31, 16 .. 31 blinking
    int background = 0;  // 0 .. 15, of which background mod 8 counts
    std::uint64_t revision = 0;  // bumped by every change of cells or cursor; hosts redraw when it moves
};

// The console as it stands; hosts draw it, tests compare it.
const ConsoleState& consoleState();
// Back to the state at program start: all cells blank in 7 on 0, cursor at row 1, column 1.
void resetConsole();

void clearScreen();
void setColor(int foreground, int background);  // IllegalFunctionCall outside 0..31 / 0..15
void locate(int row, int column);               // IllegalFunctionCall outside 1..25 / 1..80
void locateRow(int row);                        // locate with the column omitted
int cursorRow();
int cursorColumn();

void printText(std::string_view text);  // code page 437 bytes; fit rule first
void printNumber(double x, NumberForm form);
void printNumber(Hundredths x, NumberForm form);
void printNewLine();
void printSpaces(int count);
void nextPrintZone();

// The next waiting key: "" for none, one character, or code 0 and the scan character for an extended
// key. Never waits for a key to return it: a screen that only polls (two empty reads running with no tone
// queued, no cell written and no screen entered between them) sleeps here until a key may have come, and
// gets it from the next read.
std::string readKey();
// The program has entered another screen: its next empty read counts as work done since the last one.
void noteScreenEntered();
std::string upperCase(std::string_view text);
// An edited line read at the cursor (waits for each key), then a line end; its numberValue.
double inputNumber();

// The end of the program: the console host gives back what it took (the terminal its modes and
// colours, the last screen left standing) and is let go. The cells stay as they are.
void releaseConsoleHost();

// Extended key texts the screens and tests use.
inline const std::string keyUp{'\0', 'H'};
inline const std::string keyDown{'\0', 'P'};
inline const std::string keyLeft{'\0', 'K'};
inline const std::string keyRight{'\0', 'M'};
inline const std::string keyEnter{"\r"};
inline const std::string keyEscape{"\x1b"};
inline const std::string keyBackspace{"\b"};

}  // namespace tongen
