#include "platform/measure/sweep_analysis.h"

#include <fftw3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <mutex>
#include <numbers>
#include <thread>

namespace tongen {

namespace {

using Complex = std::complex<double>;
constexpr double twoPi = 2 * std::numbers::pi;

// The coarse search correlates both signals at an eighth of the rate (6 kHz at 48 kHz): the sweep's
// first 38 seconds lie below its band edge, enough to find where it lies to a few frames.
constexpr int decimation = 8;
constexpr int decimationTaps = 16 * decimation + 1;
// A step's window holds at least this many periods of its pitch: below about 560 Hz at 48 kHz one step
// (412 frames) holds fewer, and the window takes in neighbouring steps of the same segment.
constexpr double windowPeriods = 5;
constexpr int harmonics = 5;
constexpr double highestShare = 0.45;  // of the rate: the speaker's and the input's band
// Drift and delay are fitted from steps in this band, where the phase is measured best.
constexpr double lowestFitHz = 200;
// A harmonic the played wave holds less of than this (the sine's, 100 dB down) is the device's alone.
constexpr double playedHarmonicShare = 1e-4;

// FFTW's planner is not thread-safe; the analysis may run on the program thread and in a test at once.
std::mutex plannerMutex;

// The cores the analysis spreads over (at most 8: the machine plays the sweep meanwhile).
std::size_t coresToUse() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
}

// Runs work(i) for every i below `count` on `threads` threads of its own, each taking every threads-th i,
// each giving way to the sound.
template <class Work>
void inParallel(std::size_t count, std::size_t threads, Work work) {
    threads = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(count, 1));
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < threads; ++t)
        workers.emplace_back([&work, t, threads, count] {
            giveWayToTheSound();
            for (std::size_t i = t; i < count; i += threads) work(i);
        });
    for (std::thread& worker : workers) worker.join();
}

// Runs work(k) for every step k below `count`, spread over the cores.
template <class Work>
void forEachStep(std::size_t count, Work work) {
    inParallel(count, std::min(coresToUse(), count / 64 + 1), work);
}

// Low-pass (Blackman-windowed sinc at 0.4 of the lower rate) and every decimation-th frame of `x` from
// `first` on, `count` frames of the result.
std::vector<double> decimate(const float* x, std::int64_t length, std::int64_t first, std::int64_t count) {
    static const std::vector<double> taps = [] {
        std::vector<double> h(decimationTaps);
        const double cutoff = 0.4 / decimation;  // of the full rate
        const int middle = decimationTaps / 2;
        double sum = 0;
        for (int i = 0; i < decimationTaps; ++i) {
            double t = i - middle;
            double sinc = t == 0 ? 2 * cutoff : std::sin(twoPi * cutoff * t) / (std::numbers::pi * t);
            double w = 0.42 - 0.5 * std::cos(twoPi * i / (decimationTaps - 1)) +
                       0.08 * std::cos(2 * twoPi * i / (decimationTaps - 1));
            h[static_cast<std::size_t>(i)] = sinc * w;
            sum += sinc * w;
        }
        for (double& v : h) v /= sum;
        return h;
    }();
    std::vector<double> out(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
    const std::int64_t middle = decimationTaps / 2;
    // In runs of frames, one to a core.
    constexpr std::int64_t run = 8192;
    inParallel(static_cast<std::size_t>((std::max<std::int64_t>(count, 0) + run - 1) / run), coresToUse(),
               [&](std::size_t part) {
                   const std::int64_t begin = static_cast<std::int64_t>(part) * run;
                   for (std::int64_t k = begin; k < std::min(count, begin + run); ++k) {
                       std::int64_t centre = first + k * decimation;
                       double sum = 0;
                       std::int64_t from = std::max<std::int64_t>(0, middle - centre);
                       std::int64_t to = std::min<std::int64_t>(decimationTaps, length - centre + middle);
                       for (std::int64_t i = from; i < to; ++i)
                           sum += taps[static_cast<std::size_t>(i)] * x[centre - middle + i];
                       out[static_cast<std::size_t>(k)] = sum;
                   }
               });
    return out;
}

// r[lag] = sum over n of a[n] b[n + lag] for lag 0 .. lags - 1, by FFTW, in pieces of `a` (overlap-save):
// transforms of twice the lags at most, quick to plan (one as long as a whole sweep takes longer to
// plan than to run), and the pieces spread over the cores.
std::vector<double> crossCorrelation(const std::vector<double>& a, const std::vector<double>& b,
                                     std::size_t lags) {
    std::vector<double> r(std::min(lags, a.size() + b.size()), 0.0);
    if (r.empty() || a.empty()) return r;
    std::size_t n = 4096;
    while (n < 2 * r.size()) n *= 2;
    const std::size_t piece = n - r.size() + 1;  // of `a`: with the lags it fills the transform
    const std::size_t pieces = (a.size() + piece - 1) / piece;
    const std::size_t bins = n / 2 + 1;
    double* planReal = fftw_alloc_real(n);
    fftw_complex* planSpectrum = fftw_alloc_complex(bins);
    fftw_plan forward, backward;
    {
        std::lock_guard<std::mutex> lock(plannerMutex);
        const int size = static_cast<int>(n);
        forward = fftw_plan_dft_r2c_1d(size, planReal, planSpectrum, FFTW_ESTIMATE);
        backward = fftw_plan_dft_c2r_1d(size, planSpectrum, planReal, FFTW_ESTIMATE);
    }
    std::vector<std::vector<double>> parts(pieces);
    inParallel(pieces, coresToUse(), [&](std::size_t j) {
        double* real = fftw_alloc_real(n);
        fftw_complex* spectrumA = fftw_alloc_complex(bins);
        fftw_complex* spectrumB = fftw_alloc_complex(bins);
        const std::size_t first = j * piece;
        auto load = [&](const std::vector<double>& x, std::size_t count) {
            const std::size_t from = std::min(first, x.size()), to = std::min(first + count, x.size());
            std::fill(real, real + n, 0.0);
            std::copy(x.begin() + static_cast<long>(from), x.begin() + static_cast<long>(to), real);
        };
        load(a, piece);
        fftw_execute_dft_r2c(forward, real, spectrumA);
        load(b, piece + r.size() - 1);
        fftw_execute_dft_r2c(forward, real, spectrumB);
        for (std::size_t k = 0; k < bins; ++k) {
            Complex product = std::conj(Complex(spectrumA[k][0], spectrumA[k][1])) *
                              Complex(spectrumB[k][0], spectrumB[k][1]);
            spectrumA[k][0] = product.real();
            spectrumA[k][1] = product.imag();
        }
        fftw_execute_dft_c2r(backward, spectrumA, real);
        parts[j].assign(real, real + r.size());
        fftw_free(real);
        fftw_free(spectrumA);
        fftw_free(spectrumB);
    });
    // Summed in order, so the result does not depend on which core took which piece.
    for (const std::vector<double>& part : parts)
        for (std::size_t lag = 0; lag < r.size(); ++lag) r[lag] += part[lag];
    for (double& value : r) value /= static_cast<double>(n);
    {
        std::lock_guard<std::mutex> lock(plannerMutex);
        fftw_destroy_plan(forward);
        fftw_destroy_plan(backward);
    }
    fftw_free(planReal);
    fftw_free(planSpectrum);
    return r;
}

// Where the played frames' frame 0 lies in the input, to a few frames: the largest magnitude of the
// correlation of both at the lower rate. `strength` is that peak against the two signals' energies.
double coarseDelay(const PlayedRun& played, const CapturedInput& input, const AnalysisLimits& limits,
                   double& strength, std::int64_t playedFrom = 0, std::int64_t playedTo = -1) {
    const auto playedCount = static_cast<std::int64_t>(played.frames.size());
    playedFrom = std::clamp<std::int64_t>(playedFrom, 0, playedCount);
    playedTo = playedTo < 0 ? playedCount : std::clamp<std::int64_t>(playedTo, playedFrom, playedCount);
    std::vector<double> a =
        decimate(played.frames.data(), playedCount, playedFrom, (playedTo - playedFrom) / decimation);
    // The input frames where the played part may lie, for the delay between the limits.
    const std::int64_t from = std::clamp<std::int64_t>(limits.searchFrom + playedFrom, 0, input.count);
    const std::int64_t to = std::clamp<std::int64_t>(limits.searchTo + playedFrom, from, input.count);
    const std::int64_t span = std::min(input.count - from, to - from + (playedTo - playedFrom));
    std::vector<double> b = decimate(input.frames, input.count, from, span / decimation);
    const std::size_t lags = static_cast<std::size_t>((to - from) / decimation + 1);
    std::vector<double> r = crossCorrelation(a, b, lags);
    std::size_t best = 0;
    for (std::size_t lag = 0; lag < r.size(); ++lag)
        if (std::fabs(r[lag]) > std::fabs(r[best])) best = lag;
    double energyA = 0, energyB = 0;
    for (double v : a) energyA += v * v;
    for (std::size_t i = best; i < std::min(b.size(), best + a.size()); ++i) energyB += b[i] * b[i];
    strength = energyA > 0 && energyB > 0 ? std::fabs(r[best]) / std::sqrt(energyA * energyB) : 0;
    double offset = 0;
    if (best > 0 && best + 1 < r.size()) {
        double left = std::fabs(r[best - 1]), middle = std::fabs(r[best]), right = std::fabs(r[best + 1]);
        double curve = left - 2 * middle + right;
        if (curve < 0) offset = 0.5 * (left - right) / curve;
    }
    return static_cast<double>(from - playedFrom) + (static_cast<double>(best) + offset) * decimation;
}

// Which input frame stands for a frame of the played timeline: delay + scale × frame.
struct Mapping {
    double delay = 0;
    double scale = 1;
};

// The complex amplitudes of the fundamental and its harmonics over one window: signal ≈ dc +
// Re(sum of amplitude[h] × e^(i (h+1) θ)), fitted by weighted least squares with a Hann window.
struct Fit {
    Complex amplitude[harmonics]{};
    int harmonicsFitted = 0;  // 0: the window held no frames
};

// The window of step k: steps first .. last of its segment, and the harmonics that fit in the band.
struct Window {
    std::size_t first, last;
    int harmonicsFitted;
};

Window windowOf(const std::vector<SweepStep>& steps, std::size_t k, int sampleRate, int harmonicsWanted) {
    const double needed = windowPeriods * sampleRate / steps[k].hz;  // frames
    std::size_t first = k, last = k;
    auto length = [&] { return steps[last].endFrame - steps[first].startFrame; };
    // Neighbours that sound the same pitch first (the timer's pitch holds over many steps, and its next
    // divisor jumps): those are frames where this pitch sounded. Then others, on both sides in turn.
    for (bool samePitch : {true, false}) {
        auto joins = [&](std::size_t j) {
            return steps[j].segment == steps[k].segment && (!samePitch || steps[j].hz == steps[k].hz);
        };
        while (length() < needed) {
            bool before = first > 0 && joins(first - 1);
            bool after = last + 1 < steps.size() && joins(last + 1);
            if (!before && !after) break;
            if (before && (!after || k - first <= last - k))
                --first;
            else
                ++last;
        }
    }
    double highest = 0;
    for (std::size_t j = first; j <= last; ++j) highest = std::max(highest, steps[j].hz);
    int fitted = 1;
    while (fitted < harmonicsWanted && (fitted + 1) * highest < highestShare * sampleRate) ++fitted;
    return {first, last, fitted};
}

// Solves the symmetric positive system a x = b (n unknowns, a row-major) in place by Cholesky.
bool solve(double* a, double* b, int n) {
    for (int j = 0; j < n; ++j) {
        double d = a[j * n + j];
        for (int k = 0; k < j; ++k) d -= a[j * n + k] * a[j * n + k];
        if (!(d > 0)) return false;
        d = std::sqrt(d);
        a[j * n + j] = d;
        for (int i = j + 1; i < n; ++i) {
            double s = a[i * n + j];
            for (int k = 0; k < j; ++k) s -= a[i * n + k] * a[j * n + k];
            a[i * n + j] = s / d;
        }
    }
    for (int i = 0; i < n; ++i) {
        double s = b[i];
        for (int k = 0; k < i; ++k) s -= a[i * n + k] * b[k];
        b[i] = s / a[i * n + i];
    }
    for (int i = n - 1; i >= 0; --i) {
        double s = b[i];
        for (int k = i + 1; k < n; ++k) s -= a[k * n + i] * b[k];
        b[i] = s / a[i * n + i];
    }
    return true;
}

// The sums of the window's normal equations (the upper triangle of `normal`, n = 2h + 1 unknowns, and
// `right`) over frames firstFrame .. lastFrame of `x`; h is fixed when compiled, so the loops unroll.
template <int h>
void sumWindow(const std::vector<SweepStep>& steps, const Window& window, int sampleRate, const float* x,
               std::int64_t firstFrame, std::int64_t lastFrame, const Mapping& mapping, double* normal,
               double* right) {
    constexpr int n = 2 * h + 1;
    const double begin = steps[window.first].startFrame, end = steps[window.last].endFrame;
    double regressors[n];
    regressors[0] = 1;
    std::size_t j = window.first;
    double stepPhase = 0;  // θ at the start of step j
    const double framesPerInput = 1 / mapping.scale;
    // The Hann window is sin² of an angle that grows by the same amount every frame.
    const double hannRate = std::numbers::pi / (end - begin);
    const Complex hannTurn = std::polar(1.0, hannRate * framesPerInput);
    double omega = twoPi * steps[j].hz / sampleRate;
    Complex z, turn, hann;
    std::int64_t anchoredAt = -1;
    for (std::int64_t m = firstFrame; m <= lastFrame; ++m) {
        double t = (static_cast<double>(m) - mapping.delay) * framesPerInput;
        bool newStep = false;
        while (j < window.last && t >= steps[j].endFrame) {
            stepPhase += twoPi * steps[j].hz / sampleRate * (steps[j].endFrame - steps[j].startFrame);
            ++j;
            newStep = true;
        }
        // The phasors turn by one input frame's worth of the step's pitch and of the window; anew from
        // the exact phases at each step and every 256 frames, so no rounding builds up.
        if (newStep || anchoredAt < 0 || m - anchoredAt >= 256) {
            omega = twoPi * steps[j].hz / sampleRate;
            double theta = stepPhase + omega * (t - steps[j].startFrame);
            z = std::polar(1.0, theta);
            turn = std::polar(1.0, omega * framesPerInput);
            hann = std::polar(1.0, hannRate * (t - begin));
            anchoredAt = m;
        } else {
            z *= turn;
            hann *= hannTurn;
        }
        Complex power = z;
        for (int k = 0; k < h; ++k) {
            regressors[1 + 2 * k] = power.real();
            regressors[2 + 2 * k] = power.imag();
            power *= z;
        }
        double s = hann.imag();
        double w = s * s;
        double value = w * x[m];
#pragma GCC unroll 11
        for (int a = 0; a < n; ++a) {
            double wa = w * regressors[a];
            right[a] += value * regressors[a];
#pragma GCC unroll 11
            for (int b = a; b < n; ++b) normal[a * n + b] += wa * regressors[b];
        }
    }
}

// Fits the window's harmonics in `x` (count frames), whose frame m stands for the played frame
// (m − delay) / scale. The phase θ is the played fundamental's, continuous from the window's first
// step on, so a window over several steps follows the glide.
Fit fitWindow(const std::vector<SweepStep>& steps, const Window& window, int sampleRate, const float* x,
              std::int64_t count, const Mapping& mapping) {
    Fit fit;
    const int h = window.harmonicsFitted;
    const int n = 2 * h + 1;
    const double begin = steps[window.first].startFrame, end = steps[window.last].endFrame;
    const auto firstFrame = static_cast<std::int64_t>(std::ceil(mapping.delay + mapping.scale * begin));
    const auto lastFrame = static_cast<std::int64_t>(std::floor(mapping.delay + mapping.scale * end));
    if (firstFrame < 0 || lastFrame >= count || lastFrame - firstFrame < 4 * n) return fit;
    double normal[(2 * harmonics + 1) * (2 * harmonics + 1)] = {};
    double right[2 * harmonics + 1] = {};
    // The sums for each count of harmonics a window fits (1 up to all of them).
    using Sums = decltype(&sumWindow<1>);
    static constexpr Sums sums[] = {sumWindow<1>, sumWindow<2>, sumWindow<3>, sumWindow<4>, sumWindow<5>};
    static_assert(std::size(sums) == harmonics);
    sums[std::clamp(h, 1, harmonics) - 1](steps, window, sampleRate, x, firstFrame, lastFrame, mapping,
                                          normal, right);
    for (int a = 0; a < n; ++a)
        for (int b = 0; b < a; ++b) normal[a * n + b] = normal[b * n + a];
    if (!solve(normal, right, n)) return fit;
    // x ≈ c cos + s sin = Re((c − i s) e^{iθ}).
    for (int k = 0; k < h; ++k) fit.amplitude[k] = Complex(right[1 + 2 * k], -right[2 + 2 * k]);
    fit.harmonicsFitted = h;
    return fit;
}

double wrapped(double angle) {
    return std::remainder(angle, twoPi);
}

// The delay and drift left in `mapping`, from the fundamental's phase over the steps: φ_k = c − ω_k (δ +
// ε n_k) by weighted least squares (weights: the input's power at the step), unwrapped along the run.
Mapping refinedMapping(const std::vector<SweepStep>& steps, const std::vector<Complex>& ratio,
                       const std::vector<double>& inputPower, int sampleRate, const Mapping& mapping,
                       bool fitDrift) {
    std::vector<double> powers;
    for (std::size_t k = 0; k < steps.size(); ++k)
        if (inputPower[k] > 0) powers.push_back(inputPower[k]);
    if (powers.size() < 8) return mapping;
    std::nth_element(powers.begin(), powers.begin() + static_cast<long>(powers.size() / 2), powers.end());
    const double floor = 0.01 * powers[powers.size() / 2];  // 20 dB under the median
    struct Point {
        double omega, centre, phase, weight;
    };
    std::vector<Point> points;
    double unwrapped = 0;
    for (std::size_t k = 0; k < steps.size(); ++k) {
        const SweepStep& step = steps[k];
        if (step.hz < lowestFitHz || step.hz > 0.4 * sampleRate || inputPower[k] < floor) continue;
        double phase = std::arg(ratio[k]);
        // Neighbouring steps differ by a fraction of a turn, so the phase unwraps along the run.
        unwrapped = points.empty() ? phase : points.back().phase + wrapped(phase - points.back().phase);
        points.push_back({twoPi * step.hz / sampleRate, 0.5 * (step.startFrame + step.endFrame), unwrapped,
                          inputPower[k]});
    }
    if (points.size() < 8) return mapping;
    std::vector<bool> kept(points.size(), true);
    double c = 0, delta = 0, epsilon = 0;
    for (int round = 0; round < 3; ++round) {
        const int n = fitDrift ? 3 : 2;
        // The centre frames are large numbers: scaled for the solve, scaled back after it.
        const double scaleFrames = std::max(1.0, points.back().centre);
        double a[9] = {}, b[3] = {};
        for (std::size_t i = 0; i < points.size(); ++i) {
            if (!kept[i]) continue;
            const Point& p = points[i];
            double r[3] = {1, -p.omega, -p.omega * p.centre / scaleFrames};
            for (int u = 0; u < n; ++u) {
                b[u] += p.weight * r[u] * p.phase;
                for (int v = 0; v < n; ++v) a[u * n + v] += p.weight * r[u] * r[v];
            }
        }
        if (!solve(a, b, n)) return mapping;
        c = b[0];
        delta = b[1];
        epsilon = fitDrift ? b[2] / scaleFrames : 0;
        double sum = 0, weights = 0;
        std::vector<double> residual(points.size());
        for (std::size_t i = 0; i < points.size(); ++i) {
            const Point& p = points[i];
            residual[i] = p.phase - (c - p.omega * (delta + epsilon * p.centre));
            if (kept[i]) {
                sum += p.weight * residual[i] * residual[i];
                weights += p.weight;
            }
        }
        double rms = std::sqrt(sum / weights);
        for (std::size_t i = 0; i < points.size(); ++i) kept[i] = std::fabs(residual[i]) <= 4 * rms + 1e-9;
    }
    // The step's frame n was sought at delay + scale n but arrived at delay + δ + (scale + ε) n.
    return {mapping.delay + delta, mapping.scale + epsilon};
}

// What is left of the drift in `mapping`, from how fast the fundamental's phase turns within a step,
// where the pitch holds still and the device's own phase with it: the second half of each step against
// its first. Steps from 1 kHz up, where a step holds periods enough and the phase turns fastest.
double driftLeft(const std::vector<SweepStep>& steps, int sampleRate, const CapturedInput& input,
                 const Mapping& mapping, const std::vector<double>& inputPower) {
    std::vector<double> powers(inputPower);
    std::nth_element(powers.begin(), powers.begin() + static_cast<long>(powers.size() / 2), powers.end());
    const double floor = 0.01 * powers[powers.size() / 2];
    std::vector<double> sum(steps.size(), 0), weight(steps.size(), 0);
    forEachStep(steps.size(), [&](std::size_t k) {
        const SweepStep& step = steps[k];
        if (step.hz < 1000 || step.hz > 0.4 * sampleRate || inputPower[k] < floor) return;
        const double middle = 0.5 * (step.startFrame + step.endFrame);
        std::vector<SweepStep> halves{{step.startFrame, middle, step.hz, 0},
                                      {middle, step.endFrame, step.hz, 0}};
        Fit a = fitWindow(halves, {0, 0, 1}, sampleRate, input.frames, input.count, mapping);
        Fit b = fitWindow(halves, {1, 1, 1}, sampleRate, input.frames, input.count, mapping);
        if (a.harmonicsFitted == 0 || b.harmonicsFitted == 0) return;
        // Each half's phase is measured against θ from its own start: the second half's reads the
        // turn over the first half more, and the drift's turn on top.
        const double omega = twoPi * step.hz / sampleRate;
        const double apart = middle - step.startFrame;
        double turn = wrapped(std::arg(b.amplitude[0]) - std::arg(a.amplitude[0]) - omega * apart);
        double span = omega * apart;
        sum[k] = inputPower[k] * span * turn;
        weight[k] = inputPower[k] * span * span;
    });
    double total = 0, weights = 0;
    for (std::size_t k = 0; k < steps.size(); ++k) {
        total += sum[k];
        weights += weight[k];
    }
    return weights > 0 ? total / weights : 0;
}

// The peak of the played sweep's correlation with the input, as a shift of `mapping`'s delay: each step
// holds the same played energy, so the correlation at a shift τ is the sum over the steps of the
// fundamental's ratio turned by the step's pitch times τ (the broadband peak, where the device's
// impulse response peaks). Searched within ±1 ms of where the phase fit put the delay.
double correlationPeak(const std::vector<SweepStep>& steps, const std::vector<Complex>& ratio,
                       int sampleRate) {
    auto correlation = [&](double shift) {
        double sum = 0;
        for (std::size_t k = 0; k < steps.size(); ++k)
            if (std::abs(ratio[k]) > 0)
                sum += (ratio[k] * std::polar(1.0, twoPi * steps[k].hz / sampleRate * shift)).real();
        return std::fabs(sum);
    };
    const double reach = 0.001 * sampleRate;
    std::vector<double> shifts;
    for (double shift = -reach; shift <= reach; shift += 0.25) shifts.push_back(shift);
    // The grid in runs of shifts, a run to a core: each step's term turned by a quarter frame of its
    // pitch from one shift to the next, anew from the exact phase at each run's first.
    std::vector<double> values(shifts.size());
    constexpr std::size_t run = 32;
    inParallel((shifts.size() + run - 1) / run, coresToUse(), [&](std::size_t part) {
        const std::size_t first = part * run, last = std::min(shifts.size(), first + run);
        double sums[run] = {};
        for (std::size_t k = 0; k < steps.size(); ++k) {
            if (!(std::abs(ratio[k]) > 0)) continue;
            const double omega = twoPi * steps[k].hz / sampleRate;
            Complex term = ratio[k] * std::polar(1.0, omega * shifts[first]);
            const Complex turn = std::polar(1.0, omega * 0.25);
            for (std::size_t i = first; i < last; ++i) {
                sums[i - first] += term.real();
                term *= turn;
            }
        }
        for (std::size_t i = first; i < last; ++i) values[i] = std::fabs(sums[i - first]);
    });
    double best = 0, bestValue = -1;
    for (std::size_t i = 0; i < shifts.size(); ++i) {
        if (values[i] > bestValue) {
            bestValue = values[i];
            best = shifts[i];
        }
    }
    for (double step = 0.125; step > 0.001; step /= 2) {
        double below = correlation(best - step), above = correlation(best + step);
        if (below > bestValue && below >= above) {
            best -= step;
            bestValue = below;
        } else if (above > bestValue) {
            best += step;
            bestValue = above;
        }
    }
    return best;
}

}  // namespace

void giveWayToTheSound() {
    // Nice values are each thread's own on Linux; raising one needs no privilege. Failing leaves it as
    // it was, which only costs the sound its margin.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), measuringNice);
}

struct PlayedSteps::Step {
    Window window{};
    Fit fit;
};

namespace {

PlayedSteps::Step preparedStep(const PlayedRun& played, std::size_t k) {
    PlayedSteps::Step step;
    step.window = windowOf(played.steps, k, played.sampleRate, harmonics);
    step.fit = fitWindow(played.steps, step.window, played.sampleRate, played.frames.data(),
                         static_cast<std::int64_t>(played.frames.size()), Mapping{});
    return step;
}

}  // namespace

PlayedSteps::PlayedSteps() = default;
PlayedSteps::~PlayedSteps() = default;

std::size_t PlayedSteps::prepared() const {
    return steps_.size();
}

void PlayedSteps::prepare(const PlayedRun& played, bool ended) {
    const std::vector<SweepStep>& steps = played.steps;
    const auto frames = static_cast<std::int64_t>(played.frames.size());
    while (steps_.size() < steps.size()) {
        const std::size_t k = steps_.size();
        // A window grows into a later step only while the one after it is not yet known, so a window
        // that stops short of the last step given is the one the whole run gives it (once the run has
        // ended, every window is). The fit reads the frames up to the window's end (as fitWindow rounds
        // it): the run's end is told before the frames of its last steps have all been handed on.
        Window window = windowOf(steps, k, played.sampleRate, harmonics);
        if ((!ended && window.last + 1 >= steps.size()) ||
            static_cast<std::int64_t>(std::floor(steps[window.last].endFrame)) >= frames)
            return;
        steps_.push_back(preparedStep(played, k));
    }
}

double coarseDelayFrames(const PlayedRun& played, const CapturedInput& input, const AnalysisLimits& limits,
                         double& strength) {
    return coarseDelay(played, input, limits, strength);
}

bool analyzeSweep(const PlayedRun& played, const CapturedInput& input, const AnalysisLimits& limits,
                  SweepResponse& response, std::string& why, PlayedSteps* prepared) {
    response = {};
    const std::vector<SweepStep>& steps = played.steps;
    const int rate = played.sampleRate;
    if (steps.empty() || played.frames.empty()) {
        why = "no step of the sweep sounded";
        return false;
    }
    // Silent: nothing at the input louder than 100 dB below full scale where the sweep could lie.
    double peak = 0;
    const std::int64_t lookTo = std::min<std::int64_t>(
        input.count, limits.searchTo + static_cast<std::int64_t>(played.frames.size()));
    for (std::int64_t m = std::max<std::int64_t>(0, limits.searchFrom); m < lookTo; ++m)
        peak = std::max(peak, static_cast<double>(std::fabs(input.frames[m])));
    if (peak < 1e-5) {
        why = "the input stayed silent";
        return false;
    }
    // The played wave's harmonics, once: they do not depend on where the input lies. What the run's
    // measuring thread prepared while it sounded is taken as it is.
    const std::size_t count = steps.size();
    PlayedSteps preparedHere;
    std::vector<PlayedSteps::Step>& side = (prepared ? prepared : &preparedHere)->steps_;
    const std::size_t ready = std::min(side.size(), count);
    side.resize(count);
    forEachStep(count - ready, [&](std::size_t i) { side[ready + i] = preparedStep(played, ready + i); });
    std::vector<Window> windows(count);
    std::vector<Fit> playedFits(count), inputFits(count);
    for (std::size_t k = 0; k < count; ++k) {
        windows[k] = side[k].window;
        playedFits[k] = side[k].fit;
    }
    auto ratioAt = [&](std::size_t k) {
        return playedFits[k].harmonicsFitted > 0 && inputFits[k].harmonicsFitted > 0 &&
                       std::abs(playedFits[k].amplitude[0]) > 1e-6
                   ? inputFits[k].amplitude[0] / playedFits[k].amplitude[0]
                   : Complex(0, 0);
    };
    std::vector<Complex> ratio(count);
    std::vector<double> power(count);

    // Each segment (a pause ends one) has a delay of its own: the device may have been closed and opened
    // again meanwhile. The longest segment gives the drift, the others take it.
    struct Segment {
        std::size_t first, last;
        Mapping mapping;
        bool found = false;
    };
    std::vector<Segment> segments;
    for (std::size_t k = 0; k < count; ++k)
        if (k == 0 || steps[k].segment != steps[k - 1].segment)
            segments.push_back({k, k, {}});
        else
            segments.back().last = k;
    std::vector<std::size_t> byLength(segments.size());
    for (std::size_t i = 0; i < segments.size(); ++i) byLength[i] = i;
    auto duration = [&](const Segment& g) { return steps[g.last].endFrame - steps[g.first].startFrame; };
    std::stable_sort(byLength.begin(), byLength.end(), [&](std::size_t a, std::size_t b) {
        return duration(segments[a]) > duration(segments[b]);
    });
    double scale = 1;
    for (std::size_t order = 0; order < byLength.size(); ++order) {
        Segment& segment = segments[byLength[order]];
        const bool longest = order == 0;
        // The segment's own steps, for the fits of the delay and the drift.
        std::vector<SweepStep> own(steps.begin() + static_cast<long>(segment.first),
                                   steps.begin() + static_cast<long>(segment.last) + 1);
        const auto around = static_cast<std::int64_t>(0.1 * rate);
        double strength = 0;
        Mapping mapping{coarseDelay(played, input, limits, strength,
                                    static_cast<std::int64_t>(own.front().startFrame) - around,
                                    static_cast<std::int64_t>(own.back().endFrame) + around),
                        scale};
        if (strength < 0.1) {
            if (longest) {
                why = "the input holds no trace of the sweep";
                return false;
            }
            continue;  // too short a piece to be found again after the pause: a gap in the rows
        }
        std::vector<Complex> ownRatio(own.size());
        std::vector<double> ownPower(own.size());
        // The fundamental alone where the mapping puts the input.
        auto fitFundamentals = [&] {
            forEachStep(own.size(), [&](std::size_t i) {
                std::size_t k = segment.first + i;
                Window fundamental = windows[k];
                fundamental.harmonicsFitted = 1;
                inputFits[k] = fitWindow(steps, fundamental, rate, input.frames, input.count, mapping);
                ownRatio[i] = ratioAt(k);
                ownPower[i] = std::norm(inputFits[k].amplitude[0]);
            });
        };
        fitFundamentals();
        mapping = refinedMapping(own, ownRatio, ownPower, rate, mapping, longest);
        // The drift, apart from the device's phase, once the steps lie where they are sought; the delay
        // after it.
        for (int round = 0; round < 3; ++round) {
            if (longest) mapping.scale -= driftLeft(own, rate, input, mapping, ownPower);
            fitFundamentals();
            mapping = refinedMapping(own, ownRatio, ownPower, rate, mapping, false);
        }
        fitFundamentals();
        mapping.delay += correlationPeak(own, ownRatio, rate);
        if (longest) {
            double largestScale = limits.largestDriftPpm * 1e-6 * 1.5;
            if (!(std::fabs(mapping.scale - 1) <= largestScale)) {
                why = "the input's clock drifts further from the output's than " +
                      std::to_string(static_cast<int>(limits.largestDriftPpm)) + " ppm";
                return false;
            }
            scale = mapping.scale;
        }
        segment.mapping = mapping;
        segment.found = true;
    }

    // The delay told is the run's first segment's (where it began).
    for (const Segment& segment : segments)
        if (segment.found) {
            response.delayFrames = segment.mapping.delay;
            break;
        }
    const Segment& last = segments.back();
    response.lastStepEndInputFrame = last.found
                                         ? last.mapping.delay + last.mapping.scale * steps.back().endFrame
                                         : std::numeric_limits<double>::quiet_NaN();
    std::vector<const Segment*> segmentOf(count, nullptr);
    for (const Segment& segment : segments)
        for (std::size_t k = segment.first; k <= segment.last; ++k)
            segmentOf[k] = segment.found ? &segment : nullptr;
    forEachStep(count, [&](std::size_t k) {
        if (!segmentOf[k]) {
            inputFits[k] = Fit{};
            ratio[k] = 0;
            return;
        }
        inputFits[k] = fitWindow(steps, windows[k], rate, input.frames, input.count, segmentOf[k]->mapping);
        ratio[k] = ratioAt(k);
    });

    // The device's gain at any pitch the run measured, between the two steps nearest to it.
    std::vector<std::size_t> byPitch;
    for (std::size_t k = 0; k < count; ++k)
        if (std::abs(ratio[k]) > 0) byPitch.push_back(k);
    std::sort(byPitch.begin(), byPitch.end(),
              [&](std::size_t a, std::size_t b) { return steps[a].hz < steps[b].hz; });
    auto gainAt = [&](double hz, Complex& gain) {
        if (byPitch.empty() || hz < steps[byPitch.front()].hz || hz > steps[byPitch.back()].hz) return false;
        auto above = std::lower_bound(byPitch.begin(), byPitch.end(), hz,
                                      [&](std::size_t k, double f) { return steps[k].hz < f; });
        if (above == byPitch.begin()) {
            gain = ratio[*above];
            return true;
        }
        std::size_t high = *above, low = *(above - 1);
        double span = steps[high].hz - steps[low].hz;
        double share = span > 0 ? (hz - steps[low].hz) / span : 0;
        gain = ratio[low] * (1 - share) + ratio[high] * share;
        return true;
    };

    for (std::size_t k = 0; k < count; ++k) {
        const Fit& in = inputFits[k];
        const Fit& out = playedFits[k];
        if (std::abs(ratio[k]) == 0) continue;  // silent (too high to sound), or beyond the input
        double distortion = 0;
        int measured = 0;  // harmonics in the band, and known apart from the played wave's own
        const double reference = std::abs(out.amplitude[0]);
        for (int h = 1; h < std::min(in.harmonicsFitted, out.harmonicsFitted); ++h) {
            Complex added = in.amplitude[h];
            if (std::abs(out.amplitude[h]) > playedHarmonicShare * reference) {
                Complex gain;
                if (!gainAt((h + 1) * steps[k].hz, gain)) continue;
                added -= gain * out.amplitude[h];
            }
            distortion += std::norm(added);
            ++measured;
        }
        double fundamental = std::abs(in.amplitude[0]);
        double thd = measured > 0 && fundamental > 0 ? 100 * std::sqrt(distortion) / fundamental
                                                     : std::numeric_limits<double>::quiet_NaN();
        response.rows.push_back({steps[k].hz, 20 * std::log10(std::abs(ratio[k])),
                                 std::arg(ratio[k]) * 180 / std::numbers::pi, thd});
    }
    if (response.rows.empty()) {
        why = "the input ended before the sweep";
        return false;
    }
    response.driftPpm = (scale - 1) * 1e6;
    return true;
}

}  // namespace tongen
