#pragma once
// The printer devices behind makePrinterDevice; printer.cpp picks one by the TONGEN_PRINTER value.
#include <memory>
#include <string>

#include "platform/printer.h"

namespace tongen {

// How long one character (or one CUPS call) may keep the program thread waiting.
inline constexpr int printerWaitMilliseconds = 2000;

// No printer: every character fails as not ready (time-out).
std::unique_ptr<PrinterDevice> makeNoPrinter();
// A device node or a file, written a character at a time. Files are created or appended to; a path in
// /dev is a device node and is never created.
std::unique_ptr<PrinterDevice> makeFilePrinter(const std::string& path);
// A CUPS queue, one RAW job from the first character to endJob; "" is the default destination.
std::unique_ptr<PrinterDevice> makeCupsPrinter(const std::string& queue);

// The printer error for a failed system call on a device or file.
int printerErrorForErrno(int error);

}  // namespace tongen
