// The 80 x 25 cell model, the keyboard reads and the seam to the console host. Everything here belongs
// to the program thread.
#include "platform/console.h"

#include <stdexcept>
#include <string>

#include "platform/console/console_host.h"
#include "platform/error.h"

namespace tongen {

namespace {

ConsoleState state;
ConsoleHost* host = nullptr;
ToneCounter toneCounter = nullptr;
// The revision the host last showed; a fresh host has shown nothing.
std::uint64_t presentedRevision = 0;
bool presentedAny = false;
// A screen that polls readKey twice running, finding no key and doing nothing in between (no tone
// appended, no cell or cursor changed, no screen entered), has nothing to do but wait for a key: the host
// may then sleep until one comes, however long. Anything the program did between the two reads means it
// is under way (a sweep's repeated run writes its live row after the menu's empty poll, then reads again
// before its first tone), so that read does not sleep; nor does the first empty read after a key.
struct ReadMark {
    std::uint64_t tones = 0;     // the tone counter's count
    std::uint64_t revision = 0;  // the console's revision: cells and cursor
    std::uint64_t screens = 0;   // screens entered
    bool operator==(const ReadMark&) const = default;
};
std::uint64_t screensEntered = 0;
ReadMark markAtEmptyRead;      // what had been done at the last empty read
bool emptyReadBefore = false;  // the last read found no key, and no key was taken since

constexpr int inputLimit = 255;  // characters an edited line holds

void changed() {
    ++state.revision;
}

// The cell a write leaves behind, in the colours in force: 16 .. 31 blink, only background mod 8 shows.
Cell blankCell(unsigned char character = ' ') {
    Cell cell;
    cell.character = character;
    cell.foreground = static_cast<unsigned char>(state.foreground % 16);
    cell.blink = state.foreground >= 16;
    cell.background = static_cast<unsigned char>(state.background % 8);
    return cell;
}

// Rows 2 .. 24 move up one, row 24 comes in blank; row 25 stays.
void scrollWindow() {
    for (int r = 0; r + 1 < windowRows; ++r)
        for (int c = 0; c < screenColumns; ++c) state.cells[r][c] = state.cells[r + 1][c];
    for (int c = 0; c < screenColumns; ++c) state.cells[windowRows - 1][c] = blankCell();
}

// Column 1 of the next row; from row 24 or 25 the window scrolls and the cursor is on row 24.
void nextRow() {
    if (state.row >= windowRows) {
        scrollWindow();
        state.row = windowRows;
    } else {
        ++state.row;
    }
    state.column = 1;
}

// A character written to column 80 of row 24 left the wrap pending; whatever comes next does it first.
void finishDeferredWrap() {
    if (!state.wrapDeferred) return;
    state.wrapDeferred = false;
    scrollWindow();
    state.row = windowRows;
    state.column = 1;
}

void putCharacter(unsigned char character) {
    finishDeferredWrap();
    state.cells[state.row - 1][state.column - 1] = blankCell(character);
    if (state.column < screenColumns) {
        ++state.column;
    } else if (state.row == windowRows) {
        state.wrapDeferred = true;
        state.column = 1;
    } else {
        nextRow();
    }
}

void lineEnd() {
    finishDeferredWrap();
    nextRow();
}

void writeUnfitted(std::string_view text) {
    for (char c : text) putCharacter(static_cast<unsigned char>(c));
}

// A text of at most 80 characters that would pass column 80 starts on the next row.
void fitRule(std::size_t length) {
    if (length <= static_cast<std::size_t>(screenColumns) &&
        state.column + static_cast<int>(length) - 1 > screenColumns)
        lineEnd();
}

// Steps back over the last character of an edited line and blanks its cell.
void eraseLastCharacter() {
    if (state.wrapDeferred) {
        // The character is still in column 80 of row 24: nothing has scrolled yet.
        state.wrapDeferred = false;
        state.column = screenColumns;
    } else if (state.column > 1) {
        --state.column;
    } else if (state.row > 1) {
        --state.row;
        state.column = screenColumns;
    }
    state.cells[state.row - 1][state.column - 1] = blankCell();
}

std::string waitForInputKey() {
    for (;;) {
        serviceConsoleHost();
        if (host == nullptr) throw std::logic_error("inputNumber without a console host");
        std::string key;
        if (host->pollKey(key)) {
            emptyReadBefore = false;
            return key;
        }
        host->idleWait();
    }
}

}  // namespace

const ConsoleState& consoleState() {
    return state;
}

void resetConsole() {
    std::uint64_t revision = state.revision;
    state = ConsoleState{};
    state.revision = revision + 1;  // keeps counting, so a host sees the reset as a change
    emptyReadBefore = false;
}

void clearScreen() {
    for (auto& row : state.cells)
        for (auto& cell : row) cell = blankCell();
    state.row = 1;
    state.column = 1;
    state.wrapDeferred = false;
    changed();
}

void setColor(int foreground, int background) {
    if (foreground < 0 || foreground > 31 || background < 0 || background > 15)
        throw IllegalFunctionCall("setColor(" + std::to_string(foreground) + ", " +
                                  std::to_string(background) + ")");
    state.foreground = foreground;
    state.background = background;
    changed();
}

void locate(int row, int column) {
    if (row < 1 || row > screenRows || column < 1 || column > screenColumns)
        throw IllegalFunctionCall("locate(" + std::to_string(row) + ", " + std::to_string(column) + ")");
    state.row = row;
    state.column = column;
    state.wrapDeferred = false;
    changed();
}

void locateRow(int row) {
    locate(row, state.column);
}

int cursorRow() {
    return state.row;
}
int cursorColumn() {
    return state.column;
}

void printText(std::string_view text) {
    fitRule(text.size());
    writeUnfitted(text);
    changed();
}

void printNumber(double x, NumberForm form) {
    printText(numberText(x, form));
}
void printNumber(Hundredths x, NumberForm form) {
    printText(numberText(x, form));
}

void printNewLine() {
    lineEnd();
    changed();
}

void printSpaces(int count) {
    for (int i = 0; i < count; ++i) putCharacter(' ');
    changed();
}

void nextPrintZone() {
    // Zones of 14 columns from column 1; none starts at 71 or later, which ends the line instead.
    int c = state.column;
    int next = c + 14 - (c - 1) % 14;
    if (next >= 71) {
        lineEnd();
    } else {
        for (int i = c; i < next; ++i) putCharacter(' ');
    }
    changed();
}

std::string readKey() {
    serviceConsoleHost();
    if (host == nullptr) return "";
    std::string key;
    if (host->pollKey(key)) {
        emptyReadBefore = false;
        return key;
    }
    // A screen that holds a tone paces itself on the tone queue; one that only polls may sleep here.
    ReadMark mark{toneCounter ? toneCounter() : 0, state.revision, screensEntered};
    if (emptyReadBefore && mark == markAtEmptyRead) host->idleWait();
    markAtEmptyRead = mark;
    emptyReadBefore = true;
    return "";
}

void noteScreenEntered() {
    ++screensEntered;
}

std::string upperCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        unsigned char code = static_cast<unsigned char>(c);
        if (code >= 'a' && code <= 'z') code = static_cast<unsigned char>(code - 32);
        // Code page 437's small letters that have a capital: ä ö ü é ñ å ç.
        else if (code == 0x84)
            code = 0x8E;
        else if (code == 0x94)
            code = 0x99;
        else if (code == 0x81)
            code = 0x9A;
        else if (code == 0x82)
            code = 0x90;
        else if (code == 0xA4)
            code = 0xA5;
        else if (code == 0x86)
            code = 0x8F;
        else if (code == 0x87)
            code = 0x80;
        c = static_cast<char>(code);
    }
    return out;
}

double inputNumber() {
    writeUnfitted("? ");
    changed();
    std::string line;
    for (;;) {
        std::string key = waitForInputKey();
        if (key == keyEnter) break;
        if (key == keyBackspace || key == keyLeft) {
            if (!line.empty()) {
                line.pop_back();
                eraseLastCharacter();
            }
        } else if (key == keyEscape) {
            for (; !line.empty(); line.pop_back()) eraseLastCharacter();
        } else if (!key.empty() && line.size() < static_cast<std::size_t>(inputLimit)) {
            // An extended key has no character of its own: it adds code 0.
            char character = key.size() == 1 ? key[0] : '\0';
            line += character;
            putCharacter(static_cast<unsigned char>(character));
        }
        changed();
    }
    lineEnd();
    changed();
    return numberValue(line);
}

void installConsoleHost(ConsoleHost* newHost) {
    host = newHost;
    presentedAny = false;
}

ConsoleHost* consoleHost() {
    return host;
}

void releaseConsoleHost() {
    if (host) host->release();
    installConsoleHost(nullptr);
}

void setToneCounter(ToneCounter counter) {
    toneCounter = counter;
}

namespace {

void presentIfChanged() {
    if (!presentedAny || state.revision != presentedRevision) {
        host->present(state);
        presentedRevision = state.revision;
        presentedAny = true;
    }
}

}  // namespace

void serviceConsoleHost() {
    if (host == nullptr) return;
    presentIfChanged();
    host->checkEvents();
}

bool serviceConsoleHostWhileBusy() {
    if (host == nullptr) return false;
    presentIfChanged();
    host->readTypeAhead();
    host->checkEvents();
    return host->keyWaiting();
}

bool waitForConsoleHostEvent() {
    if (host == nullptr) return false;
    host->idleWait();
    return host->stopWanted();
}

}  // namespace tongen
