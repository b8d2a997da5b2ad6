#pragma once
// Spectral measurement of the rendered speaker signal, shared by the render tests and the benchmarks:
// the worst component of a held tone that is not a harmonic of the timer's pitch.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>

#include "platform/speaker.h"
#include "platform/speaker/speaker_engine.h"
#include "tests/support/virtual_speaker.h"

namespace tongen {

// The plateau of the square at the default level, −12 dBFS, as a linear amplitude.
inline const double speakerAmplitude = amplitudeOf(defaultLevelDb);

}  // namespace tongen

namespace tongen::spectrum {

using Complex = std::complex<double>;

// In place, radix 2; the size must be a power of two. The twiddles come from one table of sines and
// cosines, so no error builds up across the stages.
inline void fft(std::vector<Complex>& a) {
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    std::vector<Complex> twiddle(n / 2);
    for (std::size_t k = 0; k < n / 2; ++k)
        twiddle[k] = std::polar(1.0, -2 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n));
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const std::size_t stride = n / len;
        for (std::size_t i = 0; i < n; i += len)
            for (std::size_t k = 0; k < len / 2; ++k) {
                Complex u = a[i + k], v = a[i + k + len / 2] * twiddle[k * stride];
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
    }
}

// 7-term Blackman-Harris: side lobes near −180 dB, main lobe ±7 bins.
inline std::vector<double> blackmanHarris7(std::size_t n) {
    const double c[] = {0.27105140069342, -0.43329793923448, 0.21812299954311, -0.06592544638803,
                        0.01081174209837, -0.00077658482522, 0.00001388721735};
    std::vector<double> w(n);
    for (std::size_t i = 0; i < n; ++i) {
        double x = 2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
        double sum = 0;
        for (int k = 0; k < 7; ++k) sum += c[k] * std::cos(k * x);
        w[i] = sum;
    }
    return w;
}

// Holds a tone of the default sound (the timer's square) on the virtual clock for `seconds` and returns
// the captured samples.
inline std::vector<float> heldTone(long frequency, int sampleRate, double seconds, double entryTicks = 1) {
    VirtualSpeaker speaker(sampleRate, true, SpeakerSound{});
    std::int64_t until = static_cast<std::int64_t>(seconds * timerHz);
    while (speaker.nowPeriods() < until) playTone(frequency, entryTicks);
    return speaker.samples();
}

// Holds a pitch the way the screens do (its whole-hertz rounding queued with the held value beside it)
// in `sound` for `seconds`, and returns the captured frames.
inline std::vector<float> heldPitch(const SpeakerSound& sound, double heldHz, int sampleRate, double seconds,
                                    double entryTicks = 0.1) {
    VirtualSpeaker speaker(sampleRate, true, sound);
    std::int64_t until = static_cast<std::int64_t>(seconds * timerHz);
    const auto wholeHz = static_cast<long>(roundHalfEven(heldHz));
    while (speaker.nowPeriods() < until) playTone(wholeHz, entryTicks, heldHz);
    return speaker.samples();
}

// Entries of one pitch fed to an engine of its own for `seconds` of frames, straight past playTone's
// range (so 20 Hz can be measured too).
inline std::vector<float> renderedPitch(const SpeakerSound& sound, int divisor, double exactHz,
                                        int sampleRate, double seconds) {
    SpeakerShared shared;
    SpeakerEngine engine(shared, sampleRate, nullptr, sound);
    std::vector<float> out(static_cast<std::size_t>(seconds * sampleRate) *
                           static_cast<std::size_t>(engine.channels()));
    const std::int64_t frames = static_cast<std::int64_t>(out.size()) / engine.channels();
    for (std::int64_t done = 0; done < frames;) {
        while (shared.queue.push({divisor, 3, 0, exactHz})) {
        }
        std::int64_t count = std::min<std::int64_t>(512, frames - done);
        engine.render(out.data() + done * engine.channels(), count);
        done += count;
    }
    return out;
}

// The fundamental of the ideal waveform (no band limit) whose nominal peak is `amplitude`.
inline double idealFundamental(Waveform waveform, double amplitude) {
    switch (waveform) {
        case Waveform::square:
            return 4 / std::numbers::pi * amplitude;
        case Waveform::triangle:
            return 8 / (std::numbers::pi * std::numbers::pi) * amplitude;
        case Waveform::sine:
            break;
    }
    return amplitude;
}

// The component at `hz` of samples[start, start + length): amplitude and phase (against sample 0), by a
// Blackman-Harris window, which keeps every other component of a tone more than 180 dB out of it.
inline Complex componentAt(const std::vector<float>& x, std::size_t start, std::size_t length, double hz,
                           int sampleRate) {
    std::vector<double> window = blackmanHarris7(length);
    double windowSum = 0;
    Complex sum = 0;
    for (std::size_t i = 0; i < length; ++i) {
        double t = static_cast<double>(start + i);
        // The angle reduced in whole cycles first, so it stays exact far into a long signal.
        double cycles = hz * t / sampleRate;
        cycles -= std::floor(cycles);
        sum +=
            window[i] * static_cast<double>(x[start + i]) * std::polar(1.0, -2 * std::numbers::pi * cycles);
        windowSum += window[i];
    }
    return 2.0 * sum / windowSum;
}

// The strongest component of samples[start, start + 2^log2Samples) that is not the fundamental at
// `hz` (nor, with harmonicsAllowed, one of its harmonics or DC), in dB below `reference`.
inline double worstOtherComponentDb(const std::vector<float>& x, std::size_t start, int log2Samples,
                                    double hz, int sampleRate, double reference, bool harmonicsAllowed) {
    const std::size_t n = std::size_t{1} << log2Samples;
    if (x.size() < start + n) return 0;
    std::vector<double> window = blackmanHarris7(n);
    double windowSum = 0;
    for (double w : window) windowSum += w;
    std::vector<Complex> values(n);
    for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<double>(x[start + i]) * window[i];
    fft(values);
    const double binHz = static_cast<double>(sampleRate) / static_cast<double>(n);
    const double guardBins = 9;  // the window's main lobe is ±7 bins
    double worst = 0;
    for (std::size_t k = 0; k <= n / 2; ++k) {
        double at = static_cast<double>(k) * binHz;
        double nearest = harmonicsAllowed ? std::round(at / hz) * hz : hz;
        if (std::abs(at - nearest) <= guardBins * binHz) continue;
        worst = std::max(worst, 2 * std::abs(values[k]) / windowSum);
    }
    return 20 * std::log10(reference / std::max(worst, 1e-300));
}

// Worst component that is not a harmonic of timerHz / D, in dB below the ideal square wave's
// fundamental (4/π of the amplitude), over a 2^log2Samples stretch of a held tone after its start
// ramp. -1 when no whole frequency has divisor D.
inline double worstNonHarmonicDb(int divisor, int sampleRate, int log2Samples) {
    const std::size_t n = std::size_t{1} << log2Samples;
    long frequency = static_cast<long>(timerHz / (divisor + 1)) + 1;  // the lowest with this divisor
    if (divisorFor(frequency) != divisor) return -1;
    std::vector<float> samples =
        heldTone(frequency, sampleRate, 0.5 + static_cast<double>(n) / sampleRate + 0.2);
    const auto skip = static_cast<std::size_t>(sampleRate / 2);  // past the start ramp
    return worstOtherComponentDb(samples, skip, log2Samples, static_cast<double>(timerHz) / divisor,
                                 sampleRate, idealFundamental(Waveform::square, speakerAmplitude), true);
}

// Rising zero crossings in samples[from, to), linearly interpolated, in samples.
inline std::vector<double> risingCrossings(const std::vector<float>& x, std::size_t from, std::size_t to) {
    std::vector<double> at;
    for (std::size_t i = from; i + 1 < to; ++i)
        if (x[i] < 0 && x[i + 1] >= 0) at.push_back(static_cast<double>(i) + x[i] / (x[i] - x[i + 1]));
    return at;
}

// The frequency of the steady tone in samples[from, to): coarse from its rising zero crossings, then
// refined by the phase its component turns through between the stretch's first and last halves
// (good to far below a thousandth of a hertz over a few seconds).
inline double measuredHz(const std::vector<float>& x, std::size_t from, std::size_t to, int sampleRate) {
    std::vector<double> crossings = risingCrossings(x, from, to);
    if (crossings.size() < 3) return 0;
    double coarse =
        (static_cast<double>(crossings.size()) - 1) / (crossings.back() - crossings.front()) * sampleRate;
    const std::size_t half = (to - from) / 2;
    double turn = std::arg(componentAt(x, from + half, half, coarse, sampleRate)) -
                  std::arg(componentAt(x, from, half, coarse, sampleRate));
    turn = std::remainder(turn, 2 * std::numbers::pi);
    return coarse + turn / (2 * std::numbers::pi) * sampleRate / static_cast<double>(half);
}

// The fundamental's level against its level at 1 kHz, in dB, at each of `pitches` (held as exactly as
// the pitch mode allows: the timer's nearest divisor, or the pitch itself).
struct FlatnessPoint {
    double hz;
    double db;
};
inline std::vector<FlatnessPoint> fundamentalResponse(const SpeakerSound& sound, int sampleRate,
                                                      const std::vector<double>& pitches) {
    auto levelAt = [&](double asked) {
        int divisor = static_cast<int>(static_cast<double>(timerHz) / asked);
        double hz = soundingHz(sound.pitch, divisor, asked);
        // Long enough for 20 Hz: 2^17 samples after the start ramp.
        std::vector<float> x = renderedPitch(sound, divisor, asked, sampleRate, 3.4);
        const auto start = static_cast<std::size_t>(sampleRate / 4);
        return FlatnessPoint{
            hz, 20 * std::log10(std::abs(componentAt(x, start, std::size_t{1} << 17, hz, sampleRate)))};
    };
    const double reference = levelAt(1000).db;
    std::vector<FlatnessPoint> points;
    for (double hz : pitches) {
        FlatnessPoint point = levelAt(hz);
        points.push_back({point.hz, point.db - reference});
    }
    return points;
}

// 20 Hz to 20 kHz: the ends, and the top octave closely.
inline const std::vector<double> flatnessPitches{20,    31.5,  63,    125,   250,   500,
                                                 2000,  4000,  8000,  10000, 12500, 15000,
                                                 16000, 17000, 18000, 19000, 19500, 20000};

}  // namespace tongen::spectrum
