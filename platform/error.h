#pragma once
// The platform's errors, the system's own numbered errors: the console, the speaker and the printer
// throw them and the screens (or the end of the program) meet them, whichever service raised them.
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

// A printer failure. The codes are the system's own: 24 time-out, 27 out of paper, 57 device I/O error.
struct PrinterError {
    int code;
};
inline constexpr int printerTimeOut = 24;
inline constexpr int printerOutOfPaper = 27;
inline constexpr int printerIoError = 57;

}  // namespace tongen
