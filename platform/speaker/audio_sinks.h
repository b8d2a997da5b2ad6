#pragma once
// What the audio sinks' three files share: the limits they keep, who renders, and the one Sink the
// program thread starts and stops. paced_sinks.cpp renders by the clock (the null and WAV sinks, and the
// device's stand-in), sdl_device.cpp keeps SDL's device and its watcher, audio_sinks.cpp chooses the
// sink and starts and ends it. Private to these three.
#include <SDL.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/speaker/sound_keeper.h"
#include "platform/speaker/speaker_engine.h"
#include "platform/speaker/wav_file.h"

namespace tongen::sinks {

using Clock = std::chrono::steady_clock;

inline constexpr int fileSampleRate = 48000;  // the WAV sink's rate, and the silent one's
inline constexpr int deviceFrames = 512;  // frames per device buffer through PulseAudio's protocol or ALSA
// Through SDL's own PipeWire driver the callback fills one buffer for each cycle of the graph, on SDL's
// loop thread, a cycle before it plays: the stream's only slack is one buffer. At 512 frames (10.7 ms)
// a loaded machine held it up past that: on two busy cores beside another test, tongen's stream missed
// two cycles at a time (the graph's own count; the sink and the recorders none) in three holds of four,
// also with that thread at nice -20 or SCHED_FIFO 80, and never at 1024 frames (21.3 ms, PipeWire's
// own default quantum) in four. Through PulseAudio's protocol the server's own 40 ms buffer is the slack.
inline constexpr int pipewireDeviceFrames = 1024;
// The pacing thread renders in pieces of at most this: more than its longest pass (100 ms, 4800 frames),
// so a pass is one render and one write.
inline constexpr int pacingFrames = 8192;
// The pacer renders what is due, then sleeps as long as the tones already queued allow: until less than
// pacingMargin of them would be left, at least pacingShortest and at most pacingLongest. Each pass costs
// the pacer a wake-up and the program thread waiting for room another (about 35 us of CPU each on a
// virtual machine), so a held tone's queue of 165 ms is topped up ten times a second rather than a
// hundred; the margin leaves the program thread time to queue the next tone before the player would run
// out (a note's return point lies 79 ms before its rest is over). The samples keep the clock's timeline
// whatever the step, since each pass renders exactly what is due.
inline constexpr auto pacingShortest = std::chrono::milliseconds(10);
inline constexpr auto pacingLongest = std::chrono::milliseconds(100);
inline constexpr auto pacingMargin = std::chrono::milliseconds(50);
// While a held pitch renews itself (the program thread asleep until a key, the queue standing full) the
// queue never runs out, so the pacer renders and writes twice a second. A pass costs 400-560 us of CPU on
// a virtual machine, most of it its wake-up and the first cache misses of its render rather than its
// length: a held 440 Hz into a WAV file cost 1.8 ms of CPU a second at 140 ms passes, 0.9 at 500 ms and
// 0.56 at 1 s. Half a second, not more: a stop of the process (SIGSTOP) is seen only at the next pass,
// and the file leaves out, with the stopped time, what this pass had not yet written before it.
inline constexpr auto renewingPassInterval = std::chrono::milliseconds(500);
// A pass that finds more than this due beyond the sleep it planned, while the player had work, comes
// after a stall of the whole process (SIGSTOP, Ctrl+Z, a suspended machine), not a late wake-up: the
// program thread stood still as well, so nothing played meanwhile and its time is left out, as if the
// clock had stopped with the process. Rendering it would put tone into the file that never sounded and
// give the program thread room for all of it at once, racing the screens to catch up. Far beyond a
// wake-up made late by load (the watcher takes 200 ms for a process held up).
inline constexpr auto stallSkipLimit = std::chrono::milliseconds(250);
// A device whose callbacks flow and then stop for this long is lost.
inline constexpr auto deviceSilenceLimit = std::chrono::milliseconds(200);
// A device just opened is starting until the server plays its stream: SDL hands it the stream's buffer at
// once, and the server may ask for more only once it has played what it rendered ahead before the stream
// came. A stock PulseAudio null sink renders up to 2 s ahead while no client asks for less and does not
// take that back for a new stream: its first request after SDL's first buffers came from 0 to 1.99 s after
// the open, wherever its 2 s block stood (with PipeWire 22 to 43 ms, with norewinds=1 9 ms). So a starting
// device is lost only after this long, or when SDL says it is gone.
inline constexpr auto deviceStartLimit = std::chrono::milliseconds(2500);
inline constexpr auto reopenInterval = std::chrono::seconds(1);
// While the device plays, the watcher looks this often: half the silence limit, so a lost device is
// found within 300 ms, and a stop of the whole process (longer than the limit) is told from a loss.
inline constexpr auto watchInterval = std::chrono::milliseconds(100);
// While a device stands by for its stream to flow (about 50 to 200 ms after it opens, up to the start
// limit on a stock sink), the watcher looks this often, so that the device takes over within this much
// of its server playing the stream instead of up to a whole look later.
inline constexpr auto standbyLookInterval = std::chrono::milliseconds(10);
// While a tone sounds silent, every look also sees whether a sound server's socket has appeared (a stat
// of each); a server that has just made its socket is tried at once, and at each of this many looks
// after (one second): it may serve its first stream only a moment later (pipewire-pulse's sink comes
// with WirePlumber, after the socket). A try that fails costs a few milliseconds of CPU, so otherwise
// the tries come once a second.
inline constexpr int quickTryLooks = 10;
// The player idle this long: the device is closed, so the sound server has no stream to serve while a
// screen waits for a key. It is opened again on the next tone.
inline constexpr auto idleBeforeClosing = std::chrono::seconds(1);
// Opening the device waits no longer than this for the sound server (it may hang, stopped or wedged):
// then the pacer plays, silent, and the open, left to finish by itself, hands over if it ever does.
inline constexpr auto openLimit = std::chrono::seconds(2);
inline constexpr auto closeLimit = std::chrono::seconds(1);  // the end waits no longer for the audio server
// The end waits no longer for the device to ask for the last ramp (some 23 of its 512-frame buffers at
// 48 kHz, 11 of native PipeWire's 1024: room for a loaded machine), and not at all for one whose callback
// has been quiet for 50 ms (about five buffers of 512 frames).
inline constexpr auto playOutLimit = std::chrono::milliseconds(250);
inline constexpr auto quietDeviceLimit = std::chrono::milliseconds(50);
// The end waits no longer for the pacer's last pass (what is due, then the fade, about 2 ms of sound, and
// the file closed): one held up in a write that does not return (a hung file system) is left to it. Its
// pass takes a millisecond or two; a quarter of a second leaves it room on a loaded machine, where 50 ms
// left the file unfinished once in a run of the whole suite.
inline constexpr auto pacerEndLimit = std::chrono::milliseconds(250);
// What SDL asks of PulseAudio for the server-side buffer (see startSdl); the end lets it play out.
inline constexpr int serverLatencyMilliseconds = 40;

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
    // The pacer's, for the program thread: the wake word's value its last finished pass began with.
    std::atomic<std::uint32_t> passedWake{0};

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

// Reading the clock, the owner's hand-over and the player's state, for every context (audio_sinks.cpp).
std::int64_t steadyNanoseconds();
bool handOver(Sink* s, int from, int to);
void noteLost(Sink* s);
bool playerIdle();

// The clock's renderer and the keeping of what any context renders (paced_sinks.cpp).
void stampRender(Sink* s, std::int64_t nowNanoseconds, bool forDevice);
void keepRendered(Sink* s, const float* frames, std::int64_t count, std::int64_t nowNanoseconds);
void pacerMain(Sink* s);

// SDL's device, from its start to its end, and the watcher that keeps it (sdl_device.cpp).
std::shared_ptr<SdlStart> startSdlBounded(Sink* s);
void deviceOpened(Sink* s, SDL_AudioDeviceID id);
double deviceLatencyOf(int sampleRate, int bufferFrames, bool throughPipeWire);
std::vector<ServerSocket> serverSocketsToWatch();
bool serverSocketAppeared(Sink* s);
void watcherMain(Sink* s);
void playOut(Sink* s);
void closeDevice(Sink* s);
bool closeSdlBounded(Sink* s);

}  // namespace tongen::sinks
