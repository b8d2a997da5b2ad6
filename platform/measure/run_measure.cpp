#include "platform/measure/run_measure.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/measure/response_files.h"
#include "platform/signal_scope.h"

namespace tongen {

namespace {

// The loop's delay may be anything up to this (sound server buffers, a device under test's own); the
// input frame 0 arrived a little before the played frame 0 was handed over.
constexpr double longestDelaySeconds = 3.1;
// Without a delay found, the input is waited for this long past the run's last step.
constexpr double tailSeconds = longestDelaySeconds + 0.5;
// Each look for the delay takes this much of the played frames.
constexpr double lookSeconds = 2;
// A look correlates at an eighth of the rate, low-passed at 0.05 of the full rate: a piece of the sweep
// above that holds nothing it can find, and its peak is chance (seen as a delay of 0 with a strength of
// 0.9 at the sweep's top, which sent the run to be measured early and measured again once more had been
// heard). Pieces whose steps all lie below this share of the rate are looked at.
constexpr double lookBandShare = 0.04;
// The input is waited for up to the run's last step by the delay looked for, and this much more. A look
// finds the delay to a few frames where the sweep lies in its band (below 2.4 kHz), and to some
// milliseconds where a device under test turns the phase at the low end of a sweep: when the
// measurement finds it has still to hear more of the last step (its mapping says so to the frame), it
// waits for that and measures once more. So the margin keeps that rare, and nothing else: the wait is
// counted in input frames heard, not in time, so late or bunched blocks from the input cost nothing.
constexpr double marginSeconds = 0.01;

}  // namespace

RunMeasure::RunMeasure(int number, int sampleRate, std::string stem, MeasuredRuns& results)
    : number_(number), rate_(sampleRate), stem_(std::move(stem)), results_(results) {
    played_.sampleRate = sampleRate;
    thread_ = startThreadWithoutSignals([this] { main(); });
}

RunMeasure::~RunMeasure() {
    drop();
    if (thread_.joinable()) thread_.join();
}

void RunMeasure::givePlayed(const float* frames, std::int64_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    playedGiven_.insert(playedGiven_.end(), frames, frames + count);
    given_.notify_one();
}

void RunMeasure::giveStep(const SweepStep& step) {
    std::lock_guard<std::mutex> lock(mutex_);
    stepsGiven_.push_back(step);
}

void RunMeasure::giveInput(const float* frames, std::int64_t count, const RunTimes& times) {
    std::lock_guard<std::mutex> lock(mutex_);
    timesGiven_ = times;
    inputGiven_.insert(inputGiven_.end(), frames, frames + count);
    given_.notify_one();
}

void RunMeasure::giveEnd() {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    given_.notify_one();
}

void RunMeasure::finishNow() {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ = true;
    given_.notify_one();
}

void RunMeasure::drop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (now_) return;  // it is being measured: that is waited for
    dropped_ = true;
    given_.notify_one();
}

void RunMeasure::main() {
    pthread_setname_np(pthread_self(), "tongen-measure");
    giveWayToTheSound();
    std::vector<float> played, input;
    std::vector<SweepStep> steps;
    for (;;) {
        bool now = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            given_.wait(lock, [&] {
                return dropped_ || now_ || !playedGiven_.empty() || !inputGiven_.empty() ||
                       ended_ != endedSeen_;
            });
            if (dropped_) break;
            played.swap(playedGiven_);
            input.swap(inputGiven_);
            steps.swap(stepsGiven_);
            times_ = timesGiven_;
            endedSeen_ = ended_;
            now = now_;
        }
        played_.frames.insert(played_.frames.end(), played.begin(), played.end());
        played_.steps.insert(played_.steps.end(), steps.begin(), steps.end());
        input_.insert(input_.end(), input.begin(), input.end());
        played.clear();
        input.clear();
        steps.clear();
        prepared_.prepare(played_, endedSeen_);
        look();
        if (now || (endedSeen_ && heardToTheEnd())) {
            if (measure() || now) break;
        }
    }
    // What the run kept is let go at once: a repetition runs for hours.
    played_ = PlayedRun{};
    std::vector<float>().swap(input_);
    done_.store(true, std::memory_order_release);
}

// Each piece of the played frames in turn, once the input holds all of it at the longest delay: the
// last delay found where the sweep lies in the look's band and its correlation with the input stands
// out. The steps of a piece are all known by then (it ended the longest delay ago).
void RunMeasure::look() {
    const auto piece = static_cast<std::int64_t>(lookSeconds * rate_);
    const auto reach = static_cast<std::int64_t>(longestDelaySeconds * rate_);
    for (;;) {
        const auto from = static_cast<std::int64_t>(nextLook_) * piece;
        if (from + piece > static_cast<std::int64_t>(played_.frames.size()) ||
            from + piece + reach > static_cast<std::int64_t>(input_.size()))
            return;
        ++nextLook_;
        double highestHz = 0;
        for (const SweepStep& step : played_.steps)
            if (step.endFrame > static_cast<double>(from) &&
                step.startFrame < static_cast<double>(from + piece))
                highestHz = std::max(highestHz, step.hz);
        if (highestHz > lookBandShare * rate_) continue;
        PlayedRun part;
        part.sampleRate = rate_;
        part.frames.assign(played_.frames.begin() + from, played_.frames.begin() + from + piece);
        CapturedInput heard{input_.data() + from, piece + reach, rate_};
        double strength = 0;
        double delay = coarseDelayFrames(part, heard, {0, reach, 200}, strength);
        if (strength > 0.1) lookedDelay_ = delay;
    }
}

bool RunMeasure::heardToTheEnd() const {
    if (played_.steps.empty()) return true;
    const double lastEnd = played_.steps.back().endFrame;
    // The played fit of the last step reads up to the frame its end rounds down to.
    if (static_cast<double>(played_.frames.size()) <= std::floor(lastEnd)) return false;
    std::int64_t needed = needed_;
    if (needed == 0)
        needed = static_cast<std::int64_t>(std::ceil(
            lastEnd + (lookedDelay_ >= 0 ? lookedDelay_ + marginSeconds * rate_ : tailSeconds * rate_)));
    return static_cast<std::int64_t>(input_.size()) >= needed;
}

// False when more input is to be waited for: the last step lies further on in it than the look said,
// or the measurement failed before the longest delay was waited for (once).
bool RunMeasure::measure() {
    const CapturedInput captured{input_.data(), static_cast<std::int64_t>(input_.size()), rate_};
    const AnalysisLimits limits{0, static_cast<std::int64_t>(longestDelaySeconds * rate_), 200};
    SweepResponse response;
    std::string why, part;
    bool measured = analyzeSweep(played_, captured, limits, response, why, &prepared_);
    bool now;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        now = now_;
    }
    if (!now && !played_.steps.empty()) {
        const double lastEnd = played_.steps.back().endFrame;
        if (measured && std::isfinite(response.lastStepEndInputFrame) &&
            std::floor(response.lastStepEndInputFrame) >= static_cast<double>(captured.count)) {
            needed_ =
                static_cast<std::int64_t>(std::floor(response.lastStepEndInputFrame) + marginSeconds * rate_);
            return false;
        }
        if (!measured && !retried_) {
            retried_ = true;
            needed_ = std::max(needed_, static_cast<std::int64_t>(std::ceil(lastEnd + tailSeconds * rate_)));
            if (static_cast<std::int64_t>(input_.size()) < needed_) return false;
        }
    }
    if (measured) measured = writeResponseFiles(stem_, response, why);
    if (measured) {
        // From the frame handed to the output to its arrival at the input.
        double delay =
            (times_.arrivedNanoseconds - times_.handedNanoseconds) * 1e-9 + response.delayFrames / rate_;
        char figures[64];
        std::snprintf(figures, sizeof figures, " (the loop's delay %.1f ms)", delay * 1000);
        part = stem_ + ".csv, " + stem_ + ".svg" + figures;
    } else {
        part = "run " + std::to_string(number_) + ": " + why;
    }
    std::lock_guard<std::mutex> lock(results_.mutex);
    results_.parts.emplace_back(number_, part);
    if (!measured) results_.failed = true;
    return true;
}

}  // namespace tongen
