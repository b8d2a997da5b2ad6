#pragma once
// The platform's errors, the system's own numbered errors and the signal that ends the program: the
// console, the speaker and the printer throw them and the screens (or the end of the program) meet them,
// whichever service raised them.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace tongen {

// The illegal-function-call error (5): a caller passed a value outside a service's range. The screens
// never do, so this is a programming error and is never caught by screen code.
class IllegalFunctionCall : public std::logic_error {
  public:
    explicit IllegalFunctionCall(const std::string& what) : std::logic_error(what) {}
    int code() const { return 5; }
};

// A signal that ends the program, thrown from the console host's checkEvents where the program thread
// waits (exit status 128 + signalNumber).
struct ProgramInterrupted {
    int signalNumber;
};

// A printer failure. The codes are the system's own: 24 time-out, 27 out of paper, 57 device I/O error.
struct PrinterError {
    int code;
};
inline constexpr int printerTimeOut = 24;
inline constexpr int printerOutOfPaper = 27;
inline constexpr int printerIoError = 57;

// Whether a system error says that no file descriptor was left: the process's (EMFILE) or the whole
// system's (ENFILE). A library that fails for want of one says something else (a terminal entry not
// found, a sound server not reached); the start tells it by this cause instead.
inline bool outOfFileDescriptors(int errorNumber) {
    return errorNumber == EMFILE || errorNumber == ENFILE;
}
// Whether the process has no file descriptor to spare right now, by opening one: the error if not
// (EMFILE or ENFILE), else 0. For a library whose failure does not keep its error number.
inline int fileDescriptorShortage() {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    return outOfFileDescriptors(errno) ? errno : 0;
}
// That cause in the program's words, with the limit the user can raise.
inline std::string tooManyOpenFiles(int errorNumber) {
    if (errorNumber == ENFILE) return "too many open files on the system (its table of open files is full)";
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    return "too many open files (ulimit -n allows " + std::to_string(limit.rlim_cur) + ")";
}

}  // namespace tongen
