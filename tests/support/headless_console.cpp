// The headless console host: keys from a script on the virtual clock, the cells only kept.
#include "tests/support/headless_console.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "platform/speaker.h"

namespace tongen {

struct HeadlessConsole::Step {
    std::int64_t delayPeriods;    // after the step before it was taken
    std::string keyText;          // a key step, or
    std::function<void()> check;  // a check step when set
};

namespace {

// Polls at one virtual time before the program is taken to spin without ever waiting.
constexpr std::uint64_t maxPollsWithoutTime = 10'000'000;

std::int64_t periodsOf(double seconds) {
    return std::llround(seconds * static_cast<double>(timerHz));
}

}  // namespace

HeadlessConsole::HeadlessConsole(VirtualTime& clock) : clock_(clock), settlePeriods_(periodsOf(1.0)) {
    lastStepPeriods_ = clock_.nowPeriods();
    installConsoleHost(this);
    setToneCounter(tonesAppended);  // as the program wires it
}

HeadlessConsole::~HeadlessConsole() {
    if (consoleHost() == this) installConsoleHost(nullptr);
    setToneCounter(nullptr);
    for (Step* step : steps_) delete step;
}

void HeadlessConsole::type(std::string_view keys) {
    for (char key : keys) addStep(new Step{0, std::string(1, key), {}});
}

void HeadlessConsole::press(const std::string& keyText) {
    addStep(new Step{0, keyText, {}});
}

void HeadlessConsole::wait(double seconds) {
    waitPeriods(periodsOf(seconds));
}

void HeadlessConsole::waitPeriods(std::int64_t periods) {
    gapPeriods_ += periods;
}

void HeadlessConsole::then(std::function<void()> check) {
    addStep(new Step{0, {}, std::move(check)});
}

void HeadlessConsole::setSettleSeconds(double seconds) {
    settlePeriods_ = periodsOf(seconds);
}

void HeadlessConsole::addStep(Step* step) {
    step->delayPeriods = gapPeriods_;
    gapPeriods_ = 0;
    steps_.push_back(step);
}

std::int64_t HeadlessConsole::nextDuePeriods() const {
    return lastStepPeriods_ + steps_.front()->delayPeriods;
}

// With the script done: the settle time runs after the last step was taken and any wait behind it.
std::int64_t HeadlessConsole::settleEndPeriods() const {
    return lastStepPeriods_ + gapPeriods_ + settlePeriods_;
}

bool HeadlessConsole::scriptDone() const {
    return steps_.empty();
}

std::uint64_t HeadlessConsole::pollCount() const {
    return polls_;
}

bool HeadlessConsole::pollKey(std::string& keyText) {
    ++polls_;
    std::int64_t now = clock_.nowPeriods();
    if (now == lastPollPeriods_) {
        if (++pollsWithoutTime_ > maxPollsWithoutTime)
            throw std::logic_error("the program polls the keyboard without letting virtual time pass");
    } else {
        lastPollPeriods_ = now;
        pollsWithoutTime_ = 0;
    }

    // Every check that is due runs at this poll, then at most one key is taken: a check sees the screen
    // as the program left it just before the key that follows it arrives.
    while (!steps_.empty() && nextDuePeriods() <= now) {
        Step* step = steps_.front();
        steps_.pop_front();
        lastStepPeriods_ = now;
        if (step->check) {
            // Popped first, so a check that throws (a failed ASSERT) leaves a consistent script.
            std::function<void()> check = std::move(step->check);
            delete step;
            check();
            continue;
        }
        keyText = std::move(step->keyText);
        delete step;
        return true;
    }
    if (steps_.empty() && now >= settleEndPeriods()) throw ScriptEnded{};
    return false;
}

void HeadlessConsole::idleWait() {
    ++idleWaits_;
    // As the terminal's wait sleeps until a key comes, however long: to when the next step is due, or to
    // the end of the settle time. A program that sleeps here while it has work to do (a sweep repeating by
    // itself) stops where it stands, as it would on the terminal.
    std::int64_t now = clock_.nowPeriods();
    std::int64_t until = now;
    if (steps_.empty()) {
        if (now >= settleEndPeriods()) throw ScriptEnded{};
        until = settleEndPeriods();
    } else {
        until = std::max(now, nextDuePeriods());
    }
    clock_.advanceTo(until);
}

std::uint64_t HeadlessConsole::idleWaitCount() const {
    return idleWaits_;
}

void HeadlessConsole::present(const ConsoleState&) {
    // The cells are the console's own; a test reads them from there.
}

}  // namespace tongen
