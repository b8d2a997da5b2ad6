// keyview: runs the terminal host alone and shows every key text it reads as hex codes, so an
// end-to-end test proves the key mapping, the glyphs and the colours in a real terminal.
//
//   keyview          row 2 reads "keys NNNN: XX XX" for the last key; rows 4 .. 24 list the last 21
//   keyview glyphs   also the 256 glyphs (rows 4 .. 19, columns 1 .. 16: code 16 x row + column)
//                    and the 16 x 8 colours (rows 4 .. 19 by foreground, columns 21 .. 28 by
//                    background, and blinking in columns 31 .. 38)
//   --log FILE       also writes "ready" to FILE once the terminal is set up, then each key's line,
//                    and "end STATUS" as it ends,
//                    for a test that cannot read the screen (a real emulator under Xvfb)
// Ctrl+X twice in a row ends it (status 0); a signal ends it with 128 + its number.
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/console/console_host.h"
#include "platform/console/key_decoder.h"
#include "platform/console/terminal.h"

namespace {

tongen::ConsoleState screen;

void put(int row, int column, std::string_view text, int foreground = 7, int background = 0,
         bool blink = false) {
    for (unsigned char c : text) {
        if (column > tongen::screenColumns) break;
        tongen::Cell& cell = screen.cells[row - 1][column - 1];
        cell.character = c;
        cell.foreground = static_cast<unsigned char>(foreground);
        cell.background = static_cast<unsigned char>(background);
        cell.blink = blink;
        ++column;
    }
    ++screen.revision;
}

void clearRow(int row) {
    put(row, 1, std::string(tongen::screenColumns, ' '));
}

void drawGlyphsAndColours() {
    put(3, 1, "glyphs 16 x code row + column; colours by foreground row, background column");
    for (int high = 0; high < 16; ++high)
        for (int low = 0; low < 16; ++low) {
            char code = static_cast<char>(high * 16 + low);
            put(4 + high, 1 + low, std::string_view(&code, 1));
        }
    for (int fg = 0; fg < 16; ++fg)
        for (int bg = 0; bg < 8; ++bg) {
            put(4 + fg, 21 + bg, "#", fg, bg);
            put(4 + fg, 31 + bg, "#", fg, bg, true);
        }
}

}  // namespace

int main(int argc, char** argv) {
    bool glyphs = false;
    const char* logPath = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "glyphs") == 0) {
            glyphs = true;
        } else if (std::strcmp(argv[i], "--log") == 0 && i + 1 < argc) {
            logPath = argv[++i];
        } else {
            std::fputs("usage: keyview [glyphs] [--log FILE]\n", stderr);
            return 2;
        }
    }
    std::setlocale(LC_ALL, "");
    if (!tongen::haveInteractiveTerminal()) {
        std::fputs("keyview: needs an interactive terminal\n", stderr);
        return 2;
    }
    std::string why;
    auto host = tongen::openTerminal(why);
    if (!host) {
        std::fprintf(stderr, "keyview: cannot set up the terminal: %s\n", why.c_str());
        return 2;
    }
    std::FILE* log = logPath ? std::fopen(logPath, "w") : nullptr;
    if (logPath && !log) {
        tongen::closeTerminal();
        std::fprintf(stderr, "keyview: cannot write %s\n", logPath);
        return 2;
    }
    if (log) {
        std::fputs("ready\n", log);
        std::fflush(log);
    }
    put(1, 1, "keyview: each key as its PC key text in hex; Ctrl+X twice ends");
    put(2, 1, "keys 0000:");
    put(25, 1, "row 25: the last row of the grid", 14, 1);
    if (glyphs) drawGlyphsAndColours();
    screen.row = 2;
    screen.column = 11;

    int status = 0;
    int count = 0;
    int historyRow = 4;
    std::string previous;
    try {
        for (;;) {
            host->present(screen);
            host->checkEvents();
            std::string key;
            if (!host->pollKey(key)) {
                host->idleWait();
                continue;
            }
            if (key == "\x18" && previous == "\x18") break;
            previous = key;
            ++count;
            char label[32];
            std::snprintf(label, sizeof label, "keys %04d: ", count % 10000);
            std::string line = label + tongen::keyTextHex(key);
            if (log) {
                std::fprintf(log, "%s\n", line.c_str());
                std::fflush(log);
            }
            clearRow(2);
            put(2, 1, line);
            screen.column = static_cast<int>(line.size()) + 1;
            if (!glyphs) {
                // The list scrolls: the last 21 keys are always on the screen.
                if (historyRow > 24) {
                    for (int r = 4; r < 24; ++r)
                        for (int c = 0; c < tongen::screenColumns; ++c)
                            screen.cells[r - 1][c] = screen.cells[r][c];
                    clearRow(24);
                    historyRow = 24;
                }
                put(historyRow++, 1, line);
            }
        }
    } catch (const tongen::ProgramInterrupted& interrupted) {
        status = 128 + interrupted.signalNumber;
    }
    tongen::closeTerminal();
    tongen::installConsoleHost(nullptr);
    if (log) {
        // The emulator's own exit status is no witness: st, for one, exits 1 when the pty reports EIO
        // before it has seen its child end.
        std::fprintf(log, "end %d\n", status);
        std::fclose(log);
    }
    return status;
}
