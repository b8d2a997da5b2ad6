// --analyze: the log's runs found one after the other in a recording made elsewhere.
#include <sndfile.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/measure.h"
#include "platform/measure/response_files.h"
#include "platform/measure/sweep_analysis.h"
#include "platform/measure/sweep_replay.h"
#include "platform/speaker/tone_log_rows.h"

namespace tongen {

namespace {

// Gives the parser the file's bytes as stored. The failure message opens with "cannot", which
// analyzeRecording looks for to tell it from a parse error.
bool readText(const std::string& path, std::string& text, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot read the tone log " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream content;
    content << file.rdbuf();
    text = content.str();
    return true;
}

// The recording's frames of the channel that carries the most (a recorder's other channel may be empty).
bool readRecording(const std::string& path, std::vector<float>& mono, int& sampleRate, std::string& error) {
    // Zeroed because libsndfile wants the format field to be 0 when it opens a file for reading;
    // it then fills in the rate, channels and length.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        // There is no handle to ask after a failed open, so the null one gives the reason.
        error = "cannot read the recording " + path + ": " + sf_strerror(nullptr);
        return false;
    }
    std::vector<float> frames(static_cast<std::size_t>(info.frames) *
                              static_cast<std::size_t>(info.channels));
    // The count returned can be below info.frames, so the loops below go by it and leave the rest
    // of the buffer alone.
    sf_count_t read = sf_readf_float(file, frames.data(), info.frames);
    sf_close(file);
    const auto channels = static_cast<std::size_t>(info.channels);
    std::vector<double> energy(channels, 0);
    for (sf_count_t i = 0; i < read; ++i)
        for (std::size_t c = 0; c < channels; ++c) {
            double v = frames[static_cast<std::size_t>(i) * channels + c];
            energy[c] += v * v;
        }
    // With sums of squares of 0.2 and 5.0, channel 1 is kept; equal sums keep the lower channel.
    std::size_t loudest = 0;
    for (std::size_t c = 1; c < channels; ++c)
        if (energy[c] > energy[loudest]) loudest = c;
    mono.resize(static_cast<std::size_t>(read));
    for (sf_count_t i = 0; i < read; ++i)
        mono[static_cast<std::size_t>(i)] = frames[static_cast<std::size_t>(i) * channels + loudest];
    sampleRate = info.samplerate;
    return true;
}

}  // namespace

// Measures the runs in the log's order, since each one narrows the search for the next. The first
// failure ends the work and leaves the files of earlier runs in place.
int analyzeRecording(const AnalyzeRequest& request, std::string& report) {
    std::string text, error;
    std::vector<ToneLogRow> rows;
    if (!readText(request.logPath, text, error) || !parseToneLog(text, rows, error)) {
        // A message from readText already names the log, while a parse error needs the path put
        // before it.
        report = error.rfind("cannot", 0) == 0 ? error : "the tone log " + request.logPath + ": " + error;
        return 1;
    }
    std::vector<LoggedRun> runs = sweepRunsOf(rows);
    if (runs.empty()) {
        report = "the tone log " + request.logPath + " lists no sweep run";
        return 1;
    }
    std::vector<float> recording;
    int rate = 0;
    if (!readRecording(request.recordingPath, recording, rate, error)) {
        report = error;
        return 1;
    }
    if (mkdir(request.folder.c_str(), 0777) != 0 && errno != EEXIST) {
        report = "cannot make the folder " + request.folder + ": " + std::strerror(errno);
        return 1;
    }
    const int logRate = logSampleRate(rows);
    // Only points into recording, which must not be resized while runs are measured.
    const CapturedInput input{recording.data(), static_cast<std::int64_t>(recording.size()), rate};
    std::string written;
    // Each run after the first is sought where the log puts it after the one before, found by then.
    bool found = false;
    double lastDelay = 0, lastOrigin = 0, lastScale = 1;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        double origin = 0;
        PlayedRun played = replayRun(runs[r], logRate, request.sound, rate, origin);
        AnalysisLimits limits;
        if (!found) {
            // The log can't tell when the recorder was started, so the first run is sought in the
            // whole recording.
            limits.searchFrom = 0;
            limits.searchTo = input.count;
        } else {
            // Positions are in frames at the recording's rate. At 48000 Hz, with the last delay
            // 96000, an origin 480000 frames later and a drift of +50 ppm, the run is expected at
            // 96000 + 480024 = 576024. The margin is a quarter second plus 300 ppm of the gap,
            // 12000 + 144 frames either way.
            double predicted = lastDelay + (origin - lastOrigin) * lastScale;
            double margin = 0.25 * rate + 300e-6 * (origin - lastOrigin);
            limits.searchFrom = static_cast<std::int64_t>(predicted - margin);
            limits.searchTo = static_cast<std::int64_t>(predicted + margin);
        }
        SweepResponse response;
        const std::string stem = responseStem(request.folder, static_cast<int>(r) + 1);
        if (!analyzeSweep(played, input, limits, response, error)) {
            report = "run " + std::to_string(r + 1) + " of " + request.logPath + " in " +
                     request.recordingPath + ": " + error;
            return 1;
        }
        if (!writeResponseFiles(stem, response, error)) {
            report = error;
            return 1;
        }
        found = true;
        lastDelay = response.delayFrames;
        lastOrigin = origin;
        lastScale = 1 + response.driftPpm * 1e-6;
        // The recording's frame N holds the output's frame N − delay.
        char figures[96];
        // Taking off the origin leaves the offset between the log's time and the recording's: a
        // run found at frame 576000 with origin 480000 has a delay of 2 s at 48000 Hz.
        std::snprintf(figures, sizeof figures, " (delay %.6f s, the recorder's clock %+.1f ppm)",
                      (response.delayFrames - origin) / rate, response.driftPpm);
        written += (written.empty() ? "" : "; ") + stem + ".csv, " + stem + ".svg" + figures;
    }
    report = "measured " + written;
    return 0;
}

}  // namespace tongen
