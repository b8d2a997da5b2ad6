#pragma once
// Every WAV file tongen writes, written with libsndfile: 32-bit float as the speaker renders it, or PCM
// rounded to the nearest step (16-bit with TPDF dither). Its header is rewritten about once a second of
// sound, when the writer rests and at the close, so a file cut off by a kill is still valid and at most
// a second short of what it holds; a full disk leaves a header that matches the whole frames kept. A path
// another tongen is writing is refused (an advisory lock on the file, held until close), and so is a FIFO
// nobody reads, which would block the start.
//
// Threads: open and close belong to the program thread; write to the one context that renders (the
// pacing thread). They never overlap: the renderer is stopped before close.
#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/speaker.h"

namespace tongen {

class WavFile {
  public:
    // The file at `path`, created or emptied once it is locked. Null, with a message, when it cannot
    // be written, is locked by another writer or is a FIFO without a reader.
    static std::unique_ptr<WavFile> open(const std::string& path, int sampleRate, int channels,
                                         SampleFormat format, std::string& error);
    ~WavFile();
    WavFile(const WavFile&) = delete;
    WavFile& operator=(const WavFile&) = delete;

    // Appends `frames` frames of samples in -1 .. 1. After a write fails nothing more is written: the
    // recording has stopped. Never allocates.
    void write(const float* samples, std::int64_t frames);
    // The header made to match every frame written so far, as write does about once a second: for a
    // writer that rests (the speaker idle), so the file is whole meanwhile. Never allocates.
    void updateHeader();
    // Finishes the file: a header that matches the whole frames it holds, the lock released. Safe to
    // call twice.
    void close();

    bool failed() const { return failed_; }
    const std::string& path() const { return path_; }
    // After close: the seconds of sound the file keeps.
    double secondsKept() const;
    // After a failed write and close: what happened and how much the file keeps, for the user.
    std::string failureNotice() const;
    // Samples that lay beyond the format's full scale and were set to it (the speaker's levels leave
    // none).
    std::uint64_t clippedSamples() const { return clipped_; }

  private:
    WavFile(std::string path, int fd, int sampleRate, int channels, SampleFormat format);
    void writeCodes(const float* samples, std::int64_t frames);
    void fail();
    void repairHeader();

    std::string path_;
    int fd_;  // ours, locked; libsndfile writes through it but leaves it open
    SNDFILE* file_ = nullptr;
    int sampleRate_;
    int channels_;
    SampleFormat format_;
    std::int64_t bytesPerSample_;
    std::vector<int> codes_;                      // PCM: one block's samples as libsndfile's 32-bit codes
    std::uint64_t dither_ = 0x9e3779b97f4a7c15u;  // the 16-bit dither's random state (xorshift64)
    std::uint64_t clipped_ = 0;
    std::int64_t framesSinceHeader_ = 0;
    std::int64_t headerBytes_ = 0;  // the data chunk begins here
    std::int64_t factCountAt_ = 0;  // a float file's frame count in its fact chunk (0: none)
    std::int64_t dataBytes_ = 0;    // after close: what the header says and the file holds
    bool failed_ = false;
    std::string failure_;
};

}  // namespace tongen
