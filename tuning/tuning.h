#pragma once
// What the tuning mode's procedures share beyond app/state.h: the prompt, the held tone and the rule
// by which every product of a pitch is stored.
#include <string>

namespace tongen {

// " Tonhöhe: " in code page 437 (10 characters).
const std::string& promptText();

// Queues one short tone of `frequency` when it rounds (half to even) to 37 .. 32767 Hz; else nothing.
void holdTone();

// A product or quotient formed in double, stored in single precision at once. A result beyond the
// single-precision range stays at the largest finite value of its sign, so a pitch doubled or raised
// again and again keeps a number the display path can write and the range test rejects.
float storeSingle(double value);

}  // namespace tongen
