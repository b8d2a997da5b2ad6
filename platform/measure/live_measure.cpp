// --measure while tongen runs: the sound input recorded beside each sweep run and the run measured
// against the frames the output played, as soon as the input has caught up with the run's end.
//
// Threads: startLiveMeasure, begin and stopLiveMeasure belong to the program thread; the capture
// callback (SDL's capture thread) only pushes blocks into a lock-free ring; row, frames and pass run
// on the sound keeper's thread; each run is measured on a thread of its own.
#include <SDL.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/measure.h"
#include "platform/measure/response_files.h"
#include "platform/measure/sweep_analysis.h"
#include "platform/signal_scope.h"
#include "platform/speaker/sound_keeper.h"
#include "platform/speaker/tone_starts.h"

namespace tongen {

namespace {

constexpr int captureBlockFrames = 1024;
constexpr std::uint32_t captureBlocks = 1024;  // about 20 s at 48 kHz: the keeper looks every 20 ms
// The loop's delay may be anything up to this (sound server buffers, a device under test's own).
constexpr double longestDelaySeconds = 3;
// The input is kept this long after a run's last frame was handed over, for the delay and the tail.
constexpr double tailSeconds = longestDelaySeconds + 0.5;
constexpr double historySeconds = 2;  // kept before a run begins
constexpr std::int64_t prerollFrames = 4096;
constexpr auto openLimit = std::chrono::seconds(2);

std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Run {
    int number = 0;
    std::vector<ToneLogRow> rows;
    std::int64_t endFrame = 0;  // one past the output's last frame of the run
    double delaySeconds = -1;   // a first look at the loop's delay, from the run's first seconds
};

// The first look takes this much of a run's beginning.
constexpr double firstLookSeconds = 2;

// One kept stream: frames from `first` on, and when some of them were handed over.
struct Kept {
    std::int64_t first = 0;
    std::vector<float> samples;
    std::vector<std::pair<std::int64_t, std::int64_t>> anchors;  // (frame, CLOCK_MONOTONIC ns)
    std::int64_t end() const { return first + static_cast<std::int64_t>(samples.size()); }
    void forgetBefore(std::int64_t frame) {
        if (frame <= first) return;
        std::int64_t drop = std::min<std::int64_t>(frame - first, static_cast<std::int64_t>(samples.size()));
        samples.erase(samples.begin(), samples.begin() + drop);
        first += drop;
        while (anchors.size() > 2 && anchors[1].first <= first) anchors.erase(anchors.begin());
    }
    // The time of a frame, from the anchor at or before it (or the first one).
    double nanosecondsAt(std::int64_t frame, int rate) const {
        if (anchors.empty()) return 0;
        auto at = std::upper_bound(anchors.begin(), anchors.end(), frame,
                                   [](std::int64_t f, const auto& a) { return f < a.first; });
        if (at != anchors.begin()) --at;
        return static_cast<double>(at->second) + static_cast<double>(frame - at->first) * 1e9 / rate;
    }
    // The frame at a time.
    double frameAt(double nanoseconds, int rate) const {
        if (anchors.empty()) return static_cast<double>(first);
        auto at = std::upper_bound(anchors.begin(), anchors.end(), nanoseconds,
                                   [](double t, const auto& a) { return t < static_cast<double>(a.second); });
        if (at != anchors.begin()) --at;
        return static_cast<double>(at->first) + (nanoseconds - static_cast<double>(at->second)) * rate / 1e9;
    }
};

class LiveMeasure final : public KeptSoundListener {
  public:
    LiveMeasure(std::string folder, std::string input)
        : folder_(std::move(folder)), input_(std::move(input)) {}
    void begin(int sampleRate, int channels) override;
    void row(const ToneLogRow& row) override;
    void frames(std::int64_t first, const float* samples, std::int64_t count, std::int64_t handed) override;
    void pass() override;
    bool finish(std::string& report);
    // The open of the input hung and was left to finish by itself: it may still call back into this.
    bool leftBehind() const { return leftBehind_; }

  private:
    static void captured(void* userdata, Uint8* stream, int length);
    void endRun(std::int64_t endFrame);
    void measure(Run run);
    void lookAtDelay(Run& run);
    std::int64_t framesOf(double seconds) const { return static_cast<std::int64_t>(seconds * rate_); }

    std::string folder_, input_;
    int rate_ = 48000, channels_ = 1;
    SDL_AudioDeviceID device_ = 0;
    bool sdlStarted_ = false;
    std::string noDevice_;  // why the input could not be opened
    bool leftBehind_ = false;

    struct CaptureBlock {
        int frames;
        std::int64_t arrivedNanoseconds;
        float samples[captureBlockFrames];
    };
    SpscRing<CaptureBlock> blocks_{captureBlocks};
    std::atomic<std::uint64_t> lostFrames_{0};
    std::atomic<bool> closing_{false};

    // The keeper's thread's.
    Kept output_, input_frames_;
    std::int64_t capturedFrames_ = 0;
    bool active_ = false;
    Run run_;
    std::vector<Run> pending_;
    int runs_ = 0;

    std::mutex resultsMutex_;
    std::vector<std::thread> measuring_;
    std::vector<std::pair<int, std::string>> results_;  // run number, its part of the report
    bool failed_ = false;
};

void LiveMeasure::captured(void* userdata, Uint8* stream, int length) {
    auto* self = static_cast<LiveMeasure*>(userdata);
    if (self->closing_.load(std::memory_order_acquire)) return;
    const auto* samples = reinterpret_cast<const float*>(stream);
    int frames = length / static_cast<int>(sizeof(float));
    const std::int64_t now = steadyNanoseconds();
    while (frames > 0) {
        CaptureBlock* block = self->blocks_.claim();
        int count = std::min(frames, captureBlockFrames);
        if (!block) {
            self->lostFrames_.fetch_add(static_cast<std::uint64_t>(frames), std::memory_order_relaxed);
            return;
        }
        block->frames = count;
        block->arrivedNanoseconds = now;
        std::memcpy(block->samples, samples, static_cast<std::size_t>(count) * sizeof(float));
        self->blocks_.publish();
        samples += count;
        frames -= count;
    }
}

void LiveMeasure::begin(int sampleRate, int channels) {
    rate_ = sampleRate;
    channels_ = channels;
    // On a worker without signals (SDL's capture thread inherits them), bounded as the output's open is.
    auto opened = std::make_shared<std::promise<std::pair<SDL_AudioDeviceID, std::string>>>();
    auto result = opened->get_future();
    std::thread worker = startThreadWithoutSignals([this, opened] {
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            opened->set_value({0, SDL_GetError()});
            return;
        }
        sdlStarted_ = true;
        SDL_AudioSpec want{};
        want.freq = rate_;
        want.format = AUDIO_F32SYS;
        want.channels = 1;
        want.samples = 512;
        want.callback = captured;
        want.userdata = this;
        SDL_AudioSpec have{};
        const char* name = input_ == "auto" ? nullptr : input_.c_str();
        SDL_AudioDeviceID id = SDL_OpenAudioDevice(name, 1, &want, &have, 0);
        opened->set_value({id, id == 0 ? std::string(SDL_GetError()) : std::string()});
    });
    if (result.wait_for(openLimit) != std::future_status::ready) {
        worker.detach();
        leftBehind_ = true;
        noDevice_ = "the sound input did not answer within 2 s";
        return;
    }
    worker.join();
    auto [id, why] = result.get();
    device_ = id;
    if (id == 0) {
        noDevice_ = (input_ == "auto" ? std::string("no sound input could be opened")
                                      : "the sound input " + input_ + " could not be opened") +
                    (why.empty() ? "" : " (" + why + ")");
        return;
    }
    SDL_PauseAudioDevice(id, 0);
}

void LiveMeasure::row(const ToneLogRow& row) {
    auto rowEnd = [this](const ToneLogRow& r) {
        return r.sample +
               static_cast<std::int64_t>(static_cast<double>(r.units) * unitPeriods * rate_ / timerHz + 1);
    };
    if (row.kind == ToneKind::step && (row.step == 1 || !active_)) {
        if (active_) endRun(rowEnd(run_.rows.back()));
        active_ = true;
        run_ = Run{++runs_, {row}, 0};
        return;
    }
    if (!active_) return;
    if (row.kind == ToneKind::step || row.kind == ToneKind::silence) {
        run_.rows.push_back(row);
    } else if (row.kind == ToneKind::closing) {
        run_.rows.push_back(row);
        endRun(rowEnd(row));
    } else {
        endRun(rowEnd(run_.rows.back()));  // another screen's tone: the run ended without its closing
    }
}

void LiveMeasure::endRun(std::int64_t endFrame) {
    run_.endFrame = endFrame;
    pending_.push_back(std::move(run_));
    active_ = false;
}

void LiveMeasure::frames(std::int64_t first, const float* samples, std::int64_t count, std::int64_t handed) {
    if (output_.samples.empty() && output_.anchors.empty()) output_.first = first;
    output_.anchors.emplace_back(first, handed);
    std::size_t at = output_.samples.size();
    output_.samples.resize(at + static_cast<std::size_t>(count), 0.0f);
    if (!samples) return;
    // One side only: the other is silent, so their sum is the side that sounds.
    for (std::int64_t i = 0; i < count; ++i) {
        float sum = 0;
        for (int c = 0; c < channels_; ++c) sum += samples[i * channels_ + c];
        output_.samples[at + static_cast<std::size_t>(i)] = sum;
    }
}

void LiveMeasure::pass() {
    while (const CaptureBlock* block = blocks_.front()) {
        if (input_frames_.samples.empty()) input_frames_.first = capturedFrames_;
        input_frames_.samples.insert(input_frames_.samples.end(), block->samples,
                                     block->samples + block->frames);
        capturedFrames_ += block->frames;
        input_frames_.anchors.emplace_back(capturedFrames_, block->arrivedNanoseconds);  // the block's end
        blocks_.release();
    }
    const std::int64_t now = steadyNanoseconds();
    for (auto run = pending_.begin(); run != pending_.end();) {
        // Measured once the input holds the run's last frame after the loop's delay (and a little more),
        // or the longest delay looked for when the first look found none.
        bool handed = output_.end() >= run->endFrame;
        double lastLeft = output_.nanosecondsAt(run->endFrame, rate_);
        if (run->delaySeconds < 0) lookAtDelay(*run);
        double tail = run->delaySeconds >= 0 ? run->delaySeconds + 0.25 : tailSeconds;
        if (!handed || static_cast<double>(now) < lastLeft + tail * 1e9) {
            ++run;
            continue;
        }
        measure(std::move(*run));
        run = pending_.erase(run);
    }
    // What no run needs any more is let go.
    std::int64_t keepOutput = output_.end() - framesOf(historySeconds);
    for (const Run& run : pending_)
        keepOutput = std::min(keepOutput, run.rows.front().sample - prerollFrames);
    if (active_) keepOutput = std::min(keepOutput, run_.rows.front().sample - prerollFrames);
    double keepFrom = output_.nanosecondsAt(keepOutput, rate_) - historySeconds * 1e9;
    output_.forgetBefore(keepOutput);
    input_frames_.forgetBefore(static_cast<std::int64_t>(input_frames_.frameAt(keepFrom, rate_)));
}

void LiveMeasure::lookAtDelay(Run& run) {
    const std::int64_t from = run.rows.front().sample;
    const std::int64_t to = std::min(run.endFrame, from + framesOf(firstLookSeconds));
    const double handedAt = output_.nanosecondsAt(from, rate_);
    const auto inputFrom = static_cast<std::int64_t>(input_frames_.frameAt(handedAt, rate_));
    const std::int64_t inputTo = inputFrom + (to - from) + framesOf(longestDelaySeconds);
    if (from < output_.first || to > output_.end() || inputFrom < input_frames_.first ||
        inputTo > input_frames_.end())
        return;  // not yet all there (or no longer)
    PlayedRun played;
    played.sampleRate = rate_;
    played.frames.assign(output_.samples.begin() + (from - output_.first),
                         output_.samples.begin() + (to - output_.first));
    CapturedInput input{input_frames_.samples.data() + (inputFrom - input_frames_.first), inputTo - inputFrom,
                        rate_};
    double strength = 0;
    double delay = coarseDelayFrames(played, input, {0, framesOf(longestDelaySeconds), 200}, strength);
    double inputAt = input_frames_.nanosecondsAt(inputFrom, rate_);
    run.delaySeconds =
        strength > 0.1 ? std::max(0.0, (inputAt - handedAt) * 1e-9 + delay / rate_) : tailSeconds;
}

void LiveMeasure::measure(Run run) {
    PlayedRun played;
    played.sampleRate = rate_;
    const std::int64_t from = std::max(output_.first, run.rows.front().sample - prerollFrames);
    const std::int64_t to = std::min(output_.end(), run.endFrame + prerollFrames);
    played.frames.assign(output_.samples.begin() + (from - output_.first),
                         output_.samples.begin() + (to - output_.first));
    const double framesPerUnit = static_cast<double>(unitPeriods) * rate_ / timerHz;
    int segment = 0;
    for (std::size_t i = 0; i < run.rows.size(); ++i) {
        const ToneLogRow& row = run.rows[i];
        if (row.kind == ToneKind::silence) {
            ++segment;
            continue;
        }
        if (row.kind != ToneKind::step) continue;
        double start = static_cast<double>(row.sample - from);
        double end = start + row.units * framesPerUnit;
        if (i + 1 < run.rows.size() && run.rows[i + 1].kind != ToneKind::silence)
            end = static_cast<double>(run.rows[i + 1].sample - from);
        played.steps.push_back({start, end, row.soundingHz, segment});
    }
    // The input from where it stood when the run's first frame was handed over, a little before.
    const double margin = 0.05 * rate_;
    const double handedAt = output_.nanosecondsAt(from, rate_);
    const auto inputFrom = std::max(
        input_frames_.first, static_cast<std::int64_t>(input_frames_.frameAt(handedAt, rate_) - margin));
    std::vector<float> input(input_frames_.samples.begin() + (inputFrom - input_frames_.first),
                             input_frames_.samples.end());
    const double inputAt = input_frames_.nanosecondsAt(inputFrom, rate_);
    const std::string stem = responseStem(folder_, run.number);
    measuring_.emplace_back([this, played = std::move(played), input = std::move(input), stem,
                             number = run.number, handedAt, inputAt]() {
        CapturedInput captured{input.data(), static_cast<std::int64_t>(input.size()), rate_};
        AnalysisLimits limits{0, static_cast<std::int64_t>((longestDelaySeconds + 0.1) * rate_), 200};
        SweepResponse response;
        std::string why, part;
        bool measured =
            analyzeSweep(played, captured, limits, response, why) && writeResponseFiles(stem, response, why);
        if (measured) {
            // From the frame handed to the output to its arrival at the input.
            double delay = (inputAt - handedAt) * 1e-9 + response.delayFrames / rate_;
            char figures[64];
            std::snprintf(figures, sizeof figures, " (the loop's delay %.1f ms)", delay * 1000);
            part = stem + ".csv, " + stem + ".svg" + figures;
        } else {
            part = "run " + std::to_string(number) + ": " + why;
        }
        std::lock_guard<std::mutex> lock(resultsMutex_);
        results_.emplace_back(number, part);
        if (!measured) failed_ = true;
    });
}

bool LiveMeasure::finish(std::string& report) {
    // Runs still waiting for their tail are measured with what the input holds now.
    pass();
    for (Run& run : pending_) measure(std::move(run));
    pending_.clear();
    for (std::thread& thread : measuring_) thread.join();
    closing_.store(true, std::memory_order_release);
    if (device_ != 0) {
        // Closing waits for the sound server: bounded, as the output's end is.
        std::promise<void> closedPromise;
        std::future<void> closed = closedPromise.get_future();
        std::thread closer = startThreadWithoutSignals(
            [id = device_, started = sdlStarted_, done = std::move(closedPromise)]() mutable {
                SDL_CloseAudioDevice(id);
                if (started) SDL_QuitSubSystem(SDL_INIT_AUDIO);
                done.set_value();
            });
        if (closed.wait_for(std::chrono::seconds(1)) == std::future_status::ready)
            closer.join();
        else
            closer.detach();
    }
    std::sort(results_.begin(), results_.end());
    std::string said;
    for (const auto& [number, part] : results_) said += (said.empty() ? "" : "; ") + part;
    if (!noDevice_.empty()) {
        report = noDevice_ + (runs_ > 0 ? ", so no sweep run was measured" : "");
        return false;
    }
    if (std::uint64_t lost = lostFrames_.load())
        said +=
            (said.empty() ? "" : "; ") + std::string("the input lost ") + std::to_string(lost) + " frames";
    report = said.empty() ? "" : (failed_ ? said : "measured " + said);
    return !failed_ && lostFrames_.load() == 0;
}

LiveMeasure* live = nullptr;

}  // namespace

KeptSoundListener* startLiveMeasure(const std::string& folder, const std::string& input, std::string& error) {
    if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
        error = "cannot make the folder " + folder + ": " + std::strerror(errno);
        return nullptr;
    }
    struct stat status {};
    if (stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        error = "--measure " + folder + " is not a folder";
        return nullptr;
    }
    live = new LiveMeasure(folder, input);
    return live;
}

bool stopLiveMeasure(std::string& report) {
    report.clear();
    if (!live) return true;
    bool measured = live->finish(report);
    if (!live->leftBehind()) delete live;
    live = nullptr;
    return measured;
}

}  // namespace tongen
