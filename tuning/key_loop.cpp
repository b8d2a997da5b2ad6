// interim: replaced by the key loop
#include "app/program.h"
#include "app/screens.h"
#include "platform/console.h"
namespace tongen {
void keyLoop() {
    for (;;) {
        std::string key = upperCase(readKey());
        if (key == "H") return enter(helpScreen);
        if (key == "M") return enter(sweepSetup);
        if (key == "\x1b" || key == "Q") return enter(exitProgram);
    }
}
void confirmEntry() { enter(keyLoop); }
void showPitch() { enter(keyLoop); }
void pitchChecks() { enter(keyLoop); }
void stepPitch() {}
}  // namespace tongen
