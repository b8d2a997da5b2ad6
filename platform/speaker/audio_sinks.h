#pragma once
// Where the speaker's signal goes, chosen by TONGEN_AUDIO: the SDL2 output device (unset or "auto"),
// "null" (silent, paced by the system clock) or "wav:PATH" (written with libsndfile, paced by the
// system clock). Whatever the sink, the player runs off its sample clock.
#include <string>
#include <string_view>

#include "platform/speaker/sound_keeper.h"

namespace tongen {

// How every WAV file tongen writes holds its samples (--sample-format): 32-bit float as rendered, or
// PCM of 24 or 16 bits rounded to the nearest step, 16-bit with TPDF dither.
enum class SampleFormat { float32, pcm24, pcm16 };
// The format of every WAV file opened from now on; float32 unless set.
void setWavSampleFormat(SampleFormat format);
SampleFormat wavSampleFormat();

// Whether a TONGEN_AUDIO value names a sink: "" or "auto", "null", or "wav:" and a path.
bool namesSpeakerSink(std::string_view setting);
// Starts the sink a TONGEN_AUDIO value names ("" when unset). False, with a message, for a value that
// names no sink or a WAV file that cannot be written (another tongen writes it, a FIFO nobody reads);
// a missing audio device is no error (silent run).
// `keeping`: the tone log and the recording kept beside the sound (--log, --record), refused like a WAV
// sink's file when they cannot be written.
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

}  // namespace tongen
