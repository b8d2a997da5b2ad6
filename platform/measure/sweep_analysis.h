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
// Runs on whichever thread calls it (a run's measuring thread, or --analyze's); it starts worker
// threads of its own for the fits and joins them before it returns.
//
// What was played can be fitted while the run still sounds (PlayedSteps): it depends on nothing else.
// The input cannot: where each step lies in it follows from the delay and the drift, and those are
// fitted over every step of the segment at once (the device's own group delay moves a mapping found
// from the steps heard so far by tens of frames at the low end of a sweep through a high-pass), so the
// input is fitted once the run has been heard to its end.
#include <cstdint>
#include <memory>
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
    // The input frame at which the run's last step ended, by its segment's delay and drift: the input
    // must reach past it for that step to be measured. NaN when that segment was not found.
    double lastStepEndInputFrame = 0;
};

class PlayedSteps;

// The measurement's threads run at this nice value: below the sound, tongen's own player and the sound
// server, which run at nice 0 where no realtime priority is granted (a busy machine, a test's private
// server), so that an analysis spread over the cores never takes their turn. Seen: a private PipeWire
// dropping a quantum of a held tone while the analyses of the unit tests ran on every core.
constexpr int measuringNice = 10;
// Sets the calling thread there.
void giveWayToTheSound();

// Where the played frames' frame 0 arrived at the input, to a few frames, by correlation alone;
// `strength` is the peak against both signals' energies (0 .. 1). For a first look at the delay.
double coarseDelayFrames(const PlayedRun& played, const CapturedInput& input, const AnalysisLimits& limits,
                         double& strength);

// False, with a sentence saying why, when the input stays silent or holds no trace of the sweep.
// `prepared`, when given, holds what PlayedSteps::prepare made of this very run so far; the rest is
// prepared here. The rows are the same with it as without it.
bool analyzeSweep(const PlayedRun& played, const CapturedInput& input, const AnalysisLimits& limits,
                  SweepResponse& response, std::string& why, PlayedSteps* prepared = nullptr);

// The played side of a run's steps, prepared as the run sounds: each step's window and the fit of what
// was played over it, as analyzeSweep would make them, so that handing them over leaves its rows as
// they are.
class PlayedSteps {
  public:
    PlayedSteps();
    ~PlayedSteps();
    PlayedSteps(const PlayedSteps&) = delete;
    PlayedSteps& operator=(const PlayedSteps&) = delete;

    // Prepares, in order, the steps of `played` whose window can no longer change and whose frames are
    // all there: a window that reaches the last step given may still grow into steps to come, unless
    // the run has `ended`. `played` grows between calls (frames and steps appended, never changed).
    void prepare(const PlayedRun& played, bool ended);
    std::size_t prepared() const;

    struct Step;

  private:
    friend bool analyzeSweep(const PlayedRun&, const CapturedInput&, const AnalysisLimits&, SweepResponse&,
                             std::string&, PlayedSteps*);
    std::vector<Step> steps_;
};

}  // namespace tongen
