#pragma once
// The help page's rows as the screen shows them, shared by the help-page tests and the key fuzzer.
#include <string>
#include <vector>

#include "tests/support/screen_files.h"

namespace tongen::testing {

// The page as it stands after drawing (tests/data/screens/help_page.txt).
inline const std::vector<std::string>& drawnHelpPage = screenFile("help_page").rows;

}  // namespace tongen::testing
