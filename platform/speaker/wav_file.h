#pragma once
// The WAV sink's file: 16-bit PCM written with libsndfile, whose header always matches the samples the
// file holds, also when the disk fills up. A path another tongen is writing is refused (an advisory
// lock on the file, held until close), and so is a FIFO nobody reads, which would block the start.
//
// Threads: open and close belong to the program thread; write to the one context that renders (the
// pacing thread). They never overlap: the renderer is stopped before close.
#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <string>

namespace tongen {

class WavFile {
  public:
    // The file at `path`, created or emptied once it is locked. Null, with a message, when it cannot
    // be written, is locked by another writer or is a FIFO without a reader.
    static std::unique_ptr<WavFile> open(const std::string& path, int sampleRate, int channels,
                                         std::string& error);
    ~WavFile();
    WavFile(const WavFile&) = delete;
    WavFile& operator=(const WavFile&) = delete;

    // Appends `frames` frames. After a write fails nothing more is written: the recording has stopped.
    void write(const float* samples, std::int64_t frames);
    // Finishes the file: a header that matches the whole frames it holds, the lock released. Safe to
    // call twice.
    void close();

    bool failed() const { return failed_; }
    // After close: the seconds of sound the file keeps.
    double secondsKept() const;
    // After a failed write and close: what happened and how much the file keeps, for the user.
    std::string failureNotice() const;

  private:
    WavFile(std::string path, int fd, int sampleRate, int channels);
    void repairHeader();

    std::string path_;
    int fd_;  // ours, locked; libsndfile writes through it but leaves it open
    SNDFILE* file_ = nullptr;
    int sampleRate_;
    int channels_;
    std::int64_t headerBytes_ = 0;  // the data chunk begins here
    std::int64_t dataBytes_ = 0;    // after close: what the header says and the file holds
    bool failed_ = false;
    std::string failure_;
};

}  // namespace tongen
