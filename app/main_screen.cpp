// interim: replaced by the main screen
#include "app/program.h"
#include "app/screens.h"
namespace tongen {
void mainScreen() { enter(keyLoop); }
void newPrompt() { enter(keyLoop); }
void refillTest() { enter(keyLoop); }
void exitProgram() { enter(nullptr); }
}  // namespace tongen
