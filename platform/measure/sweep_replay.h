#pragma once
// The sweep runs a tone log lists, and what each played: the steps on the output's frames, and the run's
// frames rendered afresh by the speaker engine from the log's divisors, pitches and units, as the
// player would have sounded them (--analyze has no recording of what was played).
#include <cstdint>
#include <vector>

#include "platform/measure/sweep_analysis.h"
#include "platform/speaker.h"
#include "platform/speaker/tone_log_rows.h"

namespace tongen {

// One run: its step rows, the closing row if it had one, and the silence rows between them (a pause).
struct LoggedRun {
    std::vector<ToneLogRow> rows;
};

std::vector<LoggedRun> sweepRunsOf(const std::vector<ToneLogRow>& rows);
// The output's rate, from the rows' samples and seconds (48000 when the log says nothing of it).
int logSampleRate(const std::vector<ToneLogRow>& rows);

// The run rendered at `sampleRate` with the waveform and level of `sound` and the pitch mode the log's
// pitches show. `originFrame` is where the played frame 0 lies on the output's timeline, in frames of
// `sampleRate`.
PlayedRun replayRun(const LoggedRun& run, int logRate, const SpeakerSound& sound, int sampleRate,
                    double& originFrame);

}  // namespace tongen
