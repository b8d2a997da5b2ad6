#pragma once
// The files of one measured run: DIR/response-NNN.csv (hz,gain_db,phase_deg,thd_percent, a row for each
// step) and DIR/response-NNN.svg (gain and distortion over a log frequency axis from 20 Hz to 20 kHz,
// drawn with cairo).
#include <string>

#include "platform/measure/sweep_analysis.h"

namespace tongen {

// "DIR/response-NNN" without its extension; NNN counts from 001.
std::string responseStem(const std::string& folder, int number);
// Writes both files. False, with what failed, when either cannot be written in full.
bool writeResponseFiles(const std::string& stem, const SweepResponse& response, std::string& error);

}  // namespace tongen
