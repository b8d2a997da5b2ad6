// The choice of sink and its start and end; the notices it leaves.
#include "platform/speaker.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/error.h"
#include "platform/signal_scope.h"
#include "platform/speaker/audio_sinks.h"
#include "platform/speaker/sound_keeper.h"
#include "platform/speaker/speaker_engine.h"
#include "platform/speaker/speaker_private.h"
#include "platform/speaker/speaker_sink.h"
#include "platform/speaker/wav_file.h"

namespace tongen {

namespace sinks {

std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Owners change only from the owner expected: a thread that decided on an old owner (the watcher that read
// "pacer" just before the end stored "none") then changes nothing.
bool handOver(Sink* s, int from, int to) {
    int expected = from;
    if (!s->owner.compare_exchange_strong(expected, to, std::memory_order_acq_rel)) return false;
    wakeSinkThreads();
    return true;
}

// A device that had played is lost, or an open for a tone failed after one had played.
void noteLost(Sink* s) {
    if (s->everOpened.load()) s->everLost.store(true);
}

bool playerIdle() {
    SpeakerShared& shared = speakerShared();
    return shared.idle.load(std::memory_order_seq_cst) && shared.queue.empty();
}

}  // namespace sinks

using namespace sinks;

namespace {

Sink* sink = nullptr;
std::string stoppedNotice;  // the notice of the sink stopped last
bool stoppedOutputFailed = false;
SampleFormat fileFormat = SampleFormat::float32;  // program thread only

}  // namespace

void setWavSampleFormat(SampleFormat format) {
    fileFormat = format;
}

SampleFormat wavSampleFormat() {
    return fileFormat;
}

namespace {

std::int64_t sinkRenders() {
    Sink* s = sink;
    if (!s || playerIdle()) return -1;
    const int owner = s->owner.load(std::memory_order_acquire);
    if (owner != ownerDevice && owner != ownerPacer) return -1;  // the device closed or being opened
    return s->renders.load(std::memory_order_acquire);
}

std::int64_t sinkPassedWake() {
    Sink* s = sink;
    if (!s || s->usesSdl || s->owner.load(std::memory_order_acquire) != ownerPacer) return -1;
    return s->passedWake.load(std::memory_order_acquire);
}

bool sinkMidPass() {
    Sink* s = sink;
    return s && s->rendering.load(std::memory_order_acquire);
}

const RealSinkHooks realSinkHooks{sinkRenders, sinkPassedWake, sinkMidPass};

}  // namespace

std::optional<std::string_view> wavPathOf(std::string_view setting) {
    constexpr std::string_view wavPrefix = "wav:";
    if (!setting.starts_with(wavPrefix)) return std::nullopt;
    return setting.substr(wavPrefix.size());
}

bool namesSpeakerSink(std::string_view setting) {
    const std::optional<std::string_view> wavPath = wavPathOf(setting);
    return setting.empty() || setting == "auto" || setting == "null" || (wavPath && !wavPath->empty());
}

bool startSpeaker(std::string_view setting, std::string& error, const SoundKeeping& keeping) {
    stopSpeaker();
    auto s = std::make_unique<Sink>();
    s->channels = channelsOf(speakerSound().channel);
    const std::optional<std::string_view> wavPath = wavPathOf(setting);
    if (setting == "null") {
        s->engine = std::make_unique<SpeakerEngine>(speakerShared(), fileSampleRate, nullptr);
        s->owner = ownerPacer;
    } else if (wavPath && !wavPath->empty()) {
        s->wav = WavFile::open(std::string(*wavPath), fileSampleRate, s->channels, fileFormat, error);
        if (!s->wav) return false;
        s->engine = std::make_unique<SpeakerEngine>(speakerShared(), fileSampleRate, nullptr);
        s->owner = ownerPacer;
    } else if (setting.empty() || setting == "auto") {
        s->usesSdl = true;
        s->pacerStandsIn = true;
        // The sockets there are now are no news to the watcher.
        s->serverSockets = serverSocketsToWatch();
        serverSocketAppeared(s.get());
        std::shared_ptr<SdlStart> start = startSdlBounded(s.get());
        int expected = SdlStart::done;
        bool answered =
            start->state.compare_exchange_strong(expected, SdlStart::taken, std::memory_order_acq_rel);
        if (answered && start->device != 0) {
            s->sdlUp = true;
            s->engine = std::make_unique<SpeakerEngine>(speakerShared(), start->rate, nullptr);
            deviceOpened(s.get(), start->device);
            s->everOpened = true;
            s->owner = ownerDevice;
        } else if (answered && start->outOfFiles) {
            // Not a run without sound: the program would run out of files further on as well.
            error = "cannot open the sound device: " + tooManyOpenFiles(EMFILE);
            return false;
        } else {
            // No device yet: the next tone looks for one as for a lost one (the pacer plays, silent, if
            // none opens). A start still running is the watcher's to take when it is done, and that tone
            // waits for it as for any open.
            s->startWhy = answered ? "the drivers tried:" + start->why
                                   : "the sound server did not answer within " +
                                         std::to_string(openLimit.count()) + " s";
            if (!answered) s->lateStart = start;
            s->engine = std::make_unique<SpeakerEngine>(speakerShared(), fileSampleRate, nullptr);
            s->owner = ownerNone;
        }
    } else {
        error =
            "TONGEN_AUDIO=" + std::string(setting) + " names no sound output (use auto, null or wav:PATH)";
        return false;
    }
    if (keeping.any()) {
        s->keeper =
            SoundKeeper::open(keeping, s->engine->sampleRate(), s->channels, speakerSound().pitch, error);
        if (!s->keeper) {
            if (s->sdlUp) {
                if (s->device != 0) SDL_CloseAudioDevice(s->device);
                SDL_QuitSubSystem(SDL_INIT_AUDIO);
            }
            return false;
        }
        s->deviceLatencySeconds =
            deviceLatencyOf(s->engine->sampleRate(), s->bufferFrames, s->throughPipeWire);
        s->engine->reportStarts(s->keeper->starts());
        s->keeper->start();
    }
    attachRealSink(&realSinkHooks);
    sink = s.release();
    // Our threads leave signals to the program thread; so do SDL's, made on them or on the start's worker.
    sink->pacer = startThreadWithoutSignals([p = sink] {
        pacerMain(p);
        p->pacerDone.store(true, std::memory_order_release);
    });
    if (sink->device != 0) SDL_PauseAudioDevice(sink->device, 0);  // before the watcher owns SDL
    if (sink->usesSdl) sink->watcher = startThreadWithoutSignals([p = sink] { watcherMain(p); });
    return true;
}

namespace {

// Adds a clause to a notice: its clauses stand one after another, parted by semicolons.
void addNotice(std::string& notice, const std::string& clause) {
    if (!notice.empty()) notice += "; ";
    notice += clause;
}

// The pacer sees the stop while it still owns the engine and renders what is due; then nobody does.
// True if its last pass outlasted pacerEndLimit: it is left to finish, and owns the sink from here on.
bool endPacer(Sink* s) {
    s->quit.store(true, std::memory_order_release);
    wakeSinkThreads();
    const auto pacerDeadline = Clock::now() + pacerEndLimit;
    while (!s->pacerDone.load(std::memory_order_acquire) && Clock::now() < pacerDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool pacerLeft = !s->pacerDone.load(std::memory_order_acquire);
    if (pacerLeft)
        s->pacer.detach();  // it owns the sink from here on, and the file
    else
        s->pacer.join();
    return pacerLeft;
}

// Closes the WAV file once the pacer is done with it; one it was left writing is told, not closed.
void finishWav(Sink* s, bool pacerLeft) {
    if (s->wav && !pacerLeft) {
        s->wav->close();
        s->notice = s->wav->failureNotice();
        s->outputFailed = s->wav->failed();
    } else if (s->wav) {
        s->notice = "a write to the WAV file " + s->wav->path() +
                    " had not returned at the end, so tongen ended without finishing the file; it keeps what "
                    "its header counts, at most a second short of what was written";
        s->outputFailed = true;
    }
}

// Why a device sink's sound was not heard: told when no device ever played, and when sound was lost; a
// device that opened only after the start, before any tone, lost nothing.
void tellDeviceLoss(Sink* s) {
    if (!s->everOpened)
        s->notice = "no sound device could be opened, so tongen ran silent; " + s->startWhy;
    else if (s->soundLost && s->everLost)
        s->notice = s->cameBack ? "the sound device was lost for a while; tongen went on silent meanwhile"
                                : "the sound device was lost; tongen went on silent";
    else if (s->soundLost)
        s->notice = "no sound device could be opened at the start, so tongen was silent until one opened; " +
                    s->startWhy;
}

// The tone log's rows of starts that were lost, the keeping ended, and what it has to tell.
void finishKeeping(Sink* s) {
    if (!s->keeper) return;
    s->keeper->addLostRows(s->engine->startsLost());
    s->keeper->stop();
    std::string kept = s->keeper->notices();
    if (!kept.empty()) addNotice(s->notice, kept);
    s->outputFailed = s->outputFailed || s->keeper->failed();
}

// What the end itself found: a sound server that did not answer, stalls a WAV file leaves out, clipping.
void addEndNotices(Sink* s, bool pacerLeft, bool leftOpen) {
    if (leftOpen)
        addNotice(s->notice, "the sound server did not answer at the end, so tongen ended without it");
    if (s->wav && !pacerLeft && s->skippedFrames > 0) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f",
                      static_cast<double>(s->skippedFrames) / fileSampleRate);
        addNotice(s->notice,
                  std::string("tongen was stopped for ") + seconds +
                      " s in all under a tone (nothing sounded meanwhile), which the WAV file leaves out");
    }
    // The last guard's count, which the levels keep at 0: said, never left to clip unheard.
    const std::uint64_t clipped =
        s->engine->clippedSamples() + (s->wav && !pacerLeft ? s->wav->clippedSamples() : 0);
    if (clipped > 0)
        addNotice(s->notice, std::to_string(clipped) + " samples reached full scale and were clipped");
}

}  // namespace

void stopSpeaker() {
    if (!sink) return;
    Sink* s = sink;
    playOut(s);
    const bool pacerLeft = endPacer(s);
    s->owner.store(ownerEnded, std::memory_order_release);
    wakeSinkThreads();
    // A callback that took the engine just before keeps it for one buffer at most.
    for (int wait = 0; wait < 100 && s->rendering.load(std::memory_order_acquire); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    finishWav(s, pacerLeft);
    const bool leftOpen = s->usesSdl && !closeSdlBounded(s);
    detachSink();
    if (s->usesSdl && s->notice.empty()) tellDeviceLoss(s);
    finishKeeping(s);
    addEndNotices(s, pacerLeft, leftOpen);
    stoppedNotice = s->notice;
    stoppedOutputFailed = s->outputFailed;
    if (!leftOpen && !pacerLeft) delete s;
    sink = nullptr;
}

std::string speakerNotices() {
    return sink ? sink->notice : stoppedNotice;
}

bool speakerOutputFailed() {
    return sink ? sink->outputFailed : stoppedOutputFailed;
}

}  // namespace tongen
