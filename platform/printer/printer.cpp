// The printer line: the fit rule, the 80-column count and the line end, over whichever device
// TONGEN_PRINTER chose. Program thread only.
#include "platform/printer.h"

#include <csignal>
#include <string>
#include <utility>

#include "platform/printer/printer_devices.h"

namespace tongen {

namespace {

constexpr int printerLineColumns = 80;

std::unique_ptr<PrinterDevice> printer;  // nullptr: no printer at all, like `none`
int lineColumns = 0;                     // printable characters sent on the current printer line
std::string lostPrints;                  // what takePrinterNotices hands on next

void sendByte(unsigned char byte) {
    if (!printer) throw PrinterError{printerTimeOut};
    printer->sendByte(byte);
}

void sendLineEnd() {
    sendByte(13);
    sendByte(10);
    lineColumns = 0;
}

class NoPrinter : public PrinterDevice {
  public:
    void sendByte(unsigned char) override { throw PrinterError{printerTimeOut}; }
    std::string endJob(int) override { return {}; }
};

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

void keepNotice(const std::string& notice) {
    if (notice.empty()) return;
    if (!lostPrints.empty()) lostPrints += "; ";
    lostPrints += notice;
}

}  // namespace

void printerText(std::string_view text) {
    // The fit rule counts every character of the text, as on the screen; only the line count
    // itself leaves out the control codes.
    if (text.size() <= printerLineColumns && lineColumns + text.size() > printerLineColumns) sendLineEnd();
    for (char character : text) {
        auto byte = static_cast<unsigned char>(character);
        sendByte(byte);
        if (byte >= 32 && ++lineColumns == printerLineColumns) sendLineEnd();
    }
}

void printerNewLine() {
    sendLineEnd();
}

void printerEndJob(int jobLines) {
    if (!printer) return;
    // The caller has nothing left to do about a job that cannot be finished; the user hears of it
    // when the program ends.
    std::string lost;
    try {
        lost = printer->endJob(jobLines);
    } catch (const PrinterError& error) {
        lost = "a print job was lost: printer error " + std::to_string(error.code) + " at its end";
    } catch (...) {
        lost = "a print job was lost at its end";
    }
    keepNotice(lost);
}

std::string takePrinterNotices() {
    return std::exchange(lostPrints, {});
}

std::unique_ptr<PrinterDevice> makeNoPrinter() {
    return std::make_unique<NoPrinter>();
}

std::unique_ptr<PrinterDevice> makePrinterDevice(std::string_view setting) {
    // A device whose reader goes away (a pipe, a socket) must give EPIPE, a printer error, and not
    // end the program.
    std::signal(SIGPIPE, SIG_IGN);
    if (setting == "none") return makeNoPrinter();
    if (startsWith(setting, "file:")) return makeFilePrinter(std::string(setting.substr(5)));
    if (startsWith(setting, "cups:")) return makeCupsPrinter(std::string(setting.substr(5)));
    if (setting.find('/') != std::string_view::npos) return makeFilePrinter(std::string(setting));
    return makeCupsPrinter(std::string(setting));
}

void installPrinter(std::unique_ptr<PrinterDevice> device) {
    // The old device's job is finished here, not in its destructor, so that a lost print is told.
    printerEndJob();
    if (printer) {
        try {
            keepNotice(printer->lastNotices());
        } catch (...) {
            keepNotice("the outcome of a print job is unknown");
        }
    }
    printer = std::move(device);
    lineColumns = 0;
}

}  // namespace tongen
