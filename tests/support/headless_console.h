#pragma once
// The console host without a terminal: keys come from a script on the virtual clock, and the cells are
// only kept. Screen scenario tests and the key fuzzer run the real screens on it.
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "platform/console/console_host.h"
#include "tests/support/virtual_time.h"

namespace tongen {

// Thrown by the headless host when its script is over and the program has polled for the settle time
// after the last step: the scenario has run out, the program has not ended by itself.
struct ScriptEnded {};

class HeadlessConsole : public ConsoleHost {
  public:
    // Installs itself as the console host; an idle wait advances the clock's virtual time to the next step
    // of the script (or the end of the settle time), as the terminal's sleeps until the next key.
    explicit HeadlessConsole(VirtualTime& clock);
    ~HeadlessConsole() override;

    // Script steps, in order. Keys become available at the script's current time, one per poll; checks
    // due at a poll all run before its key is taken. A wait counts from when the step before it was taken, so
    // a program busy past a step's time still gets the whole wait after it.
    void type(std::string_view keys);        // each byte is one key text of one character
    void press(const std::string& keyText);  // one key text, such as keyUp
    void wait(double seconds);               // later steps come this much later in virtual time
    void waitPeriods(std::int64_t periods);
    void then(std::function<void()> check);  // run at the first poll at or after the script's time
    void setSettleSeconds(double seconds);   // default 1 s

    bool scriptDone() const;

    // ConsoleHost
    bool pollKey(std::string& keyText) override;
    void idleWait() override;
    void present(const ConsoleState& state) override;

    std::uint64_t pollCount() const;
    // The idle waits so far: each is a sleep the terminal would take until a key comes.
    std::uint64_t idleWaitCount() const;

    struct Step;

  private:
    void addStep(Step* step);
    std::int64_t nextDuePeriods() const;
    std::int64_t settleEndPeriods() const;

    VirtualTime& clock_;
    std::deque<Step*> steps_;
    std::int64_t gapPeriods_ = 0;  // waited since the last added step; the next step's delay
    std::int64_t settlePeriods_ = 0;
    std::uint64_t polls_ = 0;
    std::uint64_t idleWaits_ = 0;
    std::int64_t lastStepPeriods_ = 0;    // virtual time the last step was taken at (or the start)
    std::int64_t lastPollPeriods_ = -1;   // virtual time of the previous poll
    std::uint64_t pollsWithoutTime_ = 0;  // polls since virtual time last moved
};

}  // namespace tongen
