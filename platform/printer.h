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
// The current job is complete (the note list is left or its last line is sent, or a character has
// failed); the next character begins a new one. `jobLines` is how many lines the whole job was to
// have (the note list's 107), for the notice of a job that went wrong; 0 when the caller does not say.
// Never throws: a job that cannot be finished is a lost print, kept for takePrinterNotices.
void printerEndJob(int jobLines = 0);
// The prints lost or failed part way since the last call, as far as they are known once the printer
// has been let go (installPrinter): one line for the user once the terminal is released, "" when every
// job was taken whole. A device or file that fails at a character is no notice: the caller's error
// path has shown it, and nothing is left of it elsewhere; a CUPS job that failed part way is, since
// the scheduler holds it.
std::string takePrinterNotices();

// Where the characters go. A job opens at its first character; sendByte throws PrinterError.
class PrinterDevice {
  public:
    virtual ~PrinterDevice() = default;
    virtual void sendByte(unsigned char byte) = 0;
    // Finishes the open job, if any (also one whose character has just failed): "" once the printer
    // has taken it all or while its outcome is still to come, else what was lost and why. `jobLines`
    // as for printerEndJob.
    virtual std::string endJob(int jobLines) = 0;
    // Before the device goes: the notices of jobs that endJob did not give, once their outcome is
    // known or after 2 s in all; "" for none.
    virtual std::string lastNotices() { return {}; }
};

// The device chosen by a TONGEN_PRINTER value ("" when unset).
std::unique_ptr<PrinterDevice> makePrinterDevice(std::string_view setting);
// Replaces the printer (tests install their own); also resets the line's column count. The old device's
// job is finished as by printerEndJob, its last notices are kept, then the device is destroyed.
void installPrinter(std::unique_ptr<PrinterDevice> device);

}  // namespace tongen
