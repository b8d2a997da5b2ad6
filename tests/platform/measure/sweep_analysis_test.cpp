// The sweep's measurement on signals whose answer is known: the sweep rendered on the virtual clock (the
// exact tone log and frames of what was played), passed through a device made in the test (a gain and a
// delay, sox's biquads computed from their coefficients, a cubic nonlinearity, a recorder whose clock
// runs fast, noise), then measured; and the log's tones rendered afresh, as --analyze does, against the
// frames the virtual clock played.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/measure/response_files.h"
#include "platform/measure/run_measure.h"
#include "platform/measure/sweep_analysis.h"
#include "platform/measure/sweep_replay.h"
#include "platform/speaker.h"
#include "platform/speaker/tone_log_rows.h"
#include "tests/support/virtual_speaker.h"

namespace tongen {
namespace {

using Complex = std::complex<double>;
constexpr double pi = std::numbers::pi;

struct Sweep {
    std::vector<float> frames;
    std::vector<ToneLogRow> rows;  // as the tone log lists them
    std::vector<SweepStep> steps;  // exactly, from the player's own log
    int rate = 48000;
};

// The sweep's tones as the sweep run queues them (the frequency multiplied in double and kept in single
// precision, each step 0.16 clock ticks, then the closing tone of 2), on the virtual clock. With
// `pauseAfter` the queue runs dry after that step for half a second, as a pause leaves it.
Sweep renderSweep(const SpeakerSound& sound, float speed, int rate, int pauseAfter = -1, float from = 40,
                  float to = 20000) {
    Sweep sweep;
    sweep.rate = rate;
    VirtualSpeaker speaker(rate, true, sound);
    const float factor = speed / 10000;
    float hz = from;
    int count = 0;
    for (;;) {
        hz = static_cast<float>(static_cast<double>(hz) * (static_cast<double>(factor) + 1));
        ++count;
        if (hz > 37 && hz < 32767) playTone(static_cast<long>(roundHalfEven(hz)), 0.16f, hz);
        if (count == pauseAfter) {
            waitUntilSpeakerIdle();
            speaker.advanceBy(timerHz / 2);
        }
        if (hz >= to || hz <= from) break;
    }
    playTone(static_cast<long>(roundHalfEven(hz)), 2, hz);
    waitUntilSpeakerIdle();
    speaker.advanceBy(timerHz / 10);
    sweep.frames = speaker.samples();
    int segment = 0, step = 0;
    double lastEnd = -1;
    for (const ToneLogEntry& entry : speaker.toneLog()) {
        bool closing = entry.soundUnits == 64;
        double start = static_cast<double>(entry.startPeriods) * rate / timerHz;
        double end = static_cast<double>(entry.endPeriods) * rate / timerHz;
        double sounding = soundingHz(sound.pitch, entry.divisor, entry.exactHz);
        std::int64_t sample = firstFrameAt(entry.startPeriods, rate);
        ToneLogRow row{sample,
                       static_cast<double>(sample) / rate,
                       0,
                       entry.exactHz,
                       sounding,
                       entry.divisor,
                       entry.soundUnits,
                       closing ? ToneKind::closing : ToneKind::step,
                       closing ? 0 : ++step};
        sweep.rows.push_back(row);
        if (lastEnd >= 0 && std::fabs(start - lastEnd) > 1e-9) ++segment;
        lastEnd = end;
        if (!closing) sweep.steps.push_back({start, end, sounding, segment});
    }
    return sweep;
}

// A biquad of the cookbook sox follows for highpass, lowpass and equalizer.
struct Biquad {
    double b0, b1, b2, a1, a2;  // a0 = 1
    static Biquad make(double b0, double b1, double b2, double a0, double a1, double a2) {
        return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
    }
    static Biquad highpass(double hz, double q, int rate) {
        double w = 2 * pi * hz / rate, alpha = std::sin(w) / (2 * q), c = std::cos(w);
        return make((1 + c) / 2, -(1 + c), (1 + c) / 2, 1 + alpha, -2 * c, 1 - alpha);
    }
    static Biquad lowpass(double hz, double q, int rate) {
        double w = 2 * pi * hz / rate, alpha = std::sin(w) / (2 * q), c = std::cos(w);
        return make((1 - c) / 2, 1 - c, (1 - c) / 2, 1 + alpha, -2 * c, 1 - alpha);
    }
    static Biquad peak(double hz, double q, double db, int rate) {
        double w = 2 * pi * hz / rate, alpha = std::sin(w) / (2 * q), c = std::cos(w);
        double a = std::pow(10, db / 40);
        return make(1 + alpha * a, -2 * c, 1 - alpha * a, 1 + alpha / a, -2 * c, 1 - alpha / a);
    }
    Complex response(double hz, int rate) const {
        Complex z = std::polar(1.0, -2 * pi * hz / rate);
        return (b0 + b1 * z + b2 * z * z) / (1.0 + a1 * z + a2 * z * z);
    }
    void apply(std::vector<float>& x) const {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (float& v : x) {
            double y = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = v;
            y2 = y1;
            y1 = y;
            v = static_cast<float>(y);
        }
    }
};

// The device of the end-to-end test: a 100 Hz high-pass, +6 dB at 3 kHz (Q 1), a 12 kHz low-pass.
std::vector<Biquad> loudspeakerLike(int rate) {
    return {Biquad::highpass(100, std::sqrt(0.5), rate), Biquad::peak(3000, 1, 6, rate),
            Biquad::lowpass(12000, std::sqrt(0.5), rate)};
}

double gainDbOf(const std::vector<Biquad>& chain, double hz, int rate) {
    Complex h = 1;
    for (const Biquad& b : chain) h *= b.response(hz, rate);
    return 20 * std::log10(std::abs(h));
}

std::vector<float> delayed(const std::vector<float>& x, std::size_t frames, double gain = 1) {
    std::vector<float> y(frames, 0.0f);
    for (float v : x) y.push_back(static_cast<float>(gain * v));
    y.resize(y.size() + 24000, 0.0f);
    return y;
}

void addNoise(std::vector<float>& x, double rms) {
    std::mt19937 random(19);
    std::normal_distribution<double> normal(0, rms);
    for (float& v : x) v = static_cast<float>(v + normal(random));
}

SweepResponse measure(const Sweep& sweep, const std::vector<float>& input, std::int64_t searchTo = 48000) {
    PlayedRun played{sweep.frames, sweep.steps, sweep.rate};
    CapturedInput captured{input.data(), static_cast<std::int64_t>(input.size()), sweep.rate};
    SweepResponse response;
    std::string why;
    EXPECT_TRUE(analyzeSweep(played, captured, {0, searchTo, 200}, response, why)) << why;
    return response;
}

// The worst difference between the measured and the true gain from `lowestHz` to 15 kHz, and how many
// rows there are.
double worstGainError(const SweepResponse& response, auto trueDb, int& rows, double lowestHz = 50) {
    double worst = 0;
    rows = 0;
    for (const ResponseRow& row : response.rows) {
        if (row.hz < lowestHz || row.hz > 15000) continue;
        worst = std::max(worst, std::fabs(row.gainDb - trueDb(row.hz)));
        ++rows;
    }
    return worst;
}

const SpeakerSound sineExact{Waveform::sine, PitchMode::exact, -12, OutputChannel::both};
const SpeakerSound squareTimer{};

TEST(SweepAnalysis, AGainAndADelayMeasureFlatWithTheDelayFoundAndNoDistortion) {
    const Sweep sweep = renderSweep(sineExact, 100, 48000);
    ASSERT_EQ(sweep.steps.size(), 625u);
    const struct {
        double gain;
        double phaseDeg;
    } cases[] = {{0.5, 0}, {-0.25, 180}};  // −6.02 dB; −12.04 dB and the polarity turned over
    for (const auto& device : cases) {
        SCOPED_TRACE(device.gain);
        SweepResponse response = measure(sweep, delayed(sweep.frames, 1234, device.gain));
        EXPECT_NEAR(response.delayFrames, 1234, 0.05);
        EXPECT_NEAR(response.driftPpm, 0, 0.1);
        EXPECT_EQ(response.rows.size(), 625u);
        for (const ResponseRow& row : response.rows) {
            ASSERT_NEAR(row.gainDb, 20 * std::log10(std::fabs(device.gain)), 0.005) << row.hz;
            ASSERT_NEAR(std::fabs(std::remainder(row.phaseDeg - device.phaseDeg, 360.0)), 0, 0.5) << row.hz;
            if (2 * row.hz < 0.45 * 48000)
                ASSERT_LT(row.thdPercent, 0.001) << row.hz;
            else
                ASSERT_TRUE(std::isnan(row.thdPercent)) << row.hz;  // no harmonic in the band
        }
    }
}

TEST(SweepAnalysis, FiltersMeasureTheirTrueGainWithEitherWaveform) {
    const struct {
        const char* name;
        SpeakerSound sound;
        double toleranceDb;
        double thdPercent;  // the worst from 50 Hz to 15 kHz
    } cases[] = {{"sine exact", sineExact, 0.02, 0.05}, {"square timer", squareTimer, 0.01, 0.1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Sweep sweep = renderSweep(c.sound, 10, 48000);
        std::vector<float> input = sweep.frames;
        for (const Biquad& b : loudspeakerLike(48000)) b.apply(input);
        SweepResponse response = measure(sweep, delayed(input, 4800));
        int rows = 0;
        double worst = worstGainError(
            response, [](double hz) { return gainDbOf(loudspeakerLike(48000), hz, 48000); }, rows);
        EXPECT_GT(rows, 5000);
        EXPECT_LT(worst, c.toleranceDb);
        double thd = 0;
        for (const ResponseRow& row : response.rows)
            if (row.hz >= 50 && row.hz <= 15000) thd = std::max(thd, row.thdPercent);
        EXPECT_LT(thd, c.thdPercent);
        std::printf("%s: worst gain error %.4f dB over %d rows, worst distortion %.5f %%\n", c.name, worst,
                    rows, thd);
    }
}

TEST(SweepAnalysis, ACubicNonlinearityGivesItsThirdHarmonic) {
    // y = x + 0.05 x³ on a sine of amplitude A: the fundamental A + 0.0375 A³, the third 0.0125 A³.
    SpeakerSound sound = sineExact;
    sound.levelDb = -3;
    const Sweep sweep = renderSweep(sound, 100, 48000);
    std::vector<float> input = sweep.frames;
    for (float& v : input) v = static_cast<float>(v + 0.05 * v * v * v);
    SweepResponse response = measure(sweep, delayed(input, 100));
    const double a = amplitudeOf(-3);
    const double expected = 100 * 0.0125 * a * a * a / (a + 0.0375 * a * a * a);
    const double gainDb = 20 * std::log10(1 + 0.0375 * a * a);
    int checked = 0;
    for (const ResponseRow& row : response.rows) {
        if (row.hz < 50 || row.hz > 7000) continue;  // the third harmonic inside the band
        ASSERT_NEAR(20 * std::log10(row.thdPercent / expected), 0, 0.05) << row.hz;
        ASSERT_NEAR(row.gainDb, gainDb, 0.005) << row.hz;
        ++checked;
    }
    EXPECT_GT(checked, 400);
}

TEST(SweepAnalysis, ARecorderRunningFastWithNoiseAndALongDelayStillMeasuresTrue) {
    // The default sweep rendered at 48005 Hz and taken for 48000: the recorder's clock 104.17 ppm fast.
    const Sweep sweep = renderSweep(sineExact, 10, 48000);
    ASSERT_EQ(sweep.steps.size(), 6218u);
    Sweep recorded = renderSweep(sineExact, 10, 48005);
    std::vector<float> input = recorded.frames;
    for (const Biquad& b : loudspeakerLike(48000)) b.apply(input);
    input = delayed(input, 33600);                            // 0.7 s
    addNoise(input, amplitudeOf(-12) / std::sqrt(2) * 1e-4);  // 80 dB below the sine
    SweepResponse response = measure(sweep, input, 10 * 48000);
    EXPECT_NEAR(response.driftPpm, (48005.0 / 48000 - 1) * 1e6, 0.5);
    EXPECT_NEAR(response.delayFrames, 33600, 2);
    int rows = 0;
    double worst =
        // The device filters the recorder's frames: a pitch lies at 48000 / 48005 of itself there.
        worstGainError(
            response, [](double hz) { return gainDbOf(loudspeakerLike(48000), hz * 48000 / 48005, 48000); },
            rows);
    EXPECT_GT(rows, 5000);
    EXPECT_LT(worst, 0.1);
    std::printf("drift %.3f ppm, delay %.3f frames, worst gain error %.4f dB over %d rows\n",
                response.driftPpm, response.delayFrames, worst, rows);
}

// At speed 100 a step changes the pitch by 1 %: below 200 Hz the high-pass's lag behind the glide
// shows (up to 0.13 dB at 50 Hz), so the rows are compared from there. The device is opened afresh in a
// pause that long, with a delay of its own: here 4000 frames more after it.
TEST(SweepAnalysis, APauseLeavesTheRowsOnEitherSideTrue) {
    const Sweep sweep = renderSweep(sineExact, 100, 48000, 300);
    ASSERT_EQ(sweep.steps.back().segment, 1);
    std::vector<float> input = sweep.frames;
    for (const Biquad& b : loudspeakerLike(48000)) b.apply(input);
    const double resumed = std::find_if(sweep.steps.begin(), sweep.steps.end(), [](const SweepStep& step) {
                               return step.segment == 1;
                           })->startFrame;
    input.insert(input.begin() + static_cast<long>(resumed) - 4800, 4000, 0.0f);
    SweepResponse response = measure(sweep, delayed(input, 777));
    int rows = 0;
    double worst = worstGainError(
        response, [](double hz) { return gainDbOf(loudspeakerLike(48000), hz, 48000); }, rows, 200);
    EXPECT_EQ(response.rows.size(), 625u);
    EXPECT_LT(worst, 0.01);
    // The delay told is the first segment's, which sounds only below 800 Hz: there the high-pass's own
    // phase moves the correlation's peak by some frames (0.2 ms).
    EXPECT_NEAR(response.delayFrames, 777, 10);
}

// A run's measuring thread prepares the played side of each step while the run sounds: the frames in
// blocks as the keeper hands them on, each step once the next tone has begun (its end known then, and
// told before the block that holds it), the input only at the end. Its rows are the whole run's, to the last
// bit, with windows widened over later steps at the low end and a pause between segments; and all but the
// steps that reach the run's end are prepared before it ends.
TEST(SweepAnalysis, TheRunPreparedAsItSoundsGivesTheWholeRunsRows) {
    const struct {
        const char* name;
        SpeakerSound sound;
        float speed;
        int pauseAfter;
        std::size_t blockFrames;
    } cases[] = {{"sine exact, a fast recorder", sineExact, 10, -1, 1024},
                 {"square timer, a pause", squareTimer, 100, 300, 997}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Sweep sweep = renderSweep(c.sound, c.speed, 48000, c.pauseAfter);
        // The device: sox's filter, heard by a recorder 104 ppm fast, 0.3 s late, with noise 80 dB down.
        std::vector<float> input = renderSweep(c.sound, c.speed, 48005, c.pauseAfter).frames;
        for (const Biquad& b : loudspeakerLike(48000)) b.apply(input);
        input = delayed(input, 14400);
        addNoise(input, amplitudeOf(-12) / std::sqrt(2) * 1e-4);
        const CapturedInput captured{input.data(), static_cast<std::int64_t>(input.size()), 48000};
        const AnalysisLimits limits{0, 48000, 200};

        PlayedRun live;
        live.sampleRate = sweep.rate;
        PlayedSteps prepared;
        std::size_t given = 0;
        for (std::size_t at = 0; at < sweep.frames.size(); at += c.blockFrames) {
            const std::size_t to = std::min(sweep.frames.size(), at + c.blockFrames);
            while (given < sweep.steps.size() && sweep.steps[given].endFrame <= static_cast<double>(to))
                live.steps.push_back(sweep.steps[given++]);
            prepared.prepare(live, false);
            live.frames.insert(live.frames.end(), sweep.frames.begin() + static_cast<long>(at),
                               sweep.frames.begin() + static_cast<long>(to));
            prepared.prepare(live, false);
        }
        ASSERT_EQ(live.steps.size(), sweep.steps.size());
        EXPECT_GE(prepared.prepared() + 1, sweep.steps.size());

        SweepResponse whole, prepare;
        std::string why;
        ASSERT_TRUE(analyzeSweep({sweep.frames, sweep.steps, sweep.rate}, captured, limits, whole, why))
            << why;
        ASSERT_TRUE(analyzeSweep(live, captured, limits, prepare, why, &prepared)) << why;
        EXPECT_EQ(prepare.delayFrames, whole.delayFrames);
        EXPECT_EQ(prepare.driftPpm, whole.driftPpm);
        EXPECT_EQ(prepare.lastStepEndInputFrame, whole.lastStepEndInputFrame);
        ASSERT_EQ(prepare.rows.size(), whole.rows.size());
        EXPECT_GT(whole.rows.size(), sweep.steps.size() - 10);
        for (std::size_t k = 0; k < whole.rows.size(); ++k) {
            const ResponseRow &a = prepare.rows[k], &b = whole.rows[k];
            ASSERT_EQ(a.hz, b.hz) << k;
            ASSERT_EQ(a.gainDb, b.gainDb) << a.hz;
            ASSERT_EQ(a.phaseDeg, b.phaseDeg) << a.hz;
            ASSERT_TRUE(a.thdPercent == b.thdPercent ||
                        (std::isnan(a.thdPercent) && std::isnan(b.thdPercent)))
                << a.hz;
        }
    }
}

TEST(SweepAnalysis, ASilentInputAndOneWithoutTheSweepAreTold) {
    const Sweep sweep = renderSweep(sineExact, 100, 48000);
    std::vector<float> silent(sweep.frames.size() + 48000, 0.0f);
    std::vector<float> noise = silent;
    addNoise(noise, 0.01);
    const struct {
        const std::vector<float>* input;
        const char* why;
    } cases[] = {{&silent, "the input stayed silent"}, {&noise, "the input holds no trace of the sweep"}};
    for (const auto& c : cases) {
        PlayedRun played{sweep.frames, sweep.steps, 48000};
        CapturedInput captured{c.input->data(), static_cast<std::int64_t>(c.input->size()), 48000};
        SweepResponse response;
        std::string why;
        EXPECT_FALSE(analyzeSweep(played, captured, {0, 48000, 200}, response, why));
        EXPECT_EQ(why, c.why);
    }
}

// The rows of a response CSV: the gains, in order.
std::vector<double> gainsIn(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::vector<double> gains;
    std::getline(file, line);  // the header
    while (std::getline(file, line)) gains.push_back(std::stod(line.substr(line.find(',') + 1)));
    return gains;
}

// A run handed over as the sound keeper hands it: the played frames in blocks, each step once the next
// has begun and the end once the closing tone has, each told before the frames of the block it begins
// in (the keeper passes on the rows before the frames); the input in blocks as it arrives (0.3 s behind,
// through the filter).
struct HandedRun {
    Sweep sweep = renderSweep(sineExact, 100, 48000);
    std::vector<float> input;
    std::string folder;
    // A silent input goes on for 4 s past the run, as a silent device does, long past any delay looked for.
    explicit HandedRun(bool silent = false) {
        input = sweep.frames;
        for (const Biquad& b : loudspeakerLike(48000)) b.apply(input);
        input = delayed(input, 14400);
        if (silent) input.assign(sweep.frames.size() + 4 * 48000, 0.0f);
        std::string pattern = std::string(::testing::TempDir()) + "tongen-run-measure-XXXXXX";
        folder = ::mkdtemp(pattern.data()) ? pattern : "";
    }
    ~HandedRun() {
        if (!folder.empty()) std::filesystem::remove_all(folder);
    }
    HandedRun(const HandedRun&) = delete;
    HandedRun& operator=(const HandedRun&) = delete;
    // Everything played and the input up to `inputTo` frames, in blocks of 1024.
    void handPlayed(RunMeasure& measure, std::size_t inputTo) const {
        std::size_t step = 0, heard = 0;
        for (std::size_t at = 0; at < sweep.frames.size(); at += 1024) {
            const std::size_t to = std::min(sweep.frames.size(), at + 1024);
            while (step + 1 < sweep.steps.size() &&
                   sweep.steps[step + 1].startFrame < static_cast<double>(to))
                measure.giveStep(sweep.steps[step++]);
            if (step + 1 == sweep.steps.size() && sweep.steps[step].endFrame < static_cast<double>(to)) {
                measure.giveStep(sweep.steps[step++]);
                measure.giveEnd();
                // Time for the measuring thread to take the end before the frames that close the run.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            measure.givePlayed(sweep.frames.data() + at, static_cast<std::int64_t>(to - at));
            handInput(measure, heard, std::min(to, inputTo));
        }
        ASSERT_EQ(step, sweep.steps.size());
        handInput(measure, heard, inputTo);
    }
    void handInput(RunMeasure& measure, std::size_t& heard, std::size_t to) const {
        for (; heard < to; heard = std::min(to, heard + 1024))
            measure.giveInput(input.data() + heard,
                              static_cast<std::int64_t>(std::min(to, heard + 1024) - heard), {});
    }
    std::size_t lastStepHeard() const {
        return static_cast<std::size_t>(sweep.steps.back().endFrame) + 14400;
    }
};

bool waitUntilDone(const RunMeasure& measure) {
    for (int tries = 0; tries < 6000 && !measure.done(); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return measure.done();
}

TEST(RunMeasureThreads, TheRunIsMeasuredOnceTheInputHoldsItsLastStep) {
    const HandedRun run;
    ASSERT_FALSE(run.folder.empty());
    const CapturedInput whole{run.input.data(), static_cast<std::int64_t>(run.input.size()), 48000};
    SweepResponse expected;
    std::string why;
    ASSERT_TRUE(
        analyzeSweep({run.sweep.frames, run.sweep.steps, 48000}, whole, {0, 148800, 200}, expected, why))
        << why;

    MeasuredRuns results;
    const std::string stem = run.folder + "/response-001";
    {
        RunMeasure measure(1, 48000, stem, results);
        // The input stops 20 ms short of the last step's end: the measurement waits.
        run.handPlayed(measure, run.lastStepHeard() - 960);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(measure.done());
        std::size_t heard = run.lastStepHeard() - 960;
        run.handInput(measure, heard, run.input.size());
        ASSERT_TRUE(waitUntilDone(measure));
    }
    ASSERT_EQ(results.parts.size(), 1u);
    EXPECT_FALSE(results.failed) << results.parts[0].second;
    EXPECT_EQ(results.parts[0].second.rfind(stem + ".csv, " + stem + ".svg (the loop's delay ", 0), 0u)
        << results.parts[0].second;
    const std::vector<double> gains = gainsIn(stem + ".csv");
    ASSERT_EQ(gains.size(), expected.rows.size());
    EXPECT_GT(gains.size(), run.sweep.steps.size() - 10);
    for (std::size_t k = 0; k < gains.size(); ++k) ASSERT_NEAR(gains[k], expected.rows[k].gainDb, 2e-4) << k;
}

TEST(RunMeasureThreads, AtTheProgramsEndWhatWasHeardIsMeasuredAndASilentInputIsTold) {
    const HandedRun run;
    ASSERT_FALSE(run.folder.empty());
    const struct {
        const char* name;
        bool silent;
        bool measured;
    } cases[] = {{"heard to half way", false, true}, {"silent", true, false}};
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MeasuredRuns results;
        const std::string stem = responseStem(run.folder, ++number);
        RunMeasure measure(number, 48000, stem, results);
        if (c.silent) {
            const HandedRun quiet(true);
            quiet.handPlayed(measure, quiet.input.size());
        } else {
            run.handPlayed(measure, run.input.size() / 2);
            measure.finishNow();
        }
        ASSERT_TRUE(waitUntilDone(measure));
        ASSERT_EQ(results.parts.size(), 1u);
        EXPECT_EQ(results.failed, !c.measured) << results.parts[0].second;
        if (c.measured) {
            const std::size_t rows = gainsIn(stem + ".csv").size();
            EXPECT_GT(rows, run.sweep.steps.size() / 3);
            EXPECT_LT(rows, run.sweep.steps.size() * 2 / 3);
        } else {
            EXPECT_EQ(results.parts[0].second, "run 2: the input stayed silent");
        }
    }
}

TEST(SweepReplay, TheLogsTonesRenderedAfreshAreThePlayedFrames) {
    // Through the log's text and back, as --analyze reads it: every waveform, both pitch modes, a pause.
    const struct {
        SpeakerSound sound;
        int pauseAfter;
    } cases[] = {{squareTimer, -1},
                 {sineExact, 200},
                 {{Waveform::triangle, PitchMode::timer, -20, OutputChannel::both}, 50},
                 {{Waveform::square, PitchMode::exact, -6, OutputChannel::both}, -1}};
    for (const auto& c : cases) {
        const Sweep sweep = renderSweep(c.sound, 100, 48000, c.pauseAfter);
        std::string text = std::string(toneLogHeader()) + "\n";
        for (const ToneLogRow& row : sweep.rows) {
            char line[toneLogLineLength];
            text.append(line, formatToneLogRow(row, line));
        }
        std::vector<ToneLogRow> rows;
        std::string error;
        ASSERT_TRUE(parseToneLog(text, rows, error)) << error;
        std::vector<LoggedRun> runs = sweepRunsOf(rows);
        ASSERT_EQ(runs.size(), 1u);
        double origin = 0;
        PlayedRun played = replayRun(runs[0], 48000, c.sound, 48000, origin);
        ASSERT_EQ(played.steps.size(), sweep.steps.size());
        for (std::size_t k = 0; k < played.steps.size(); ++k) {
            ASSERT_NEAR(played.steps[k].startFrame + origin, sweep.steps[k].startFrame, 1) << k;
            ASSERT_NEAR(played.steps[k].hz, sweep.steps[k].hz, 1e-6);
        }
        // Frame by frame, where both hold the run; after a pause the second segment may lie a frame
        // apart, so the frames are compared up to it.
        auto at = static_cast<std::int64_t>(origin);
        double until = static_cast<double>(played.frames.size());
        for (const SweepStep& step : played.steps)
            if (step.segment > 0) until = std::min(until, step.startFrame - 48);
        double worst = 0;
        std::size_t worstAt = 0;
        for (std::size_t i = 0; static_cast<double>(i) < until; ++i) {
            auto j = static_cast<std::int64_t>(i) + at;
            if (j < 0 || j >= static_cast<std::int64_t>(sweep.frames.size())) continue;
            double difference = std::fabs(played.frames[i] - sweep.frames[static_cast<std::size_t>(j)]);
            if (difference > worst) {
                worst = difference;
                worstAt = i;
            }
        }
        SCOPED_TRACE(worstAt);
        // The exact pitch goes through the log's six decimals.
        EXPECT_LT(worst, 1e-4);
    }
}

}  // namespace
}  // namespace tongen
