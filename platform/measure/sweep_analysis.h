#pragma once
// The measurement of one sweep run: what was played (its frames and, step by step, which pitch sounded
// over which of them) against what came back at the input. The loop's delay is found by correlating
// the two, refined together with the drift of the input's clock from the phase of the fundamental
// over the run; then each step's fundamental, and its harmonics 2 to 5, are fitted by least squares at
// exactly the step's sounding pitch, in the input and in what was played alike, over the frames where
// that pitch sounded (widened over neighbouring steps where one step holds too few periods). The gain
// is the ratio of the two fundamentals, so the analysis measures the fundamental whatever the
// waveform; the distortion is what the harmonics of the input hold beyond what the played wave's own
// harmonics give through the device's gain at their pitch.
// Runs on whichever thread calls it (the program's at the end of a run, or --analyze's); it starts
// worker threads of its own for the fits and joins them before it returns.
#include <cstdint>
#include <string>
#include <vector>

namespace tongen {

// One step of the sweep on the played frames' timeline.
struct SweepStep {
    double startFrame;  // where its pitch begins
    double endFrame;    // where the next pitch begins, or the sound ends
    double hz;          // the pitch that sounded
    int segment;        // steps of one segment follow one another without a break (a pause ends one)
};

struct PlayedRun {
    std::vector<float> frames;  // what was played, mono; frame 0 is the timeline's 0
    std::vector<SweepStep> steps;
    int sampleRate = 48000;
};

struct CapturedInput {
    const float* frames = nullptr;  // mono
    std::int64_t count = 0;
    int sampleRate = 48000;  // nominally the played frames' rate; the drift is measured
};

struct AnalysisLimits {
    // The input frame at which the played timeline's frame 0 arrived lies between these.
    std::int64_t searchFrom = 0;
    std::int64_t searchTo = 0;
    double largestDriftPpm = 200;
};

struct ResponseRow {
    double hz;
    double gainDb;    // 0 dB: the input's fundamental equals the played one
    double phaseDeg;  // with the loop's delay removed, -180 .. 180
    // Harmonics 2 to 5 (those below 0.45 of the rate) against the fundamental; NaN where none lies in
    // the band (from 0.225 of the rate up), or none apart from the played wave's own.
    double thdPercent;
};

struct SweepResponse {
    std::vector<ResponseRow> rows;
    // The input frame at which the played frame 0 arrived, as the run's first segment lay (after a pause
    // the device may have been opened afresh, with a delay of its own).
    double delayFrames = 0;
    double driftPpm = 0;  // how much faster the input's clock runs than the output's
};

// Where the played frames' frame 0 arrived at the input, to a few frames, by correlation alone;
// `strength` is the peak against both signals' energies (0 .. 1). For a first look at the delay.
double coarseDelayFrames(const PlayedRun& played, const CapturedInput& input, const AnalysisLimits& limits,
                         double& strength);

// False, with a sentence saying why, when the input stays silent or holds no trace of the sweep.
bool analyzeSweep(const PlayedRun& played, const CapturedInput& input, const AnalysisLimits& limits,
                  SweepResponse& response, std::string& why);

}  // namespace tongen
