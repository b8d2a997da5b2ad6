#include "platform/measure/sweep_replay.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "platform/speaker/speaker_engine.h"
#include "platform/speaker/tone_queue.h"

namespace tongen {

namespace {

bool sounds(const ToneLogRow& row) {
    return row.kind == ToneKind::step || row.kind == ToneKind::closing;
}

// The player holds a pitch at most up to the next tick boundary when nothing waits; a longer break
// between two tones means it went idle, and the next one started on a tick of its own.
constexpr double longestHoldUnits = static_cast<double>(tickPeriods) / unitPeriods - 0.5;

// Runs the engine to `periods` a unit at a time, keeping what it finishes: its buffer holds only so much
// rendered ahead of what is collected.
void advanceKeeping(SpeakerEngine& engine, std::int64_t periods, std::vector<float>& frames) {
    while (engine.nowPeriods() < periods) {
        engine.advanceTo(std::min(periods, engine.nowPeriods() + unitPeriods));
        engine.collectFinished(frames);
    }
}

}  // namespace

std::vector<LoggedRun> sweepRunsOf(const std::vector<ToneLogRow>& rows) {
    std::vector<LoggedRun> runs;
    bool open = false;
    for (const ToneLogRow& row : rows) {
        if (row.kind == ToneKind::step) {
            if (row.step == 1 || !open) {
                runs.emplace_back();
                open = true;
            }
            runs.back().rows.push_back(row);
        } else if (open && row.kind == ToneKind::closing) {
            runs.back().rows.push_back(row);
            open = false;
        } else if (open && row.kind == ToneKind::silence) {
            runs.back().rows.push_back(row);
        } else {
            open = false;  // another screen's tone: the run ended without its closing tone
        }
    }
    return runs;
}

int logSampleRate(const std::vector<ToneLogRow>& rows) {
    for (auto row = rows.rbegin(); row != rows.rend(); ++row)
        if (row->seconds > 1)
            return static_cast<int>(std::lround(static_cast<double>(row->sample) / row->seconds));
    return 48000;
}

PlayedRun replayRun(const LoggedRun& run, int logRate, const SpeakerSound& sound, int sampleRate,
                    double& originFrame) {
    PlayedRun played;
    played.sampleRate = sampleRate;
    std::vector<const ToneLogRow*> tones;
    for (const ToneLogRow& row : run.rows)
        if (sounds(row)) tones.push_back(&row);
    if (tones.empty()) return played;
    // The timer's pitch mode sounds 1193182 / D; any other pitch in the log is the exact mode's.
    bool timer = std::all_of(tones.begin(), tones.end(), [](const ToneLogRow* row) {
        double timerPitch = static_cast<double>(timerHz) / row->divisor;
        return std::fabs(row->soundingHz - timerPitch) <= 1e-6 * timerPitch + 2e-6;
    });
    SpeakerSound replayed = sound;
    replayed.pitch = timer ? PitchMode::timer : PitchMode::exact;
    replayed.channel = OutputChannel::both;
    const double framesPerUnit = static_cast<double>(unitPeriods) * sampleRate / timerHz;
    const double logUnitsPerFrame =
        static_cast<double>(timerHz) / (static_cast<double>(unitPeriods) * logRate);
    const double scale = static_cast<double>(sampleRate) / logRate;

    std::size_t first = 0;
    int segment = 0;
    std::int64_t originWhole = 0;
    while (first < tones.size()) {
        // One segment: tones that follow one another, or after a hold, without the player going idle.
        std::size_t last = first;
        std::vector<std::int64_t> startPeriods{unitPeriods};  // an idle player starts a unit after a tick
        while (last + 1 < tones.size()) {
            const ToneLogRow& before = *tones[last];
            const ToneLogRow& next = *tones[last + 1];
            double units = static_cast<double>(next.sample - before.sample) * logUnitsPerFrame;
            if (units - before.units > longestHoldUnits) break;
            startPeriods.push_back(startPeriods.back() + std::llround(units) * unitPeriods);
            ++last;
        }
        SpeakerShared shared;
        SpeakerEngine engine(shared, sampleRate, nullptr, replayed);
        std::vector<float> frames;
        for (std::size_t i = first; i <= last; ++i) {
            const ToneLogRow& row = *tones[i];
            std::int64_t at = startPeriods[i - first];
            // Queued just before the boundary where the player takes it (or, for the first, before the
            // tick on which it starts).
            if (i > first) advanceKeeping(engine, at - 1, frames);
            shared.queue.push({row.divisor, row.units, 0, timer ? row.screenHz : row.soundingHz});
        }
        const ToneLogRow& end = *tones[last];
        std::int64_t endPeriods = startPeriods.back() + static_cast<std::int64_t>(end.units) * unitPeriods;
        advanceKeeping(engine, endPeriods + 2 * tickPeriods, frames);

        // Where the engine's frame 0 lies on the output's timeline at this rate.
        double segmentOrigin = static_cast<double>(tones[first]->sample) * scale -
                               unitPeriods * static_cast<double>(sampleRate) / timerHz;
        // The row's sample is the first frame at or after the tone's start, less than a frame after it.
        auto whole = static_cast<std::int64_t>(std::floor(segmentOrigin + 1e-9));
        if (first == 0) {
            originWhole = whole;
            originFrame = static_cast<double>(whole);
        }
        std::int64_t offset = whole - originWhole;
        if (offset < 0) offset = 0;
        std::size_t needed = static_cast<std::size_t>(offset) + frames.size();
        if (played.frames.size() < needed) played.frames.resize(needed, 0.0f);
        for (std::size_t i = 0; i < frames.size(); ++i)
            played.frames[static_cast<std::size_t>(offset) + i] += frames[i];
        for (std::size_t i = first; i <= last; ++i) {
            const ToneLogRow& row = *tones[i];
            if (row.kind != ToneKind::step) continue;
            double start = static_cast<double>(offset) +
                           static_cast<double>(startPeriods[i - first]) * sampleRate / timerHz;
            played.steps.push_back({start, start + row.units * framesPerUnit, row.soundingHz, segment});
        }
        ++segment;
        first = last + 1;
    }
    return played;
}

}  // namespace tongen
