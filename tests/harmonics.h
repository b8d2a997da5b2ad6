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
#include "platform/speaker_engine.h"
#include "platform/virtual_speaker.h"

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

// Holds a tone on the virtual clock for `seconds` and returns the captured samples.
inline std::vector<float> heldTone(long frequency, int sampleRate, double seconds, double entryTicks = 1) {
    VirtualSpeaker speaker(sampleRate, true);
    std::int64_t until = static_cast<std::int64_t>(seconds * timerHz);
    while (speaker.nowPeriods() < until) playTone(frequency, entryTicks);
    return speaker.samples();
}

// Worst component that is not a harmonic of timerHz / D, in dB below the ideal square wave's
// fundamental (4/π of the amplitude), over a 2^log2Samples stretch of a held tone after its start
// ramp. -1 when no whole frequency has divisor D.
inline double worstNonHarmonicDb(int divisor, int sampleRate, int log2Samples) {
    const std::size_t n = std::size_t{1} << log2Samples;
    long frequency = static_cast<long>(timerHz / (divisor + 1)) + 1;  // the lowest with this divisor
    if (divisorFor(frequency) != divisor) return -1;
    std::vector<float> samples = heldTone(frequency, sampleRate, 0.5 + static_cast<double>(n) / sampleRate + 0.2);
    const std::size_t skip = static_cast<std::size_t>(sampleRate / 2);  // past the start ramp
    if (samples.size() < skip + n) return 0;
    std::vector<double> window = blackmanHarris7(n);
    double windowSum = 0;
    for (double w : window) windowSum += w;
    std::vector<Complex> values(n);
    for (std::size_t i = 0; i < n; ++i) values[i] = samples[skip + i] * window[i];
    fft(values);
    const double fundamental = static_cast<double>(timerHz) / divisor;
    const double binHz = static_cast<double>(sampleRate) / static_cast<double>(n);
    const double ideal = 4 / std::numbers::pi * speakerAmplitude;
    const double guardBins = 9;
    double worst = 0;
    for (std::size_t k = 0; k <= n / 2; ++k) {
        double hz = static_cast<double>(k) * binHz;
        double nearestHarmonic = std::round(hz / fundamental) * fundamental;
        if (std::abs(hz - nearestHarmonic) <= guardBins * binHz) continue;  // a harmonic (or DC)
        worst = std::max(worst, 2 * std::abs(values[k]) / windowSum);
    }
    return 20 * std::log10(ideal / std::max(worst, 1e-300));
}

}  // namespace tongen::spectrum
