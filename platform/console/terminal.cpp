// The console host on the user's terminal: its modes, drawing and input. Everything here runs on the
// program thread; the signal handlers (job_control.cpp) only set the flags checkEvents acts on, and the
// last handler, of a fault, writes the hand-back prepared here.
#include "platform/console/terminal.h"

#include <curses.h>  // term.h needs its types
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
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/console/cp437.h"
#include "platform/console/job_control.h"
#include "platform/console/key_decoder.h"
#include "platform/console/key_tables.h"
#include "platform/console/screen_writer.h"
#include "platform/console/type_ahead.h"
#include "platform/error.h"

namespace tongen {

namespace {

// Reads of one look at the input: a flood of keys must not hold the program thread for long.
constexpr int readsPerLook = 16;

std::int64_t nowMicroseconds() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// The cursor's colour for the run: the PC's light grey (colour 7), seen on the black of every screen.
// A terminal whose cursor takes the text's colour (rxvt-unicode's default) would hide it on black.
constexpr const char* cursorColour = "rgb:aa/aa/aa";

// xterm's meta-sends-escape: Alt+letter as Escape and the letter, which the decoder reads as Alt+key,
// rather than the letter with its eighth bit set, which a UTF-8 xterm sends as another character.
constexpr const char* metaSendsEscapeOn = "\x1b[?1036h";
constexpr const char* metaSendsEscapeOff = "\x1b[?1036l";

// A terminfo string of the current terminal, without padding, or "" where it has none.
std::string capability(const char* name) {
    return withoutPadding(terminfoString(name));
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
    bool keyWaiting() const override { return !keys_.empty(); }
    bool stopWanted() const override { return terminalSignals.suspendWanted && !processGroupOrphaned(); }
    void release() override { close(); }

  private:
    bool setUpEntry(const char* term, std::string& why);
    void takeModeStrings(std::string_view term);
    void readInput(bool busy);
    void terminalGone();
    void applyProgramModes();
    std::string programModesOff() const;
    std::string handBack() const;
    void prepareEmergency();
    void releaseTerminal();
    void retakeTerminal();
    void layout();
    void send(std::string_view bytes);
    bool sendCommitted();
    void flush();
    bool sendAllWaiting();

    TERMINAL* terminfo_ = nullptr;
    termios shellModes_{};   // as the shell left the terminal; restored on suspend and at the end
    bool released_ = false;  // suspended: the terminal belongs to the shell
    bool ending_ = false;    // a signal ends the program; nothing more is thrown
    int rows_ = screenRows, columns_ = screenColumns;  // the terminal's size
    bool tooSmall_ = false;
    int noticeRows_ = 0;  // rows the size notice takes while the terminal is too small
    std::string pasteOn_, pasteOff_;
    std::string cursorColourOn_, cursorColourOff_;
    std::string keypadOn_, keypadOff_;
    std::string attributesOff_, coloursOff_, clearToEnd_;
    KeyDecoder decoder_;
    TypeAhead keys_;
    std::optional<ScreenWriter> writer_;

    // Output. What the writer made is committed: it goes out whole and in order, however long the
    // terminal takes to read it, since a cut sequence would leave the terminal in a state of its own.
    // Only one frame is committed at a time: while the terminal does not read, the console's changes
    // gather in latest_, and once it reads again one frame brings it from what it shows to the state
    // then current, never a backlog of the states in between.
    OutputTerminal output_;
    std::string committed_;          // bytes not yet taken by the terminal
    std::size_t committedSent_ = 0;  // of which the first are sent
    ConsoleState latest_{};          // the console as last presented
    std::uint64_t latestRevision_ = ~std::uint64_t{0};
    bool frameDue_ = false;     // latest_ (or a new layout) is not yet in a committed frame
    bool noticeShown_ = false;  // the size notice is committed for the current size
};

}  // namespace

TerminalStrings terminalStrings(bool utf8) {
    TerminalStrings s;
    s.cursorAddress = capability("cup");
    s.clearAll = capability("clear");
    s.attributesOff = capability("sgr0");
    s.coloursOff = capability("op");
    s.foreground = capability("setaf");
    s.background = capability("setab");
    if (s.foreground.empty() || s.background.empty()) {
        s.foreground = capability("setf");
        s.background = capability("setb");
        s.pcColourOrder = true;
    }
    s.colours = std::max(tigetnum("colors"), 0);
    s.bold = capability("bold");
    s.blink = capability("blink");
    s.reverse = capability("rev");
    s.eraseCharacters = capability("ech");
    s.backgroundErase = tigetflag("bce") > 0;
    s.autoMarginsOff = capability("rmam");
    s.autoMarginsOn = capability("smam");
    s.autoMargins = tigetflag("am") > 0;
    s.deferredWrap = tigetflag("xenl") > 0;
    s.utf8 = utf8;
    return s;
}

namespace {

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
    installSignalHandlers();
    terminalSignals.endingSignal = 0;
    terminalSignals.suspendWanted = false;
    terminalSignals.continued = false;
    terminalSignals.resized = false;
    if (!setUpEntry(term, why)) {
        restoreSignalHandlers();
        return false;
    }
    output_ = openOutputTerminal();
    writer_.emplace(terminalStrings(std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0));
    takeModeStrings(term);
    addTerminfoSequences(decoder_);
    applyProgramModes();
    terminalSignals.resized = false;
    layout();  // the size as it is now; a signal from here on is seen by checkEvents
    return true;
}

// The terminfo entry of `term`, which must place the cursor. Only the terminal's description is read
// (setupterm writes nothing and changes no mode): the screen writer draws the cells itself, from the
// entry's strings.
bool TerminalHost::setUpEntry(const char* term, std::string& why) {
    int error = 0;
    errno = 0;
    if (setupterm(term, STDOUT_FILENO, &error) != OK) {
        // ncurses finds no entry also when it cannot open one: the cause, not the TERM, is told then.
        const int cause = outOfFileDescriptors(errno) ? errno : fileDescriptorShortage();
        why = outOfFileDescriptors(cause)
                  ? tooManyOpenFiles(cause)
                  : "TERM=" + std::string(term) + " is unknown here (no terminfo entry)";
        return false;
    }
    terminfo_ = cur_term;
    if (capability("cup").empty()) {
        // A terminal that cannot place the cursor (TERM=dumb) cannot show the grid.
        del_curterm(terminfo_);
        terminfo_ = nullptr;
        why = "TERM=" + std::string(term) + " cannot place the cursor";
        return false;
    }
    return true;
}

// The strings of the program's modes and of the hand-back, from the entry (and, for the cursor's
// colour, from the terminal's name).
void TerminalHost::takeModeStrings(std::string_view term) {
    attributesOff_ = capability("sgr0");
    coloursOff_ = capability("op");
    clearToEnd_ = capability("el");
    pasteOn_ = capability("BE");
    pasteOff_ = pasteOn_.empty() ? std::string{} : capability("BD");
    // The keypad's transmit mode: its keys as sequences of their own, so keypad Enter is Enter (ESC O M)
    // where tmux and screen would otherwise pass it as a line feed, Ctrl+J's code.
    keypadOn_ = capability("smkx");
    keypadOff_ = keypadOn_.empty() ? std::string{} : capability("rmkx");
    // The cursor's colour where the terminal takes it: by the entry's own strings, else in xterm's
    // form, which the common emulators take (rxvt-unicode, kitty, alacritty) and others ignore. Not on
    // the linux console, which has no such control, nor in st, which takes the colour but not its
    // reset and whose own cursor shows on black anyway.
    std::string setCursorColour = capability("Cs");
    if (!setCursorColour.empty()) {
        const char* text = tiparm(setCursorColour.c_str(), cursorColour);
        if (text != nullptr) cursorColourOn_ = text;
        cursorColourOff_ = capability("Cr");
    } else if (!term.starts_with("linux") && term != "st" && !term.starts_with("st-")) {
        cursorColourOn_ = std::string("\x1b]12;") + cursorColour + "\x07";
        cursorColourOff_ = "\x1b]112\x07";
    }
}

// Like cbreak, with the signal keys kept as signals: no line editing, no echo, no flow control, CR
// left as CR, and read() returning at once with what has arrived. Then the terminal's own modes for
// the run: bracketed paste, meta-sends-escape, the keypad's transmit mode and the cursor's colour.
void TerminalHost::applyProgramModes() {
    termios modes = shellModes_;
    modes.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ECHONL | IEXTEN));
    modes.c_lflag |= ISIG;
    modes.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL | INLCR | IGNCR));
    modes.c_cc[VMIN] = 0;
    modes.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &modes);
    send(pasteOn_ + metaSendsEscapeOn + keypadOn_ + cursorColourOn_);
}

std::string TerminalHost::programModesOff() const {
    return pasteOff_ + metaSendsEscapeOff + keypadOff_ + cursorColourOff_;
}

// What gives the terminal back once the last frame is out: the program's modes off, the terminal's own
// default colours and attributes for the shell (the cells drawn keep theirs), and the cursor where the
// shell's prompt is to go: on the row below the grid, or on its row 25, empty on every screen, in a
// terminal just 25 rows high, so no row of the last screen scrolls away. Below a notice it may scroll:
// the notice is no screen of the program's.
std::string TerminalHost::handBack() const {
    std::string text = programModesOff() + attributesOff_ + coloursOff_;
    int shownRows = tooSmall_ ? noticeRows_ : screenRows;
    const char* address = tiparm(capability("cup").c_str(), shownRows < rows_ ? shownRows : rows_ - 1, 0);
    if (address != nullptr) text += address;
    if (shownRows >= rows_) text += tooSmall_ ? "\r\n" : clearToEnd_;
    return text;
}

// The hand-back for the last handler, while the terminal is ours.
void TerminalHost::prepareEmergency() {
    prepareFaultHandBack(handBack(), shellModes_);
}

// Commits bytes behind whatever is committed, and sends what the terminal takes now.
void TerminalHost::send(std::string_view bytes) {
    committed_ += bytes;
    sendCommitted();
}

// Sends committed bytes as far as the terminal takes them without waiting; true when none is left.
bool TerminalHost::sendCommitted() {
    while (committedSent_ < committed_.size()) {
        ssize_t n = write(output_.fd, committed_.data() + committedSent_, committed_.size() - committedSent_);
        if (n > 0) {
            committedSent_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        // The terminal is gone (EIO after a hang-up): nothing will read this; the next look at the
        // input ends the program.
        if (n < 0 && errno == EIO) terminalGone();
        break;
    }
    committed_.clear();
    committedSent_ = 0;
    return true;
}

// What is committed first; then, once the terminal has taken it, one frame from what it shows to the
// console as it stands now.
void TerminalHost::flush() {
    if (!sendCommitted() || !frameDue_) return;
    frameDue_ = false;
    if (tooSmall_) {
        if (noticeShown_) return;
        std::vector<std::string> notice = sizeNotice(columns_, rows_);
        noticeRows_ = static_cast<int>(notice.size());
        writer_->notice(notice, committed_);
        noticeShown_ = true;
        prepareEmergency();
    } else {
        writer_->frame(latest_, committed_);
    }
    sendCommitted();
}

// At a hand-back the terminal gets everything, waiting for it to read as long as it takes; only a
// further signal that ends the program gives up the wait (a terminal that never reads again must not
// keep the program from ending). True when all was sent.
bool TerminalHost::sendAllWaiting() {
    int signalsBefore = terminalSignals.endingSignals.load();
    for (;;) {
        flush();
        if (committed_.empty() && !frameDue_) return true;
        if (terminalSignals.endingSignals.load() != signalsBefore) break;
        pollfd ready[2] = {{output_.fd, POLLOUT, 0}, {wakeDescriptor(), POLLIN, 0}};
        int polled = poll(ready, 2, -1);
        if (polled < 0 && errno != EINTR) break;
        if (ready[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
        if (ready[1].revents & POLLIN) {
            drainWakes();
        }
    }
    committed_.clear();
    committedSent_ = 0;
    frameDue_ = false;
    return false;
}

// The terminal back to the shell: the last screen whole, the modes as they were.
void TerminalHost::releaseTerminal() {
    // A shell may take the terminal back while this runs (its job already reported stopped); the
    // writes and mode changes then must not stop us with SIGTTOU, or the stop we are about to make
    // would follow a resume and need a second fg.
    struct sigaction ignore {
    }, previousTtou{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGTTOU, &ignore, &previousTtou);

    withdrawFaultHandBack();
    bool whole = sendAllWaiting();  // the frame in flight and the console as it stands now
    if (whole) {
        committed_ = handBack();
        whole = sendAllWaiting();
    }
    // Only once the shell's description is blocking again, and without waiting for a terminal that
    // does not read where the hand-back was given up.
    restoreSharedOutput();
    tcsetattr(STDIN_FILENO, whole ? TCSADRAIN : TCSANOW, &shellModes_);
    sigaction(SIGTTOU, &previousTtou, nullptr);
    released_ = true;
}

void TerminalHost::retakeTerminal() {
    // The shell may have changed the modes meanwhile; the end restores those.
    tcgetattr(STDIN_FILENO, &shellModes_);
    if (!output_.own) output_ = openOutputTerminal();
    applyProgramModes();
    // The shell has written and moved the cursor: the next frame clears and draws all.
    released_ = false;
    terminalSignals.resized = true;  // the size may have changed while the shell had the terminal
    layout();
}

void TerminalHost::close() {
    if (terminfo_ == nullptr) return;
    if (!released_) releaseTerminal();
    if (output_.own) ::close(output_.fd);
    output_ = {};
    del_curterm(terminfo_);
    terminfo_ = nullptr;
    restoreSignalHandlers();
}

// The terminal has gone away (its window closed, its emulator killed) without a SIGHUP reaching us:
// the program ends as a SIGHUP would end it.
void TerminalHost::terminalGone() {
    int none = 0;
    terminalSignals.endingSignal.compare_exchange_strong(none, SIGHUP);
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
    if (released_ || terminalSignals.endingSignal != 0) return false;
    if (keys_.empty()) readInput(false);
    return keys_.take(keyText);
}

void TerminalHost::readTypeAhead() {
    if (terminfo_ == nullptr || released_ || terminalSignals.endingSignal != 0) return;
    readInput(true);
}

// The screen has nothing to do but wait for a key, and no tone of its own is queued: sleep until a key
// or a signal comes, with no time-out, so a program left waiting costs nothing. Only an unfinished
// Escape sequence or paste sets one, to be settled when its silence is over. Output the terminal has
// not taken yet wakes it too, once the terminal reads again.
void TerminalHost::idleWait() {
    if (!keys_.empty() || terminalSignals.endingSignal != 0 || terminalSignals.suspendWanted ||
        terminalSignals.continued || terminalSignals.resized)
        return;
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
    // poll passes over an entry whose descriptor is negative.
    bool waiting = !committed_.empty();
    pollfd ready[3] = {
        {STDIN_FILENO, POLLIN, 0}, {wakeDescriptor(), POLLIN, 0}, {waiting ? output_.fd : -1, POLLOUT, 0}};
    // A hung-up terminal returns at once; the next read ends the program.
    if (poll(ready, 3, timeout) <= 0) return;
    if (ready[1].revents & POLLIN) {
        drainWakes();
    }
    if (ready[2].revents) flush();
}

// The whole screen anew for the terminal's size: the grid, or the notice that it is too small.
void TerminalHost::layout() {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
        rows_ = size.ws_row;
        columns_ = size.ws_col;
    } else {
        rows_ = std::max(tigetnum("lines"), 1);
        columns_ = std::max(tigetnum("cols"), 1);
    }
    tooSmall_ = rows_ < screenRows || columns_ < screenColumns;
    writer_->setSize(rows_, columns_);
    writer_->forget();
    noticeShown_ = false;
    frameDue_ = true;
    prepareEmergency();
    flush();
}

void TerminalHost::present(const ConsoleState& state) {
    if (terminfo_ == nullptr || released_) return;
    if (state.revision != latestRevision_) {
        latest_ = state;
        latestRevision_ = state.revision;
        frameDue_ = true;
    }
    flush();
}

void TerminalHost::checkEvents() {
    if (ending_ || terminfo_ == nullptr) return;
    if (!released_) flush();  // output the terminal could not take before, now that it may
    if (terminalSignals.endingSignal != 0) {
        // Thrown once: the program's shutdown may wait in the speaker, which checks again.
        ending_ = true;
        throw ProgramInterrupted{terminalSignals.endingSignal.load()};
    }
    if (terminalSignals.suspendWanted.exchange(false) && !processGroupOrphaned()) {
        releaseTerminal();
        // Running again: by fg; by a signal that ends us (the shell's kill of a stopped job sends it,
        // then SIGCONT), which must end us at once with the terminal left as the shell has it; or by
        // bg, where taking the terminal would only stop us again (SIGTTOU) with an ending signal
        // unheeded, so we stop again ourselves until fg.
        do stopAsTerminalStop();
        while (terminalSignals.endingSignal == 0 && !inForeground() && !processGroupOrphaned());
        terminalSignals.continued = false;
        if (terminalSignals.endingSignal != 0) {
            ending_ = true;
            throw ProgramInterrupted{terminalSignals.endingSignal.load()};
        }
        retakeTerminal();
    }
    if (terminalSignals.continued.exchange(false)) {
        // Stopped and continued from outside: the shell may have changed the modes meanwhile.
        applyProgramModes();
        terminalSignals.resized = true;
    }
    if (terminalSignals.resized.exchange(false)) {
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

std::string terminfoString(const char* name) {
    const char* text = tigetstr(name);
    // tigetstr's null: the entry lacks it; its -1: the name is no string capability.
    if (text == nullptr || text == reinterpret_cast<const char*>(-1)) return {};
    return text;
}

void addTerminfoSequences(KeyDecoder& decoder) {
    for (const keys::TerminfoKey& key : keys::terminfoKeys()) {
        const std::string value = terminfoString(key.capability.c_str());
        if (!value.empty()) decoder.addTerminalSequence(value, key.keyText);
    }
}

}  // namespace tongen
