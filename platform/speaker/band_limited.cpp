#include "platform/speaker/band_limited.h"

#include <immintrin.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <numbers>
#include <vector>

#include "platform/speaker.h"

namespace tongen {

namespace {

// The kernels, one for each band of pitches (as a share of the sample rate), each the shortest that keeps
// every image of the tone's harmonics beyond half the rate more than 110 dB down and its fundamental flat
// (designs chosen by measuring their response). Below an eighth of the rate the harmonics up to 0.45 of
// the rate are the tone's own: 128 taps, cutoff 0.471, flat within 0.03 dB to 0.45 (21600 Hz at 48 kHz,
// the highest pitch that sounds) and about 110 dB down from 0.5 of the rate on. Higher up fewer
// harmonics lie in the band (above a quarter of the rate none), so a shorter kernel that rejects from
// the lowest harmonic that folds back is exact enough, and the highest pitches (two steps per period)
// cost no more than the low ones.
struct KernelDesign {
    double lowestShare;  // the tier serves pitches from this share of the sample rate up
    int taps;            // a multiple of 8
    double cutoff;       // of the sample rate
    double kaiserBeta;
};
constexpr KernelDesign kernelDesigns[] = {
    {0.000, stepTaps, 0.471, 11.0},  // every harmonic to 0.45 of the rate; also every start and bend
    {0.125, 64, 0.440, 11.0},        // the fundamental flat, harmonics within 0.7 dB to 20 kHz at 48 kHz
    {0.250, 48, 0.415, 12.0},  // the second harmonic from 0.5 of the rate, the fundamental to 0.35 of it
    {0.350, 32, 0.550, 13.0},  // the second harmonic from 0.7 of the rate, the fundamental to 0.45 of it
};
constexpr int kernelTiers = static_cast<int>(std::size(kernelDesigns));
static_assert(std::all_of(std::begin(kernelDesigns), std::end(kernelDesigns),
                          [](const KernelDesign& design) { return design.taps <= stepTaps; }),
              "stepTaps is the longest kernel's length");

// The ringing tables of one kernel: stepPhases + 1 rows each, interpolated linearly between neighbouring
// rows; row p, tap j belongs to t = j − (taps/2 − 1) − p/stepPhases.
struct StepKernel {
    int taps = 0;
    std::vector<float> steps;  // S(t) − (j ≥ taps/2 ? 1 : 0)
    std::vector<float> ramps;  // R(t) − (j ≥ taps/2 ? t : 0)
};

double besselI0(double x) {
    double sum = 1, term = 1;
    for (int k = 1; k < 60; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

// The windowed-sinc impulse of one design, t in samples, support (−taps/2, taps/2); `windowScale` is
// 1 / I0(β), the same for every t.
double impulse(const KernelDesign& design, double windowScale, double t) {
    const double half = design.taps / 2.0;
    if (t <= -half || t >= half) return 0;
    double r = t / half;
    double window = besselI0(design.kaiserBeta * std::sqrt(1 - r * r)) * windowScale;
    double x = 2 * design.cutoff * t;
    double sinc = x == 0 ? 1 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
    return 2 * design.cutoff * sinc * window;
}

StepKernel buildKernel(const KernelDesign& design) {
    // S and the first moment M(t) = ∫ τ h(τ) dτ on a grid of 1/stepPhases sample over the kernel's
    // support, each interval integrated by the parabola through its ends and the next grid point (as
    // exact as Simpson's rule, and far more than the float tables need), then normalised so that S
    // rises to exactly 1. The ramp follows by parts: R(t) = t S(t) − M(t).
    const int taps = design.taps;
    const auto points = static_cast<std::size_t>(taps * stepPhases);
    constexpr double spacing = 1.0 / stepPhases;
    const double start = -taps / 2.0;
    const double windowScale = 1 / besselI0(design.kaiserBeta);
    std::vector<double> h(points + 1), th(points + 1);
    for (std::size_t m = 0; m <= points; ++m) {
        double t = start + static_cast<double>(m) * spacing;
        h[m] = impulse(design, windowScale, t);
        th[m] = t * h[m];
    }
    auto interval = [&](const std::vector<double>& f, std::size_t m) {
        if (m + 2 <= points) return spacing / 12 * (5 * f[m] + 8 * f[m + 1] - f[m + 2]);
        return spacing / 12 * (-f[m - 1] + 8 * f[m] + 5 * f[m + 1]);
    };
    std::vector<double> step(points + 1, 0.0), moment(points + 1, 0.0);
    for (std::size_t m = 0; m < points; ++m) {
        step[m + 1] = step[m] + interval(h, m);
        moment[m + 1] = moment[m] + interval(th, m);
    }
    const double total = step.back();
    StepKernel kernel;
    kernel.taps = taps;
    kernel.steps.resize(static_cast<std::size_t>(stepPhases + 1) * static_cast<std::size_t>(taps));
    kernel.ramps.resize(kernel.steps.size());
    for (int p = 0; p <= stepPhases; ++p)
        for (int j = 0; j < taps; ++j) {
            // t = j − (taps/2 − 1) − p / stepPhases lies at grid point (t + taps/2) × stepPhases.
            auto at = static_cast<std::size_t>((j + 1) * stepPhases - p);
            double t = start + static_cast<double>(at) * spacing;
            double s = step[at] / total;
            double ramp = t * s - moment[at] / total;
            bool after = j >= taps / 2;
            std::size_t index =
                static_cast<std::size_t>(p) * static_cast<std::size_t>(taps) + static_cast<std::size_t>(j);
            kernel.steps[index] = static_cast<float>(s - (after ? 1 : 0));
            kernel.ramps[index] = static_cast<float>(ramp - (after ? t : 0));
        }
    return kernel;
}

// The inner loop of every step: a multiply-add per tap. `row` is the table row below the step's phase;
// the next row follows it in memory. Built twice, for AVX2 with FMA and for the baseline, and chosen once
// by what the processor has (a plain function pointer rather than an ifunc, which the sanitizers cannot run).
__attribute__((target("avx2,fma"))) void addRingingAvx2(float* __restrict out, const float* __restrict row,
                                                        int taps, float delta, float between) {
    const float* next = row + taps;
    const __m256 low = _mm256_set1_ps(delta * (1 - between)), high = _mm256_set1_ps(delta * between);
    for (int j = 0; j < taps; j += 8) {
        __m256 sum = _mm256_fmadd_ps(low, _mm256_loadu_ps(row + j), _mm256_loadu_ps(out + j));
        _mm256_storeu_ps(out + j, _mm256_fmadd_ps(high, _mm256_loadu_ps(next + j), sum));
    }
}

// Four floats as one value: the compiler's own vectors, whatever the processor (SSE on the x86-64
// baseline). Loaded and stored through memcpy, so no alignment is assumed.
using Float4 = float __attribute__((vector_size(16)));
inline Float4 load4(const float* from) {
    Float4 value;
    std::memcpy(&value, from, sizeof value);
    return value;
}
inline void store4(float* to, Float4 value) {
    std::memcpy(to, &value, sizeof value);
}

void addRingingBaseline(float* __restrict out, const float* __restrict row, int taps, float delta,
                        float between) {
    const float* next = row + taps;
    const float low = delta * (1 - between), high = delta * between;
    for (int j = 0; j < taps; j += 4)
        store4(out + j, load4(out + j) + low * load4(row + j) + high * load4(next + j));
}

// total[k] += part[k].
void addInto(float* __restrict total, const float* __restrict part, std::int64_t count) {
    std::int64_t k = 0;
    for (; k + 4 <= count; k += 4) store4(total + k, load4(total + k) + load4(part + k));
    for (; k < count; ++k) total[k] += part[k];
}

// The multiply-adds of one step, in the best form the processor runs (chosen once, at first use).
auto ringingLoop() {
    static const auto chosen = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? addRingingAvx2
                                                                               : addRingingBaseline;
    }();
    return chosen;
}

// The buffer holds a few thousand samples ahead of the finished ones; it is compacted when its first
// half is spent, so nothing allocates after construction.
constexpr std::int64_t deltaBufferSamples = 16384;

}  // namespace

// Every tier's tables, built on first use, on the program thread (a sink's engine is made there), never
// in the callback.
const BandLimitedSynth::Kernel* BandLimitedSynth::kernelTables() {
    static const std::vector<StepKernel> kernels = [] {
        std::vector<StepKernel> all;
        for (const KernelDesign& design : kernelDesigns) all.push_back(buildKernel(design));
        return all;
    }();
    static const std::vector<Kernel> views = [] {
        std::vector<Kernel> all;
        for (const StepKernel& kernel : kernels)
            all.push_back({kernel.taps, kernel.steps.data(), kernel.ramps.data()});
        return all;
    }();
    return views.data();
}

int kernelTierFor(double cyclesPerSample) {
    int tier = 0;
    for (int i = 1; i < kernelTiers; ++i)
        if (cyclesPerSample >= kernelDesigns[i].lowestShare) tier = i;
    return tier;
}

BandLimitedSynth::BandLimitedSynth(int sampleRate, double initialLevel)
    : sampleRate_(sampleRate),
      rampSamples_(std::max<std::int64_t>(1, std::llround(0.002 * sampleRate))),
      rampPeriods_(std::llround(0.002 * timerHz)),
      silentAfterPeriods_(((rampSamples_ + 1) * timerHz + sampleRate - 1) / sampleRate),
      steps_(deltaBufferSamples + stepTaps, 0.0),

      integral_(initialLevel) {
    for (std::vector<float>& lane : ringing_) lane.assign(deltaBufferSamples + stepTaps, 0.0f);
    gainEvents_[0] = {0, 0.0, 0.0};
    kernels_ = kernelTables();
    addRinging_ = ringingLoop();
}

std::int64_t BandLimitedSynth::addSquareEdges(std::int64_t next, std::int64_t limit, bool& high,
                                              std::int64_t highPeriods, std::int64_t lowPeriods,
                                              double height, int tier) {
    if (next > limit) return next;
    // Everything the loop needs in locals: the ringing loop is called through a pointer, so members
    // would be read again after every call.
    const Kernel& kernel = kernels_[tier];
    const int taps = kernel.taps;
    const float* const table = kernel.steps;
    const RingingLoop ring = addRinging_;
    double* const steps = steps_.data();
    float* const lanes[ringingLanes] = {ringing_[0].data(), ringing_[1].data()};
    int lane = nextLane_;
    const std::int64_t base = base_, size = static_cast<std::int64_t>(steps_.size());
    // Where the edge lies in samples, whole and remainder of timerHz, kept up from edge to edge.
    const std::int64_t scaled = next * sampleRate_;
    std::int64_t whole = scaled / timerHz, remainder = scaled - whole * timerHz;
    const std::int64_t highScaled = highPeriods * sampleRate_, lowScaled = lowPeriods * sampleRate_;
    const std::int64_t highWhole = highScaled / timerHz, highRemainder = highScaled - highWhole * timerHz;
    const std::int64_t lowWhole = lowScaled / timerHz, lowRemainder = lowScaled - lowWhole * timerHz;
    bool up = high;
    std::int64_t t = next, last = whole;
    while (t <= limit) {
        up = !up;
        const double delta = up ? height : -height;
        const std::int64_t phaseScaled = remainder * stepPhases;
        const std::int64_t phase = phaseScaled / timerHz;
        const auto between =
            static_cast<float>(static_cast<double>(phaseScaled - phase * timerHz) * (1.0 / timerHz));
        const std::int64_t first = whole - (taps / 2 - 1) - base;
        if (first < 0 || first + taps > size) break;  // never
        steps[first + taps / 2] += delta;
        ring(lanes[lane] + first, table + phase * taps, taps, static_cast<float>(delta), between);
        lane ^= 1;
        last = whole;
        if (up) {
            t += highPeriods;
            whole += highWhole;
            remainder += highRemainder;
        } else {
            t += lowPeriods;
            whole += lowWhole;
            remainder += lowRemainder;
        }
        if (remainder >= timerHz) {
            remainder -= timerHz;
            ++whole;
        }
    }
    high = up;
    nextLane_ = lane;
    touched_ = std::max(touched_, last + taps / 2 + 1);
    return t;
}

void BandLimitedSynth::addCrossings(const Crossing* crossings, int count, bool ramps, int tier) {
    // Locals for everything, as in addSquareEdges.
    const Kernel& kernel = kernels_[tier];
    const int taps = kernel.taps;
    const float* const table = ramps ? kernel.ramps : kernel.steps;
    const RingingLoop ring = addRinging_;
    double* const steps = steps_.data();
    float* const lanes[ringingLanes] = {ringing_[0].data(), ringing_[1].data()};
    int lane = nextLane_;
    const std::int64_t base = base_, size = static_cast<std::int64_t>(steps_.size());
    std::int64_t last = touched_ - taps / 2 - 1;
    for (int i = 0; i < count; ++i) {
        const Crossing& crossing = crossings[i];
        const double scaled = crossing.at.fraction * stepPhases;
        const auto phase = static_cast<std::int64_t>(scaled);
        const std::int64_t first = crossing.at.whole - (taps / 2 - 1) - base;
        if (first < 0 || first + taps > size) continue;  // never
        if (!ramps) steps[first + taps / 2] += crossing.delta;
        ring(lanes[lane] + first, table + phase * taps, taps, static_cast<float>(crossing.delta),
             static_cast<float>(scaled - static_cast<double>(phase)));
        lane ^= 1;
        last = std::max(last, crossing.at.whole);
    }
    nextLane_ = lane;
    touched_ = std::max(touched_, last + taps / 2 + 1);
}

std::int64_t BandLimitedSynth::samplesCompleteAt(std::int64_t periods) const {
    // Sample n is final when no later step can reach it: every step still to come lies after
    // `periods`, and a step at x samples touches samples from floor(x) − 63 on.
    std::int64_t reach = (periods + 1) * sampleRate_ / timerHz;  // floor of the next step's position
    return std::max<std::int64_t>(finished_, reach - (stepLatencySamples - 1));
}

double BandLimitedSynth::eventGain(const GainEvent& event, std::int64_t sample) const {
    if (sample <= event.startSample) return event.from;
    if (sample >= event.startSample + rampSamples_) return event.to;
    double x = static_cast<double>(sample - event.startSample) / static_cast<double>(rampSamples_);
    return event.from + (event.to - event.from) * (1 - std::cos(std::numbers::pi * x)) / 2;
}

double BandLimitedSynth::gainAt(std::int64_t sample) const {
    const GainEvent* current = &gainEvents_[0];
    for (int i = 1; i < gainEventCount_ && gainEvents_[i].startSample <= sample; ++i)
        current = &gainEvents_[i];
    return eventGain(*current, sample);
}

void BandLimitedSynth::rampGain(std::int64_t periods, double target) {
    // The first sample at or after the moment.
    std::int64_t start = (periods * sampleRate_ + timerHz - 1) / timerHz;
    double from = gainAt(start);
    // A later event replaces any that starts at the same sample or after it.
    while (gainEventCount_ > 1 && gainEvents_[gainEventCount_ - 1].startSample >= start) --gainEventCount_;
    if (gainEventCount_ == gainEventSlots) {  // cannot happen at two events per unit; keep the newest
        std::memmove(&gainEvents_[1], &gainEvents_[2], sizeof(GainEvent) * (gainEventSlots - 2));
        --gainEventCount_;
    }
    gainEvents_[gainEventCount_++] = {start, from, target};
}

void BandLimitedSynth::finish(float* out, std::int64_t count) {
    // Consumed slots are never read again (compaction moves the live part down), so nothing is cleared.
    // The second lane is summed into the first.
    float* total = &ringing_[0][static_cast<std::size_t>(finished_ - base_)];
    for (int lane = 1; lane < ringingLanes; ++lane)
        addInto(total, &ringing_[lane][static_cast<std::size_t>(finished_ - base_)], count);
    std::int64_t i = 0;
    while (i < count) {
        std::int64_t n = finished_ + i;
        while (gainEventCount_ > 1 && gainEvents_[1].startSample <= n) {
            std::memmove(&gainEvents_[0], &gainEvents_[1], sizeof(GainEvent) * (gainEventCount_ - 1));
            --gainEventCount_;
        }
        const GainEvent gain = gainEvents_[0];
        // A run of samples under one gain event: ramping, or settled at its target.
        std::int64_t end = count;
        if (gainEventCount_ > 1) end = std::min(end, gainEvents_[1].startSample - finished_);
        const double* steps = &steps_[static_cast<std::size_t>(finished_ - base_)];
        const float* ringing = total;
        if (n < gain.startSample + rampSamples_) {
            end = std::min(end, gain.startSample + rampSamples_ - finished_);
            for (; i < end; ++i) {
                integral_ += steps[i];
                out[i] = static_cast<float>((integral_ + ringing[i]) * eventGain(gain, finished_ + i));
            }
        } else {
            for (; i < end; ++i) {
                integral_ += steps[i];
                out[i] = static_cast<float>((integral_ + ringing[i]) * gain.to);
            }
        }
    }
    finished_ += count;
    std::int64_t spent = finished_ - base_;
    if (spent >= deltaBufferSamples / 2) {
        // Only the stretch written ahead of the finished samples is live; behind it all is zero.
        const auto touched = static_cast<std::size_t>(std::max(touched_ - base_, spent));
        const std::size_t keep = touched - static_cast<std::size_t>(spent);
        std::memmove(steps_.data(), steps_.data() + spent, keep * sizeof(double));
        std::fill(steps_.begin() + static_cast<std::ptrdiff_t>(keep),
                  steps_.begin() + static_cast<std::ptrdiff_t>(touched), 0.0);
        for (std::vector<float>& lane : ringing_) {
            std::memmove(lane.data(), lane.data() + spent, keep * sizeof(float));
            std::fill(lane.begin() + static_cast<std::ptrdiff_t>(keep),
                      lane.begin() + static_cast<std::ptrdiff_t>(touched), 0.0f);
        }
        base_ = finished_;
    }
}

}  // namespace tongen
