#pragma once
// The PC speaker: timer channel 2 in square-wave mode behind a queue of tones. The screens call the
// first part of this header; how it sounds for the run is set from the options, and the last part is
// the program's start and end (app/). What the speaker's own files share stands in
// platform/speaker/speaker_private.h.
//
// Threads: playTone, playNote and waitUntilSpeakerIdle belong to the program thread. The player that
// takes the tones off the queue runs in the audio sink's context (the SDL callback, a pacing thread, or
// the program thread itself under the virtual clock); the two share only the tone queue.
//
// One tone from playTone to a sample:
//   1. program thread, platform/speaker/speaker.cpp: playTone checks the ranges, turns the pitch into the
//      timer's divisor and the duration into queue units, and pushes one ToneEntry (waiting while 32 wait).
//   2. platform/speaker/tone_queue.h: the single-producer single-consumer ring and the atomics the player
//      publishes (idle, the units left of the sounding note, the progress counter the waits sleep on).
//   3. the sink's context, platform/speaker/player.cpp: on each unit boundary the player takes the next
//      entry, sounds it for its sounding units and rests for its silent units, then goes idle or holds
//      (its states are drawn at the top of player.h); platform/speaker/speaker_engine.cpp runs it and
//      the wave between its boundaries for each render call.
//   4. same context, platform/speaker/speaker_wave.cpp: what sounds for the entry; the timer's square puts
//      its edges on the timer-period grid of the divisor, the other waveforms and the exact pitch follow
//      the sounding pitch in platform/speaker/oscillator.cpp.
//   5. same context, platform/speaker/band_limited.cpp: each edge becomes a band-limited step, summed
//      into float samples at the sink's rate.
//   6. platform/speaker/sdl_device.cpp: SDL's audio thread copies them into the device's buffer;
//      platform/speaker/paced_sinks.cpp: the pacing thread of the null and WAV sinks renders what the
//      system clock says is due (the WAV sink writes it with libsndfile). Under the virtual clock of the
//      tests and benchmarks the program thread itself runs steps 3 to 5 wherever it would have waited.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tongen {

// ---- What the screens call

inline constexpr std::int64_t timerHz = 1193182;  // input clock of the PC's timer chip
// The pitches playTone accepts, in whole hertz: the timer's divisor of 37 Hz still fits its 16-bit count.
// The screens that check a pitch compare against these, each with its own bounds included or not.
inline constexpr long lowestSpeakerHz = 37;
inline constexpr long highestSpeakerHz = 32767;

// Nearest whole number, an exact half to the even neighbour (the default rounding of the FPU).
// Kept in double so that a pitch beyond any integer type still compares safely against 37 .. 32767.
double roundHalfEven(double x);

// What kind of tone the screens are sounding, for the tone log (--log): the pitch typed and confirmed, the
// pitch held, a sweep step with its count, the sweep's closing tone, a note letter, a note-list row, the
// exit tones; silence is the speaker falling silent. No kind changes how a tone sounds.
enum class ToneKind { entry, hold, step, closing, note, list, exit, silence };

// Queues a tone of `frequency` Hz (37 .. 32767) for `durationTicks` clockTicks (0 .. 67108864) and
// returns, waiting only while 32 tones wait. Duration 0 stops the sound at the next tick boundary and
// empties the queue. Throws IllegalFunctionCall before queueing anything when a value is out of range.
// `heldHz` is the pitch the screen holds before rounding it to `frequency`; the exact pitch mode sounds
// it, the timer's mode only the divisor of `frequency`. Without it the tone is `frequency` exactly.
// `kind` (and for a sweep step its count) goes to the tone log only.
void playTone(long frequency, double durationTicks, double heldHz, ToneKind kind = ToneKind::hold,
              std::int64_t step = 0);
void playTone(long frequency, double durationTicks);

// Plays one note letter "A" .. "G" in octave 4, a quarter note at tempo 120, and returns when the queue
// is empty and at most 10 units of the note's sounding time remain.
void playNote(std::string_view letter);

// Waits until the player is idle: the end of the program lets queued tones sound in full.
void waitUntilSpeakerIdle();

// ---- How the speaker sounds, for the whole run (the options of the command line)

// No setting changes the queue, the durations or the tick grid: only the waveform at each pitch, the
// pitch itself in the exact mode, the level and the side it is heard on.
enum class Waveform { square, sine, triangle };
enum class PitchMode { timer, exact };  // timer: timerHz / D; exact: the held pitch, unrounded
enum class OutputChannel { both, left, right };
inline constexpr double defaultLevelDb = -12;
inline constexpr double lowestLevelDb = -60;
// How far each waveform's samples rise above its nominal level at worst, in dB: held at every divisor
// 36 .. 32248 and at the exact pitches, at 48 and 44.1 kHz, and through the changes of pitch the screens
// make (a sweep's steps; a jump between any two pitches, at least a sweep's step apart). The square's is
// its band-limited ringing: the Gibbs overshoot of each edge at low pitches, the fundamental alone (4/π
// of the plateau, 2.1 dB) at the highest, more where a change of pitch crowds edges of different kernels
// together. The sine and the triangle overshoot only where their slope bends at a change of pitch. The
// worst measured in those cases and the step of dither a 16-bit file adds, rounded up to a tenth of a
// dB; SpeakerLevels in tests/platform/speaker/speaker_level_test.cpp measures them again.
double peakAboveLevelDb(Waveform waveform);
// The highest --level of `waveform`: its worst peak, dithered, stays below full scale.
double highestLevelDb(Waveform waveform);

struct SpeakerSound {
    Waveform waveform = Waveform::square;
    PitchMode pitch = PitchMode::timer;
    // The nominal peak in dBFS: the square's plateau, the crest of the others.
    double levelDb = defaultLevelDb;
    OutputChannel channel = OutputChannel::both;
    bool operator==(const SpeakerSound&) const = default;
};
// The sound of every sink started from now on (and of every virtual clock made without one).
void setSpeakerSound(const SpeakerSound& sound);
const SpeakerSound& speakerSound();

// How every WAV file tongen writes holds its samples (--sample-format): 32-bit float as rendered, or
// PCM of 24 or 16 bits rounded to the nearest step, 16-bit with TPDF dither.
enum class SampleFormat { float32, pcm24, pcm16 };
// The format of every WAV file opened from now on; float32 unless set.
void setWavSampleFormat(SampleFormat format);

// ---- The program's start and end (app/)

// A WAV file named in a setting, TONGEN_AUDIO's sink or --input's recording: "wav:" and its path. The
// path after the prefix ("" where nothing follows it), or none where the setting does not begin with it.
std::optional<std::string_view> wavPathOf(std::string_view setting);
// Whether a TONGEN_AUDIO value names a sink: "" or "auto", "null", or "wav:" and a path.
bool namesSpeakerSink(std::string_view setting);

class KeptSoundListener;  // platform/speaker/sound_keeper.h: the live measurement's side of it
// What is kept beside the sound (--log, --record, --measure).
struct SoundKeeping {
    std::string logPath;     // "": no tone log
    std::string recordPath;  // "": no recording
    KeptSoundListener* listener = nullptr;
    bool any() const { return !logPath.empty() || !recordPath.empty() || listener; }
};

// Starts the sink a TONGEN_AUDIO value names ("" when unset): the SDL2 output device ("" or "auto"),
// "null" (silent, paced by the system clock) or "wav:PATH" (written with libsndfile, paced by the system
// clock). False, with a message, for a value that names no sink or a WAV file that cannot be written
// (another tongen writes it, a FIFO nobody reads); a missing audio device is no error (silent run).
// `keeping`: the tone log and the recording kept beside the sound, refused like a WAV sink's file when
// they cannot be written.
bool startSpeaker(std::string_view setting, std::string& error, const SoundKeeping& keeping = {});
// Cuts the sound at once and closes the sink; the WAV file is complete afterwards. Safe to call twice.
void stopSpeaker();
// For a fatal fault, from a signal handler, where nothing else may run: the device plays silence from
// its next buffer on. Async-signal-safe.
void silenceSpeakerNow();
// What the user should hear about the sound once the terminal is released ("" if nothing), such as
// why the program ran silent.
std::string speakerNotices();
// Whether sound the user asked to keep was lost (a WAV file that could not be written in full): the
// run has failed, whatever its screens did.
bool speakerOutputFailed();

// How many tones playTone has appended so far: the program hands it to the console (setToneCounter), so
// that readKey tells a screen that holds a tone from one that only polls the keyboard (and so may sleep).
std::uint64_t tonesAppended();

// Called by every wait of the program thread inside the speaker before it blocks: the host flushes the
// screen, reads keys into the type-ahead and looks at signals there (it may throw to end the program),
// and says whether a key waits for the screen. Null means nothing to do. A wait on a stalled player
// (one that should render and has not for a quarter of a second) gives up once a key waits: the screen
// then answers it, and from there on the program thread paces its tones by the clock until the player
// renders again; the end of the program waits for no stalled player.
using WaitHook = bool (*)();
void setSpeakerWaitHook(WaitHook hook);

// Where the program thread sleeps while a held pitch renews itself: the tuning screen queues the same
// short tone again and again while no key comes, and on a sink that renders by the clock alone (a WAV
// file, the null sink) the player then repeats it on its own, so the program thread need not wake for
// each place in the queue. The hook sleeps until a key, a signal or a change of the terminal may have
// come (the console host's idle wait); the wait hook then tells whether a key waits. It returns true when
// the process is about to stop (Ctrl+Z): the renewal then ends first, so what was held up to the stop is
// written before it. Null: no renewal.
using SleepHook = bool (*)();
void setSpeakerSleepHook(SleepHook hook);

}  // namespace tongen
