#pragma once
// The console host of the benchmarks that run the screens on the real clock (the sweep's pace, the
// soak): keys from a list as the screens poll, an idle wait of a millisecond, nothing shown. A
// benchmark's own host looks at the screen in pollKey first, then lets this one answer.
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <utility>

#include "platform/console.h"
#include "platform/console/console_host.h"

namespace tongen::bench {

class ScriptedHost : public ConsoleHost {
  public:
    explicit ScriptedHost(std::deque<std::string> script) : keys(std::move(script)) {}
    bool pollKey(std::string& keyText) override {
        if (keys.empty()) return false;
        keyText = keys.front();
        keys.pop_front();
        return true;
    }
    void idleWait() override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
    void present(const ConsoleState&) override {}

    std::deque<std::string> keys;
};

// Whether the end row of a sweep run ("Ende ...", row 14 from its second column) stands: the run is over.
inline bool sweepEndRowShown() {
    const Cell* row14 = consoleState().cells[13];
    return row14[1].character == 'E' && row14[2].character == 'n';
}

}  // namespace tongen::bench
