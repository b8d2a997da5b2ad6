#pragma once
// The PC speaker: timer channel 2 in square-wave mode behind a queue of tones.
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
//   4. same context, platform/speaker/timer_wave.cpp: what sounds for the entry; the timer's square puts
//      its edges on the timer-period grid of the divisor, the other waveforms and the exact pitch follow
//      the sounding pitch in platform/speaker/oscillator.cpp.
//   5. same context, platform/speaker/band_limited.cpp: each edge becomes a band-limited step, summed
//      into float samples at the sink's rate.
//   6. platform/speaker/audio_sinks.cpp: SDL's audio thread copies them into the device's buffer; the
//      pacing thread of the null and WAV sinks renders what the system clock says is due (the WAV sink
//      writes it with libsndfile). Under the virtual clock of the tests and benchmarks (VirtualSpeaker) the
//      program thread itself runs steps 3 to 5 wherever it would have waited.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tongen {

inline constexpr std::int64_t timerHz = 1193182;    // input clock of the PC's timer chip
inline constexpr std::int64_t tickPeriods = 65536;  // one clockTick: the timer's full 16-bit count
inline constexpr std::int64_t unitPeriods = 2048;   // the queue's time unit, 1/32 clockTick
inline constexpr int toneQueueCapacity = 32;        // waiting entries; the sounding one is not counted
// The pitches playTone accepts, in whole hertz: the timer's divisor of 37 Hz still fits its 16-bit count.
// The screens that check a pitch first compare against these, each with its own bounds included or not.
inline constexpr long lowestSpeakerHz = 37;
inline constexpr long highestSpeakerHz = 32767;

// Nearest whole number, an exact half to the even neighbour (the default rounding of the FPU).
// Kept in double so that a pitch beyond any integer type still compares safely against 37 .. 32767.
double roundHalfEven(double x);

// floor(timerHz / frequency): the divisor the timer counts down from.
int divisorFor(long frequency);

// Queue units for a duration in clockTicks: duration × 32 rounded half to even, 0 becomes 1.
std::uint32_t durationUnits(double durationTicks);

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

// How the speaker sounds, for the whole run (the options of the command line). No setting changes the
// queue, the durations or the tick grid: only the waveform at each pitch, the pitch itself in the exact
// mode, the level and the side it is heard on.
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
// A pitch above this share of the sample rate is silent: the band limit leaves nothing true of it.
inline constexpr double highestSoundingShare = 0.45;

struct SpeakerSound {
    Waveform waveform = Waveform::square;
    PitchMode pitch = PitchMode::timer;
    // The nominal peak in dBFS: the square's plateau, the crest of the others.
    double levelDb = defaultLevelDb;
    OutputChannel channel = OutputChannel::both;
    bool operator==(const SpeakerSound&) const = default;
};
// The sound of every sink started from now on (and of every VirtualSpeaker made without one).
void setSpeakerSound(const SpeakerSound& sound);
const SpeakerSound& speakerSound();
// The level as a linear amplitude (1 is full scale).
double amplitudeOf(double levelDb);
// Output channels: 1 for both sides (the one channel is heard on either), 2 for one side only.
inline int channelsOf(OutputChannel channel) {
    return channel == OutputChannel::both ? 1 : 2;
}
// The pitch the speaker sounds for one tone entry in this mode.
double soundingHz(PitchMode mode, int divisor, double exactHz);
// The exact pitch of a note letter: equal-tempered (A = 440 Hz) in the octave of the timer's note table.
double noteLetterHz(char letter);

// Waits until the player is idle: the end of the program lets queued tones sound in full.
void waitUntilSpeakerIdle();

// How many tones playTone has appended so far; readKey uses it to tell a screen that holds a tone from
// one that only polls the keyboard (and so may sleep).
std::uint64_t tonesAppended();

// Called by every wait of the program thread inside the speaker before it blocks: the host flushes the
// screen, reads keys into the type-ahead and looks at signals there (it may throw to end the program),
// and says whether a key waits for the screen. Null means nothing to do. A wait on a stalled player
// (one that should render and has not for a quarter of a second) gives up once a key waits: the screen
// then answers it, and from there on the program thread paces its tones by the clock until the player
// renders again; the end of the program waits for no stalled player.
using WaitHook = bool (*)();
void setSpeakerWaitHook(WaitHook hook);

}  // namespace tongen
