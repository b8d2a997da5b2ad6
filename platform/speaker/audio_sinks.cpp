#include "platform/speaker/audio_sinks.h"

#include <SDL.h>
#include <dlfcn.h>
#include <pthread.h>
#include <strings.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "platform/signal_scope.h"
#include "platform/speaker/futex.h"
#include "platform/speaker/speaker_engine.h"
#include "platform/speaker/speaker_sink.h"
#include "platform/speaker/wav_file.h"

namespace tongen {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int fileSampleRate = 48000;  // the WAV sink's rate, and the silent one's
constexpr int deviceFrames = 512;      // at most this many frames per device buffer
constexpr int pacingFrames = 1024;     // the pacing thread renders in pieces of at most this
// The pacer renders about a device buffer's worth (512 frames, 10.7 ms) at a time, as the device does: the
// program thread gets its queue room back as often as from the device, and the samples keep the clock's
// timeline whatever the step, since each pass renders exactly what is due.
constexpr auto pacingInterval = std::chrono::milliseconds(10);
constexpr auto deviceSilenceLimit = std::chrono::milliseconds(200);  // no callback for this long: lost
constexpr auto reopenInterval = std::chrono::seconds(1);
// While the device plays, the watcher looks this often: half the silence limit, so a lost device is
// found within 300 ms, and a stop of the whole process (longer than the limit) is told from a loss.
constexpr auto watchInterval = std::chrono::milliseconds(100);
// The player idle this long: the device is closed, so the sound server has no stream to serve while a
// screen waits for a key. It is opened again on the next tone.
constexpr int idleLooksBeforeClosing = 10;  // of watchInterval: one second
// Opening the device waits no longer than this for the sound server (it may hang, stopped or wedged):
// then the pacer plays, silent, and the open, left to finish by itself, hands over if it ever does.
constexpr auto openLimit = std::chrono::seconds(2);
constexpr auto closeLimit = std::chrono::seconds(1);  // the end waits no longer for the audio server
// The end waits no longer for the device to ask for the last ramp (ten of its buffers).
constexpr auto playOutLimit = std::chrono::milliseconds(250);
// What SDL asks of PulseAudio for the server-side buffer (see startSdl); the end lets it play out.
constexpr int serverLatencyMilliseconds = 40;

// Who renders: exactly one context at a time advances the engine. None: the device is closed (or being
// opened) while the player is idle. Ended: the sink has stopped; no hand-over expects it, so a watcher
// still opening a device (or left behind by the end) can never take the engine again.
enum Owner : int { ownerNone, ownerDevice, ownerPacer, ownerEnded };

struct Sink {
    std::unique_ptr<SpeakerEngine> engine;
    int channels = 1;  // 2 when the tone sounds on one side only
    std::atomic<int> owner{ownerNone};
    // Taken with exchange by whoever renders; the other context skips a turn instead of waiting.
    std::atomic<bool> rendering{false};

    std::unique_ptr<WavFile> wav;
    bool deviceSink = false;  // auto: the frames kept are those handed to a device, silence otherwise

    // The tone log and the recording beside the sound, and the output's timeline they are kept on; the
    // fields below belong to whichever context renders (it holds `rendering`).
    std::unique_ptr<SoundKeeper> keeper;
    std::int64_t outputFrames = 0;            // frames of the output so far, the silence between included
    std::int64_t frameOffset = 0;             // output frame − engine frame
    std::int64_t handedUntilNanoseconds = 0;  // when the frames handed so far have played, by the clock
    bool deviceRenderedLast = false;
    // Set where the device is opened again for a tone after it was closed while idle: its next callback
    // puts the time it was closed on the output's timeline as silence.
    std::atomic<bool> deviceReopened{false};
    double deviceLatencySeconds = 0;  // from a frame handed to the device to its leaving it

    bool sdlStarted = false;
    SDL_AudioDeviceID device = 0;  // the watcher's (the starting thread's before it runs)
    std::atomic<std::int64_t> lastCallbackNanoseconds{0};
    std::atomic<std::uint64_t> callbacks{0};
    // Set by the end for the callback, which then fades the tone still sounding before it renders;
    // fadeBegun is the callback's own.
    std::atomic<bool> fadeRequested{false};
    bool fadeBegun = false;
    // When the watcher began opening the device (0: it is not opening): the pacer's deadline to take over.
    std::atomic<std::int64_t> openingSinceNanoseconds{0};
    std::atomic<bool> deviceLost{false};
    // Written by the watcher, read at the end, when the watcher may still be inside SDL (left to finish).
    std::atomic<bool> everLost{false};
    std::atomic<bool> cameBack{false};

    std::thread pacer;
    std::thread watcher;
    std::atomic<bool> quit{false};
    std::string notice;
    bool outputFailed = false;  // sound the user asked to keep was lost (a WAV write failed)
};

Sink* sink = nullptr;
// Set from a fatal signal's handler; the device callback then only writes silence.
std::atomic<bool> silencedForGood{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
std::string stoppedNotice;  // the notice of the sink stopped last
bool stoppedOutputFailed = false;

std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The render context's part of keeping: the stamp for the tone log's rows of the coming render call
// (`latency`: from handing a frame over to its leaving the device), and the frames it handed over.
// Time in which nothing was rendered for the device (it was closed while idle, or opened late) is
// silence on the output's timeline at its true length.
void stampRender(Sink* s, std::int64_t nowNanoseconds, bool forDevice) {
    if (!s->keeper) return;
    bool reopened = forDevice && s->deviceReopened.exchange(false, std::memory_order_acq_rel);
    if (forDevice && (!s->deviceRenderedLast || reopened) && s->outputFrames > 0) {
        std::int64_t gap =
            (nowNanoseconds - s->handedUntilNanoseconds) * s->engine->sampleRate() / 1'000'000'000;
        if (gap > 0) {
            s->keeper->handFrames(nullptr, gap, s->handedUntilNanoseconds);
            s->outputFrames += gap;
            s->frameOffset += gap;
        }
    }
    s->deviceRenderedLast = forDevice;
    s->engine->setRenderStamp(
        {s->frameOffset, s->outputFrames,
         static_cast<double>(nowNanoseconds) * 1e-9 + (forDevice ? s->deviceLatencySeconds : 0)});
}

void keepRendered(Sink* s, const float* frames, std::int64_t count, std::int64_t nowNanoseconds) {
    if (!s->keeper) return;
    s->keeper->handFrames(frames, count, nowNanoseconds);
    s->outputFrames += count;
    s->handedUntilNanoseconds = nowNanoseconds + count * 1'000'000'000 / s->engine->sampleRate();
}

// Owners change only from the owner expected: a thread that decided on an old owner (the watcher that read
// "pacer" just before the end stored "none") then changes nothing.
bool handOver(Sink* s, int from, int to) {
    int expected = from;
    if (!s->owner.compare_exchange_strong(expected, to, std::memory_order_acq_rel)) return false;
    wakeSinkThreads();
    return true;
}

bool playerIdle() {
    SpeakerShared& shared = speakerShared();
    return shared.idle.load(std::memory_order_seq_cst) && shared.queue.empty();
}

// The pacing thread: renders the samples the system clock says are due, counted in whole samples from
// the moment it took over, so no drift accumulates. It sleeps on the wake word while it does not own the
// engine and while the player is idle; a WAV file then gets the silence that became due meanwhile when it
// wakes, so the file's timeline stays the clock's.
void pacerMain(Sink* s) {
    pthread_setname_np(pthread_self(), "tongen-pacer");  // for ps, top and the tests' counts
    SpeakerShared& shared = speakerShared();
    const std::int64_t rate = s->engine->sampleRate();
    // A file, and the tone log and recording of a sink without a device, keep the clock's timeline.
    const bool keepsTimeline = s->wav != nullptr || (s->keeper && !s->deviceSink);
    float block[pacingFrames * 2];  // frames of one or two channels
    bool pacing = false;
    Clock::time_point startTime;
    std::int64_t startSample = 0;
    auto wake = Clock::now();
    bool rested = false;  // slept while the player was idle, keeping the timeline
    // Renders `frames` (none if not positive) in pieces of the block, each kept in the file if there is one.
    auto renderFrames = [s, &block](std::int64_t frames) {
        for (std::int64_t left = frames; left > 0;) {
            std::int64_t count = std::min<std::int64_t>(pacingFrames, left);
            std::int64_t now = steadyNanoseconds();
            stampRender(s, now, false);
            s->engine->render(block, count);
            if (s->wav) s->wav->write(block, count);
            // For a device that is lost (or never opened) nothing is handed over: silence.
            keepRendered(s, s->deviceSink ? nullptr : block, count, now);
            left -= count;
        }
    };
    for (;;) {
        // Read before looking at the owner and the player, so a wake after the look is not slept through.
        std::uint32_t seen = shared.sinkWake.load(std::memory_order_seq_cst);
        // The pass after the stop renders what is due up to that moment, so the file ends where the
        // program did, not up to a pacing interval before.
        bool last = s->quit.load(std::memory_order_acquire);
        bool owned = s->owner.load(std::memory_order_acquire) == ownerPacer;
        if (!owned) {
            pacing = false;
        } else if (!s->rendering.exchange(true, std::memory_order_acquire)) {
            if (!pacing) {
                pacing = true;
                startTime = Clock::now();
                startSample = s->engine->samplesRendered();
            }
            auto elapsed =
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - startTime).count();
            std::int64_t due =
                startSample + (elapsed / 1000000000) * rate + (elapsed % 1000000000) * rate / 1000000000;
            if (rested) s->engine->startNoToneBefore(due);
            rested = false;
            renderFrames(due - s->engine->samplesRendered());
            // The end: the last tone's fade is rendered whole (about 2 ms), so the file ends in silence.
            if (last) renderFrames(s->engine->endSound());
            s->rendering.store(false, std::memory_order_release);
        }
        if (last) break;
        if (!owned) {
            // Asleep until the owner changes; while the watcher opens the device, no longer than its limit.
            long timeoutNanoseconds = -1;
            if (std::int64_t since = s->openingSinceNanoseconds.load(std::memory_order_acquire)) {
                std::int64_t left = since + std::chrono::nanoseconds(openLimit).count() - steadyNanoseconds();
                if (left <= 0) {
                    if (handOver(s, ownerNone, ownerPacer)) s->everLost.store(true);
                    continue;
                }
                timeoutNanoseconds = static_cast<long>(left);
            }
            futexWait(shared.sinkWake, seen, timeoutNanoseconds);
            continue;
        }
        if (playerIdle()) {
            // Silence is due only for a file; elsewhere the clock starts afresh with the next tone.
            if (!keepsTimeline) pacing = false;
            rested = keepsTimeline;
            futexWait(shared.sinkWake, seen, -1);
            wake = Clock::now();
            continue;
        }
        wake += pacingInterval;
        auto now = Clock::now();
        if (wake < now) wake = now;
        std::this_thread::sleep_until(wake);
    }
}

// SDL's audio thread. Never blocks and never allocates: the engine renders into the device's buffer.
void deviceCallback(void* userdata, Uint8* stream, int length) {
    auto* s = static_cast<Sink*>(userdata);
    auto* out = reinterpret_cast<float*>(stream);
    int frames = length / static_cast<int>(sizeof(float)) / s->channels;
    s->lastCallbackNanoseconds.store(steadyNanoseconds(), std::memory_order_release);
    s->callbacks.fetch_add(1, std::memory_order_release);
    if (s->owner.load(std::memory_order_acquire) == ownerDevice &&
        !silencedForGood.load(std::memory_order_relaxed) &&
        !s->rendering.exchange(true, std::memory_order_acquire)) {
        if (!s->fadeBegun && s->fadeRequested.load(std::memory_order_acquire)) {
            s->engine->endSound();
            s->fadeBegun = true;
        }
        std::int64_t now = steadyNanoseconds();
        stampRender(s, now, true);
        s->engine->render(out, frames);
        keepRendered(s, out, frames, now);
        s->rendering.store(false, std::memory_order_release);
    } else {
        std::memset(stream, 0, static_cast<std::size_t>(length));
    }
}

void quietLog(void*, int, SDL_LogPriority, const char*) {}
// ALSA's error handler has a variadic C signature; this one prints nothing.
extern "C" void quietAlsaError(const char*, int, const char*, int, const char*, ...) {}

void silenceAlsa() {
    // Loaded here and left loaded, so the handler is in force when SDL's ALSA driver loads the library.
    void* alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_GLOBAL);
    if (!alsa) return;
    using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
    using SetHandler = int (*)(Handler);
    if (auto set = reinterpret_cast<SetHandler>(dlsym(alsa, "snd_lib_error_set_handler")))
        set(quietAlsaError);
}

// Touches nothing of the sink but its address, which the callback gets: a start left behind by its
// time limit may return after the sink is gone (its device then stays paused, never called).
SDL_AudioDeviceID openDevice(int channels, Sink* userdata, int rate, bool acceptOtherRate,
                             int& obtainedRate) {
    SDL_AudioSpec want{};
    want.freq = rate;
    want.format = AUDIO_F32SYS;
    want.channels = static_cast<Uint8>(channels);
    want.samples = deviceFrames;
    want.callback = deviceCallback;
    want.userdata = userdata;
    SDL_AudioSpec have{};
    SDL_AudioDeviceID id =
        SDL_OpenAudioDevice(nullptr, 0, &want, &have, acceptOtherRate ? SDL_AUDIO_ALLOW_FREQUENCY_CHANGE : 0);
    if (id == 0) return 0;
    if (have.freq != 48000 && have.freq != 44100) {  // anything else: let SDL convert from 48 kHz
        SDL_CloseAudioDevice(id);
        id = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
        if (id == 0) return 0;
    }
    obtainedRate = have.freq;
    return id;
}

// Starts SDL's audio with the first driver that opens a device. Returns the device, 0 if none; then
// `why` holds a line for each driver tried, its name and SDL's error.
SDL_AudioDeviceID startSdl(int channels, Sink* userdata, int& rate, std::string& why) {
    SDL_LogSetOutputFunction(quietLog, nullptr);
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "tongen");
    silenceAlsa();
    // SDL asks PulseAudio for a server-side buffer as short as one device buffer (512 frames, 10.7 ms),
    // so any stall of a loaded machine empties it and the server plays silence in the middle of a held
    // tone. 40 ms more buffer there costs little beside the queue's own lead of about 170 ms; a value
    // the user has set wins.
    setenv("PULSE_LATENCY_MSEC", std::to_string(serverLatencyMilliseconds).c_str(), 0);
    // SDL's own PipeWire driver fills one device buffer (512 frames) per cycle of the graph, on its data
    // thread, and asks for a node latency of as much. Another client that asks for less (a recorder
    // at 10 ms, any low-latency application) makes the graph run in 256-frame quanta, and a loaded
    // machine that holds that thread up then drops a quantum and plays the tone a quantum late from
    // there on: a click and a phase jump. A larger node latency is no cure: the graph's quanta then
    // outgrow the one buffer a cycle and most of each goes silent (measured: 2048 frames drop out
    // every 170 ms). So tongen's stream holds the graph at its own buffer's length while it plays
    // (other clients then run in 512-frame quanta too); measured in bench/pipewire_hold.py. The
    // user's own properties win.
    setenv("PIPEWIRE_PROPS", ("{ node.force-quantum = " + std::to_string(deviceFrames) + " }").c_str(), 0);
    const char* chosen = std::getenv("SDL_AUDIODRIVER");
    const char* order[] = {"pulseaudio", "pipewire", "alsa"};
    int tries = chosen && *chosen ? 1 : 3;
    // Each driver's failure is told: the last one's alone (ALSA's, without a sound card) says nothing
    // to someone whose desktop runs PipeWire or PulseAudio.
    auto failed = [&why](const char* driver) {
        std::string error = SDL_GetError();
        // Most of SDL's drivers begin their errors with their own name ("ALSA: ..."): said once.
        std::size_t named = std::strlen(driver);
        if (error.size() > named + 1 && strncasecmp(error.c_str(), driver, named) == 0 && error[named] == ':')
            error.erase(0, error.find_first_not_of(' ', named + 1));
        why += std::string("\n  ") + driver + ": " + (error.empty() ? "no device" : error);
    };
    for (int i = 0; i < tries; ++i) {
        const char* driver = tries == 3 ? order[i] : chosen;
        if (tries == 3) SDL_SetHint(SDL_HINT_AUDIODRIVER, driver);
        SDL_ClearError();
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            failed(driver);
            continue;
        }
        SDL_AudioDeviceID id = openDevice(channels, userdata, 48000, true, rate);
        if (id != 0) return id;
        failed(driver);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    return 0;
}

// Closes the device kept from before (lost, or left open) and opens it afresh, on the watcher: 0 if it
// does not open. The callback's silence is counted from the open.
SDL_AudioDeviceID reopenDevice(Sink* s) {
    if (s->device != 0) {
        SDL_CloseAudioDevice(s->device);
        s->device = 0;
    }
    int rate = 0;
    SDL_AudioDeviceID id = openDevice(s->channels, s, s->engine->sampleRate(), false, rate);
    if (id != 0) {
        s->device = id;
        s->lastCallbackNanoseconds.store(steadyNanoseconds());
    }
    return id;
}

// Opens the device for a tone while nobody renders (the device closed while the player was idle, or lost
// and closed): the device takes over if it opens, else the pacer. The pacer takes over by itself if the
// open hangs past its limit; an open that returns after that hands over from the pacer.
void openForTone(Sink* s, Clock::time_point& nextTry) {
    s->openingSinceNanoseconds.store(steadyNanoseconds(), std::memory_order_release);
    wakeSinkThreads();  // the pacer, asleep without a limit, takes up the open's deadline
    // A lost device is closed here too, where a hanging server holds up nobody else.
    SDL_AudioDeviceID id = reopenDevice(s);
    s->openingSinceNanoseconds.store(0, std::memory_order_release);
    nextTry = Clock::now() + reopenInterval;
    if (id == 0) {
        s->everLost.store(true);
        handOver(s, ownerNone, ownerPacer);
        return;
    }
    // Not after the end: a device opened then stays paused, and the end's closer closes it.
    s->deviceReopened.store(true, std::memory_order_release);
    if (handOver(s, ownerNone, ownerDevice) || handOver(s, ownerPacer, ownerDevice)) {
        if (s->everLost.load()) s->cameBack.store(true);
        SDL_PauseAudioDevice(id, 0);
    }
}

// Watches the device. While it plays: when it stops or its callback stops coming, the pacer takes over at
// once and the device is opened again about every second; when the player has been idle for a second, the
// device is closed. While it is closed the watcher sleeps on the wake word, and the next tone opens it.
// Devices are opened and closed on this thread, never on the program thread.
void watcherMain(Sink* s) {
    pthread_setname_np(pthread_self(), "tongen-watcher");
    SpeakerShared& shared = speakerShared();
    auto nextTry = Clock::now();
    auto lastLook = Clock::now();
    int idleLooks = 0;
    while (!s->quit.load(std::memory_order_acquire)) {
        std::uint32_t seen = shared.sinkWake.load(std::memory_order_seq_cst);
        int owner = s->owner.load(std::memory_order_acquire);
        if (owner == ownerNone) {
            if (s->quit.load(std::memory_order_acquire)) break;
            if (playerIdle()) {
                futexWait(shared.sinkWake, seen, -1);
            } else {
                openForTone(s, nextTry);
                idleLooks = 0;
            }
            lastLook = Clock::now();
            continue;
        }
        if (s->quit.load(std::memory_order_acquire)) break;
        auto untilLook = lastLook + watchInterval - Clock::now();
        if (untilLook > Clock::duration::zero()) {
            futexWait(shared.sinkWake, seen, static_cast<long>(std::chrono::nanoseconds(untilLook).count()));
            continue;  // woken early (a tone, an owner change, the end): look again when it is time
        }
        // Held up longer than the silence limit ourselves (the whole process stopped by Ctrl+Z, or
        // starved of CPU): the device's thread was held up as well, so its silence says nothing about
        // the device. It is counted afresh from here.
        auto now = Clock::now();
        bool heldUp = now - lastLook > deviceSilenceLimit;
        lastLook = now;
        owner = s->owner.load(std::memory_order_acquire);
        idleLooks = playerIdle() ? idleLooks + 1 : 0;
        if (owner == ownerDevice) {
            if (heldUp) {
                s->lastCallbackNanoseconds.store(steadyNanoseconds(), std::memory_order_release);
                continue;
            }
            auto silent = std::chrono::nanoseconds(
                steadyNanoseconds() - s->lastCallbackNanoseconds.load(std::memory_order_acquire));
            if (SDL_GetAudioDeviceStatus(s->device) == SDL_AUDIO_STOPPED || silent > deviceSilenceLimit) {
                if (handOver(s, ownerDevice, ownerPacer)) {
                    s->everLost.store(true);
                    nextTry = now + reopenInterval;
                }
            } else if (idleLooks >= idleLooksBeforeClosing && handOver(s, ownerDevice, ownerNone)) {
                // The callback renders nothing from here on; closing waits for one that runs.
                SDL_CloseAudioDevice(s->device);
                s->device = 0;
            }
        } else if (owner == ownerPacer) {
            if (idleLooks >= idleLooksBeforeClosing) {
                handOver(s, ownerPacer, ownerNone);  // the lost device is closed with the next tone
            } else if (now >= nextTry) {
                nextTry = now + reopenInterval;
                if (reopenDevice(s) != 0 && handOver(s, ownerPacer, ownerDevice)) {
                    s->cameBack = true;
                    SDL_PauseAudioDevice(s->device, 0);
                }
            }
        }
    }
}

}  // namespace

bool namesSpeakerSink(std::string_view setting) {
    constexpr std::string_view wavPrefix = "wav:";
    return setting.empty() || setting == "auto" || setting == "null" ||
           (setting.substr(0, wavPrefix.size()) == wavPrefix && setting.size() > wavPrefix.size());
}

namespace {

// What the start of SDL found, handed from its worker to the starting thread.
struct SdlStart {
    SDL_AudioDeviceID device = 0;
    int rate = 0;
    std::string why;
};

// Starts SDL on a worker (SDL's threads inherit its blocked signals), waiting for it at most openLimit: a
// sound server that does not answer by then is a device that is not there. The worker is left to finish
// by itself then, and what it opens stays paused.
SdlStart startSdlBounded(Sink* s, bool& answered) {
    auto result = std::make_shared<std::promise<SdlStart>>();
    std::future<SdlStart> started = result->get_future();
    std::thread worker = startThreadWithoutSignals([channels = s->channels, s, result] {
        SdlStart found;
        found.device = startSdl(channels, s, found.rate, found.why);
        result->set_value(std::move(found));
    });
    answered = started.wait_for(openLimit) == std::future_status::ready;
    if (!answered) {
        worker.detach();
        return {};
    }
    worker.join();
    return started.get();
}

}  // namespace

namespace {

// From a frame handed to the device to its leaving it: the device's two buffers and the server's own
// buffer, as asked of it (PULSE_LATENCY_MSEC, the user's or startSdl's).
double deviceLatencyOf(int sampleRate) {
    const char* asked = std::getenv("PULSE_LATENCY_MSEC");
    double serverMilliseconds = asked ? std::strtod(asked, nullptr) : serverLatencyMilliseconds;
    return 2.0 * deviceFrames / sampleRate + serverMilliseconds / 1000;
}

}  // namespace

bool startSpeaker(std::string_view setting, std::string& error, const SoundKeeping& keeping) {
    stopSpeaker();
    auto s = std::make_unique<Sink>();
    s->channels = channelsOf(speakerSound().channel);
    std::string_view wavPrefix = "wav:";
    if (setting == "null") {
        s->engine = std::make_unique<SpeakerEngine>(speakerShared(), fileSampleRate, nullptr);
        s->owner = ownerPacer;
    } else if (setting.substr(0, wavPrefix.size()) == wavPrefix && setting.size() > wavPrefix.size()) {
        s->wav =
            WavFile::open(std::string(setting.substr(wavPrefix.size())), fileSampleRate, s->channels, error);
        if (!s->wav) return false;
        s->engine = std::make_unique<SpeakerEngine>(speakerShared(), fileSampleRate, nullptr);
        s->owner = ownerPacer;
    } else if (setting.empty() || setting == "auto") {
        s->deviceSink = true;
        bool answered = false;
        SdlStart started = startSdlBounded(s.get(), answered);
        s->device = started.device;
        if (s->device != 0) {
            s->sdlStarted = true;
            s->engine = std::make_unique<SpeakerEngine>(speakerShared(), started.rate, nullptr);
            s->lastCallbackNanoseconds.store(steadyNanoseconds());
            s->owner = ownerDevice;
        } else {
            s->notice = "no sound device could be opened, so tongen ran silent; " +
                        (answered ? "the drivers tried:" + started.why
                                  : std::string("the sound server did not answer within 2 s"));
            s->engine = std::make_unique<SpeakerEngine>(speakerShared(), fileSampleRate, nullptr);
            s->owner = ownerPacer;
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
            if (s->sdlStarted) {
                SDL_CloseAudioDevice(s->device);
                SDL_QuitSubSystem(SDL_INIT_AUDIO);
            }
            return false;
        }
        s->deviceLatencySeconds = deviceLatencyOf(s->engine->sampleRate());
        s->engine->reportStarts(s->keeper->starts());
        s->keeper->start();
    }
    attachRealSink();
    sink = s.release();
    // Our threads leave signals to the program thread; so do SDL's, made on them or on the start's worker.
    sink->pacer = startThreadWithoutSignals([p = sink] { pacerMain(p); });
    if (sink->device != 0) {
        sink->watcher = startThreadWithoutSignals([p = sink] { watcherMain(p); });
        SDL_PauseAudioDevice(sink->device, 0);
    }
    return true;
}

void silenceSpeakerNow() {
    silencedForGood.store(true, std::memory_order_relaxed);
}

namespace {

// The end: the device's next callback fades a tone still sounding (an end by a signal under a held
// tone; after the exit sequence the player is idle and its last ramp begun), the callbacks after it
// render the ramp, and the device and the server then play what they hold before the device closes.
void playOut(Sink* s) {
    if (s->owner.load(std::memory_order_acquire) != ownerDevice) return;
    const std::uint64_t seen = s->callbacks.load(std::memory_order_acquire);
    s->fadeRequested.store(true, std::memory_order_release);
    const auto deadline = Clock::now() + playOutLimit;
    // Two callbacks: the ramp (about 2 ms) may begin near the end of a buffer and end in the next.
    while (s->callbacks.load(std::memory_order_acquire) < seen + 2) {
        if (Clock::now() > deadline) return;  // the device no longer asks: nothing more will be heard
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto heldByDevice = std::chrono::milliseconds(2 * deviceFrames * 1000 / s->engine->sampleRate());
    std::this_thread::sleep_for(std::chrono::milliseconds(serverLatencyMilliseconds) + heldByDevice);
}

}  // namespace

void stopSpeaker() {
    if (!sink) return;
    Sink* s = sink;
    playOut(s);
    // The pacer sees the stop while it still owns the engine and renders what is due; then nobody does.
    s->quit.store(true, std::memory_order_release);
    wakeSinkThreads();
    if (s->pacer.joinable()) s->pacer.join();
    s->owner.store(ownerEnded, std::memory_order_release);
    wakeSinkThreads();
    // A callback that took the engine just before keeps it for one buffer at most.
    for (int wait = 0; wait < 100 && s->rendering.load(std::memory_order_acquire); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (s->wav) {
        s->wav->close();
        s->notice = s->wav->failureNotice();
        s->outputFailed = s->wav->failed();
    }
    bool leftOpen = false;
    if (s->sdlStarted) {
        // Closing the device (here, or the watcher's closing of a lost one) waits for SDL's audio
        // thread, and that waits for the audio server: a server that hangs (stopped, wedged) would
        // hold the program's end for as long as it hangs. So the SDL side is closed on a thread of its
        // own, given closeLimit, and otherwise left to finish by itself while the program ends. Nothing
        // of it touches the tone queue any more: the callback renders only while the device owns the
        // engine, and the owner is none from above.
        std::promise<void> closedPromise;
        std::future<void> closed = closedPromise.get_future();
        std::thread closer = startThreadWithoutSignals([s, done = std::move(closedPromise)]() mutable {
            if (s->watcher.joinable()) s->watcher.join();
            if (s->device != 0) SDL_CloseAudioDevice(s->device);  // waits for a running callback
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            done.set_value();
        });
        if (closed.wait_for(closeLimit) == std::future_status::ready) {
            closer.join();
        } else {
            closer.detach();  // it owns the sink from here on
            leftOpen = true;
        }
    }
    detachSink();
    if (s->everLost && s->notice.empty())
        s->notice = s->cameBack ? "the sound device was lost for a while; tongen went on silent meanwhile"
                                : "the sound device was lost; tongen went on silent";
    if (s->keeper) {
        s->keeper->addLostRows(s->engine->startsLost());
        s->keeper->stop();
        std::string kept = s->keeper->notices();
        if (!kept.empty()) s->notice += (s->notice.empty() ? "" : "; ") + kept;
        s->outputFailed = s->outputFailed || s->keeper->failed();
    }
    if (leftOpen) {
        if (!s->notice.empty()) s->notice += "; ";
        s->notice += "the sound server did not answer at the end, so tongen ended without it";
    }
    stoppedNotice = s->notice;
    stoppedOutputFailed = s->outputFailed;
    if (!leftOpen) delete s;
    sink = nullptr;
}

std::string speakerNotices() {
    return sink ? sink->notice : stoppedNotice;
}

bool speakerOutputFailed() {
    return sink ? sink->outputFailed : stoppedOutputFailed;
}

}  // namespace tongen
