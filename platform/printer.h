#pragma once
// The printer: 80-column lines sent a character at a time to a CUPS queue or a device or file, chosen by
// TONGEN_PRINTER. All of it belongs to the program thread; no call blocks the screen for more than 2 s.
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tongen {

// The fit rule against the printer line, then each character unchanged; codes below 32 are no column.
void printerText(std::string_view text);
void printerNumber(double x);  // the single-precision number text
void printerNewLine();         // carriage return and line feed
// The current job is complete (the note list is left or its last line is sent); the next character
// begins a new one. Never throws: a job that cannot be finished is a lost print, kept for
// takePrinterNotices.
void printerEndJob();
// The prints lost since the last call when their jobs were finished: one line for the user once the
// terminal is released, "" when every finished job was taken. A failure at a character is no notice
// here: the caller's error path has shown it.
std::string takePrinterNotices();

// Where the characters go. A job opens at its first character; sendByte throws PrinterError.
class PrinterDevice {
  public:
    virtual ~PrinterDevice() = default;
    virtual void sendByte(unsigned char byte) = 0;
    // Finishes the open job, if any: "" once the printer has taken it all, else what was lost and why.
    virtual std::string endJob() = 0;
};

// The device chosen by a TONGEN_PRINTER value ("" when unset).
std::unique_ptr<PrinterDevice> makePrinterDevice(std::string_view setting);
// Replaces the printer (tests install their own); also resets the line's column count. The old device's
// job is finished as by printerEndJob, then the device is destroyed.
void installPrinter(std::unique_ptr<PrinterDevice> device);
// Installs makePrinterDevice(getenv("TONGEN_PRINTER")).
void installPrinterFromEnvironment();

}  // namespace tongen
