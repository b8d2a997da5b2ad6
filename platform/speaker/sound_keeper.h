#pragma once
// What is kept beside the sound: the tone log (--log, a CSV row for each tone as it begins to sound)
// and the frames handed to the sound device (--record, a WAV file). The context that renders hands both
// over through lock-free rings (it never blocks and never allocates); a thread of the keeper's own
// writes them, a row within 100 ms of its tone, and keeps the files whole.
//
// Threads: open, start, stop and the notices belong to the program thread; starts() and handFrames to
// whichever context renders (one at a time); the keeper's thread to itself.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/speaker.h"
#include "platform/speaker/speaker_private.h"
#include "platform/speaker/tone_log_rows.h"
#include "platform/speaker/tone_starts.h"

namespace tongen {

class WavFile;

// What else follows the kept sound, on the keeper's thread (the live measurement): each tone log row, and
// the output's frames as they are handed to the device.
class KeptSoundListener {
  public:
    virtual ~KeptSoundListener() = default;
    // Once, at the sink's start (program thread): the output's rate and channels.
    virtual void begin(int sampleRate, int channels) = 0;
    virtual void row(const ToneLogRow& row) = 0;
    // `count` frames of the output from frame `first` on, handed over at `handedNanoseconds`
    // (CLOCK_MONOTONIC); null samples: silence.
    virtual void frames(std::int64_t first, const float* samples, std::int64_t count,
                        std::int64_t handedNanoseconds) = 0;
    // After each pass over what was handed, and a last time when the keeper stops.
    virtual void pass() = 0;
};

class SoundKeeper {
  public:
    // Null, with a message, when a file cannot be written (see WavFile for the recording's rules).
    static std::unique_ptr<SoundKeeper> open(const SoundKeeping& keeping, int sampleRate, int channels,
                                             PitchMode pitch, std::string& error);
    ~SoundKeeper();
    SoundKeeper(const SoundKeeper&) = delete;
    SoundKeeper& operator=(const SoundKeeper&) = delete;

    // The render context's side.
    ToneStartRing* starts() { return logFd_ >= 0 || listener_ ? &starts_ : nullptr; }
    // `frames` frames of the output, as handed to the device at `handedNanoseconds`; null samples:
    // silence (the device closed or lost for that long).
    void handFrames(const float* samples, std::int64_t frames, std::int64_t handedNanoseconds = 0);

    void start();
    // Writes what is still waiting and closes both files.
    void stop();
    // After stop: what went wrong, for the user ("" if nothing), and whether anything asked for was lost.
    std::string notices() const;
    bool failed() const { return failed_; }
    // Rows the player could not hand over (the log's thread fell behind), counted by the sink.
    void addLostRows(std::uint64_t rows) { lostRows_ += rows; }

  private:
    SoundKeeper(int sampleRate, int channels, PitchMode pitch);
    void run();
    void drain();
    void writeRows();
    void writeFrames();

    static constexpr int blockFrames = 1024;
    struct Block {
        std::int64_t frames;
        std::int64_t handedNanoseconds;
        bool silent;
        float samples[blockFrames * 2];
    };

    int sampleRate_;
    int channels_;
    PitchMode pitch_;
    std::string logPath_;
    int logFd_ = -1;
    std::unique_ptr<WavFile> record_;
    KeptSoundListener* listener_ = nullptr;
    std::int64_t framesKept_ = 0;  // the keeper's thread's: the output frame the next block begins at
    ToneStartRing starts_;
    SpscRing<Block> blocks_;
    std::atomic<std::uint64_t> lostFrames_{0};  // the render context's; blocks the ring had no room for
    std::uint64_t lostRows_ = 0;
    std::string logFailure_;
    bool failed_ = false;
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

}  // namespace tongen
