/*
 * Takes tone starts and output frames out of two rings and turns them into CSV rows, a WAV
 * recording and calls to a listener. open prepares the files, start launches the thread, and run
 * drains both rings at a steady pace until stop sets quit_. Each ring has one reader at a time:
 * the keeper's thread while it runs, otherwise the caller of stop. Rendering has to end before
 * stop, because the last drain is the last look at the rings. Failures are gathered in members
 * that the program thread reads after the join.
 */
#include "platform/speaker/sound_keeper.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/signal_scope.h"
#include "platform/speaker/tone_log_rows.h"
#include "platform/speaker/wav_file.h"

namespace tongen {

namespace {

// The keeper's thread looks this often: a row is in the file within this much (and well within 100 ms)
// of the render call that began its tone.
constexpr auto keeperInterval = std::chrono::milliseconds(20);
// Room for about 1.3 s of tones at their fastest (5 units each) and 10 s of frames at 48 kHz.
constexpr std::uint32_t startCapacity = 1024;
// 512 blocks of 1024 frames are 524,288 frames, about 10.9 s at 48 kHz. A shorter hand-over still
// takes a whole block, so small render calls shorten that time.
constexpr std::uint32_t blockCapacity = 512;

// Carries on after a partial write: of 100 bytes with 60 taken, the loop goes round again for the
// other 40.
bool writeAll(int fd, const char* text, std::size_t length) {
    while (length > 0) {
        ssize_t written = ::write(fd, text, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

SoundKeeper::SoundKeeper(int sampleRate, int channels, PitchMode pitch)
    : sampleRate_(sampleRate),
      channels_(channels),
      pitch_(pitch),
      starts_(startCapacity),
      blocks_(blockCapacity) {}

std::unique_ptr<SoundKeeper> SoundKeeper::open(const SoundKeeping& keeping, int sampleRate, int channels,
                                               PitchMode pitch, std::string& error) {
    std::unique_ptr<SoundKeeper> keeper(new SoundKeeper(sampleRate, channels, pitch));
    keeper->listener_ = keeping.listener;
    if (!keeping.recordPath.empty()) {
        keeper->record_ = WavFile::open(keeping.recordPath, sampleRate, channels, wavSampleFormat(), error);
        if (!keeper->record_) return nullptr;
    }
    if (!keeping.logPath.empty()) {
        // Not blocking: a FIFO nobody reads is refused at once rather than holding the start.
        int fd = ::open(keeping.logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
        // Blocking is restored once the open has succeeded; otherwise a full pipe would give
        // EAGAIN, which writeAll takes for a failure.
        int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
        if (fd < 0 || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            error = "cannot write the tone log " + keeping.logPath + ": " + std::strerror(errno);
            if (fd >= 0) ::close(fd);
            return nullptr;
        }
        // From here the keeper owns the descriptor, so the failure below returns without closing
        // it: the destructor's stop does that.
        keeper->logFd_ = fd;
        keeper->logPath_ = keeping.logPath;
        std::string header = std::string(toneLogHeader()) + "\n";
        if (!writeAll(fd, header.data(), header.size())) {
            error = "cannot write the tone log " + keeping.logPath + ": " + std::strerror(errno);
            return nullptr;
        }
    }
    if (keeper->listener_) keeper->listener_->begin(sampleRate, channels);
    return keeper;
}

SoundKeeper::~SoundKeeper() {
    stop();
}

void SoundKeeper::handFrames(const float* samples, std::int64_t frames, std::int64_t handedNanoseconds) {
    if (!record_ && !listener_) return;
    while (frames > 0) {
        Block* block = blocks_.claim();
        // A full ring drops the rest of this call and keeps what was published: 3000 frames with
        // two places free leave 2048 kept and 952 counted as lost.
        if (!block) {
            lostFrames_.fetch_add(static_cast<std::uint64_t>(frames), std::memory_order_relaxed);
            return;
        }
        if (!samples) {
            // Silence of any length is one block.
            block->frames = frames;
            block->handedNanoseconds = handedNanoseconds;
            // The sample array keeps its old contents here, so a reader must check this flag
            // before touching it.
            block->silent = true;
            blocks_.publish();
            return;
        }
        // 2500 frames become blocks of 1024, 1024 and 452; at 48 kHz the second is stamped
        // 21,333,333 ns after the first.
        std::int64_t count = std::min<std::int64_t>(frames, blockFrames);
        block->frames = count;
        block->handedNanoseconds = handedNanoseconds;
        block->silent = false;
        // The array has room for two channels, so channels_ must not exceed 2.
        std::memcpy(block->samples, samples, static_cast<std::size_t>(count * channels_) * sizeof(float));
        blocks_.publish();
        samples += count * channels_;
        frames -= count;
        handedNanoseconds += count * 1'000'000'000 / sampleRate_;
    }
}

void SoundKeeper::start() {
    thread_ = startThreadWithoutSignals([this] { run(); });
}

void SoundKeeper::run() {
    pthread_setname_np(pthread_self(), "tongen-keeper");
    auto next = std::chrono::steady_clock::now();
    while (!quit_.load(std::memory_order_acquire)) {
        drain();
        next += keeperInterval;
        auto now = std::chrono::steady_clock::now();
        // A late pass does not cause a burst of catching up: if the first takes 50 ms, the 20 ms
        // mark is moved to 50 and the one after falls at 70.
        if (next < now) next = now;
        std::this_thread::sleep_until(next);
    }
    // Picks up what was handed over between the last pass and the sight of quit_.
    drain();
}

void SoundKeeper::drain() {
    writeRows();
    writeFrames();
    if (listener_) listener_->pass();
}

void SoundKeeper::writeRows() {
    std::string text;
    while (const ToneStart* start = starts_.front()) {
        ToneLogRow row;
        row.sample = firstFrameAt(start->periods, sampleRate_) + start->stamp.frameOffset;
        row.seconds = static_cast<double>(row.sample) / sampleRate_;
        // The stamp ties a clock time to firstFrame; a tone 4800 frames later at 48 kHz gets 0.1 s
        // more.
        row.clockSeconds = start->stamp.clockSeconds +
                           static_cast<double>(row.sample - start->stamp.firstFrame) / sampleRate_;
        row.kind = start->kind;
        // A zero divisor marks a start without a pitch; its pitch fields keep their defaults, and
        // soundingHz is spared a division by zero.
        if (start->divisor != 0) {
            row.screenHz = start->exactHz;
            row.soundingHz = soundingHz(pitch_, start->divisor, start->exactHz);
            row.divisor = start->divisor;
            row.units = start->units;
            row.step = start->step;
        }
        // The slot may be reused once released, so everything needed from start is copied into row
        // first.
        starts_.release();
        if (listener_) listener_->row(row);
        char line[toneLogLineLength];
        text.append(line, formatToneLogRow(row, line));
    }
    // Checked after the loop so that the ring is emptied and the listener served even without a
    // log or after its first failure.
    if (text.empty() || logFd_ < 0 || !logFailure_.empty()) return;
    if (!writeAll(logFd_, text.data(), text.size())) {
        logFailure_ = std::strerror(errno);
        failed_ = true;
    }
}

void SoundKeeper::writeFrames() {
    static const float silence[blockFrames * 2] = {};
    while (const Block* block = blocks_.front()) {
        if (record_ && block->silent) {
            // A silent block can be longer than the buffer, so it is written in pieces.
            for (std::int64_t left = block->frames; left > 0; left -= blockFrames)
                record_->write(silence, std::min<std::int64_t>(left, blockFrames));
        } else if (record_) {
            record_->write(block->samples, block->frames);
        }
        if (listener_)
            listener_->frames(framesKept_, block->silent ? nullptr : block->samples, block->frames,
                              block->handedNanoseconds);
        framesKept_ += block->frames;
        // Released last, since the recording and the listener read straight from the slot.
        blocks_.release();
    }
}

void SoundKeeper::stop() {
    // record_ stays set after closing because notices still asks it, so with a recording a second
    // stop, such as the destructor's, passes this check and closes it again.
    if (!thread_.joinable() && logFd_ < 0 && !record_) return;
    quit_.store(true, std::memory_order_release);
    if (thread_.joinable())
        thread_.join();
    else
        drain();
    if (logFd_ >= 0) {
        // close can report a write error that came late; an earlier failure keeps its own message.
        if (::close(logFd_) != 0 && logFailure_.empty()) {
            logFailure_ = std::strerror(errno);
            failed_ = true;
        }
        logFd_ = -1;
    }
    if (record_) {
        record_->close();
        // Lost frames count as a failure just for a recording, not for a listener alone.
        if (record_->failed() || lostFrames_.load() > 0) failed_ = true;
    }
    if (lostRows_ > 0) failed_ = true;
}

std::string SoundKeeper::notices() const {
    std::string said;
    auto add = [&said](const std::string& notice) {
        if (notice.empty()) return;
        if (!said.empty()) said += "; ";
        said += notice;
    };
    if (!logFailure_.empty())
        add("writing the tone log " + logPath_ + " failed (" + logFailure_ + "), so the log stopped there");
    if (lostRows_ > 0) add("the tone log lost " + std::to_string(lostRows_) + " rows, written too slowly");
    if (record_) {
        add(record_->failureNotice());
        if (std::uint64_t lost = lostFrames_.load())
            add("the recording lost " + std::to_string(lost) + " frames, written too slowly");
    }
    return said;
}

}  // namespace tongen
