#pragma once
// What the speaker's own files share beside platform/speaker.h: the timer's time grid, the queue's
// depth, and how a tone entry turns into a pitch, a level and channels. The engine, the sinks, the
// sound keeper and the tests of the speaker read it; no screen does.
#include <cstdint>

#include "platform/speaker.h"

namespace tongen {

inline constexpr std::int64_t tickPeriods = 65536;  // one clockTick: the timer's full 16-bit count
inline constexpr std::int64_t unitPeriods = 2048;   // the queue's time unit, 1/32 clockTick
inline constexpr int toneQueueCapacity = 32;        // waiting entries; the sounding one is not counted

// floor(timerHz / frequency): the divisor the timer counts down from.
int divisorFor(long frequency);

// Queue units for a duration in clockTicks: duration × 32 rounded half to even, 0 becomes 1.
std::uint32_t durationUnits(double durationTicks);

// A pitch above this share of the sample rate is silent: the band limit leaves nothing true of it.
inline constexpr double highestSoundingShare = 0.45;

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

// The format setWavSampleFormat set, for the WAV files the sinks and the keeper open.
SampleFormat wavSampleFormat();

}  // namespace tongen
