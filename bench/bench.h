#pragma once
// Benchmarks register measurements here; tongen_bench runs them all (or those whose name contains the
// first argument), prints each figure as it is measured and ends with one table of every figure.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tongen::bench {

struct Figure {
    std::string name;  // what was measured
    double value;
    std::string unit;  // e.g. "ms CPU / s audio", "us", "bytes", "% of a core"
    std::string goal;  // e.g. "< 1", "within 0.2 %"
    bool meets;
};

using Measurement = std::function<std::vector<Figure>()>;

// CPU this process has used so far, user and system, in seconds.
double processCpuSeconds();

// The default sweep, 40 Hz up to 20000 Hz at speed 10: 6218 step tones of 5 queue units, then the
// closing tone of 2 clock ticks (64 units).
inline constexpr int defaultSweepSteps = 6218;
inline constexpr std::int64_t sweepStepUnits = 5;
inline constexpr std::int64_t sweepClosingUnits = 64;

// Registers a measurement at static initialisation; use through TONGEN_BENCH.
struct Registration {
    Registration(const char* name, Measurement measure);
};

}  // namespace tongen::bench

#define TONGEN_BENCH_CONCAT2(a, b) a##b
#define TONGEN_BENCH_CONCAT(a, b) TONGEN_BENCH_CONCAT2(a, b)
// TONGEN_BENCH(name) { ... return {Figure{...}, ...}; }
#define TONGEN_BENCH(name)                                                                      \
    static std::vector<::tongen::bench::Figure> name();                                         \
    static ::tongen::bench::Registration TONGEN_BENCH_CONCAT(name, _registration)(#name, name); \
    static std::vector<::tongen::bench::Figure> name()
