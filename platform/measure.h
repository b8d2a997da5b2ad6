#pragma once
// Measuring what lies between tongen's output and a sound input with the sweep: the loop's delay, and
// for each step that sounded the gain, the phase and the distortion of the device under test, written
// as DIR/response-NNN.csv and .svg (see platform/measure/sweep_analysis.h for the method). No screen
// calls anything here; the program's start and end do.
#include <string>

#include "platform/speaker.h"

namespace tongen {

class KeptSoundListener;

// --measure while tongen runs: makes the folder and returns what the sink keeps beside its sound to
// follow each sweep run (it opens the input, `input` auto or a capture device's name, once the sink
// knows its rate). Null, with a message, when the folder cannot be made.
KeptSoundListener* startLiveMeasure(const std::string& folder, const std::string& input, std::string& error);
// After the speaker has stopped: the runs still waiting are measured and the input closed. `report` is
// the one line for standard error ("" when no run was measured and nothing failed); false when the
// input could not be opened or a run could not be measured.
bool stopLiveMeasure(std::string& report);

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
