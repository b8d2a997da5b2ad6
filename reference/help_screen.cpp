// interim: replaced by the help page and the note list
#include "app/program.h"
#include "app/screens.h"
namespace tongen {
void helpScreen() { enter(keyLoop); }
void noteList() { enter(helpScreen); }
void waitForKey() {}
}  // namespace tongen
