// The console host on the user's terminal. Everything here runs on the program thread, except the
// signal handlers: those of the signals that end or suspend the program only set the flags below, on
// which checkEvents acts; the last handler, of a fault, gives the terminal back itself.
#include "platform/console/terminal.h"

#include <curses.h>
#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <term.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/console/cp437.h"
#include "platform/console/key_decoder.h"
#include "platform/console/key_tables.h"
#include "platform/console/type_ahead.h"
#include "platform/signal_scope.h"
#include "platform/speaker/audio_sinks.h"

namespace tongen {

namespace {

// Set by the signal handlers, read and cleared by the program thread. A signal may be handled on any
// thread (the audio thread too), so these are lock-free atomics rather than volatile flags.
std::atomic<int> endingSignal{0};  // the first signal that ends the program
std::atomic<bool> suspendWanted{false};
std::atomic<bool> continued{false};
std::atomic<bool> resized{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "signal handlers may only touch lock-free atomics");

// A key wait blocks in poll with no time-out, so a signal that lands on another thread, or between the
// wait's look at the flags and its poll, must still wake it: every handler writes a byte here, and the
// wait polls the read end beside the terminal. Both ends are non-blocking; a full pipe is awake enough.
int wakePipe[2] = {-1, -1};

void wakeKeyWait() {
    int saved = errno;
    if (wakePipe[1] >= 0) {
        char byte = 0;
        ssize_t written = write(wakePipe[1], &byte, 1);
        (void)written;
    }
    errno = saved;
}

extern "C" void onEndingSignal(int number) {
    int none = 0;
    endingSignal.compare_exchange_strong(none, number);
    wakeKeyWait();
}
extern "C" void onSuspend(int) {
    suspendWanted = true;
    wakeKeyWait();
}
extern "C" void onContinue(int) {
    continued = true;
    wakeKeyWait();
}
extern "C" void onResize(int) {
    resized = true;
    wakeKeyWait();
}

// What the last handler writes and sets before the process ends by a fault: the hand-back as it would
// be made now, prepared by the program thread in the slot the handler is not reading.
struct Emergency {
    char bytes[512];
    std::size_t length = 0;
    termios modes{};
};
Emergency emergency[2];
std::atomic<int> emergencySlot{-1};  // the slot to use, or -1 while the terminal is not ours

extern "C" void onFault(int number) {
    // Only async-signal-safe calls: the process is in an unknown state. The action is back to the
    // default already (SA_RESETHAND), so the raise at the end ends the process as the fault would.
    int slot = emergencySlot.load();
    if (slot >= 0) {
        const Emergency& e = emergency[slot];
        ssize_t written = write(STDOUT_FILENO, e.bytes, e.length);
        (void)written;
        tcsetattr(STDIN_FILENO, TCSANOW, &e.modes);
    }
    silenceSpeakerNow();
    raise(number);
}

// The signals whose default ends the process. SIGINT, SIGTERM, SIGHUP and SIGQUIT are the program's
// own ends; the others that come from outside end it the same way, where the program was not started
// with them ignored (as nohup and the like do, meaning it). Faults have their own handler. SIGXFSZ is
// none of them: the program ignores it from its start, so a write past a file-size limit fails with
// EFBIG where the printer or the recording can say so.
constexpr int ownEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int otherEndingSignals[] = {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                                      SIGXCPU, SIGIO,   SIGPWR,  SIGSTKFLT};

// Every signal the host handles, with what it does; built when the host opens (the real-time signals'
// numbers are only known at run time).
enum class Action { ending, suspend, resume, resize, ignore, fault };
struct Handled {
    int number;
    Action action;
    struct sigaction previous;
};

std::vector<Handled> handledSignals() {
    std::vector<Handled> all;
    for (int n : ownEndingSignals) all.push_back({n, Action::ending, {}});
    auto ignoredNow = [](int n) {
        struct sigaction now {};
        sigaction(n, nullptr, &now);
        return now.sa_handler == SIG_IGN;
    };
    for (int n : otherEndingSignals)
        if (!ignoredNow(n)) all.push_back({n, Action::ending, {}});
    for (int n = SIGRTMIN; n <= SIGRTMAX; ++n)
        if (!ignoredNow(n)) all.push_back({n, Action::ending, {}});
    all.push_back({SIGTSTP, Action::suspend, {}});
    all.push_back({SIGCONT, Action::resume, {}});
    all.push_back({SIGWINCH, Action::resize, {}});
    all.push_back({SIGPIPE, Action::ignore, {}});
    for (int n : faultSignals) all.push_back({n, Action::fault, {}});
    return all;
}

// Reads of one look at the input: a flood of keys must not hold the program thread for long.
constexpr int readsPerLook = 16;

std::int64_t nowMicroseconds() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// PC colour numbers 0 .. 7 to the terminal's (ANSI order: 1 red, 4 blue, ...).
constexpr short ansiOfPc[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                               COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

// The cursor's colour for the run: the PC's light grey (colour 7), seen on the black of every screen.
// A terminal whose cursor takes the text's colour (rxvt-unicode's default) would hide it on black.
constexpr const char* cursorColour = "rgb:aa/aa/aa";

// xterm's meta-sends-escape: Alt+letter as Escape and the letter, which the decoder reads as Alt+key,
// rather than the letter with its eighth bit set, which a UTF-8 xterm sends as another character.
constexpr const char* metaSendsEscapeOn = "\x1b[?1036h";
constexpr const char* metaSendsEscapeOff = "\x1b[?1036l";

// Output past ncurses' buffer: in order once a refresh has sent out what ncurses held.
void writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A terminfo string of the current terminal, or "" where it has none.
std::string capability(const char* name) {
    const char* text = tigetstr(name);
    if (text == nullptr || text == reinterpret_cast<const char*>(-1)) return {};
    return text;
}

// Our process group has the terminal (or the terminal is gone, where nothing waits for it).
bool inForeground() {
    pid_t owner = tcgetpgrp(STDIN_FILENO);
    return owner < 0 || owner == getpgrp();
}

struct ProcessIds {
    pid_t parent = 0, group = 0, session = 0;
};

bool readProcessIds(pid_t pid, ProcessIds& ids) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* file = std::fopen(path, "r");
    if (file == nullptr) return false;
    char text[1024];
    std::size_t length = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[length] = '\0';
    // The command name in parentheses may hold anything; the fields follow its last ')'.
    const char* after = std::strrchr(text, ')');
    if (after == nullptr) return false;
    char state = 0;
    int parent = 0, group = 0, session = 0;
    if (std::sscanf(after + 1, " %c %d %d %d", &state, &parent, &group, &session) != 4) return false;
    ids = {parent, group, session};
    return true;
}

// Whether our process group is orphaned: no member has a parent in another group of the same session.
// No shell could continue it once stopped (sh -c without job control, a terminal's -e command), so
// the kernel discards the terminal's stop signals for it; Ctrl+Z does nothing there either.
bool processGroupOrphaned() {
    pid_t group = getpgrp();
    pid_t session = getsid(0);
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return false;  // cannot tell: stop as usual, which the kernel may discard
    bool orphaned = true;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') continue;
        ProcessIds member, parent;
        if (!readProcessIds(static_cast<pid_t>(pid), member) || member.group != group) continue;
        if (!readProcessIds(member.parent, parent)) continue;
        if (parent.group != group && parent.session == session) {
            orphaned = false;
            break;
        }
    }
    closedir(proc);
    return orphaned;
}

// A stop as the terminal's Ctrl+Z makes it (SIGTSTP with its default action, so the shell sees the
// job stopped by SIGTSTP), not SIGSTOP, which nothing discards: the kernel ignores this one where the
// group is orphaned and no one could continue it.
void stopAsTerminalStop() {
    struct sigaction plain {
    }, ours{};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    sigaction(SIGTSTP, &plain, &ours);
    raise(SIGTSTP);
    sigaction(SIGTSTP, &ours, nullptr);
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
    void readTypeAhead() override;

  private:
    void installHandlers();
    void restoreHandlers();
    void readInput(bool busy);
    void terminalGone();
    void applyProgramModes();
    std::string programModesOff() const;
    std::string handBack() const;
    void prepareEmergency();
    void releaseTerminal();
    void retakeTerminal();
    void layout();
    void drawAll();
    void drawCell(int row, int column, const Cell& cell);
    void placeCursor();

    SCREEN* screen_ = nullptr;
    termios shellModes_{};  // as the shell left the terminal; restored on suspend and at the end
    std::vector<Handled> handled_;
    bool released_ = false;  // suspended: the terminal belongs to the shell
    bool ending_ = false;    // a signal ends the program; nothing more is thrown
    bool utf8_ = true;
    bool boldForBright_ = false;
    bool colours_ = true;
    bool pairsFor16_ = true;
    bool tooSmall_ = false;
    int noticeRows_ = 0;  // rows the size notice takes while the terminal is too small
    std::string pasteOn_, pasteOff_;
    std::string cursorColourOn_, cursorColourOff_;
    KeyDecoder decoder_;
    TypeAhead keys_;
    ConsoleState latest_{};  // the console as last presented, for redraws
    Cell shown_[screenRows][screenColumns]{};
    bool shownValid_ = false;  // shown_ is what the terminal shows
    std::uint64_t shownRevision_ = ~std::uint64_t{0};
};

void TerminalHost::installHandlers() {
    if (wakePipe[0] < 0 && pipe2(wakePipe, O_NONBLOCK | O_CLOEXEC) != 0) wakePipe[0] = wakePipe[1] = -1;
    handled_ = handledSignals();
    for (auto& h : handled_) {
        struct sigaction action {};
        sigemptyset(&action.sa_mask);
        switch (h.action) {
            case Action::ending:
                action.sa_handler = onEndingSignal;
                break;
            case Action::suspend:
                action.sa_handler = onSuspend;
                break;
            case Action::resume:
                action.sa_handler = onContinue;
                break;
            case Action::resize:
                action.sa_handler = onResize;
                break;
            case Action::ignore:
                action.sa_handler = SIG_IGN;
                break;
            case Action::fault:
                action.sa_handler = onFault;
                action.sa_flags = SA_RESETHAND | SA_NODEFER;
                break;
        }
        sigaction(h.number, &action, &h.previous);
    }
}

void TerminalHost::restoreHandlers() {
    for (auto& h : handled_) {
        if (h.action == Action::ignore) continue;  // SIGPIPE stays ignored
        sigaction(h.number, &h.previous, nullptr);
    }
    handled_.clear();
    // No handler of ours writes to the pipe any more.
    for (int& end : wakePipe) {
        if (end >= 0) ::close(end);
        end = -1;
    }
}

bool TerminalHost::open(std::string& why) {
    const char* term = std::getenv("TERM");
    if (term == nullptr) {
        why = "TERM is not set";
        return false;
    }
    if (*term == '\0') {
        why = "TERM is empty";
        return false;
    }
    if (tcgetattr(STDIN_FILENO, &shellModes_) != 0) {
        why = std::strerror(errno);
        return false;
    }
    // Our handlers go in before newterm, which then leaves these signals to us.
    installHandlers();
    endingSignal = 0;
    suspendWanted = false;
    continued = false;
    resized = false;

    screen_ = newterm(nullptr, stdout, stdin);
    if (screen_ == nullptr) {
        restoreHandlers();
        why = "TERM=" + std::string(term) + " is unknown here (no terminfo entry)";
        return false;
    }
    set_term(screen_);
    if (cursor_address == nullptr || cursor_address == reinterpret_cast<char*>(-1)) {
        // A terminal that cannot place the cursor (TERM=dumb) cannot show the grid.
        endwin();
        delscreen(screen_);
        screen_ = nullptr;
        tcsetattr(STDIN_FILENO, TCSADRAIN, &shellModes_);
        restoreHandlers();
        why = "TERM=" + std::string(term) + " cannot place the cursor";
        return false;
    }
    // No alternate screen: the last screen stays when the program ends. newterm has already queued the
    // switch to it in ncurses' own output buffer: send that out, switch back, and blank both strings
    // where ncurses keeps them (tigetstr gives its copy's text) so nothing switches again.
    refresh();
    for (const char* name : {"rmcup", "smcup"}) {
        char* text = tigetstr(name);
        if (text == nullptr || text == reinterpret_cast<char*>(-1)) continue;
        if (name[0] == 'r') writeAll(text);
        text[0] = '\0';
    }
    // Back on the shell's screen the cursor is where the shell left it, while ncurses believes it at
    // home after clearing the other screen: clear the whole terminal in its own colours, which puts
    // the cursor at home, so nothing the shell wrote stays beside the grid.
    writeAll(capability("sgr0") + capability("op") + capability("clear"));
    clearok(curscr, TRUE);
    utf8_ = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    colours_ = has_colors();
    if (colours_) {
        start_color();
        if (COLORS >= 16 && COLOR_PAIRS > 128) {
            // Pairs 1 .. 128 for the 16 x 8 colour pairs; pair 0 stays the terminal's own default,
            // used for what lies outside the grid and for the shell after the end.
            pairsFor16_ = true;
            boldForBright_ = false;
            use_default_colors();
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
    pasteOn_ = capability("BE");
    pasteOff_ = pasteOn_.empty() ? std::string{} : capability("BD");
    // The cursor's colour where the terminal takes it: by the entry's own strings, else in xterm's
    // form, which the common emulators take (rxvt-unicode, kitty, alacritty) and others ignore. Not on
    // the linux console, which has no such control, nor in st, which takes the colour but not its
    // reset and whose own cursor shows on black anyway.
    std::string setCursorColour = capability("Cs");
    if (!setCursorColour.empty()) {
        const char* text = tiparm(setCursorColour.c_str(), cursorColour);
        if (text != nullptr) cursorColourOn_ = text;
        cursorColourOff_ = capability("Cr");
    } else if (std::string_view name = term;
               !name.starts_with("linux") && name != "st" && !name.starts_with("st-")) {
        cursorColourOn_ = std::string("\x1b]12;") + cursorColour + "\x07";
        cursorColourOff_ = "\x1b]112\x07";
    }
    addTerminfoSequences(decoder_);
    applyProgramModes();
    scrollok(stdscr, FALSE);
    leaveok(stdscr, FALSE);
    curs_set(1);
    resized = false;
    layout();  // the size as it is now; a signal from here on is seen by checkEvents
    return true;
}

// Like cbreak, with the signal keys kept as signals: no line editing, no echo, no flow control, CR
// left as CR, and read() returning at once with what has arrived. Then the terminal's own modes for
// the run: bracketed paste, meta-sends-escape and the cursor's colour.
void TerminalHost::applyProgramModes() {
    termios modes = shellModes_;
    modes.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ECHONL | IEXTEN));
    modes.c_lflag |= ISIG;
    modes.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL | INLCR | IGNCR));
    modes.c_cc[VMIN] = 0;
    modes.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &modes);
    def_prog_mode();  // ncurses' own record of the program's modes
    writeAll(pasteOn_ + metaSendsEscapeOn + cursorColourOn_);
}

std::string TerminalHost::programModesOff() const {
    return pasteOff_ + metaSendsEscapeOff + cursorColourOff_;
}

// Output gathered from ncurses' terminfo calls, sent with writeAll in order with our own.
std::string gathered;
int gather(SCREEN*, int c) {
    gathered.push_back(static_cast<char>(c));
    return c;
}

// What gives the terminal back once ncurses has sent all it holds: the program's modes off, the
// terminal's own default colours and attributes for the shell (the cells drawn keep theirs), and the
// cursor where the shell's prompt is to go: on the row below the grid, or on its row 25, empty on
// every screen, in a terminal just 25 rows high, so no row of the last screen scrolls away. Below a
// notice it may scroll: the notice is no screen of the program's.
std::string TerminalHost::handBack() const {
    std::string text = programModesOff() + capability("sgr0") + capability("op");
    int shownRows = tooSmall_ ? noticeRows_ : screenRows;
    const char* address = tparm(cursor_address, shownRows < LINES ? shownRows : LINES - 1, 0);
    if (address != nullptr) text += address;
    if (shownRows >= LINES) text += tooSmall_ ? "\r\n" : capability("el");
    return text;
}

// The hand-back for the last handler, while the terminal is ours.
void TerminalHost::prepareEmergency() {
    int slot = emergencySlot.load() == 0 ? 1 : 0;
    Emergency& e = emergency[slot];
    std::string text = handBack();
    e.length = std::min(text.size(), sizeof e.bytes);
    std::memcpy(e.bytes, text.data(), e.length);
    e.modes = shellModes_;
    emergencySlot.store(slot);
}

// The terminal back to the shell: modes as they were, the screen left as it is. Not endwin: it blanks
// the terminal's last line to reset the background, which would take row 25 of the grid.
void TerminalHost::releaseTerminal() {
    // A shell may take the terminal back while this runs (its job already reported stopped); the
    // writes and mode changes then must not stop us with SIGTTOU, or the stop we are about to make
    // would follow a resume and need a second fg.
    struct sigaction ignore {
    }, previousTtou{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGTTOU, &ignore, &previousTtou);

    emergencySlot.store(-1);
    attrset(A_NORMAL);
    refresh();  // everything ncurses holds is out; what follows goes straight to the terminal
    gathered.clear();
    vidputs_sp(screen_, A_NORMAL, gather);  // ncurses knows the attributes are plain again
    gathered += handBack();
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
    restoreHandlers();
}

// The terminal has gone away (its window closed, its emulator killed) without a SIGHUP reaching us:
// the program ends as a SIGHUP would end it.
void TerminalHost::terminalGone() {
    int none = 0;
    endingSignal.compare_exchange_strong(none, SIGHUP);
}

// Reads what the terminal has sent, as long as more is there. Each read's bytes are taken as read
// when read: a sequence split over reads joins up however late its rest is read, and only a look
// that finds nothing lets the decoder settle a pending Escape, so a program busy meanwhile never
// turns a key's sequence into an Escape.
void TerminalHost::readInput(bool busy) {
    char bytes[4096];
    std::vector<std::string> decoded;
    if (busy) keys_.programBusy();
    for (int reads = 0; reads < readsPerLook;) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        int ready = poll(&input, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (ready == 0) {
            decoder_.idle(nowMicroseconds(), decoded);
            break;
        }
        // A hung-up terminal polls ready to read forever and reads nothing: its end, not a key.
        if (input.revents & (POLLHUP | POLLERR | POLLNVAL)) {
            terminalGone();
            break;
        }
        ssize_t n = read(STDIN_FILENO, bytes, sizeof bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) terminalGone();  // EIO: the terminal is gone
        if (n <= 0) break;
        ++reads;
        decoder_.feed(std::string_view(bytes, static_cast<std::size_t>(n)), nowMicroseconds(), decoded);
    }
    for (std::string& key : decoded) keys_.add(std::move(key), busy);
}

bool TerminalHost::pollKey(std::string& keyText) {
    if (released_ || endingSignal != 0) return false;
    if (keys_.empty()) readInput(false);
    return keys_.take(keyText);
}

void TerminalHost::readTypeAhead() {
    if (screen_ == nullptr || released_ || endingSignal != 0) return;
    readInput(true);
}

// The screen has nothing to do but wait for a key, and no tone of its own is queued: sleep until a key
// or a signal comes, with no time-out, so a program left waiting costs nothing. Only an unfinished
// Escape sequence or paste sets one, to be settled when its silence is over.
void TerminalHost::idleWait() {
    if (!keys_.empty() || endingSignal != 0 || suspendWanted || continued || resized) return;
    std::int64_t due = -1;
    if (decoder_.pending())
        due = decoder_.settleMicroseconds();
    else if (decoder_.pasting())
        due = decoder_.pasteEndsMicroseconds();
    int timeout = -1;
    if (due >= 0) {
        std::int64_t left = due - nowMicroseconds();
        timeout = left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
    }
    pollfd ready[2] = {{STDIN_FILENO, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
    // A hung-up terminal returns at once; the next read ends the program.
    if (poll(ready, wakePipe[0] >= 0 ? 2 : 1, timeout) > 0 && (ready[1].revents & POLLIN)) {
        char drained[64];
        while (read(wakePipe[0], drained, sizeof drained) > 0) {
        }
    }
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
    clearok(curscr, TRUE);
    if (tooSmall_) {
        std::vector<std::string> notice = sizeNotice(COLS, LINES);
        noticeRows_ = static_cast<int>(notice.size());
        for (int i = 0; i < noticeRows_; ++i)
            mvaddnstr(i, 0, notice[static_cast<std::size_t>(i)].c_str(), COLS);
        move(noticeRows_ < LINES ? noticeRows_ : LINES - 1, 0);
        refresh();
    } else {
        drawAll();
    }
    prepareEmergency();
}

void TerminalHost::present(const ConsoleState& state) {
    if (screen_ == nullptr || released_) return;
    if (state.revision == shownRevision_ && shownValid_) return;
    latest_ = state;
    shownRevision_ = state.revision;
    if (tooSmall_) return;
    drawAll();
}

void TerminalHost::checkEvents() {
    if (ending_ || screen_ == nullptr) return;
    if (endingSignal != 0) {
        // Thrown once: the program's shutdown may wait in the speaker, which checks again.
        ending_ = true;
        throw ProgramInterrupted{endingSignal.load()};
    }
    if (suspendWanted.exchange(false) && !processGroupOrphaned()) {
        releaseTerminal();
        // Running again: by fg; by a signal that ends us (the shell's kill of a stopped job sends it,
        // then SIGCONT), which must end us at once with the terminal left as the shell has it; or by
        // bg, where taking the terminal would only stop us again (SIGTTOU) with an ending signal
        // unheeded, so we stop again ourselves until fg.
        do stopAsTerminalStop();
        while (endingSignal == 0 && !inForeground() && !processGroupOrphaned());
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

std::unique_ptr<ConsoleHost> openTerminal(std::string& why) {
    if (openHost != nullptr) {
        why = "the terminal is already open";
        return nullptr;
    }
    auto host = std::make_unique<TerminalHost>();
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

void addTerminfoSequences(KeyDecoder& decoder) {
    for (const keys::TerminfoKey& key : keys::terminfoKeys()) {
        const char* value = tigetstr(key.capability.c_str());
        if (value == nullptr || value == reinterpret_cast<const char*>(-1)) continue;
        decoder.addTerminalSequence(value, key.keyText);
    }
}

}  // namespace tongen
