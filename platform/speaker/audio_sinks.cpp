#include "platform/speaker/audio_sinks.h"

#include <SDL.h>
#include <dlfcn.h>
#include <sndfile.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "platform/speaker/speaker_engine.h"
#include "platform/speaker/speaker_sink.h"
#include "platform/signal_scope.h"

namespace tongen {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int fileSampleRate = 48000;  // the WAV sink's rate, and the silent one's
constexpr int deviceFrames = 512;      // at most this many frames per device buffer
constexpr int pacingFrames = 1024;     // the pacing thread renders in pieces of at most this
constexpr auto pacingInterval = std::chrono::milliseconds(2);
// While the player is idle only silence is due, so the pacer looks five times less often: a screen that
// waits for a key then costs next to nothing. A tone appended meanwhile still starts at its tick boundary
// on the sample clock; only the program thread's wait for that start may last up to 10 ms longer.
constexpr auto idlePacingInterval = std::chrono::milliseconds(10);
constexpr auto deviceSilenceLimit = std::chrono::milliseconds(200);  // no callback for this long: lost
constexpr auto reopenInterval = std::chrono::seconds(1);
constexpr auto watchInterval = std::chrono::milliseconds(20);
constexpr auto closeLimit = std::chrono::seconds(1);  // the end waits no longer for the audio server

// Who renders: exactly one context at a time advances the engine.
enum Owner : int { ownerNone, ownerDevice, ownerPacer };

struct Sink {
    std::unique_ptr<SpeakerEngine> engine;
    int channels = 1;  // 2 when the tone sounds on one side only
    std::atomic<int> owner{ownerNone};
    // Taken with exchange by whoever renders; the other context skips a turn instead of waiting.
    std::atomic<bool> rendering{false};

    SNDFILE* wav = nullptr;

    bool sdlStarted = false;
    SDL_AudioDeviceID device = 0;
    std::atomic<std::int64_t> lastCallbackNanoseconds{0};
    std::atomic<bool> deviceLost{false};
    // Written by the watcher, read at the end, when the watcher may still be inside SDL (left to finish).
    std::atomic<bool> everLost{false};
    std::atomic<bool> cameBack{false};

    std::thread pacer;
    std::thread watcher;
    std::atomic<bool> quit{false};
    std::string notice;
};

Sink* sink = nullptr;
// Set from a fatal signal's handler; the device callback then only writes silence.
std::atomic<bool> silencedForGood{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
std::string stoppedNotice;  // the notice of the sink stopped last

std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The pacing thread: renders the samples the system clock says are due, counted in whole samples from
// the moment it took over, so no drift accumulates.
void pacerMain(Sink* s) {
    const std::int64_t rate = s->engine->sampleRate();
    float block[pacingFrames * 2];  // frames of one or two channels
    bool pacing = false;
    Clock::time_point startTime;
    std::int64_t startSample = 0;
    auto wake = Clock::now();
    for (;;) {
        // The pass after the stop renders what is due up to that moment, so the file ends where the
        // program did, not up to a pacing interval before.
        bool last = s->quit.load(std::memory_order_acquire);
        if (s->owner.load(std::memory_order_acquire) != ownerPacer) {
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
            while (s->engine->samplesRendered() < due) {
                std::int64_t count = std::min<std::int64_t>(pacingFrames, due - s->engine->samplesRendered());
                s->engine->render(block, count);
                if (s->wav) sf_writef_float(s->wav, block, count);
            }
            s->rendering.store(false, std::memory_order_release);
        }
        if (last) break;
        SpeakerShared& shared = speakerShared();
        bool idle = shared.idle.load(std::memory_order_acquire) && shared.queue.empty();
        wake += idle ? idlePacingInterval : pacingInterval;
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
    if (s->owner.load(std::memory_order_acquire) == ownerDevice &&
        !silencedForGood.load(std::memory_order_relaxed) &&
        !s->rendering.exchange(true, std::memory_order_acquire)) {
        s->engine->render(out, frames);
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

SDL_AudioDeviceID openDevice(Sink* s, int rate, bool acceptOtherRate, int& obtainedRate) {
    SDL_AudioSpec want{};
    want.freq = rate;
    want.format = AUDIO_F32SYS;
    want.channels = static_cast<Uint8>(s->channels);
    want.samples = deviceFrames;
    want.callback = deviceCallback;
    want.userdata = s;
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

// Starts SDL's audio with the first driver that opens a device. Returns the device, 0 if none.
SDL_AudioDeviceID startSdl(Sink* s, int& rate, std::string& why) {
    SDL_LogSetOutputFunction(quietLog, nullptr);
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "tongen");
    silenceAlsa();
    // SDL asks PulseAudio for a server-side buffer as short as one device buffer (512 frames, 10.7 ms),
    // so any stall of a loaded machine empties it and the server plays silence in the middle of a held
    // tone. 40 ms more buffer there costs little beside the queue's own lead of about 170 ms; a value
    // the user has set wins.
    setenv("PULSE_LATENCY_MSEC", "40", 0);
    const char* chosen = std::getenv("SDL_AUDIODRIVER");
    const char* order[] = {"pulseaudio", "pipewire", "alsa"};
    int tries = chosen && *chosen ? 1 : 3;
    for (int i = 0; i < tries; ++i) {
        if (tries == 3) SDL_SetHint(SDL_HINT_AUDIODRIVER, order[i]);
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            why = SDL_GetError();
            continue;
        }
        SDL_AudioDeviceID id = openDevice(s, 48000, true, rate);
        if (id != 0) {
            s->sdlStarted = true;
            return id;
        }
        why = SDL_GetError();
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    return 0;
}

// Watches the device: when it stops or its callback stops coming, the pacer takes over at once and the
// device is opened again about every second, on this thread, never on the program thread.
void watcherMain(Sink* s) {
    auto nextTry = Clock::now();
    auto lastLook = Clock::now();
    while (!s->quit.load(std::memory_order_acquire)) {
        std::this_thread::sleep_for(watchInterval);
        // Held up longer than the silence limit ourselves (the whole process stopped by Ctrl+Z, or
        // starved of CPU): the device's thread was held up as well, so its silence says nothing about
        // the device. It is counted afresh from here.
        auto now = Clock::now();
        bool heldUp = now - lastLook > deviceSilenceLimit;
        lastLook = now;
        if (heldUp && s->owner.load() == ownerDevice) {
            s->lastCallbackNanoseconds.store(steadyNanoseconds(), std::memory_order_release);
            continue;
        }
        if (s->owner.load() == ownerDevice) {
            auto silent = std::chrono::nanoseconds(
                steadyNanoseconds() - s->lastCallbackNanoseconds.load(std::memory_order_acquire));
            if (SDL_GetAudioDeviceStatus(s->device) == SDL_AUDIO_STOPPED || silent > deviceSilenceLimit) {
                s->owner.store(ownerPacer, std::memory_order_release);
                s->everLost = true;
                nextTry = Clock::now() + reopenInterval;
            }
        } else if (s->owner.load() == ownerPacer && Clock::now() >= nextTry) {
            nextTry = Clock::now() + reopenInterval;
            if (s->device != 0) {
                SDL_CloseAudioDevice(s->device);
                s->device = 0;
            }
            int rate = 0;
            SDL_AudioDeviceID id = openDevice(s, s->engine->sampleRate(), false, rate);
            if (id != 0) {
                s->device = id;
                s->lastCallbackNanoseconds.store(steadyNanoseconds());
                s->owner.store(ownerDevice, std::memory_order_release);
                s->cameBack = true;
                SDL_PauseAudioDevice(id, 0);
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

bool startSpeaker(std::string_view setting, std::string& error) {
    const SignalsBlocked forNewThreads;  // SDL's threads and ours leave signals to the program thread
    stopSpeaker();
    auto s = std::make_unique<Sink>();
    s->channels = channelsOf(speakerSound().channel);
    std::string_view wavPrefix = "wav:";
    if (setting == "null") {
        s->engine = std::make_unique<SpeakerEngine>(speakerShared(), fileSampleRate, nullptr);
        s->owner = ownerPacer;
    } else if (setting.substr(0, wavPrefix.size()) == wavPrefix && setting.size() > wavPrefix.size()) {
        std::string path(setting.substr(wavPrefix.size()));
        SF_INFO info{};
        info.samplerate = fileSampleRate;
        info.channels = s->channels;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        s->wav = sf_open(path.c_str(), SFM_WRITE, &info);
        if (!s->wav) {
            error = "cannot write the WAV file " + path + ": " + sf_strerror(nullptr);
            return false;
        }
        // The header is rewritten with every write, so the file is valid whenever the program ends.
        sf_command(s->wav, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
        sf_command(s->wav, SFC_SET_CLIPPING, nullptr, SF_TRUE);
        s->engine = std::make_unique<SpeakerEngine>(speakerShared(), fileSampleRate, nullptr);
        s->owner = ownerPacer;
    } else if (setting.empty() || setting == "auto") {
        int rate = 0;
        std::string why;
        s->device = startSdl(s.get(), rate, why);
        if (s->device != 0) {
            s->engine = std::make_unique<SpeakerEngine>(speakerShared(), rate, nullptr);
            s->lastCallbackNanoseconds.store(steadyNanoseconds());
            s->owner = ownerDevice;
        } else {
            s->notice = "no sound device could be opened (" + (why.empty() ? std::string("no driver") : why) +
                        "), so tongen ran silent";
            s->engine = std::make_unique<SpeakerEngine>(speakerShared(), fileSampleRate, nullptr);
            s->owner = ownerPacer;
        }
    } else {
        error =
            "TONGEN_AUDIO=" + std::string(setting) + " names no sound output (use auto, null or wav:PATH)";
        return false;
    }
    attachRealSink();
    sink = s.release();
    sink->pacer = std::thread(pacerMain, sink);
    if (sink->device != 0) {
        sink->watcher = std::thread(watcherMain, sink);
        SDL_PauseAudioDevice(sink->device, 0);
    }
    return true;
}

void silenceSpeakerNow() {
    silencedForGood.store(true, std::memory_order_relaxed);
}

void stopSpeaker() {
    if (!sink) return;
    Sink* s = sink;
    // The pacer sees the stop while it still owns the engine and renders what is due; then nobody does.
    s->quit.store(true, std::memory_order_release);
    if (s->pacer.joinable()) s->pacer.join();
    s->owner.store(ownerNone, std::memory_order_release);
    if (s->wav) sf_close(s->wav);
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
    if (leftOpen) {
        if (!s->notice.empty()) s->notice += "; ";
        s->notice += "the sound server did not answer at the end, so tongen ended without it";
    }
    stoppedNotice = s->notice;
    if (!leftOpen) delete s;
    sink = nullptr;
}

std::string speakerNotices() {
    return sink ? sink->notice : stoppedNotice;
}

}  // namespace tongen
