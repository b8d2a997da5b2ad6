#include "platform/speaker.h"

#include <SDL.h>
#include <dlfcn.h>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/signal_scope.h"
#include "platform/speaker/futex.h"
#include "platform/speaker/sound_keeper.h"
#include "platform/speaker/speaker_engine.h"
#include "platform/speaker/speaker_private.h"
#include "platform/speaker/speaker_sink.h"
#include "platform/speaker/wav_file.h"

namespace tongen {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int fileSampleRate = 48000;  // the WAV sink's rate, and the silent one's
constexpr int deviceFrames = 512;      // frames per device buffer through PulseAudio's protocol or ALSA
// Through SDL's own PipeWire driver the callback fills one buffer for each cycle of the graph, on SDL's
// loop thread, a cycle before it plays: the stream's only slack is one buffer. At 512 frames (10.7 ms)
// a loaded machine held it up past that: on two busy cores beside another test, tongen's stream missed
// two cycles at a time (the graph's own count; the sink and the recorders none) in three holds of four,
// also with that thread at nice -20 or SCHED_FIFO 80, and never at 1024 frames (21.3 ms, PipeWire's
// own default quantum) in four. Through PulseAudio's protocol the server's own 40 ms buffer is the slack.
constexpr int pipewireDeviceFrames = 1024;
// The pacing thread renders in pieces of at most this: more than its longest pass (100 ms, 4800 frames),
// so a pass is one render and one write.
constexpr int pacingFrames = 8192;
// The pacer renders what is due, then sleeps as long as the tones already queued allow: until less than
// pacingMargin of them would be left, at least pacingShortest and at most pacingLongest. Each pass costs
// the pacer a wake-up and the program thread waiting for room another (about 35 us of CPU each on a
// virtual machine), so a held tone's queue of 165 ms is topped up ten times a second rather than a
// hundred; the margin leaves the program thread time to queue the next tone before the player would run
// out (a note's return point lies 79 ms before its rest is over). The samples keep the clock's timeline
// whatever the step, since each pass renders exactly what is due.
constexpr auto pacingShortest = std::chrono::milliseconds(10);
constexpr auto pacingLongest = std::chrono::milliseconds(100);
constexpr auto pacingMargin = std::chrono::milliseconds(50);
// A pass that finds more than this due while the player had work comes after a stall of the whole
// process (SIGSTOP, Ctrl+Z, a suspended machine), not a late wake-up: the program thread stood still as
// well, so nothing played meanwhile and its time is left out, as if the clock had stopped with the
// process. Rendering it would put tone into the file that never sounded and give the program thread
// room for all of it at once, racing the screens to catch up. Far beyond a wake-up made late by load
// (the watcher takes 200 ms for a process held up).
constexpr auto stallSkipLimit = std::chrono::milliseconds(250);
// A device whose callbacks flow and then stop for this long is lost.
constexpr auto deviceSilenceLimit = std::chrono::milliseconds(200);
// A device just opened is starting until the server plays its stream: SDL hands it the stream's buffer at
// once, and the server may ask for more only once it has played what it rendered ahead before the stream
// came. A stock PulseAudio null sink renders up to 2 s ahead while no client asks for less and does not
// take that back for a new stream: its first request after SDL's first buffers came from 0 to 1.99 s after
// the open, wherever its 2 s block stood (with PipeWire 22 to 43 ms, with norewinds=1 9 ms). So a starting
// device is lost only after this long, or when SDL says it is gone.
constexpr auto deviceStartLimit = std::chrono::milliseconds(2500);
constexpr auto reopenInterval = std::chrono::seconds(1);
// While the device plays, the watcher looks this often: half the silence limit, so a lost device is
// found within 300 ms, and a stop of the whole process (longer than the limit) is told from a loss.
constexpr auto watchInterval = std::chrono::milliseconds(100);
// While a device stands by for its stream to flow (about 50 to 200 ms after it opens, up to the start
// limit on a stock sink), the watcher looks this often, so that the device takes over within this much
// of its server playing the stream instead of up to a whole look later.
constexpr auto standbyLookInterval = std::chrono::milliseconds(10);
// While a tone sounds silent, every look also sees whether a sound server's socket has appeared (a stat
// of each); a server that has just made its socket is tried at once, and at each of this many looks
// after (one second): it may serve its first stream only a moment later (pipewire-pulse's sink comes
// with WirePlumber, after the socket). A try that fails costs a few milliseconds of CPU, so otherwise
// the tries come once a second.
constexpr int quickTryLooks = 10;
// The player idle this long: the device is closed, so the sound server has no stream to serve while a
// screen waits for a key. It is opened again on the next tone.
constexpr auto idleBeforeClosing = std::chrono::seconds(1);
// Opening the device waits no longer than this for the sound server (it may hang, stopped or wedged):
// then the pacer plays, silent, and the open, left to finish by itself, hands over if it ever does.
constexpr auto openLimit = std::chrono::seconds(2);
constexpr auto closeLimit = std::chrono::seconds(1);  // the end waits no longer for the audio server
// The end waits no longer for the device to ask for the last ramp (some 23 of its buffers at 48 kHz, room
// for a loaded machine), and not at all for one whose callback has been quiet for about five.
constexpr auto playOutLimit = std::chrono::milliseconds(250);
constexpr auto quietDeviceLimit = std::chrono::milliseconds(50);
// The end waits no longer for the pacer's last pass (what is due, then the fade, about 2 ms of sound, and
// the file closed): one held up in a write that does not return (a hung file system) is left to it. Its
// pass takes a millisecond or two; a quarter of a second leaves it room on a loaded machine, where 50 ms
// left the file unfinished once in a run of the whole suite.
constexpr auto pacerEndLimit = std::chrono::milliseconds(250);
// What SDL asks of PulseAudio for the server-side buffer (see startSdl); the end lets it play out.
constexpr int serverLatencyMilliseconds = 40;

// Who renders: exactly one context at a time advances the engine. None: the device is closed (or being
// opened) while the player is idle. Ended: the sink has stopped; no hand-over expects it, so a watcher
// still opening a device (or left behind by the end) can never take the engine again.
enum Owner : int { ownerNone, ownerDevice, ownerPacer, ownerEnded };

// What the start of SDL found, handed from the thread that ran it to whoever takes it. A start left
// behind by the open limit finishes by itself: the watcher takes what it found, or, after the end, the
// start closes it itself. The state changes only by compare-and-exchange.
struct SdlStart {
    enum State : int { running, done, taken, abandoned };
    std::atomic<int> state{running};
    SDL_AudioDeviceID device = 0;  // written before done, read after taken
    int rate = 0;
    std::string why;
    bool outOfFiles = false;  // a driver failed for want of a file descriptor
};

// A socket a sound server listens on, and how it stood at the watcher's last look: a server that starts
// makes it anew (another inode, a new change time).
struct ServerSocket {
    std::string path;
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    timespec changed{};
};

struct Sink {
    std::unique_ptr<SpeakerEngine> engine;
    int channels = 1;  // 2 when the tone sounds on one side only
    std::atomic<int> owner{ownerNone};
    // Taken with exchange by whoever renders; the other context skips a turn instead of waiting.
    std::atomic<bool> rendering{false};
    // Counts the renders of whoever renders (a device buffer, a pacing pass): the program thread's waits
    // tell a stalled player by it.
    std::atomic<std::int64_t> renders{0};
    std::atomic<bool> pacerDone{false};
    std::int64_t skippedFrames = 0;  // the pacer's: the stalls of the process it left out

    std::unique_ptr<WavFile> wav;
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

    // The SDL side: only one thread at a time calls into SDL's audio, the start while it runs (or left
    // behind by its limit), then the watcher, then at the end the closer once the watcher is done.
    bool usesSdl = false;  // auto; the frames kept beside it are those handed to a device, silence otherwise
    bool sdlUp = false;    // SDL's audio subsystem is initialised with a driver
    SDL_AudioDeviceID device = 0;         // the watcher's (the starting thread's before it runs)
    int bufferFrames = deviceFrames;      // the device's, with the driver that opened it; as `device`
    bool throughPipeWire = false;         // that driver is SDL's own PipeWire driver; as `device`
    std::shared_ptr<SdlStart> lateStart;  // a start left behind by the open limit, until it is taken
    std::atomic<std::int64_t> lastCallbackNanoseconds{0};
    std::atomic<std::uint64_t> callbacks{0};
    // Frames the device has asked for since it opened (the callback counts them); the rest is the
    // watcher's: when the device opened, and whether its stream flows (the server plays it).
    std::atomic<std::int64_t> framesSinceOpen{0};
    std::int64_t openedNanoseconds = 0;
    std::int64_t flowingFrames = 0;
    bool flowing = false;
    // A device opened while the pacer plays: it takes over once its stream flows.
    bool standingBy = false;
    // Set by the end for the callback, which then fades the tone still sounding before it renders;
    // fadeBegun is the callback's own.
    std::atomic<bool> fadeRequested{false};
    bool fadeBegun = false;
    // When the watcher began opening the device (0: it is not opening): the pacer's deadline to take over.
    std::atomic<std::int64_t> openingSinceNanoseconds{0};
    // Written by the watcher (soundLost by the pacer), read at the end, when the watcher may still be inside
    // SDL (left to finish).
    std::atomic<bool> everOpened{false};  // a device has played
    std::atomic<bool> everLost{false};    // a device that had played was lost
    std::atomic<bool> cameBack{false};    // and one played again after it
    // The pacer stood in for the device while a tone sounded: sound the user did not hear.
    std::atomic<bool> soundLost{false};
    bool pacerStandsIn = false;               // the pacer is the device's stand-in, not the sink itself
    std::string startWhy;                     // why no device opened at the start
    std::vector<ServerSocket> serverSockets;  // named at the start, looked at by the watcher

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
SampleFormat fileFormat = SampleFormat::float32;  // program thread only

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

// A device that had played is lost, or an open for a tone failed after one had played.
void noteLost(Sink* s) {
    if (s->everOpened.load()) s->everLost.store(true);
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
    const bool keepsTimeline = s->wav != nullptr || (s->keeper && !s->usesSdl);
    float block[pacingFrames * 2];  // frames of one or two channels
    bool pacing = false;
    Clock::time_point startTime;
    std::int64_t startSample = 0;
    auto wake = Clock::now();
    bool rested = false;             // slept while the player was idle, keeping the timeline
    std::int64_t queuedPeriods = 0;  // what the queued tones held at the last pass
    // Renders `frames` (none if not positive) in pieces of the block, each kept in the file if there is one.
    auto renderFrames = [s, &block](std::int64_t frames) {
        for (std::int64_t left = frames; left > 0;) {
            std::int64_t count = std::min<std::int64_t>(pacingFrames, left);
            std::int64_t now = steadyNanoseconds();
            stampRender(s, now, false);
            s->engine->render(block, count);
            if (s->wav) s->wav->write(block, count);
            // For a device that is lost (or never opened) nothing is handed over: silence.
            keepRendered(s, s->usesSdl ? nullptr : block, count, now);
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
            // A stall of the process under a tone: the clock goes on from here as though it had stopped.
            const std::int64_t behind = due - s->engine->samplesRendered();
            if (!rested && behind > rate * std::chrono::nanoseconds(stallSkipLimit).count() / 1000000000) {
                startTime = Clock::now();
                startSample = s->engine->samplesRendered();
                due = startSample;
                s->skippedFrames += behind;
            }
            rested = false;
            if (due > s->engine->samplesRendered()) s->renders.fetch_add(1, std::memory_order_release);
            if (s->pacerStandsIn && !playerIdle()) s->soundLost.store(true, std::memory_order_relaxed);
            renderFrames(due - s->engine->samplesRendered());
            // The end: the last tone's fade is rendered whole (about 2 ms), so the file ends in silence.
            if (last) renderFrames(s->engine->endSound());
            queuedPeriods = s->engine->periodsQueued();
            s->rendering.store(false, std::memory_order_release);
        }
        if (last) break;
        if (!owned) {
            // Asleep until the owner changes; while the watcher opens the device, no longer than its limit.
            long timeoutNanoseconds = -1;
            if (std::int64_t since = s->openingSinceNanoseconds.load(std::memory_order_acquire)) {
                std::int64_t left = since + std::chrono::nanoseconds(openLimit).count() - steadyNanoseconds();
                if (left <= 0) {
                    if (handOver(s, ownerNone, ownerPacer)) noteLost(s);
                    continue;
                }
                timeoutNanoseconds = static_cast<long>(left);
            }
            futexWait(shared.sinkWake, seen, timeoutNanoseconds);
            continue;
        }
        if (playerIdle()) {
            // Silence is due only for a file; elsewhere the clock starts afresh with the next tone. The
            // file's header counts all it holds while it rests.
            if (!keepsTimeline) pacing = false;
            rested = keepsTimeline;
            if (s->wav) s->wav->updateHeader();
            futexWait(shared.sinkWake, seen, -1);
            wake = Clock::now();
            continue;
        }
        // Asleep on the wake word, not on the clock alone: the end wakes it at once.
        const auto queued = std::chrono::nanoseconds(queuedPeriods * 1000000000 / timerHz);
        wake += std::clamp<Clock::duration>(queued - pacingMargin, pacingShortest, pacingLongest);
        auto now = Clock::now();
        if (wake < now) wake = now;
        futexWait(shared.sinkWake, seen, static_cast<long>(std::chrono::nanoseconds(wake - now).count()));
    }
}

// SDL's audio thread. Never blocks and never allocates: the engine renders into the device's buffer.
void deviceCallback(void* userdata, Uint8* stream, int length) {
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

void closeDevice(Sink* s) {
    if (s->device == 0) return;
    SDL_CloseAudioDevice(s->device);  // waits for a running callback, and for a server that hangs
    s->device = 0;
    s->standingBy = false;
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

// Watches the device. While it plays: when SDL says it is gone, or its stream stops flowing (or never
// begins to), the pacer takes over at once, and a device is opened again about every second, standing by
// until its stream flows, then taking over; when the player has been idle for a second, the device is
// closed. While it is closed the watcher sleeps on the wake word, and the next tone opens it. A device
// that did not open at the start is looked for in the same way. Devices are opened and closed on this
// thread, never on the program thread.
void watcherMain(Sink* s) {
    pthread_setname_np(pthread_self(), "tongen-watcher");
    SpeakerShared& shared = speakerShared();
    auto nextTry = Clock::now();
    auto lastLook = Clock::now();
    Clock::time_point idleSince{};  // the first look that found the player idle; zero while it plays
    int quickTries = 0;
    while (!s->quit.load(std::memory_order_acquire)) {
        std::uint32_t seen = shared.sinkWake.load(std::memory_order_seq_cst);
        int owner = s->owner.load(std::memory_order_acquire);
        if (owner == ownerNone) {
            if (s->quit.load(std::memory_order_acquire)) break;
            if (playerIdle()) {
                // A device kept open (lost, or standing by when the player went idle) is closed once it
                // answers, so that no stream is left playing silence while a screen waits; until then
                // it is looked at once a second.
                if (s->device != 0 && steadyNanoseconds() - s->lastCallbackNanoseconds.load() <
                                          std::chrono::nanoseconds(deviceSilenceLimit).count())
                    closeDevice(s);
                futexWait(shared.sinkWake, seen,
                          s->device != 0 ? std::chrono::nanoseconds(reopenInterval).count() : -1);
            } else {
                openForTone(s, nextTry);
                idleSince = {};
            }
            lastLook = Clock::now();
            continue;
        }
        if (s->quit.load(std::memory_order_acquire)) break;
        auto untilLook = lastLook + (s->standingBy ? standbyLookInterval : watchInterval) - Clock::now();
        if (untilLook > Clock::duration::zero()) {
            futexWait(shared.sinkWake, seen, static_cast<long>(std::chrono::nanoseconds(untilLook).count()));
            continue;  // woken early (a tone, an owner change, the end): look again when it is time
        }
        // Held up longer than the silence limit ourselves (the whole process stopped by Ctrl+Z, or
        // starved of CPU): the device's thread was held up as well, so its silence says nothing about
        // the device. It is counted afresh from here.
        auto now = Clock::now();
        bool heldUp = now - lastLook > deviceSilenceLimit;
        std::int64_t heldNanoseconds = std::chrono::nanoseconds(now - lastLook).count();
        lastLook = now;
        std::int64_t nowNanoseconds = steadyNanoseconds();
        owner = s->owner.load(std::memory_order_acquire);
        if (!playerIdle())
            idleSince = {};
        else if (idleSince == Clock::time_point{})
            idleSince = now;
        const bool idleLong = idleSince != Clock::time_point{} && now - idleSince >= idleBeforeClosing;
        if (heldUp) {
            s->lastCallbackNanoseconds.store(nowNanoseconds, std::memory_order_release);
            s->openedNanoseconds += heldNanoseconds;
            continue;
        }
        if (owner == ownerDevice) {
            if (deviceGone(s, nowNanoseconds)) {
                if (handOver(s, ownerDevice, ownerPacer)) {
                    noteLost(s);
                    nextTry = now + reopenInterval;
                }
            } else if (idleLong && handOver(s, ownerDevice, ownerNone)) {
                // The callback renders nothing from here on; closing waits for one that runs.
                closeDevice(s);
            }
        } else if (owner == ownerPacer) {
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
                if (serverSocketAppeared(s)) quickTries = quickTryLooks;
                if (now >= nextTry || quickTries > 0) {
                    quickTries = std::max(0, quickTries - 1);
                    nextTry = now + reopenInterval;
                    if (reopenDevice(s) != 0) {
                        s->standingBy = true;
                        SDL_PauseAudioDevice(s->device, 0);  // its callbacks give silence until it takes over
                    }
                }
            }
        }
    }
}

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

const RealSinkHooks realSinkHooks{sinkRenders};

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

namespace {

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

}  // namespace

namespace {

// From a frame handed to the device to its leaving it: the device's two buffers and, through PulseAudio's
// protocol, the server's own buffer, as asked of it (PULSE_LATENCY_MSEC, the user's or startSdl's).
double deviceLatencyOf(int sampleRate, int bufferFrames, bool throughPipeWire) {
    if (throughPipeWire) return 2.0 * bufferFrames / sampleRate;
    const char* asked = std::getenv("PULSE_LATENCY_MSEC");
    double serverMilliseconds = asked ? std::strtod(asked, nullptr) : serverLatencyMilliseconds;
    return 2.0 * bufferFrames / sampleRate + serverMilliseconds / 1000;
}

}  // namespace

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

void silenceSpeakerNow() {
    silencedForGood.store(true, std::memory_order_relaxed);
}

namespace {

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

}  // namespace

void stopSpeaker() {
    if (!sink) return;
    Sink* s = sink;
    playOut(s);
    // The pacer sees the stop while it still owns the engine and renders what is due; then nobody does.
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
    s->owner.store(ownerEnded, std::memory_order_release);
    wakeSinkThreads();
    // A callback that took the engine just before keeps it for one buffer at most.
    for (int wait = 0; wait < 100 && s->rendering.load(std::memory_order_acquire); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
    bool leftOpen = false;
    if (s->usesSdl) {
        // Closing the device (here, or the watcher's closing of a lost one) waits for SDL's audio
        // thread, and that waits for the audio server: a server that hangs (stopped, wedged) would
        // hold the program's end for as long as it hangs. So the SDL side is closed on a thread of its
        // own, given closeLimit, and otherwise left to finish by itself while the program ends. Nothing
        // of it touches the tone queue any more: the callback renders only while the device owns the
        // engine, and the owner is ended from above.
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
        } else {
            closer.detach();  // it owns the sink from here on
            leftOpen = true;
        }
    }
    detachSink();
    if (s->usesSdl && s->notice.empty()) {
        // Told when no device ever played, and when sound was lost; a device that opened only after the
        // start, before any tone, lost nothing.
        if (!s->everOpened)
            s->notice = "no sound device could be opened, so tongen ran silent; " + s->startWhy;
        else if (s->soundLost && s->everLost)
            s->notice = s->cameBack ? "the sound device was lost for a while; tongen went on silent meanwhile"
                                    : "the sound device was lost; tongen went on silent";
        else if (s->soundLost)
            s->notice =
                "no sound device could be opened at the start, so tongen was silent until one opened; " +
                s->startWhy;
    }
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
    if (s->wav && !pacerLeft && s->skippedFrames > 0) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f",
                      static_cast<double>(s->skippedFrames) / fileSampleRate);
        if (!s->notice.empty()) s->notice += "; ";
        s->notice += std::string("tongen was stopped for ") + seconds +
                     " s in all under a tone (nothing sounded meanwhile), which the WAV file leaves out";
    }
    // The last guard's count, which the levels keep at 0: said, never left to clip unheard.
    const std::uint64_t clipped =
        s->engine->clippedSamples() + (s->wav && !pacerLeft ? s->wav->clippedSamples() : 0);
    if (clipped > 0) {
        if (!s->notice.empty()) s->notice += "; ";
        s->notice += std::to_string(clipped) + " samples reached full scale and were clipped";
    }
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
