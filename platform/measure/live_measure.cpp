// --measure while tongen runs: the sound input recorded beside each sweep run and the run measured
// against the frames the output played. Each run is measured by a RunMeasure of its own (its measuring
// thread prepares the played side while the run sounds and measures the rest once the input has heard
// the run's last step); this side keeps the input, follows the tone log's rows to find the runs, and
// hands each run its frames, its steps and what the input heard.
//
// Threads: startLiveMeasure, begin and stopLiveMeasure belong to the program thread; the capture
// callback (SDL's capture thread) only pushes blocks into a lock-free ring; row, frames and pass run
// on the sound keeper's thread; each run has its measuring thread.
#include <SDL.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "platform/measure.h"
#include "platform/measure/response_files.h"
#include "platform/measure/run_measure.h"
#include "platform/signal_scope.h"
#include "platform/speaker/sound_keeper.h"
#include "platform/speaker/tone_starts.h"

namespace tongen {

namespace {

constexpr int captureBlockFrames = 1024;
constexpr std::uint32_t captureBlocks = 1024;  // about 20 s at 48 kHz: the keeper looks every 20 ms
constexpr double historySeconds = 2;           // kept before a run begins
constexpr std::int64_t prerollFrames = 4096;
// The input is handed to a run from a little before its first frame was handed to the output.
constexpr double inputLeadSeconds = 0.05;
constexpr auto openLimit = std::chrono::seconds(2);

std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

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

// A run as this side follows it: what of the output and the input it has been handed, and the step
// whose end the next row tells.
struct FollowedRun {
    std::unique_ptr<RunMeasure> measure;  // null when the input could not be opened
    std::int64_t outputFrom = 0;          // the output frame that is the run's played frame 0
    std::int64_t outputNext = 0;          // the next output frame to hand it
    std::int64_t outputEnd = INT64_MAX;   // one past its last, once the run has ended
    bool inputStarted = false;
    std::int64_t inputNext = 0;  // the next input frame to hand it
    RunTimes times;
    int segment = 0;
    bool stepWaiting = false;  // a step row whose end the next row tells
    ToneLogRow step;
    ToneLogRow lastRow;
    bool ended = false;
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
    void startRun(const ToneLogRow& row);
    void addRow(FollowedRun& run, const ToneLogRow& row);
    void endRun(FollowedRun& run, std::int64_t endFrame);
    void completeStep(FollowedRun& run, double endFrame);
    void handOutput(FollowedRun& run);
    void handInput(FollowedRun& run);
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
    std::vector<FollowedRun> runs_;  // the last one sounds while it has not ended
    int runCount_ = 0;

    MeasuredRuns results_;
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
    FollowedRun* active = !runs_.empty() && !runs_.back().ended ? &runs_.back() : nullptr;
    if (row.kind == ToneKind::step && (row.step == 1 || !active)) {
        if (active) endRun(*active, rowEnd(active->lastRow));
        startRun(row);
        return;
    }
    if (!active) return;
    if (row.kind == ToneKind::step || row.kind == ToneKind::silence) {
        addRow(*active, row);
    } else if (row.kind == ToneKind::closing) {
        addRow(*active, row);
        endRun(*active, rowEnd(row));
    } else {
        endRun(*active, rowEnd(active->lastRow));  // another screen's tone: the run ended without its closing
    }
}

void LiveMeasure::startRun(const ToneLogRow& row) {
    FollowedRun run;
    ++runCount_;
    // Without an input there is nothing to measure: the run is only counted, for the report.
    if (noDevice_.empty())
        run.measure =
            std::make_unique<RunMeasure>(runCount_, rate_, responseStem(folder_, runCount_), results_);
    run.outputFrom = std::max(output_.first, row.sample - prerollFrames);
    run.outputNext = run.outputFrom;
    runs_.push_back(std::move(run));
    addRow(runs_.back(), row);
    handOutput(runs_.back());
    handInput(runs_.back());
}

// A step's end is where the next tone begins, unless the speaker fell silent first (a pause): then it
// is where its own length ends.
void LiveMeasure::addRow(FollowedRun& run, const ToneLogRow& row) {
    if (run.stepWaiting)
        completeStep(run,
                     row.kind == ToneKind::silence ? -1 : static_cast<double>(row.sample - run.outputFrom));
    if (row.kind == ToneKind::silence) ++run.segment;
    if (row.kind == ToneKind::step) {
        run.step = row;
        run.stepWaiting = true;
    }
    run.lastRow = row;
}

void LiveMeasure::completeStep(FollowedRun& run, double endFrame) {
    const double framesPerUnit = static_cast<double>(unitPeriods) * rate_ / timerHz;
    const double start = static_cast<double>(run.step.sample - run.outputFrom);
    if (endFrame < 0) endFrame = start + run.step.units * framesPerUnit;
    if (run.measure) run.measure->giveStep({start, endFrame, run.step.soundingHz, run.segment});
    run.stepWaiting = false;
}

void LiveMeasure::endRun(FollowedRun& run, std::int64_t endFrame) {
    if (run.stepWaiting) completeStep(run, -1);
    run.outputEnd = endFrame;
    run.ended = true;
    handOutput(run);
    if (run.measure) run.measure->giveEnd();
}

void LiveMeasure::handOutput(FollowedRun& run) {
    const std::int64_t from = std::max(run.outputNext, output_.first);
    const std::int64_t to = std::min(run.outputEnd, output_.end());
    if (to <= from) return;
    if (run.measure) run.measure->givePlayed(output_.samples.data() + (from - output_.first), to - from);
    run.outputNext = to;
}

// From where the input stood when the run's first frame was handed to the output, a little before; once
// that frame has been handed (the rows come before their frames, and a device opened for the run has no
// earlier time to count on from) and the input has any frame to say where that is.
void LiveMeasure::handInput(FollowedRun& run) {
    if (!run.inputStarted) {
        if (input_frames_.anchors.empty() || output_.end() <= run.outputFrom) return;
        run.times.handedNanoseconds = output_.nanosecondsAt(run.outputFrom, rate_);
        run.inputNext =
            std::max(input_frames_.first,
                     static_cast<std::int64_t>(input_frames_.frameAt(run.times.handedNanoseconds, rate_) -
                                               inputLeadSeconds * rate_));
        run.times.arrivedNanoseconds = input_frames_.nanosecondsAt(run.inputNext, rate_);
        run.inputStarted = true;
    }
    const std::int64_t from = std::max(run.inputNext, input_frames_.first);
    const std::int64_t to = input_frames_.end();
    if (to <= from) return;
    if (run.measure)
        run.measure->giveInput(input_frames_.samples.data() + (from - input_frames_.first), to - from,
                               run.times);
    run.inputNext = to;
}

void LiveMeasure::frames(std::int64_t first, const float* samples, std::int64_t count, std::int64_t handed) {
    if (output_.samples.empty() && output_.anchors.empty()) output_.first = first;
    output_.anchors.emplace_back(first, handed);
    std::size_t at = output_.samples.size();
    output_.samples.resize(at + static_cast<std::size_t>(count), 0.0f);
    if (samples) {
        // One side only: the other is silent, so their sum is the side that sounds.
        for (std::int64_t i = 0; i < count; ++i) {
            float sum = 0;
            for (int c = 0; c < channels_; ++c) sum += samples[i * channels_ + c];
            output_.samples[at + static_cast<std::size_t>(i)] = sum;
        }
    }
    for (FollowedRun& run : runs_) handOutput(run);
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
    // Each run is handed what the input heard until it has measured; the measured ones are let go.
    for (FollowedRun& run : runs_) handInput(run);
    std::erase_if(runs_,
                  [](const FollowedRun& run) { return run.ended && (!run.measure || run.measure->done()); });
    // What is older than the history is let go: the runs keep what they were handed.
    std::int64_t keepOutput = output_.end() - framesOf(historySeconds);
    for (const FollowedRun& run : runs_)
        if (!run.inputStarted) keepOutput = std::min(keepOutput, run.outputFrom);
    double keepFrom = output_.nanosecondsAt(keepOutput, rate_) - historySeconds * 1e9;
    output_.forgetBefore(keepOutput);
    input_frames_.forgetBefore(static_cast<std::int64_t>(input_frames_.frameAt(keepFrom, rate_)));
}

bool LiveMeasure::finish(std::string& report) {
    // Runs still waiting for the input are measured with what it holds now; one still sounding (the
    // program ends in its middle) is not.
    pass();
    for (FollowedRun& run : runs_)
        if (run.measure) {
            if (run.ended)
                run.measure->finishNow();
            else
                run.measure->drop();
        }
    runs_.clear();  // each waits for its measuring thread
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
    std::sort(results_.parts.begin(), results_.parts.end());
    std::string said;
    for (const auto& [number, part] : results_.parts) said += (said.empty() ? "" : "; ") + part;
    if (!noDevice_.empty()) {
        report = noDevice_ + (runCount_ > 0 ? ", so no sweep run was measured" : "");
        return false;
    }
    if (std::uint64_t lost = lostFrames_.load())
        said +=
            (said.empty() ? "" : "; ") + std::string("the input lost ") + std::to_string(lost) + " frames";
    report = said.empty() ? "" : (results_.failed ? said : "measured " + said);
    return !results_.failed && lostFrames_.load() == 0;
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
