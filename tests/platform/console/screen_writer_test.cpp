// The screen writer against a terminal of the test's own that reads what it writes: screens in every
// colour and glyph, changed at random over many frames, must stand on the terminal cell for cell, with
// the cursor where the console has it, nothing scrolled and nothing written beside the grid, for the
// terminfo entries of the terminals tongen meets and for terminals whose margins wrap at once. A colour
// is sent only where it changes.
#include <curses.h>
#include <gtest/gtest.h>
#include <term.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console.h"
#include "platform/console/cp437.h"
#include "platform/console/key_decoder.h"
#include "platform/console/screen_writer.h"
#include "platform/console/terminal.h"

namespace tongen {
namespace {

// A terminal of the xterm family, as far as the writer's strings go: cursor addressing, clearing,
// erasing characters (in the current background), SGR, the auto margins (with or without the deferred
// wrap) and UTF-8 text. Whatever else it meets fails the test.
class TestTerminal {
  public:
    struct Shown {
        char32_t character = U' ';
        int foreground = -1, background = -1;  // -1: the terminal's own colour
        bool bold = false, blink = false, reverse = false;
    };

    TestTerminal(int rowCount, int columnCount, bool deferredWrap)
        : rows_(rowCount),
          columns_(columnCount),
          deferredWrap_(deferredWrap),
          cells_(static_cast<std::size_t>(rowCount * columnCount)) {
        // Something stood there before: a clear must take it.
        for (auto& cell : cells_) cell.character = U'~';
    }

    void feed(std::string_view bytes) {
        for (std::size_t i = 0; i < bytes.size();) {
            auto byte = static_cast<unsigned char>(bytes[i]);
            if (byte == 0x1b) {
                i = escape(bytes, i + 1);
            } else if (byte == 0x0e || byte == 0x0f) {
                ++i;  // the character set shifts of sgr0
            } else if (byte < 0x20 || byte == 0x7f) {
                ADD_FAILURE() << "control byte " << int(byte);
                ++i;
            } else {
                std::size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
                char32_t c = length == 1 ? byte : byte & (0x7F >> length);
                for (std::size_t k = 1; k < length; ++k)
                    c = (c << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
                print(c);
                i += length;
            }
        }
    }

    const Shown& at(int row, int column) const {
        return cells_[static_cast<std::size_t>(row * columns_ + column)];
    }
    int row() const { return row_; }
    int column() const { return column_; }
    int scrolls() const { return scrolls_; }
    int colourChanges() const { return colourChanges_; }

  private:
    Shown& cell(int row, int column) { return cells_[static_cast<std::size_t>(row * columns_ + column)]; }
    Shown blank() const {
        Shown erased;
        erased.background = pen_.background;
        return erased;
    }

    std::size_t escape(std::string_view bytes, std::size_t i) {
        if (i < bytes.size() && bytes[i] == '(') return i + 2;  // a character set: ESC ( B
        if (i >= bytes.size() || bytes[i] != '[') {
            ADD_FAILURE() << "escape sequence " << std::string(bytes.substr(i - 1, 4));
            return i + 1;
        }
        ++i;
        bool isPrivate = i < bytes.size() && bytes[i] == '?';
        if (isPrivate) ++i;
        std::vector<int> values{-1};
        for (; i < bytes.size() && ((bytes[i] >= '0' && bytes[i] <= '9') || bytes[i] == ';'); ++i) {
            if (bytes[i] == ';') {
                values.push_back(-1);
            } else {
                values.back() = (values.back() < 0 ? 0 : values.back() * 10) + (bytes[i] - '0');
            }
        }
        if (i >= bytes.size()) {
            ADD_FAILURE() << "a control sequence cut off";
            return i;
        }
        char final = bytes[i];
        auto value = [&](std::size_t k, int absent) {
            return k < values.size() && values[k] >= 0 ? values[k] : absent;
        };
        wrapPending_ = false;
        if (isPrivate && (final == 'h' || final == 'l') && value(0, 0) == 7) {
            autoMargins_ = final == 'h';
        } else if (final == 'H') {
            row_ = std::min(value(0, 1), rows_) - 1;
            column_ = std::min(value(1, 1), columns_) - 1;
        } else if (final == 'J') {
            int from = value(0, 0) == 2 ? 0 : row_ * columns_ + column_;
            for (int k = from; k < rows_ * columns_; ++k) cells_[static_cast<std::size_t>(k)] = blank();
        } else if (final == 'X') {
            for (int k = 0; k < value(0, 1) && column_ + k < columns_; ++k) cell(row_, column_ + k) = blank();
        } else if (final == 'm') {
            ++colourChanges_;
            for (std::size_t k = 0; k < values.size(); ++k) {
                int v = value(k, 0);
                if (v == 0)
                    pen_ = Shown{};
                else if (v == 1)
                    pen_.bold = true;
                else if (v == 5)
                    pen_.blink = true;
                else if (v == 7)
                    pen_.reverse = true;
                else if (v >= 30 && v <= 37)
                    pen_.foreground = v - 30;
                else if (v >= 40 && v <= 47)
                    pen_.background = v - 40;
                else if (v >= 90 && v <= 97)
                    pen_.foreground = v - 90 + 8;
                else if (v >= 100 && v <= 107)
                    pen_.background = v - 100 + 8;
                else if (v == 39)
                    pen_.foreground = -1;
                else if (v == 49)
                    pen_.background = -1;
                else if ((v == 38 || v == 48) && value(k + 1, 0) == 5) {
                    (v == 38 ? pen_.foreground : pen_.background) = value(k + 2, 0);
                    k += 2;
                } else {
                    ADD_FAILURE() << "SGR " << v;
                }
            }
        } else {
            ADD_FAILURE() << "control sequence ending in " << final;
        }
        return i + 1;
    }

    void lineFeed() {
        if (row_ + 1 < rows_) {
            ++row_;
            return;
        }
        ++scrolls_;
        cells_.erase(cells_.begin(), cells_.begin() + columns_);
        cells_.resize(static_cast<std::size_t>(rows_ * columns_));
    }

    void print(char32_t c) {
        if (wrapPending_ && autoMargins_) {
            column_ = 0;
            lineFeed();
        }
        wrapPending_ = false;
        Shown& target = cell(row_, column_);
        target = pen_;
        target.character = c;
        if (column_ + 1 < columns_) {
            ++column_;
        } else if (autoMargins_) {
            if (deferredWrap_) {
                wrapPending_ = true;
            } else {
                column_ = 0;
                lineFeed();
            }
        }
    }

    int rows_, columns_;
    bool deferredWrap_;
    std::vector<Shown> cells_;
    Shown pen_;
    int row_ = 0, column_ = 0;
    bool wrapPending_ = false;
    bool autoMargins_ = true;
    int scrolls_ = 0;
    int colourChanges_ = 0;
};

constexpr int ansiOfPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// A console cell as the terminal must show it: the glyph, and the PC colours as terminal colours, with
// bold for bright where the terminal has only eight, and reverse for dark on light where it has none.
TestTerminal::Shown expected(const Cell& cell, const TerminalStrings& strings) {
    TestTerminal::Shown shown;
    shown.character = strings.utf8 ? (cell.character == 0 ? U' ' : cp437Glyph(cell.character))
                                   : static_cast<char32_t>(cp437Ascii(cell.character));
    int fg = cell.foreground, bg = cell.background;
    if (strings.colours >= 16) {
        shown.foreground = ansiOfPc[fg & 7] + (fg >= 8 ? 8 : 0);
        shown.background = ansiOfPc[bg];
    } else if (strings.colours >= 8) {
        shown.foreground = ansiOfPc[fg & 7];
        shown.background = ansiOfPc[bg];
        shown.bold = fg >= 8;
    } else {
        shown.bold = fg >= 8;
        shown.reverse = bg != 0 && (fg & 7) == 0;
    }
    shown.blink = cell.blink;
    return shown;
}

// The terminal shows state whole: every cell of the grid (a blank only by its background, as an erase
// leaves it), the cursor, nothing scrolled, and nothing beside or below the grid.
::testing::AssertionResult showsWhole(const TestTerminal& terminal, const ConsoleState& state,
                                      const TerminalStrings& strings, int rowCount, int columnCount) {
    // The terminal's last cell, where writing it would scroll and the margins cannot be switched off, is
    // left as it is (the program's row 25 is blank).
    bool lastCellLeft = strings.autoMargins && !strings.deferredWrap && strings.autoMarginsOff.empty();
    for (int r = 0; r < rowCount; ++r)
        for (int c = 0; c < columnCount; ++c) {
            const TestTerminal::Shown& got = terminal.at(r, c);
            if (lastCellLeft && r == rowCount - 1 && c == columnCount - 1) continue;
            if (r >= screenRows || c >= screenColumns) {
                if (got.character != U' ' || got.background != -1)
                    return ::testing::AssertionFailure()
                           << "written outside the grid at " << r + 1 << "," << c + 1;
                continue;
            }
            TestTerminal::Shown want = expected(state.cells[r][c], strings);
            bool same = got.character == want.character && got.background == want.background &&
                        got.reverse == want.reverse;
            if (want.character != U' ')
                same = same && got.foreground == want.foreground && got.bold == want.bold &&
                       got.blink == want.blink;
            if (!same)
                return ::testing::AssertionFailure()
                       << "cell " << r + 1 << "," << c + 1 << ": U+" << std::hex << int(got.character)
                       << std::dec << " " << got.foreground << "/" << got.background
                       << (got.bold ? " bold" : "") << (got.blink ? " blink" : "")
                       << (got.reverse ? " reverse" : "") << ", not U+" << std::hex << int(want.character)
                       << std::dec << " " << want.foreground << "/" << want.background;
        }
    if (terminal.scrolls() != 0) return ::testing::AssertionFailure() << "the terminal scrolled";
    if (terminal.row() != state.row - 1 || terminal.column() != state.column - 1)
        return ::testing::AssertionFailure()
               << "the cursor at " << terminal.row() + 1 << "," << terminal.column() + 1 << ", not "
               << state.row << "," << state.column;
    return ::testing::AssertionSuccess();
}

// The strings of a terminfo entry, as the terminal host reads them.
TerminalStrings entryStrings(const char* term, bool utf8 = true) {
    int error = 0;
    EXPECT_EQ(setupterm(term, STDOUT_FILENO, &error), OK) << "no terminfo entry " << term;
    TerminalStrings strings = terminalStrings(utf8);
    if (cur_term) del_curterm(cur_term);
    cur_term = nullptr;
    return strings;
}

void scribble(ConsoleState& state, std::mt19937& random) {
    auto pick = [&random](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    int runs = pick(1, 6);
    for (int k = 0; k < runs; ++k) {
        int row = pick(0, screenRows - 1), column = pick(0, screenColumns - 1);
        int length = pick(1, 90);
        // Mostly one pen for a run, as the screens write; blanks in runs, and now and then the glyphs
        // of every code.
        Cell pen;
        pen.foreground = static_cast<unsigned char>(pick(0, 3) == 0 ? pick(0, 15) : 7);
        pen.background = static_cast<unsigned char>(pick(0, 3) == 0 ? pick(0, 7) : 0);
        pen.blink = pick(0, 9) == 0;
        bool blanks = pick(0, 2) == 0;
        for (int i = 0; i < length; ++i) {
            Cell& cell = state.cells[row][column];
            cell = pen;
            cell.character = static_cast<unsigned char>(blanks ? (pick(0, 5) == 0 ? 0 : ' ') : pick(0, 255));
            if (++column == screenColumns) {
                column = 0;
                row = (row + 1) % screenRows;
            }
        }
    }
    state.row = pick(1, screenRows);
    state.column = pick(1, screenColumns);
    ++state.revision;
}

struct WriterCase {
    const char* what;
    const char* term;
    bool utf8;
    int rowCount, columnCount;
    bool deferredWrap;   // as the entry has it, or taken away: the margins wrap at once
    bool marginsSwitch;  // the entry's rmam and smam kept
};

TEST(ScreenWriter, EveryFrameStandsOnTheTerminalWhole) {
    const WriterCase cases[] = {
        {"xterm-256color", "xterm-256color", true, 25, 80, true, true},
        {"xterm-256color, a larger terminal", "xterm-256color", true, 30, 100, true, true},
        {"tmux-256color (no background erase)", "tmux-256color", true, 25, 80, true, true},
        {"linux: eight colours, bright as bold", "linux", true, 25, 80, true, true},
        {"vt100: no colour, padded strings", "vt100", true, 25, 80, true, true},
        {"xterm-256color in an ASCII locale", "xterm-256color", false, 25, 80, true, true},
        {"margins that wrap at once, switched off for the last cell", "xterm-256color", true, 25, 80, false,
         true},
        {"margins that wrap at once and cannot be switched off", "xterm-256color", true, 25, 80, false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TerminalStrings strings = entryStrings(c.term, c.utf8);
        strings.deferredWrap = c.deferredWrap && strings.deferredWrap;
        if (!c.marginsSwitch) strings.autoMarginsOff = strings.autoMarginsOn = "";
        ScreenWriter writer(strings);
        writer.setSize(c.rowCount, c.columnCount);
        TestTerminal terminal(c.rowCount, c.columnCount, strings.deferredWrap);
        ConsoleState state;
        std::mt19937 random(2125);
        for (int frame = 0; frame < 400; ++frame) {
            scribble(state, random);
            if (frame % 97 == 50) {
                // A size notice and back, as a resize to a small terminal and back gives.
                std::string noticeBytes;
                writer.notice({"tongen needs a terminal of 80 x 25;", "this one is 60 x 20."}, noticeBytes);
                terminal.feed(noticeBytes);
                writer.forget();
            }
            std::string out;
            writer.frame(state, out);
            terminal.feed(out);
            ASSERT_TRUE(showsWhole(terminal, state, strings, c.rowCount, c.columnCount)) << "frame " << frame;
        }
    }
}

// The sweep's live row, as it changes from step to step: the digits of the frequency and the count.
void liveRow(ConsoleState& state, const std::string& frequency, int count, int foreground) {
    std::string text = "Frequenz: " + frequency;
    text.resize(25, ' ');
    text += "Hz  " + std::string(25, ' ') + "(Cycl.: " + std::to_string(count) + " )  ";
    for (std::size_t i = 0; i < text.size(); ++i) {
        Cell& cell = state.cells[11][3 + i];
        cell.character = static_cast<unsigned char>(text[i]);
        cell.foreground = static_cast<unsigned char>(foreground);
        cell.background = 0;
    }
    state.row = 13;
    state.column = 1;
    ++state.revision;
}

TEST(ScreenWriter, SendsAColourOnlyWhereItChanges) {
    for (const char* term : {"xterm-256color", "tmux-256color", "linux"}) {
        SCOPED_TRACE(term);
        TerminalStrings strings = entryStrings(term);
        ScreenWriter writer(strings);
        TestTerminal terminal(25, 80, true);
        ConsoleState state;
        // The rest of the screen in 7 on 0, the live row in green: the first step's green is a change.
        liveRow(state, " 40.04", 1, 2);
        std::string out;
        writer.frame(state, out);
        liveRow(state, " 40.08", 2, 2);
        writer.frame(state, out);
        terminal.feed(out);
        int before = terminal.colourChanges();
        // Steps in the same colour: the digits only, no attribute or colour at all.
        for (int step = 3; step <= 300; ++step) {
            char frequency[16];
            std::snprintf(frequency, sizeof frequency, " %.2f", 40.0 * std::pow(1.001, step));
            liveRow(state, frequency, step, 2);
            out.clear();
            writer.frame(state, out);
            terminal.feed(out);
            ASSERT_TRUE(showsWhole(terminal, state, strings, 25, 80)) << "step " << step;
            ASSERT_EQ(terminal.colourChanges(), before) << "step " << step << ": " << keyTextHex(out);
        }
        // A new colour is sent once, for the first cell that has it.
        liveRow(state, " 41.00", 301, 6);
        out.clear();
        writer.frame(state, out);
        terminal.feed(out);
        EXPECT_TRUE(showsWhole(terminal, state, strings, 25, 80));
        EXPECT_EQ(terminal.colourChanges(), before + 1) << keyTextHex(out);
    }
}

TEST(ScreenWriter, PaddingIsNeverSent) {
    const std::pair<const char*, const char*> cases[] = {
        {"\x1b[H\x1b[J$<50>", "\x1b[H\x1b[J"},
        {"\x1b[%i%p1%d;%p2%dH$<5>", "\x1b[%i%p1%d;%p2%dH"},
        {"a$<2*/>b$<1.5>", "ab"},
        {"$<>$5$<x>", "$<>$5$<x>"},  // not padding: kept as they are
    };
    for (const auto& [text, without] : cases) EXPECT_EQ(withoutPadding(text), without) << text;
}

}  // namespace
}  // namespace tongen
