#pragma once
// One sweep run measured live: the sound keeper's thread hands it what the output played, the steps as
// they complete and what the input heard; a measuring thread of its own prepares the played side of the
// steps while the run sounds (PlayedSteps), looks in what it has heard for the loop's delay, and once
// the input holds the run's last step (the delay and a margin past it), measures the rest and writes
// the run's files.
//
// Threads: the give* calls, finishNow, drop and done belong to the keeper's thread (and to the program
// thread at the end, once the keeper has stopped); they hold the run's lock only to append to what the
// measuring thread takes next, which it takes by swapping it out. Everything else is the measuring
// thread's own.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/measure/sweep_analysis.h"

namespace tongen {

// What the runs of one start report, gathered from their measuring threads.
struct MeasuredRuns {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> parts;  // run number, its part of the report
    bool failed = false;
};

struct RunTimes {
    // CLOCK_MONOTONIC nanoseconds at which the played frame 0 was handed to the output, and at which the
    // input frame 0 arrived: the delay told is measured from the one to the other.
    double handedNanoseconds = 0;
    double arrivedNanoseconds = 0;
};

class RunMeasure {
  public:
    RunMeasure(int number, int sampleRate, std::string stem, MeasuredRuns& results);
    ~RunMeasure();  // drops the run unless it is to be finished now, and waits for its thread
    RunMeasure(const RunMeasure&) = delete;
    RunMeasure& operator=(const RunMeasure&) = delete;

    // The played frames from frame 0 on, mono, in order.
    void givePlayed(const float* frames, std::int64_t count);
    // A step whose end is known (the next tone has begun), in order.
    void giveStep(const SweepStep& step);
    // The input frames from frame 0 on, in order; `times` once, with or before the first.
    void giveInput(const float* frames, std::int64_t count, const RunTimes& times);
    // No step follows.
    void giveEnd();
    // Measures with what has been given, without waiting for more input (the program ends).
    void finishNow();
    // The run is left unmeasured (the program ends while it still sounds); not after finishNow.
    void drop();
    // The files are written (or the measurement failed) and the thread has nothing more to do.
    bool done() const { return done_.load(std::memory_order_acquire); }

  private:
    void main();
    void look();
    bool heardToTheEnd() const;
    bool measure();

    const int number_, rate_;
    const std::string stem_;
    MeasuredRuns& results_;

    std::mutex mutex_;
    std::condition_variable given_;
    // Handed over under the lock.
    std::vector<float> playedGiven_, inputGiven_;
    std::vector<SweepStep> stepsGiven_;
    RunTimes timesGiven_;
    bool ended_ = false, now_ = false, dropped_ = false;
    std::atomic<bool> done_{false};

    // The measuring thread's.
    PlayedRun played_;
    std::vector<float> input_;
    PlayedSteps prepared_;
    RunTimes times_;
    bool endedSeen_ = false;
    std::size_t nextLook_ = 0;  // the next piece of the played frames to look for the delay with
    double lookedDelay_ = -1;   // input frame at which the played frame 0 arrived, by the last look found
    std::int64_t needed_ = 0;   // input frames the measurement waits for (0: not yet known)
    bool retried_ = false;

    std::thread thread_;
};

}  // namespace tongen
