// The program's end on every way out: its exit status, its one-line report, and the sound, the printer
// and the console host let go before anything is reported.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/program.h"
#include "platform/console/console_host.h"
#include "platform/printer.h"
#include "platform/speaker.h"

namespace tongen {
namespace {

// A console host that only counts what it is asked; installed to see that the end lets it go.
class IdleHost : public ConsoleHost {
  public:
    bool pollKey(std::string&) override { return false; }
    void idleWait() override {}
    void present(const ConsoleState&) override {}
};

class WatchedPrinter : public PrinterDevice {
  public:
    WatchedPrinter(bool& destroyed, std::string lost) : destroyed_(destroyed), lost_(std::move(lost)) {}
    ~WatchedPrinter() override { destroyed_ = true; }
    void sendByte(unsigned char) override {}
    std::string endJob(int) override { return std::exchange(lost_, {}); }

  private:
    bool& destroyed_;
    std::string lost_;  // what the job's end reports: "" for a print the printer took whole
};

struct Ending {
    std::exception_ptr failure;
    int status;
    std::string report;  // what goes to standard error
    const char* what;
    std::string lostPrint = "";  // the printer's job is lost at its end, for this reason
};

template <class E>
std::exception_ptr thrown(E e) {
    return std::make_exception_ptr(e);
}

TEST(ProgramEnd, StatusAndReportForEveryWayOut) {
    const Ending endings[] = {
        {nullptr, 0, "", "the exit sequence"},
        {thrown(ProgramInterrupted{15}), 143, "", "SIGTERM"},
        {thrown(ProgramInterrupted{1}), 129, "", "the terminal gone, as SIGHUP"},
        {thrown(std::logic_error("a screen returned without entering the next one")), 70,
         "tongen: internal error: a screen returned without entering the next one\n",
         "the trampoline's fault"},
        {thrown(IllegalFunctionCall("locate(26, 1)")), 70, "tongen: internal error: locate(26, 1)\n",
         "the platform's range error"},
        {thrown(std::bad_alloc()), 70, "tongen: internal error: std::bad_alloc\n", "memory exhausted"},
        {thrown(42), 70, "tongen: internal error: an exception of unknown type\n", "not an exception class"},
        {nullptr, 1, "tongen: print job notes-3 was lost: the scheduler went away\n",
         "a print lost at its end", "print job notes-3 was lost: the scheduler went away"},
        {thrown(ProgramInterrupted{2}), 130, "tongen: print job notes-3 was lost: cancelled\n",
         "a print lost at the end of Ctrl+C keeps the signal's status",
         "print job notes-3 was lost: cancelled"},
    };
    for (const auto& ending : endings) {
        IdleHost host;
        installConsoleHost(&host);
        bool printerGone = false;
        installPrinter(std::make_unique<WatchedPrinter>(printerGone, ending.lostPrint));
        testing::internal::CaptureStderr();
        int status = endProgram(ending.failure);
        std::string report = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, ending.status) << ending.what;
        EXPECT_EQ(report, ending.report) << ending.what;
        EXPECT_EQ(consoleHost(), nullptr) << ending.what << ": the console host is still installed";
        EXPECT_TRUE(printerGone) << ending.what << ": the printer is still installed";
    }
}

// A failure while a long tone sounds: the end cuts the sound rather than letting it play out, and the
// WAV file is whole.
TEST(ProgramEnd, FailureCutsTheSound) {
    std::string path =
        (std::filesystem::temp_directory_path() / ("tongen-end-" + std::to_string(getpid()) + ".wav"))
            .string();
    std::string error;
    ASSERT_TRUE(startSpeaker("wav:" + path, error)) << error;
    playTone(440, 100);  // 5.5 s
    testing::internal::CaptureStderr();
    int status = endProgram(thrown(std::runtime_error("boom")));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tongen: internal error: boom\n");
    EXPECT_EQ(status, 70);
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    sf_close(file);
    std::filesystem::remove(path);
    EXPECT_LT(info.frames, 48000) << "the tone sounded on after the failure";
}

}  // namespace
}  // namespace tongen
