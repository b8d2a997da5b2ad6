// The console host on the user's terminal. Everything here runs on the program thread, except the
// signal handlers, which only set the flags below; checkEvents acts on them.
#include "platform/terminal.h"

#include <curses.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <term.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/cp437.h"
#include "platform/key_decoder.h"

namespace tongen {

namespace {

// Set by the signal handlers, read and cleared by the program thread. A signal may be handled on any
// thread (the audio thread too), so these are lock-free atomics rather than volatile flags.
std::atomic<int> endingSignal{0};  // the first of SIGINT, SIGTERM, SIGHUP, SIGQUIT
std::atomic<bool> suspendWanted{false};
std::atomic<bool> continued{false};
std::atomic<bool> resized{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "signal handlers may only touch lock-free atomics");

extern "C" void onEndingSignal(int number) {
    int none = 0;
    endingSignal.compare_exchange_strong(none, number);
}
extern "C" void onSuspend(int) {
    suspendWanted = true;
}
extern "C" void onContinue(int) {
    continued = true;
}
extern "C" void onResize(int) {
    resized = true;
}

constexpr int caughtSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT, SIGWINCH, SIGPIPE};
constexpr int caughtCount = static_cast<int>(sizeof caughtSignals / sizeof caughtSignals[0]);

// Poll interval while a screen waits for a key: short enough that a key shows at once, long enough
// that waiting costs well under 1 % of a core.
constexpr int idlePollMilliseconds = 5;

std::int64_t nowMicroseconds() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// PC colour numbers 0 .. 7 to the terminal's (ANSI order: 1 red, 4 blue, ...).
constexpr short ansiOfPc[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                               COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

// Output past ncurses' buffer: in order once a refresh has sent out what ncurses held.
void writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

class TerminalHost;
TerminalHost* openHost = nullptr;

class TerminalHost : public ConsoleHost {
  public:
    ~TerminalHost() override {
        close();
        if (openHost == this) openHost = nullptr;
    }
    bool open(std::string& why);
    void close();

    bool pollKey(std::string& keyText) override;
    void idleWait() override;
    void present(const ConsoleState& state) override;
    void checkEvents() override;

  private:
    void readInput();
    void applyProgramModes();
    void releaseTerminal();
    void retakeTerminal();
    void layout();
    void drawAll();
    void drawCell(int row, int column, const Cell& cell);
    void placeCursor();

    SCREEN* screen_ = nullptr;
    termios shellModes_{};  // as the shell left the terminal; restored on suspend and at the end
    struct sigaction previous_[caughtCount] {};
    bool released_ = false;  // suspended: the terminal belongs to the shell
    bool ending_ = false;    // a signal ends the program; nothing more is thrown
    bool utf8_ = true;
    bool boldForBright_ = false;
    bool colours_ = true;
    bool pairsFor16_ = true;
    bool tooSmall_ = false;
    bool pasteBrackets_ = false;
    KeyDecoder decoder_;
    std::deque<std::string> keys_;
    ConsoleState latest_{};  // the console as last presented, for redraws
    Cell shown_[screenRows][screenColumns]{};
    bool shownValid_ = false;  // shown_ is what the terminal shows
    std::uint64_t shownRevision_ = ~std::uint64_t{0};
};

bool TerminalHost::open(std::string& why) {
    if (tcgetattr(STDIN_FILENO, &shellModes_) != 0) {
        why = std::strerror(errno);
        return false;
    }
    // Our handlers go in before newterm, which then leaves these signals to us.
    for (int i = 0; i < caughtCount; ++i) {
        struct sigaction action {};
        sigemptyset(&action.sa_mask);
        switch (caughtSignals[i]) {
            case SIGTSTP:
                action.sa_handler = onSuspend;
                break;
            case SIGCONT:
                action.sa_handler = onContinue;
                break;
            case SIGWINCH:
                action.sa_handler = onResize;
                break;
            case SIGPIPE:
                action.sa_handler = SIG_IGN;
                break;
            default:
                action.sa_handler = onEndingSignal;
                break;
        }
        sigaction(caughtSignals[i], &action, &previous_[i]);
    }
    endingSignal = 0;
    suspendWanted = false;
    continued = false;
    resized = false;

    screen_ = newterm(nullptr, stdout, stdin);
    if (screen_ == nullptr) {
        for (int i = 0; i < caughtCount; ++i) sigaction(caughtSignals[i], &previous_[i], nullptr);
        why = "unknown terminal type";
        return false;
    }
    set_term(screen_);
    if (cursor_address == nullptr || cursor_address == reinterpret_cast<char*>(-1)) {
        // A terminal that cannot place the cursor (TERM=dumb) cannot show the grid.
        endwin();
        delscreen(screen_);
        screen_ = nullptr;
        tcsetattr(STDIN_FILENO, TCSADRAIN, &shellModes_);
        for (int i = 0; i < caughtCount; ++i) sigaction(caughtSignals[i], &previous_[i], nullptr);
        why = "the terminal cannot place the cursor";
        return false;
    }
    // No alternate screen: the last screen stays when the program ends. newterm has already queued the
    // switch to it in ncurses' own output buffer: send that out, switch back, and blank both strings
    // where ncurses keeps them (tigetstr gives its copy's text) so nothing switches again. The first
    // layout then clears the screen the program actually shows.
    refresh();
    for (const char* name : {"rmcup", "smcup"}) {
        char* text = tigetstr(name);
        if (text == nullptr || text == reinterpret_cast<char*>(-1)) continue;
        if (name[0] == 'r') writeAll(text);
        text[0] = '\0';
    }
    clearok(curscr, TRUE);
    utf8_ = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    colours_ = has_colors();
    if (colours_) {
        start_color();
        if (COLORS >= 16 && COLOR_PAIRS > 128) {
            // Pairs 1 .. 128 for the 16 x 8 colour pairs; pair 0 stays the terminal's own default.
            pairsFor16_ = true;
            boldForBright_ = false;
            for (int fg = 0; fg < 16; ++fg)
                for (int bg = 0; bg < 8; ++bg)
                    init_pair(static_cast<short>(1 + fg * 8 + bg),
                              static_cast<short>(ansiOfPc[fg & 7] + (fg >= 8 ? 8 : 0)), ansiOfPc[bg]);
        } else if (COLOR_PAIRS >= 64) {
            // Eight colours (the linux console has 64 pairs): bright is bold, and 7 on 0 is pair 0,
            // declared to be the terminal's default white on black.
            pairsFor16_ = false;
            boldForBright_ = true;
            assume_default_colors(COLOR_WHITE, COLOR_BLACK);
            for (int fg = 0; fg < 8; ++fg)
                for (int bg = 0; bg < 8; ++bg) {
                    int pair = (fg * 8 + bg + 8) % 64;
                    if (pair != 0) init_pair(static_cast<short>(pair), ansiOfPc[fg], ansiOfPc[bg]);
                }
        } else {
            colours_ = false;
        }
    }
    if (!colours_) boldForBright_ = true;
    const char* pasteOn = tigetstr("BE");
    pasteBrackets_ = pasteOn != nullptr && pasteOn != reinterpret_cast<char*>(-1);
    decoder_.addTerminfoSequences();
    applyProgramModes();
    scrollok(stdscr, FALSE);
    leaveok(stdscr, FALSE);
    curs_set(1);
    resized = false;
    layout();  // the size as it is now; a signal from here on is seen by checkEvents
    return true;
}

// Like cbreak, with the signal keys kept as signals: no line editing, no echo, no flow control, CR
// left as CR, and read() returning at once with what has arrived.
void TerminalHost::applyProgramModes() {
    termios modes = shellModes_;
    modes.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ECHONL | IEXTEN));
    modes.c_lflag |= ISIG;
    modes.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL | INLCR | IGNCR));
    modes.c_cc[VMIN] = 0;
    modes.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &modes);
    def_prog_mode();  // ncurses' own record of the program's modes
    if (pasteBrackets_) writeAll(tigetstr("BE"));
}

// Output gathered from ncurses' terminfo calls, sent with writeAll in order with our own.
std::string gathered;
int gather(SCREEN*, int c) {
    gathered.push_back(static_cast<char>(c));
    return c;
}

// The terminal back to the shell: modes as they were, the screen left as it is, plain attributes, the
// cursor on the row below the grid (the terminal scrolls by one if it has just 25 rows). Not endwin:
// it blanks the terminal's last line to reset the background, which would take row 25 of the grid.
void TerminalHost::releaseTerminal() {
    // A shell may take the terminal back while this runs (its job already reported stopped); the
    // writes and mode changes then must not stop us with SIGTTOU, or the stop we are about to make
    // would follow a resume and need a second fg.
    struct sigaction ignore {
    }, previousTtou{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGTTOU, &ignore, &previousTtou);

    int lastRow = tooSmall_ ? 2 : screenRows;
    if (lastRow > LINES) lastRow = LINES;
    attrset(A_NORMAL);
    move(lastRow - 1, 0);
    refresh();  // everything ncurses holds is out; what follows goes straight to the terminal
    gathered.clear();
    vidputs_sp(screen_, A_NORMAL, gather);  // ncurses knows the attributes are plain again
    if (pasteBrackets_) {
        const char* pasteOff = tigetstr("BD");
        if (pasteOff != nullptr && pasteOff != reinterpret_cast<char*>(-1)) gathered += pasteOff;
    }
    if (cursor_address != nullptr) gathered += tparm(cursor_address, lastRow - 1, 0);
    gathered += "\r\n";
    writeAll(gathered);
    tcsetattr(STDIN_FILENO, TCSADRAIN, &shellModes_);
    sigaction(SIGTTOU, &previousTtou, nullptr);
    released_ = true;
}

void TerminalHost::retakeTerminal() {
    // The shell may have changed the modes meanwhile; the end restores those.
    tcgetattr(STDIN_FILENO, &shellModes_);
    applyProgramModes();
    // The shell has written and moved the cursor: ncurses clears and redraws all at the next refresh.
    released_ = false;
    resized = true;  // the size may have changed while the shell had the terminal
    shownValid_ = false;
    clearok(curscr, TRUE);
    layout();
}

void TerminalHost::close() {
    if (screen_ == nullptr) return;
    if (!released_) releaseTerminal();
    delscreen(screen_);  // without endwin: releaseTerminal has done its part
    screen_ = nullptr;
    for (int i = 0; i < caughtCount; ++i) {
        if (caughtSignals[i] == SIGPIPE) continue;  // stays ignored
        sigaction(caughtSignals[i], &previous_[i], nullptr);
    }
}

void TerminalHost::readInput() {
    char bytes[256];
    std::vector<std::string> decoded;
    for (;;) {
        ssize_t n = read(STDIN_FILENO, bytes, sizeof bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        decoder_.feed(std::string_view(bytes, static_cast<std::size_t>(n)), nowMicroseconds(), decoded);
    }
    decoder_.idle(nowMicroseconds(), decoded);
    for (auto& k : decoded) keys_.push_back(std::move(k));
}

bool TerminalHost::pollKey(std::string& keyText) {
    if (released_) return false;
    if (keys_.empty()) readInput();
    if (keys_.empty()) return false;
    keyText = std::move(keys_.front());
    keys_.pop_front();
    return true;
}

void TerminalHost::idleWait() {
    if (!keys_.empty()) return;
    int timeout = idlePollMilliseconds;
    if (decoder_.pending()) {
        // Wake when a pending Escape is due to be settled.
        std::int64_t left = decoder_.settleMicroseconds() - nowMicroseconds();
        int leftMilliseconds = left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
        if (leftMilliseconds < timeout) timeout = leftMilliseconds;
    }
    pollfd input{STDIN_FILENO, POLLIN, 0};
    int ready = poll(&input, 1, timeout);
    // A hung-up terminal polls ready forever; sleep out the interval then, never spin.
    if (ready > 0 && (input.revents & (POLLHUP | POLLERR | POLLNVAL)) && !(input.revents & POLLIN))
        poll(nullptr, 0, timeout);
}

void TerminalHost::drawCell(int row, int column, const Cell& cell) {
    attr_t attributes = A_NORMAL;
    short pair = 0;
    int fg = cell.foreground & 15;
    int bg = cell.background & 7;
    if (cell.blink) attributes |= A_BLINK;
    if (boldForBright_ && fg >= 8) attributes |= A_BOLD;
    if (colours_) {
        pair = pairsFor16_ ? static_cast<short>(1 + fg * 8 + bg)
                           : static_cast<short>(((fg & 7) * 8 + bg + 8) % 64);
    } else if (bg != 0 && (fg & 7) == 0) {
        attributes |= A_REVERSE;  // dark on light without colours
    }
    wchar_t text[2] = {L' ', L'\0'};
    if (utf8_)
        text[0] = cell.character == 0 ? L' ' : static_cast<wchar_t>(cp437Glyph(cell.character));
    else
        text[0] = static_cast<wchar_t>(cp437Ascii(cell.character));  // not a UTF-8 locale
    cchar_t drawn;
    setcchar(&drawn, text, attributes, pair, nullptr);
    mvadd_wch(row, column, &drawn);
}

void TerminalHost::placeCursor() {
    if (tooSmall_) return;
    move(latest_.row - 1, latest_.column - 1);
}

void TerminalHost::drawAll() {
    for (int r = 0; r < screenRows; ++r)
        for (int c = 0; c < screenColumns; ++c) {
            const Cell& cell = latest_.cells[r][c];
            if (shownValid_ && shown_[r][c] == cell) continue;
            drawCell(r, c, cell);
            shown_[r][c] = cell;
        }
    shownValid_ = true;
    placeCursor();
    refresh();
}

// The whole screen anew for the terminal's size: the grid, or the notice that it is too small.
void TerminalHost::layout() {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0)
        resizeterm(size.ws_row, size.ws_col);
    tooSmall_ = LINES < screenRows || COLS < screenColumns;
    attrset(A_NORMAL);
    erase();
    shownValid_ = false;
    if (tooSmall_) {
        std::string notice[2] = {"tongen needs a terminal of 80 x 25;",
                                 "this one is " + std::to_string(COLS) + " x " + std::to_string(LINES) + "."};
        for (int i = 0; i < 2 && i < LINES; ++i) mvaddnstr(i, 0, notice[i].c_str(), COLS);
        move(LINES > 2 ? 2 : LINES - 1, 0);
        clearok(curscr, TRUE);
        refresh();
        return;
    }
    clearok(curscr, TRUE);
    drawAll();
}

void TerminalHost::present(const ConsoleState& state) {
    if (screen_ == nullptr || released_) return;
    if (state.revision == shownRevision_ && shownValid_) return;
    latest_ = state;
    shownRevision_ = state.revision;
    if (tooSmall_) return;
    drawAll();
}

// Our process group has the terminal (or the terminal is gone, where nothing waits for it).
bool inForeground() {
    pid_t owner = tcgetpgrp(STDIN_FILENO);
    return owner < 0 || owner == getpgrp();
}

void TerminalHost::checkEvents() {
    if (ending_ || screen_ == nullptr) return;
    if (endingSignal != 0) {
        // Thrown once: the program's shutdown may wait in the speaker, which checks again.
        ending_ = true;
        throw ProgramInterrupted{endingSignal.load()};
    }
    if (suspendWanted.exchange(false)) {
        releaseTerminal();
        // Running again: by fg; by a signal that ends us (the shell's kill of a stopped job sends it,
        // then SIGCONT), which must end us at once with the terminal left as the shell has it; or by
        // bg, where taking the terminal would only stop us again (SIGTTOU) with an ending signal
        // unheeded, so we stop again ourselves until fg.
        do raise(SIGSTOP);
        while (endingSignal == 0 && !inForeground());
        continued = false;
        if (endingSignal != 0) {
            ending_ = true;
            throw ProgramInterrupted{endingSignal.load()};
        }
        retakeTerminal();
    }
    if (continued.exchange(false)) {
        // Stopped and continued from outside: the shell may have changed the modes meanwhile.
        applyProgramModes();
        resized = true;
        clearok(curscr, TRUE);
    }
    if (resized.exchange(false)) {
        layout();
    }
}

}  // namespace

bool haveInteractiveTerminal() {
    return isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
}

std::unique_ptr<ConsoleHost> openTerminal() {
    if (openHost != nullptr) return nullptr;
    auto host = std::make_unique<TerminalHost>();
    std::string why;
    if (!host->open(why)) return nullptr;
    openHost = host.get();
    installConsoleHost(openHost);
    return host;
}

void closeTerminal() {
    if (openHost == nullptr) return;
    openHost->close();
    openHost = nullptr;
}

}  // namespace tongen
