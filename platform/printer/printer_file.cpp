// A device node or a file as the printer. Opened non-blocking at the first character of a job and
// written a byte at a time; a device that takes no byte within 2 s is a time-out. Program thread only.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "platform/printer/printer_devices.h"

namespace tongen {

int printerErrorForErrno(int error) {
    switch (error) {
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return printerOutOfPaper;
        case ENXIO:  // also a FIFO without a reader
        case EBUSY:
        case ETIMEDOUT:
        case EAGAIN:
            return printerTimeOut;
        default:  // ENOENT, EISDIR, EACCES, EIO, EPIPE ...
            return printerIoError;
    }
}

namespace {

using Clock = std::chrono::steady_clock;

class FilePrinter : public PrinterDevice {
  public:
    explicit FilePrinter(std::string path) : path_(std::move(path)) {}
    ~FilePrinter() override {
        if (fd_ >= 0) ::close(fd_);
    }

    void sendByte(unsigned char byte) override {
        const auto deadline = Clock::now() + std::chrono::milliseconds(printerWaitMilliseconds);
        if (fd_ < 0) open();
        for (;;) {
            ssize_t written = ::write(fd_, &byte, 1);
            if (written == 1) return;
            if (written < 0 && errno == EINTR) continue;
            if (written < 0 && errno != EAGAIN) fail(errno);
            // The device is busy: wait for it to take the byte, but never past the deadline.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) fail(ETIMEDOUT);
            pollfd ready{fd_, POLLOUT, 0};
            int polled = ::poll(&ready, 1, static_cast<int>(left.count()) + 1);
            if (polled < 0 && errno != EINTR) fail(errno);
            if (polled > 0 && (ready.revents & POLLERR) && !(ready.revents & POLLOUT)) fail(EIO);
        }
    }

    std::string endJob(int) override {
        if (fd_ < 0) return {};
        // Every byte was taken by write; a file system that stores them only later (NFS) says at
        // close that it could not.
        const int closed = ::close(fd_);
        const int error = errno;
        fd_ = -1;
        if (closed == 0 || error == EINTR) return {};
        return "the print to " + path_ + " was lost when it was closed: " + std::strerror(error);
    }

  private:
    void open() {
        // Device nodes are never created: a printer that is not there must not become a file in /dev.
        int flags = O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        if (path_.rfind("/dev/", 0) != 0) flags |= O_CREAT;
        fd_ = ::open(path_.c_str(), flags, 0666);
        if (fd_ < 0) throw PrinterError{printerErrorForErrno(errno)};
    }

    // After a failure the job is over; the next character opens the device again.
    [[noreturn]] void fail(int error) {
        ::close(fd_);
        fd_ = -1;
        throw PrinterError{printerErrorForErrno(error)};
    }

    std::string path_;
    int fd_ = -1;
};

}  // namespace

std::unique_ptr<PrinterDevice> makeFilePrinter(const std::string& path) {
    return std::make_unique<FilePrinter>(path);
}

}  // namespace tongen
