// interim: replaced by the sweep
#include "app/program.h"
#include "app/screens.h"
namespace tongen {
void sweepSetup() { enter(keyLoop); }
void showRangeError() {}
void runSweep() { enter(endOfSweep); }
void endOfSweep() { enter(mainScreen); }
}  // namespace tongen
