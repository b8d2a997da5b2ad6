#pragma once
// Measuring what lies between tongen's output and a sound input with the sweep: the loop's delay, and
// for each step that sounded the gain, the phase and the distortion of the device under test, written
// as DIR/response-NNN.csv and .svg (see platform/measure/sweep_analysis.h for the method). No screen
// calls anything here; the program's start and end do.
#include <string>

#include "platform/speaker.h"

namespace tongen {

// --analyze: a recording made elsewhere while tongen ran with --log.
struct AnalyzeRequest {
    std::string logPath;
    std::string recordingPath;  // any file libsndfile reads; the channel the sweep is loudest on
    std::string folder;         // --measure
    // The waveform and level the run sounded (the log holds its pitches, not its wave): the reference
    // the gain is measured against is the log's tones rendered afresh with them.
    SpeakerSound sound;
};

// Measures every sweep run the log lists in the recording and writes its files. Returns the exit
// status, 0 when every run was measured and written, 1 otherwise; `report` is the one line for standard
// error (the files with their delays, or what failed).
int analyzeRecording(const AnalyzeRequest& request, std::string& report);

}  // namespace tongen
