// SDL's device: its start (bounded in time), its callback, its opening again, and the watcher that
// finds it lost, stands a new one by and closes it while the player is idle.
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/signal_scope.h"
#include "platform/speaker.h"
#include "platform/speaker/audio_sinks.h"
#include "platform/speaker/futex.h"
#include "platform/speaker/speaker_sink.h"

namespace tongen {
namespace sinks {

namespace {

// Set from a fatal signal's handler; the device callback then only writes silence.
std::atomic<bool> silencedForGood{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// The thread that calls the device back is SDL's own, on every driver, and runs as SDL leaves it: at
// nice -20 where the process may set that and at nice 0 where it may not. On a machine with
// every core busy such a thread can wait long for a core: a probe that slept 5 ms at a time beside
// make test with a busy loop per core woke up to 19 ms late at nice -20 and 32 ms late at nice 0, while
// the stream's buffer in the server holds some 30 ms when SDL is asked for more; under SCHED_RR it was
// never 10 ms late. So the thread asks for round-robin realtime once, at its first call, where the
// process may have it (CAP_SYS_NICE, or an RLIMIT_RTPRIO such as an audio group's); elsewhere it stays
// as it was. Priority 4 is below PulseAudio's own realtime threads (5), whose mixing every client
// waits on (PipeWire's data thread, which takes what SDL's thread filled, runs at SCHED_FIFO 88). A
// thread that runs realtime already is never lowered. Nothing the process starts inherits it.
constexpr int callbackRealtimePriority = 4;
void raiseCallbackThread() {
    thread_local bool tried = false;
    if (tried) return;
    tried = true;
    if (sched_getscheduler(0) != SCHED_OTHER) return;
    sched_param param{};
    param.sched_priority = callbackRealtimePriority;
    sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &param);
}

// A realtime thread that never blocks would hold its core for good: the kernel's budget for one, as
// rtkit sets it for the threads it grants (200 ms of CPU without a blocking call; the callback takes
// well under a millisecond a call), ends tongen by SIGXCPU, one of its ending signals, before that.
// Set before the device's thread exists (a later start finds it set); a budget the user set lower stays.
constexpr rlim_t realtimeBudgetMicroseconds = 200000;
void limitRealtimeBudget() {
    rlimit budget{};
    if (getrlimit(RLIMIT_RTTIME, &budget) != 0 || budget.rlim_cur <= realtimeBudgetMicroseconds) return;
    budget.rlim_cur = realtimeBudgetMicroseconds;
    setrlimit(RLIMIT_RTTIME, &budget);
}

// SDL's audio thread. Never blocks and never allocates: the engine renders into the device's buffer.
void deviceCallback(void* userdata, Uint8* stream, int length) {
    raiseCallbackThread();
    auto* s = static_cast<Sink*>(userdata);
    auto* out = reinterpret_cast<float*>(stream);
    int frames = length / static_cast<int>(sizeof(float)) / s->channels;
    s->lastCallbackNanoseconds.store(steadyNanoseconds(), std::memory_order_release);
    s->callbacks.fetch_add(1, std::memory_order_release);
    s->framesSinceOpen.fetch_add(frames, std::memory_order_release);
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
        s->renders.fetch_add(1, std::memory_order_release);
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

// Whether the SDL driver now started is SDL's own PipeWire driver, and the frames per device buffer with it.
bool driverIsPipeWire() {
    const char* driver = SDL_GetCurrentAudioDriver();
    return driver && std::strcmp(driver, "pipewire") == 0;
}
int bufferFramesOfDriver() {
    return driverIsPipeWire() ? pipewireDeviceFrames : deviceFrames;
}

// Touches nothing of the sink but its address, which the callback gets: a start left behind by its
// time limit may return after the sink is gone (its device then stays paused, never called).
SDL_AudioDeviceID openDevice(int channels, Sink* userdata, int rate, bool acceptOtherRate,
                             int& obtainedRate) {
    SDL_AudioSpec want{};
    want.samples = static_cast<Uint16>(bufferFramesOfDriver());
    want.freq = rate;
    want.format = AUDIO_F32SYS;
    want.channels = static_cast<Uint8>(channels);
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

// The sound libraries under SDL log to standard error by themselves (libpulse its errors, PipeWire its
// warnings and errors), which would write over the screen, and say it a second time in their own words
// where tongen tells the user why there is no sound. Their own settings send it elsewhere, each only
// where the user has not set it: libpulse to syslog, PipeWire to /dev/null, and at no level at all
// (PIPEWIRE_DEBUG=0) in case even that cannot be opened, unless the user asked for a log file.
void quietSoundLibraries() {
    if (!std::getenv("PULSE_LOG_SYSLOG") && !std::getenv("PULSE_LOG_JOURNAL"))
        setenv("PULSE_LOG_SYSLOG", "1", 1);
    if (!std::getenv("PIPEWIRE_LOG")) {
        setenv("PIPEWIRE_LOG", "/dev/null", 1);
        setenv("PIPEWIRE_DEBUG", "0", 0);
    }
}

// Starts SDL's audio with the first driver that opens a device, at `rate` (0: 48000 Hz or what the
// device offers, set in `obtainedRate`). Returns the device, 0 if none, SDL's audio then stopped again,
// `why` holding a line for each driver tried, its name and SDL's error, and `outOfFiles` whether a
// driver failed for want of a file descriptor (SDL's error then names something else).
SDL_AudioDeviceID startSdl(int channels, Sink* userdata, int rate, int& obtainedRate, std::string& why,
                           bool& outOfFiles) {
    SDL_LogSetOutputFunction(quietLog, nullptr);
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "tongen");
    limitRealtimeBudget();
    silenceAlsa();
    quietSoundLibraries();
    // SDL asks PulseAudio for a server-side buffer as short as one device buffer (512 frames, 10.7 ms),
    // so any stall of a loaded machine empties it and the server plays silence in the middle of a held
    // tone. 40 ms more buffer there costs little beside the queue's own lead of about 170 ms; a value
    // the user has set wins.
    setenv("PULSE_LATENCY_MSEC", std::to_string(serverLatencyMilliseconds).c_str(), 0);
    // SDL's own PipeWire driver fills one device buffer per cycle of the graph and asks for a node
    // latency of as much. Another client that asks for less (a recorder at 10 ms, any low-latency
    // application) makes the graph run in shorter quanta, and a loaded machine that holds the fill up
    // then drops a quantum and plays the tone a quantum late from there on: a click and a phase jump.
    // A node latency beyond the buffer is no cure: the graph's quanta then outgrow the one buffer a
    // cycle and most of each goes silent (measured: 2048 frames drop out every 170 ms). So tongen's
    // stream holds the graph at its own buffer's length while it plays (other clients then run in
    // quanta of as much too). The user's own properties win.
    setenv("PIPEWIRE_PROPS",
           ("{ node.force-quantum = " + std::to_string(pipewireDeviceFrames) + " }").c_str(), 0);
    const char* chosen = std::getenv("SDL_AUDIODRIVER");
    const char* order[] = {"pulseaudio", "pipewire", "alsa"};
    int tries = chosen && *chosen ? 1 : 3;
    // Each driver's failure is told: the last one's alone (ALSA's, without a sound card) says nothing
    // to someone whose desktop runs PipeWire or PulseAudio.
    auto failed = [&why, &outOfFiles](const char* driver) {
        if (outOfFileDescriptors(errno)) outOfFiles = true;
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
        errno = 0;
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            failed(driver);
            continue;
        }
        errno = 0;
        SDL_AudioDeviceID id =
            openDevice(channels, userdata, rate != 0 ? rate : fileSampleRate, rate == 0, obtainedRate);
        if (id != 0) return id;
        failed(driver);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    return 0;
}

// The frames SDL may ask for before the server has played any of the stream: the stream's buffer, which
// PULSE_LATENCY_MSEC sets (ours, or the user's), filled at once. More than twice that and two device
// buffers, asked for since the open, can only come from a server that plays the stream.
std::int64_t framesBeforeFlowing(int rate, int bufferFrames) {
    long milliseconds = serverLatencyMilliseconds;
    if (const char* set = std::getenv("PULSE_LATENCY_MSEC")) {
        long value = std::strtol(set, nullptr, 10);
        if (value > 0) milliseconds = value;
    }
    return 2 * milliseconds * rate / 1000 + 2 * bufferFrames;
}

// Whether the device is gone, on the watcher: SDL says so, its stream flowed and then stopped, or it
// never began to flow within the start's limit. A device whose server plays the stream late (a large
// buffer rendered ahead) is starting, not lost.
bool deviceGone(Sink* s, std::int64_t now) {
    if (SDL_GetAudioDeviceStatus(s->device) == SDL_AUDIO_STOPPED) return true;
    if (!s->flowing && s->framesSinceOpen.load(std::memory_order_acquire) > s->flowingFrames)
        s->flowing = true;
    if (s->flowing)
        return now - s->lastCallbackNanoseconds.load(std::memory_order_acquire) >
               std::chrono::nanoseconds(deviceSilenceLimit).count();
    return now - s->openedNanoseconds > std::chrono::nanoseconds(deviceStartLimit).count();
}

// Takes what a start left behind by its limit found, once it is done, on the watcher: true if that gave
// a device (paused, as opened). It was opened at the rate the device offered: at another rate than the
// engine's it is opened again at the engine's (SDL converts).
bool takeLateStart(Sink* s) {
    if (!s->lateStart) return false;
    int expected = SdlStart::done;
    if (!s->lateStart->state.compare_exchange_strong(expected, SdlStart::taken, std::memory_order_acq_rel))
        return false;
    std::shared_ptr<SdlStart> start = std::move(s->lateStart);
    if (start->device == 0) return false;  // no driver opened a device; SDL's audio is left stopped
    s->sdlUp = true;
    SDL_AudioDeviceID id = start->device;
    if (start->rate != s->engine->sampleRate()) {
        SDL_CloseAudioDevice(id);
        int rate = 0;
        id = openDevice(s->channels, s, s->engine->sampleRate(), false, rate);
    }
    if (id != 0) deviceOpened(s, id);
    return id != 0;
}

// Closes the device kept from before (lost, or left open) and opens it afresh, on the watcher: 0 if it
// does not open. SDL's audio is started with the driver order first if it is not up (no device opened
// at the start, or a reopening failed), and stopped again after a failed open, so that the next try
// starts afresh with whatever server is there then. Nothing while a start left behind still runs in SDL.
SDL_AudioDeviceID reopenDevice(Sink* s) {
    if (takeLateStart(s)) return s->device;
    if (s->lateStart) return 0;
    closeDevice(s);
    int rate = 0;
    SDL_AudioDeviceID id = 0;
    if (s->sdlUp) {
        id = openDevice(s->channels, s, s->engine->sampleRate(), false, rate);
        if (id == 0) {
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            s->sdlUp = false;
        }
    } else {
        std::string why;
        bool outOfFiles = false;  // while running, a device that does not open leaves the pacer playing
        id = startSdl(s->channels, s, s->engine->sampleRate(), rate, why, outOfFiles);
        s->sdlUp = id != 0;
    }
    if (id != 0) deviceOpened(s, id);
    return id;
}

// The device takes over from the pacer (or from nobody) and plays.
bool deviceTakesOver(Sink* s, int from) {
    // Its next callback puts the time nobody rendered for it on the output's timeline as silence.
    s->deviceReopened.store(true, std::memory_order_release);
    if (!handOver(s, from, ownerDevice)) return false;
    s->standingBy = false;
    s->everOpened.store(true);
    if (s->everLost.load()) s->cameBack.store(true);
    SDL_PauseAudioDevice(s->device, 0);
    return true;
}

// Opens the device for a tone while nobody renders (the device closed while the player was idle, or lost
// and closed): the device takes over if it opens and plays the tone from its start, however late its
// server begins to play the stream; if it does not open, the pacer. The pacer takes over by itself if the
// open hangs past its limit; an open that returns after that stands by until its stream flows.
void openForTone(Sink* s, Clock::time_point& nextTry) {
    s->openingSinceNanoseconds.store(steadyNanoseconds(), std::memory_order_release);
    wakeSinkThreads();  // the pacer, asleep without a limit, takes up the open's deadline
    // A start left behind by its limit is an open under way: the tone waits for it as for any open.
    SpeakerShared& shared = speakerShared();
    while (s->lateStart && s->owner.load(std::memory_order_acquire) == ownerNone &&
           !s->quit.load(std::memory_order_acquire)) {
        std::uint32_t seen = shared.sinkWake.load(std::memory_order_seq_cst);
        if (s->lateStart->state.load(std::memory_order_acquire) != SdlStart::running) break;
        futexWait(shared.sinkWake, seen, std::chrono::nanoseconds(watchInterval).count());
    }
    // A lost device is closed here too, where a hanging server holds up nobody else.
    SDL_AudioDeviceID id = reopenDevice(s);
    s->openingSinceNanoseconds.store(0, std::memory_order_release);
    nextTry = Clock::now() + reopenInterval;
    if (id == 0) {
        noteLost(s);
        handOver(s, ownerNone, ownerPacer);
        return;
    }
    // Not after the end: a device opened then stays paused, and the end's closer closes it.
    if (!deviceTakesOver(s, ownerNone) && s->owner.load(std::memory_order_acquire) == ownerPacer) {
        s->standingBy = true;
        SDL_PauseAudioDevice(id, 0);  // its callbacks give silence until it takes over
    }
}

}  // namespace

// A device has just opened (on the thread that opened it): it is starting, counted from now.
void deviceOpened(Sink* s, SDL_AudioDeviceID id) {
    s->device = id;
    s->bufferFrames = bufferFramesOfDriver();
    s->throughPipeWire = driverIsPipeWire();
    s->framesSinceOpen.store(0, std::memory_order_release);
    s->openedNanoseconds = steadyNanoseconds();
    s->lastCallbackNanoseconds.store(s->openedNanoseconds, std::memory_order_release);
    s->flowingFrames = framesBeforeFlowing(s->engine->sampleRate(), s->bufferFrames);
    s->flowing = false;
    s->standingBy = false;
}

void closeDevice(Sink* s) {
    if (s->device == 0) return;
    SDL_CloseAudioDevice(s->device);  // waits for a running callback, and for a server that hangs
    s->device = 0;
    s->standingBy = false;
}

// The sockets of the sound servers SDL's drivers reach, found as libpulse and PipeWire find them: the
// local paths of PULSE_SERVER, else PulseAudio's runtime folder and its system-wide one; PipeWire's remote
// in its runtime folder. Read once at the start, before any thread of the sink runs. A server these miss
// (one over TCP, a sound card that comes, a socket elsewhere) is still found by the tries once a second.
std::vector<ServerSocket> serverSocketsToWatch() {
    std::vector<std::string> paths;
    auto variable = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value ? value : "");
    };
    if (std::string servers = variable("PULSE_SERVER"); !servers.empty()) {
        std::istringstream words(servers);
        for (std::string server; words >> server;) {
            if (server[0] == '{') server.erase(0, server.find('}') + 1);  // {machine id}: for that machine
            if (server.rfind("unix:", 0) == 0) server.erase(0, 5);
            if (!server.empty() && server[0] == '/') paths.push_back(server);
        }
    } else {
        std::string runtime = variable("PULSE_RUNTIME_PATH");
        if (runtime.empty() && !variable("XDG_RUNTIME_DIR").empty())
            runtime = variable("XDG_RUNTIME_DIR") + "/pulse";
        if (!runtime.empty()) paths.push_back(runtime + "/native");
        paths.push_back("/var/run/pulse/native");
    }
    std::string remote = variable("PIPEWIRE_REMOTE");
    if (remote.empty()) remote = "pipewire-0";
    std::string folder = variable("PIPEWIRE_RUNTIME_DIR");
    if (folder.empty()) folder = variable("XDG_RUNTIME_DIR");
    if (folder.empty()) folder = variable("USERPROFILE");
    if (remote[0] == '/')
        paths.push_back(remote);
    else if (!folder.empty())
        paths.push_back(folder + "/" + remote);
    std::vector<ServerSocket> sockets;
    for (std::string& path : paths) sockets.push_back({std::move(path)});
    return sockets;
}

// Looks at each server's socket (a stat each): true if one has appeared, or has been made anew, since the
// last look.
bool serverSocketAppeared(Sink* s) {
    bool appeared = false;
    for (ServerSocket& socket : s->serverSockets) {
        struct stat status {};
        const bool present = ::stat(socket.path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
        if (present && (!socket.present || status.st_dev != socket.device || status.st_ino != socket.inode ||
                        status.st_ctim.tv_sec != socket.changed.tv_sec ||
                        status.st_ctim.tv_nsec != socket.changed.tv_nsec))
            appeared = true;
        socket.present = present;
        socket.device = present ? status.st_dev : 0;
        socket.inode = present ? status.st_ino : 0;
        socket.changed = present ? status.st_ctim : timespec{};
    }
    return appeared;
}

namespace {

// The watcher's own: when it tries a device next, when it last looked, and since when the player is idle.
struct Watch {
    Clock::time_point nextTry = Clock::now();
    Clock::time_point lastLook = Clock::now();
    Clock::time_point idleSince{};  // the first look that found the player idle; zero while it plays
    int quickTries = 0;
};

// Nobody renders: the next tone opens the device; while the player is idle the watcher sleeps.
void watchClosed(Sink* s, Watch& w, std::uint32_t seen) {
    if (playerIdle()) {
        // A device kept open (lost, or standing by when the player went idle) is closed once it
        // answers, so that no stream is left playing silence while a screen waits; until then
        // it is looked at once a second.
        if (s->device != 0 && steadyNanoseconds() - s->lastCallbackNanoseconds.load() <
                                  std::chrono::nanoseconds(deviceSilenceLimit).count())
            closeDevice(s);
        futexWait(speakerShared().sinkWake, seen,
                  s->device != 0 ? std::chrono::nanoseconds(reopenInterval).count() : -1);
    } else {
        openForTone(s, w.nextTry);
        w.idleSince = {};
    }
    w.lastLook = Clock::now();
}

// The device renders: the pacer takes over from one that is gone, and one idle long enough is closed.
void watchDevice(Sink* s, Watch& w, Clock::time_point now, std::int64_t nowNanoseconds, bool idleLong) {
    if (deviceGone(s, nowNanoseconds)) {
        if (handOver(s, ownerDevice, ownerPacer)) {
            noteLost(s);
            w.nextTry = now + reopenInterval;
        }
    } else if (idleLong && handOver(s, ownerDevice, ownerNone)) {
        // The callback renders nothing from here on; closing waits for one that runs.
        closeDevice(s);
    }
}

// The pacer renders: a device (started late, or opened again) stands by and takes over once its stream
// flows; nobody renders once the player has been idle long enough.
void watchPacer(Sink* s, Watch& w, Clock::time_point now, std::int64_t nowNanoseconds, bool idleLong) {
    if (takeLateStart(s)) {  // a start left behind, done meanwhile: its device stands by
        s->standingBy = true;
        SDL_PauseAudioDevice(s->device, 0);
    }
    if (idleLong) {
        // Nobody renders until the next tone; a device kept open is closed as soon as it answers.
        handOver(s, ownerPacer, ownerNone);
    } else if (s->standingBy) {
        // It takes over once its stream flows, or at once while the player is idle: no tone
        // sounds that its start could hold up, and the next one plays through it from its start.
        if (deviceGone(s, nowNanoseconds)) {
            s->standingBy = false;  // closed with the next try
        } else if (s->flowing || playerIdle()) {
            deviceTakesOver(s, ownerPacer);
        }
    } else {
        if (serverSocketAppeared(s)) w.quickTries = quickTryLooks;
        if (now >= w.nextTry || w.quickTries > 0) {
            w.quickTries = std::max(0, w.quickTries - 1);
            w.nextTry = now + reopenInterval;
            if (reopenDevice(s) != 0) {
                s->standingBy = true;
                SDL_PauseAudioDevice(s->device, 0);  // its callbacks give silence until it takes over
            }
        }
    }
}

}  // namespace

// Watches the device. While it plays: when SDL says it is gone, or its stream stops flowing (or never
// begins to), the pacer takes over at once, and a device is opened again about every second, standing by
// until its stream flows, then taking over; when the player has been idle for a second, the device is
// closed. While it is closed the watcher sleeps on the wake word, and the next tone opens it. A device
// that did not open at the start is looked for in the same way. Devices are opened and closed on this
// thread, never on the program thread.
void watcherMain(Sink* s) {
    pthread_setname_np(pthread_self(), "tongen-watcher");
    SpeakerShared& shared = speakerShared();
    Watch w;
    while (!s->quit.load(std::memory_order_acquire)) {
        std::uint32_t seen = shared.sinkWake.load(std::memory_order_seq_cst);
        int owner = s->owner.load(std::memory_order_acquire);
        if (owner == ownerNone) {
            if (s->quit.load(std::memory_order_acquire)) break;
            watchClosed(s, w, seen);
            continue;
        }
        if (s->quit.load(std::memory_order_acquire)) break;
        auto untilLook = w.lastLook + (s->standingBy ? standbyLookInterval : watchInterval) - Clock::now();
        if (untilLook > Clock::duration::zero()) {
            futexWait(shared.sinkWake, seen, static_cast<long>(std::chrono::nanoseconds(untilLook).count()));
            continue;  // woken early (a tone, an owner change, the end): look again when it is time
        }
        // Held up longer than the silence limit ourselves (the whole process stopped by Ctrl+Z, or
        // starved of CPU): the device's thread was held up as well, so its silence says nothing about
        // the device. It is counted afresh from here.
        auto now = Clock::now();
        bool heldUp = now - w.lastLook > deviceSilenceLimit;
        std::int64_t heldNanoseconds = std::chrono::nanoseconds(now - w.lastLook).count();
        w.lastLook = now;
        std::int64_t nowNanoseconds = steadyNanoseconds();
        owner = s->owner.load(std::memory_order_acquire);
        if (!playerIdle())
            w.idleSince = {};
        else if (w.idleSince == Clock::time_point{})
            w.idleSince = now;
        const bool idleLong = w.idleSince != Clock::time_point{} && now - w.idleSince >= idleBeforeClosing;
        if (heldUp) {
            s->lastCallbackNanoseconds.store(nowNanoseconds, std::memory_order_release);
            s->openedNanoseconds += heldNanoseconds;
            continue;
        }
        if (owner == ownerDevice)
            watchDevice(s, w, now, nowNanoseconds, idleLong);
        else if (owner == ownerPacer)
            watchPacer(s, w, now, nowNanoseconds, idleLong);
    }
}

// Starts SDL on a worker (SDL's threads inherit its blocked signals), waiting for it at most openLimit: a
// sound server that does not answer by then is a device that is not there. The worker is then left to
// finish by itself, and what it found goes to the watcher (see takeLateStart), or, after the end, it closes
// it itself. Returns the start, its state done (taken by the caller) or still running.
std::shared_ptr<SdlStart> startSdlBounded(Sink* s) {
    auto start = std::make_shared<SdlStart>();
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> answered = finished->get_future();
    std::thread worker = startThreadWithoutSignals([channels = s->channels, s, start, finished] {
        start->device = startSdl(channels, s, 0, start->rate, start->why, start->outOfFiles);
        int expected = SdlStart::running;
        if (start->state.compare_exchange_strong(expected, SdlStart::done, std::memory_order_acq_rel)) {
            wakeSinkThreads();  // a tone may wait for it on the watcher
        } else {
            // Abandoned by the end: nobody takes it, so the start closes what it opened.
            if (start->device != 0) {
                SDL_CloseAudioDevice(start->device);
                SDL_QuitSubSystem(SDL_INIT_AUDIO);
            }
        }
        finished->set_value();
    });
    if (answered.wait_for(openLimit) == std::future_status::ready) {
        worker.join();
    } else {
        worker.detach();
    }
    return start;
}

// From a frame handed to the device to its leaving it: the device's two buffers and, through PulseAudio's
// protocol, the server's own buffer, as asked of it (PULSE_LATENCY_MSEC, the user's or startSdl's).
double deviceLatencyOf(int sampleRate, int bufferFrames, bool throughPipeWire) {
    if (throughPipeWire) return 2.0 * bufferFrames / sampleRate;
    const char* asked = std::getenv("PULSE_LATENCY_MSEC");
    double serverMilliseconds = asked ? std::strtod(asked, nullptr) : serverLatencyMilliseconds;
    return 2.0 * bufferFrames / sampleRate + serverMilliseconds / 1000;
}

// The end: the device's next callback fades a tone still sounding (an end by a signal under a held
// tone; after the exit sequence the player is idle and its last ramp begun), the callbacks after it
// render the ramp, and the device and the server then play what they hold before the device closes.
void playOut(Sink* s) {
    if (s->owner.load(std::memory_order_acquire) != ownerDevice) return;
    // A device whose callback has gone quiet (a stalled server) plays nothing more: the end waits for none.
    const auto quiet = std::chrono::nanoseconds(steadyNanoseconds() -
                                                s->lastCallbackNanoseconds.load(std::memory_order_acquire));
    if (quiet > quietDeviceLimit) return;
    const std::uint64_t seen = s->callbacks.load(std::memory_order_acquire);
    s->fadeRequested.store(true, std::memory_order_release);
    const auto deadline = Clock::now() + playOutLimit;
    // Two callbacks: the ramp (about 2 ms) may begin near the end of a buffer and end in the next.
    while (s->callbacks.load(std::memory_order_acquire) < seen + 2) {
        if (Clock::now() > deadline) return;  // the device no longer asks: nothing more will be heard
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto heldByDevice = std::chrono::milliseconds(2 * s->bufferFrames * 1000 / s->engine->sampleRate());
    std::this_thread::sleep_for(std::chrono::milliseconds(serverLatencyMilliseconds) + heldByDevice);
}

// The end of the SDL side, once the owner is ended. Closing the device (here, or the watcher's closing of
// a lost one) waits for SDL's audio thread, and that waits for the audio server: a server that hangs
// (stopped, wedged) would hold the program's end for as long as it hangs. So the SDL side is closed on a
// thread of its own, given closeLimit, and otherwise left to finish by itself while the program ends:
// false then. Nothing of it touches the tone queue any more: the callback renders only while the device
// owns the engine, and the owner is ended before this.
bool closeSdlBounded(Sink* s) {
    std::promise<void> closedPromise;
    std::future<void> closed = closedPromise.get_future();
    std::thread closer = startThreadWithoutSignals([s, done = std::move(closedPromise)]() mutable {
        if (s->watcher.joinable()) s->watcher.join();
        // A start still running closes what it opens by itself; one done meanwhile is closed here.
        if (s->lateStart) {
            int expected = SdlStart::running;
            if (!s->lateStart->state.compare_exchange_strong(expected, SdlStart::abandoned) &&
                expected == SdlStart::done && s->lateStart->device != 0) {
                SDL_CloseAudioDevice(s->lateStart->device);
                s->sdlUp = true;
            }
        }
        closeDevice(s);
        if (s->sdlUp) SDL_QuitSubSystem(SDL_INIT_AUDIO);
        done.set_value();
    });
    if (closed.wait_for(closeLimit) == std::future_status::ready) {
        closer.join();
        return true;
    }
    closer.detach();  // it owns the sink from here on
    return false;
}

}  // namespace sinks

void silenceSpeakerNow() {
    sinks::silencedForGood.store(true, std::memory_order_relaxed);
}

}  // namespace tongen
