// Interim: CUPS queues are not reached yet; every character fails as a device error.
#include "platform/printer_devices.h"

namespace tongen {

namespace {
class CupsPrinter : public PrinterDevice {
  public:
    void sendByte(unsigned char) override { throw PrinterError{printerIoError}; }
    void endJob() override {}
};
}  // namespace

std::unique_ptr<PrinterDevice> makeCupsPrinter(const std::string&) {
    return std::make_unique<CupsPrinter>();
}

}  // namespace tongen
