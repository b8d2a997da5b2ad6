#pragma once
// Whole-program key fuzzing: the real screens on a console host that answers polls with random keys at
// random virtual times, checking the program's invariants at every poll. Used by a short run in the
// unit tests and a long one in the benchmarks.
#include <cstdint>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include "app/program.h"
#include "app/screens.h"
#include "app/state.h"
#include "app/trampoline.h"
#include "platform/console.h"
#include "platform/console/console_host.h"
#include "platform/console/utf8.h"
#include "platform/speaker.h"
#include "tests/support/reference_screens.h"
#include "tests/support/sweep_screens.h"
#include "tests/support/tuning_support.h"
#include "tests/support/virtual_speaker.h"

namespace tongen::fuzzing {

// A broken invariant; the message names the seed that replays it.
struct InvariantBroken : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class FuzzConsole : public ConsoleHost {
  public:
    FuzzConsole(VirtualSpeaker& clock, std::uint64_t seed, std::uint64_t keyBudget)
        : clock_(clock), random_(seed), seed_(seed), keysLeft_(keyBudget) {
        scheduleNextKey();
        installConsoleHost(this);
        setToneCounter(tonesAppended);  // as the program wires it
        active = this;
        observeScreens(screenEntered);
    }
    ~FuzzConsole() override {
        observeScreens(nullptr);
        active = nullptr;
        setToneCounter(nullptr);
        installConsoleHost(nullptr);
    }

    struct Done {};  // the key budget is spent

    bool pollKey(std::string& keyText) override {
        checkInvariants();
        if (screenCheckDue_) {
            screenCheckDue_ = false;
            checkScreen();
        }
        if (clock_.nowPeriods() < nextKeyPeriods_) return false;
        if (keysLeft_ == 0) throw Done{};
        --keysLeft_;
        keyText = randomKey();
        scheduleNextKey();
        return true;
    }

    void idleWait() override {
        checkInvariants();
        clock_.advanceBy(idlePeriods);
    }

    void present(const ConsoleState&) override {}

    std::uint64_t seed() const { return seed_; }

  private:
    static constexpr std::int64_t timerPeriodsPerMs = 1193;  // 1193182 Hz, to the millisecond
    static constexpr std::int64_t idlePeriods = timerPeriodsPerMs * 5;
    // Polls at one virtual time before the program is taken to spin without waiting: the key loop polls
    // once per tone it queues, and every wait moves time, so a few thousand would already be a fault.
    static constexpr std::uint64_t maxPollsWithoutTime = 100000;

    void fail(const std::string& what) const {
        std::ostringstream message;
        message << what << " (replay with TONGEN_FUZZ_SEED=" << seed_ << ")";
        throw InvariantBroken(message.str());
    }

    void checkInvariants() {
        const ConsoleState& state = consoleState();
        if (state.row < 1 || state.row > screenRows || state.column < 1 || state.column > screenColumns)
            fail("cursor outside the grid");
        std::int64_t now = clock_.nowPeriods();
        if (now == lastPollPeriods_) {
            if (++pollsWithoutTime_ > maxPollsWithoutTime) fail("the program polls without time passing");
        } else {
            if (now < lastPollPeriods_) fail("virtual time ran backwards");
            lastPollPeriods_ = now;
            pollsWithoutTime_ = 0;
        }
        const auto& requested = clock_.requestedFrequencies();
        for (; checkedRequests_ < requested.size(); ++checkedRequests_) {
            long f = requested[checkedRequests_];
            if (f < 37 || f > 32767) fail("a tone of " + std::to_string(f) + " Hz was requested");
        }
    }

    static void screenEntered(Screen next) {
        active->entered_ = next;
        active->screenCheckDue_ = true;
    }

    // A row of the console as UTF-8 text without its trailing blanks.
    static std::string rowText(int row) {
        std::string text;
        for (const Cell& cell : consoleState().cells[row - 1]) {
            utf8::append(text, cp437Glyph(cell.character));
        }
        return text.erase(text.find_last_not_of(' ') + 1);
    }

    void expectRow(int row, std::string expected, const char* screen) const {
        expected.erase(expected.find_last_not_of(' ') + 1);
        std::string actual = rowText(row);
        if (actual != expected)
            fail(std::string("the ") + screen + " shows row " + std::to_string(row) + " as \"" + actual +
                 "\" instead of \"" + expected + "\"");
    }

    // The first poll of a screen, just after it was drawn: its fixed rows stand as the screen draws
    // them, whatever keys led there.
    void checkScreen() const {
        if (entered_ == keyLoop) {
            std::vector<std::string> fixed = testing::mainScreenWith({});
            for (int row : {1, 2, 3, 4, 23}) expectRow(row, fixed[row - 1], "main screen");
            if (consoleState().row > 21) fail("the main screen waits for keys below row 21");
        } else if (entered_ == helpScreen) {
            for (int row = 1; row <= screenRows; ++row)
                expectRow(row, testing::drawnHelpPage[row - 1], "help page");
        } else if (entered_ == noteList) {
            expectRow(2, testing::screenFile("note_list_question").rows[1], "note list");
        } else if (entered_ == sweepSetup || entered_ == runSweep) {
            expectRow(2, testing::sweep::titleRow, "sweep");
            expectRow(3, testing::sweep::subtitleRow, "sweep");
            if (entered_ == runSweep && rowText(12).rfind(testing::sweep::liveLabel, 0) != 0)
                fail("the sweep run shows no live row on row 12");
        } else if (entered_ == endOfSweep) {
            std::string row14 = rowText(14);
            if (row14 != testing::sweep::endRow && !row14.empty())
                fail("the end of a sweep shows no end row");
        }
    }

    void scheduleNextKey() {
        // Mostly typing speed, sometimes a pause, now and then long enough for a whole sweep to run.
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        double choice = unit(random_);
        double seconds = choice < 0.6    ? unit(random_) * 0.15
                         : choice < 0.97 ? unit(random_) * 2.0
                                         : unit(random_) * 70.0;
        nextKeyPeriods_ = clock_.nowPeriods() + static_cast<std::int64_t>(seconds * 1193182.0);
    }

    std::string randomKey() {
        static const std::string acting = "0123456789..\r\r\r\bHMLJWOPABCDEFGVhmljwopabcdefgv";
        static const char scanCodes[] = {'H', 'P', 'K', 'M', 'h', 'p', 'k', 'm', ';', 'G', 'O', 'S', 'R'};
        std::uniform_int_distribution<int> percent(0, 99);
        int kind = percent(random_);
        if (kind < 60)
            return std::string(
                1, acting[std::uniform_int_distribution<std::size_t>(0, acting.size() - 1)(random_)]);
        if (kind < 78)
            return std::string{
                '\0', scanCodes[std::uniform_int_distribution<int>(0, sizeof scanCodes - 1)(random_)]};
        if (kind < 80) return std::string(1, percent(random_) < 50 ? '\x1b' : 'Q');
        if (kind < 85)
            return std::string{'\0', static_cast<char>(std::uniform_int_distribution<int>(1, 255)(random_))};
        return std::string(1, static_cast<char>(std::uniform_int_distribution<int>(1, 255)(random_)));
    }

    static inline FuzzConsole* active = nullptr;  // the screen observer is a plain function

    VirtualSpeaker& clock_;
    Screen entered_ = nullptr;
    bool screenCheckDue_ = false;
    std::mt19937_64 random_;
    std::uint64_t seed_;
    std::uint64_t keysLeft_;
    std::int64_t nextKeyPeriods_ = 0;
    std::int64_t lastPollPeriods_ = -1;
    std::uint64_t pollsWithoutTime_ = 0;
    std::size_t checkedRequests_ = 0;
};

// Runs the program again and again (every exit starts it anew) until `keys` keys have been typed.
// Returns how many times the program ended by itself. Throws InvariantBroken, or lets through whatever
// the program threw (a platform error is a broken invariant too).
inline std::uint64_t fuzzProgram(std::uint64_t seed, std::uint64_t keys) {
    VirtualSpeaker clock;
    FuzzConsole console(clock, seed, keys);
    std::uint64_t exits = 0;
    try {
        for (;;) {
            resetConsole();
            runProgram();
            ++exits;
        }
    } catch (const FuzzConsole::Done&) {
    }
    return exits;
}

}  // namespace tongen::fuzzing
