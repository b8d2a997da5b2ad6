#include "platform/speaker/speaker_wave.h"

namespace tongen {

SpeakerWave::SpeakerWave(BandLimitedSynth* synth, const SpeakerSound& sound)
    : synth_(synth), amplitude_(amplitudeOf(sound.levelDb)), pitch_(sound.pitch) {
    if (!synth_) return;
    bool timerSquare = sound.waveform == Waveform::square && sound.pitch == PitchMode::timer;
    if (!timerSquare) oscillator_ = std::make_unique<Oscillator>(*synth_, sound.waveform, amplitude_);
    highestHz_ = highestSoundingShare * synth_->sampleRate();
}

void SpeakerWave::soundOn(std::int64_t t, const ToneEntry& entry) {
    if (synth_) {
        double hz = soundingHz(pitch_, entry.divisor, entry.exactHz);
        // Too high for the sample rate: silent, as a rest would be (the wave fades at its old pitch).
        if (hz > highestHz_) return soundOff(t);
        if (oscillator_) {
            oscillator_->setPitch(t, hz / synth_->sampleRate());
            if (sounding_) return;
            sounding_ = true;
            waveRunning_ = true;
            synth_->rampGain(t, 1.0);
            return;
        }
    }
    waveDivisor_ = entry.divisor;  // a running wave takes it up at its next half-period boundary
    if (synth_ && entry.divisor != edgeDivisor_) {
        edgeDivisor_ = entry.divisor;
        edgeTier_ = kernelTierFor(static_cast<double>(timerHz) / entry.divisor / synth_->sampleRate());
    }
    if (sounding_) return;
    sounding_ = true;
    if (!synth_) return;
    // Sound begins with the high half at this moment.
    if (!high_) synth_->addStep(t, 2 * amplitude_);
    high_ = true;
    nextEdge_ = t + (entry.divisor + 1) / 2;
    waveRunning_ = true;
    synth_->rampGain(t, 1.0);
}

void SpeakerWave::soundOff(std::int64_t t) {
    if (!sounding_) return;
    sounding_ = false;
    if (!synth_) return;
    // The wave goes on under the falling gain, so the fade has no step of its own. The timer's square
    // keeps its level when its edges stop; the other waves stop writing once the gain is exactly 0.
    synth_->rampGain(t, 0.0);
    fadeFrom_ = t;
    waveStopAt_ = t + (oscillator_ ? synth_->silentAfterPeriods() : synth_->rampPeriods());
}

std::int64_t SpeakerWave::endSound(std::int64_t t) {
    if (!synth_) return 0;
    if (sounding_) soundOff(t);
    return synth_->positionOf(fadeFrom_ + synth_->silentAfterPeriods()).whole + 1;
}

void SpeakerWave::waveEdge(std::int64_t t) {
    high_ = !high_;
    synth_->addStep(t, high_ ? 2 * amplitude_ : -2 * amplitude_, edgeTier_);
    // Mode 3 of the timer: an odd divisor is high for (D + 1) / 2 periods and low for (D − 1) / 2.
    nextEdge_ = t + (high_ ? (waveDivisor_ + 1) / 2 : waveDivisor_ / 2);
}

void SpeakerWave::endFade(std::int64_t t) {
    waveRunning_ = false;
    if (oscillator_) oscillator_->stop(t);
}

}  // namespace tongen
