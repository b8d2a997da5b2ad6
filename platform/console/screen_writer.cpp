#include "platform/console/screen_writer.h"

#include <curses.h>  // term.h needs its types
#include <term.h>    // tiparm; it defines lines and columns as names of its own

#include <algorithm>
#include <cctype>

#include "platform/console/cp437.h"
#include "platform/console/utf8.h"

namespace tongen {

namespace {

// PC colour numbers 0 .. 7 as the terminal's ANSI numbers (ANSI order: 1 red, 4 blue, ...).
constexpr int ansiOfPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

std::string utf8Of(char32_t c) {
    std::string out;
    utf8::append(out, c);
    return out;
}

// A parameterised string with its numbers put in; "" where there is no such string.
std::string expanded(const std::string& format, int first, int second = 0) {
    if (format.empty()) return {};
    const char* text = tiparm(format.c_str(), first, second);
    return text == nullptr ? std::string{} : std::string(text);
}

}  // namespace

std::string withoutPadding(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '<') {
            std::size_t end = i + 2;
            while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) ||
                                         text[end] == '.' || text[end] == '*' || text[end] == '/'))
                ++end;
            if (end < text.size() && text[end] == '>' && end > i + 2) {
                i = end;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

ScreenWriter::ScreenWriter(const TerminalStrings& strings) : strings_(strings) {
    if (strings_.attributesOff.empty()) {
        // An attribute that cannot be turned off again is never turned on.
        strings_.bold.clear();
        strings_.blink.clear();
        strings_.reverse.clear();
    }
    if (strings_.foreground.empty() || strings_.background.empty()) strings_.colours = 0;
    for (int code = 0; code < 256; ++code) {
        auto c = static_cast<unsigned char>(code);
        if (!strings_.utf8)
            glyphs_[c] = std::string(1, cp437Ascii(c));
        else
            glyphs_[c] = utf8Of(c == 0 ? U' ' : cp437Glyph(c));  // code 0 shows as a blank
    }
    // The pens' colours are PC numbers: 0 .. 15 on 0 .. 7, bright ones only where the terminal has 16.
    int brightColours = strings_.colours >= 16 ? 16 : 8;
    for (int pc = 0; pc < brightColours && strings_.colours >= 8; ++pc) {
        int number = strings_.pcColourOrder ? pc : ansiOfPc[pc & 7] + (pc >= 8 ? 8 : 0);
        foregrounds_[static_cast<std::size_t>(pc)] = expanded(strings_.foreground, number);
        if (pc < 8) backgrounds_[static_cast<std::size_t>(pc)] = expanded(strings_.background, number);
    }
}

void ScreenWriter::setSize(int rowCount, int columnCount) {
    if (rowCount != rows_ || columnCount != columns_) whole_ = false;
    rows_ = rowCount;
    columns_ = columnCount;
}

void ScreenWriter::forget() {
    whole_ = false;
    wrapsTo_ = -1;
    penKnown_ = false;
    cursorRow_ = cursorColumn_ = -1;
}

// PC colours as the terminal has them: with 16 colours as they are; with 8 a bright foreground is bold;
// without colour bright is bold and dark on light is reverse, so the PC's inverse rows still stand out.
ScreenWriter::Pen ScreenWriter::penOf(const Cell& cell) const {
    int fg = cell.foreground & 15;
    int bg = cell.background & 7;
    Pen pen;
    if (strings_.colours >= 16) {
        pen.foreground = fg;
        pen.background = bg;
    } else if (strings_.colours >= 8) {
        pen.foreground = fg & 7;
        pen.background = bg;
        pen.bold = fg >= 8;
    } else {
        pen.bold = fg >= 8;
        pen.reverse = bg != 0 && (fg & 7) == 0;
    }
    pen.bold = pen.bold && !strings_.bold.empty();
    pen.blink = cell.blink && !strings_.blink.empty();
    pen.reverse = pen.reverse && !strings_.reverse.empty();
    return pen;
}

void ScreenWriter::resetPen(std::string& out) {
    out += strings_.attributesOff;
    out += strings_.coloursOff;
    pen_ = Pen{};
    penKnown_ = true;
}

// Only what differs from the terminal's pen is sent. Turning an attribute off takes sgr0, which on many
// terminals resets the colours too: after it both colours are sent again.
void ScreenWriter::setPen(const Pen& wanted, std::string& out) {
    if (penKnown_ && wanted == pen_) return;
    if (!penKnown_ || (pen_.bold && !wanted.bold) || (pen_.blink && !wanted.blink) ||
        (pen_.reverse && !wanted.reverse)) {
        out += strings_.attributesOff;
        pen_ = Pen{};
        pen_.foreground = pen_.background = -2;
        penKnown_ = true;
    }
    if (wanted.bold && !pen_.bold) out += strings_.bold;
    if (wanted.blink && !pen_.blink) out += strings_.blink;
    if (wanted.reverse && !pen_.reverse) out += strings_.reverse;
    if ((wanted.foreground == -1 && pen_.foreground != -1) ||
        (wanted.background == -1 && pen_.background != -1)) {
        out += strings_.coloursOff;
        pen_.foreground = pen_.background = -1;
    }
    if (wanted.foreground >= 0 && wanted.foreground != pen_.foreground)
        out += foregrounds_[static_cast<std::size_t>(wanted.foreground)];
    if (wanted.background >= 0 && wanted.background != pen_.background)
        out += backgrounds_[static_cast<std::size_t>(wanted.background)];
    pen_ = wanted;
}

std::string ScreenWriter::address(int row, int column) const {
    return expanded(strings_.cursorAddress, row, column);
}

void ScreenWriter::moveTo(int row, int column, std::string& out) {
    if (row == cursorRow_ && column == cursorColumn_) return;
    out += address(row, column);
    cursorRow_ = row;
    cursorColumn_ = column;
}

void ScreenWriter::putCell(const ConsoleState& state, int row, int column, std::string& out) {
    const Cell& cell = state.cells[row][column];
    shown_[row][column] = cell;
    bool lastOfTerminal = row == rows_ - 1 && column == columns_ - 1;
    bool scrolls = lastOfTerminal && strings_.autoMargins && !strings_.deferredWrap;
    // A character in the terminal's last cell would scroll it where the cursor moves on at once: it is
    // written with the margins off, or, where they cannot be turned off, not at all (row 25 is blank on
    // every screen of the program).
    if (scrolls && (strings_.autoMarginsOff.empty() || strings_.autoMarginsOn.empty())) return;
    // Straight on from the end of the row above, where the terminal wraps there and nothing but the
    // character comes between (a change of attributes might end the wait to wrap on some terminals).
    if (wrapsTo_ == row && column == 0 && penKnown_ && penOf(cell) == pen_) {
        cursorRow_ = row;
        cursorColumn_ = 0;
    }
    wrapsTo_ = -1;
    moveTo(row, column, out);
    setPen(penOf(cell), out);
    if (scrolls) out += strings_.autoMarginsOff;
    out += glyphs_[cell.character];
    if (scrolls) out += strings_.autoMarginsOn;
    // After the last column the terminal's cursor waits to wrap or has wrapped: not known.
    if (column + 1 < columns_ && !scrolls) {
        cursorColumn_ = column + 1;
    } else {
        cursorRow_ = cursorColumn_ = -1;
        if (strings_.autoMargins && strings_.deferredWrap && column + 1 == columns_ && row + 1 < rows_)
            wrapsTo_ = row + 1;
    }
}

std::size_t ScreenWriter::rewriteCost(const ConsoleState& state, int row, int from, int to,
                                      std::size_t limit) const {
    std::size_t cost = 0;
    for (int column = from; column < to && cost <= limit; ++column) {
        const Cell& cell = state.cells[row][column];
        if (!(penOf(cell) == pen_)) return limit + 1;
        cost += glyphs_[cell.character].size();
    }
    return cost;
}

bool ScreenWriter::erase(const ConsoleState& state, int row, int from, int to, bool more, std::string& out) {
    // Only where the terminal erases in the current background, and not in reverse, where the erased
    // cells would not take the reversed colours a written blank shows.
    if (strings_.eraseCharacters.empty() || !strings_.backgroundErase || to - from < 2) return false;
    Pen pen = penOf(state.cells[row][from]);
    if (pen.reverse) return false;
    std::string erasing = expanded(strings_.eraseCharacters, to - from);
    // The cursor stays where the erase began: a cell behind the run takes an address.
    std::size_t cost = erasing.size() + (more ? address(row, to).size() : 0);
    if (cost >= static_cast<std::size_t>(to - from)) return false;
    wrapsTo_ = -1;  // an erase acts where the cursor stands, not where a character would go
    moveTo(row, from, out);
    setPen(pen, out);
    out += erasing;
    for (int column = from; column < to; ++column) shown_[row][column] = state.cells[row][column];
    return true;
}

void ScreenWriter::frame(const ConsoleState& state, std::string& out) {
    bool whole = whole_;
    if (!whole) {
        // Cleared in the terminal's own colours, which also takes what stood beside and below the grid;
        // then every cell, blanks too, since a cleared cell has the terminal's colours, not the PC's.
        resetPen(out);
        out += strings_.clearAll;
        cursorRow_ = cursorColumn_ = 0;
        whole_ = true;
    }
    auto due = [&](int row, int column) {
        return !whole || !(state.cells[row][column] == shown_[row][column]);
    };
    auto blank = [&](int row, int column) {
        unsigned char c = state.cells[row][column].character;
        return c == ' ' || c == 0;
    };
    for (int row = 0; row < screenRows; ++row) {
        int column = 0;
        while (column < screenColumns) {
            if (!due(row, column)) {
                ++column;
                continue;
            }
            // A run of blanks in one pen, all due, may go as one erase.
            if (blank(row, column)) {
                Pen pen = penOf(state.cells[row][column]);
                int end = column + 1;
                while (end < screenColumns && due(row, end) && blank(row, end) &&
                       penOf(state.cells[row][end]) == pen)
                    ++end;
                bool more = false;
                for (int after = end; after < screenColumns && !more; ++after) more = due(row, after);
                if (erase(state, row, column, end, more, out)) {
                    column = end;
                    continue;
                }
            }
            // Unchanged cells between the cursor and this one are written again where that is shorter
            // than the cursor's address.
            if (cursorRow_ == row && cursorColumn_ >= 0 && cursorColumn_ < column) {
                std::size_t jump = address(row, column).size();
                if (rewriteCost(state, row, cursorColumn_, column, jump) < jump)
                    for (int between = cursorColumn_; between < column; ++between)
                        putCell(state, row, between, out);
            }
            putCell(state, row, column, out);
            ++column;
        }
    }
    wrapsTo_ = -1;
    moveTo(state.row - 1, state.column - 1, out);
}

void ScreenWriter::notice(const std::vector<std::string>& text, std::string& out) {
    wrapsTo_ = -1;
    resetPen(out);
    out += strings_.clearAll;
    cursorRow_ = cursorColumn_ = 0;
    int row = 0;
    for (const std::string& line : text) {
        moveTo(row, 0, out);
        out += line;
        auto length = static_cast<int>(line.size());
        cursorColumn_ = length < columns_ ? length : -1;
        if (cursorColumn_ < 0) cursorRow_ = -1;
        ++row;
    }
    moveTo(std::min(row, rows_ - 1), 0, out);
    whole_ = false;  // the grid is not on the terminal
}

}  // namespace tongen
