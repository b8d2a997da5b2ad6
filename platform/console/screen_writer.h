#pragma once
// The console's cells as the bytes that show them on a terminal, from the strings of its terminfo entry:
// a whole screen where the terminal's contents are unknown, and after that only the cells that changed,
// each run of them reached by a cursor address, with an attribute or a colour sent only where it differs
// from the one the terminal already has. Pure: the terminal host gives it the strings and writes what it
// makes, so it is tested without a terminal. The terminal host owns one on the program thread.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console.h"

namespace tongen {

// What the writer needs of a terminal's description; empty strings where the entry has none.
struct TerminalStrings {
    std::string cursorAddress;   // cup: a parameterised string of row and column, both from 0
    std::string clearAll;        // clear: everything blank, the cursor at home
    std::string attributesOff;   // sgr0: no bold, blink or reverse (and on most terminals no colour)
    std::string coloursOff;      // op: the terminal's own colours
    std::string foreground;      // setaf (ANSI colour numbers) or setf (the PC's order)
    std::string background;      // setab or setb, as foreground
    bool pcColourOrder = false;  // foreground and background are setf and setb
    int colours = 0;             // colors: 0 without colour
    std::string bold, blink, reverse;
    std::string eraseCharacters;                // ech: blanks this many cells from the cursor on
    bool backgroundErase = false;               // bce: ... in the current background colour
    std::string autoMarginsOff, autoMarginsOn;  // rmam, smam
    bool autoMargins = false;                   // am: the last column's character moves the cursor on
    bool deferredWrap = false;                  // xenl: ... only when the next character comes
    bool utf8 = true;  // the locale's: glyphs as UTF-8; otherwise the close ASCII stand-ins
};

// A terminfo string without its padding specifications ($<5>, $<2*/>): delays for terminals of the past
// that tputs would turn into pad characters or nothing; they are never sent as they stand.
std::string withoutPadding(std::string_view text);

class ScreenWriter {
  public:
    explicit ScreenWriter(const TerminalStrings& strings);

    // The terminal's size in rows and columns. The grid stands at its top left.
    void setSize(int rowCount, int columnCount);
    // The terminal's contents are no longer what the writer last made them (cleared, resized, given to
    // the shell and back): the next frame clears it and draws every cell.
    void forget();
    // Appends to out what brings the terminal from what it shows to state's cells and cursor.
    void frame(const ConsoleState& state, std::string& out);
    // Appends the notice lines at the top left of a cleared terminal, the cursor on the line below them.
    void notice(const std::vector<std::string>& text, std::string& out);
    // Appends what gives the terminal its own attributes and colours again.
    void resetPen(std::string& out);

  private:
    // Attributes and colours as the terminal is asked for them; colours are the terminal's numbers, -1
    // its own colour, -2 not known.
    struct Pen {
        int foreground = -1, background = -1;
        bool bold = false, blink = false, reverse = false;
        bool operator==(const Pen&) const = default;
    };
    Pen penOf(const Cell& cell) const;
    void setPen(const Pen& wanted, std::string& out);
    void moveTo(int row, int column, std::string& out);
    std::string address(int row, int column) const;
    // Writes the grid cell at (row, column), from 0, as state has it; the cursor follows.
    void putCell(const ConsoleState& state, int row, int column, std::string& out);
    // Blanks the run of blank cells from column `from` up to `to` (excluded) on row with one erase, where
    // that is shorter than writing them; false where it is not.
    bool erase(const ConsoleState& state, int row, int from, int to, bool more, std::string& out);
    // The bytes that rewrite the unchanged cells from column `from` up to `to` (excluded) on row in the
    // current pen, or a count past limit where one of them needs another pen.
    std::size_t rewriteCost(const ConsoleState& state, int row, int from, int to, std::size_t limit) const;

    TerminalStrings strings_;
    std::array<std::string, 256> glyphs_;  // each code's bytes
    std::array<std::string, 16> foregrounds_;
    std::array<std::string, 8> backgrounds_;
    int rows_ = screenRows, columns_ = screenColumns;
    Cell shown_[screenRows][screenColumns]{};
    bool whole_ = false;  // shown_ is what the terminal shows
    Pen pen_;
    bool penKnown_ = false;
    int cursorRow_ = -1, cursorColumn_ = -1;  // where the terminal's cursor is, -1 when not known
    int wrapsTo_ = -1;  // the last column was just written: the next character goes to this row's start
};

}  // namespace tongen
