// The printer line rules on a recording device, and the device-or-file printer on real files, FIFOs
// and device nodes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/printer.h"

namespace tongen {
namespace {

namespace fs = std::filesystem;

// Keeps every byte it is sent; fails with `failCode` at byte number `failAt` (0-based), if set. Each
// job's end answers `lostAtEnd`, and the device's last notices are `lostLater`.
struct Recording {
    std::string bytes;
    int jobsEnded = 0;
    int lastJobLines = -1;  // as the last end was given it
    int failAt = -1;
    int failCode = 0;
    std::string lostAtEnd;
    std::string lostLater;
};

class RecordingPrinter : public PrinterDevice {
  public:
    explicit RecordingPrinter(Recording& recording) : recording_(recording) {}
    void sendByte(unsigned char byte) override {
        if (recording_.failAt == static_cast<int>(recording_.bytes.size())) {
            throw PrinterError{recording_.failCode};
        }
        recording_.bytes += static_cast<char>(byte);
    }
    std::string endJob(int jobLines) override {
        ++recording_.jobsEnded;
        recording_.lastJobLines = jobLines;
        return recording_.lostAtEnd;
    }
    std::string lastNotices() override { return recording_.lostLater; }

  private:
    Recording& recording_;
};

class PrinterLine : public ::testing::Test {
  protected:
    void SetUp() override { installPrinter(std::make_unique<RecordingPrinter>(recording)); }
    void TearDown() override { installPrinter(nullptr); }
    Recording recording;
};

std::string repeated(char character, int count) {
    return std::string(static_cast<std::size_t>(count), character);
}

// Runs the operations and returns the printer error code they end with, 0 for none.
int failureOf(const std::function<void()>& operations) {
    try {
        operations();
    } catch (const PrinterError& error) {
        return error.code;
    }
    return 0;
}

TEST_F(PrinterLine, FitRuleColumnCountAndLineEnds) {
    struct Case {
        const char* what;
        std::vector<std::string> texts;  // "\n" alone stands for printerNewLine
        std::string expected;
    };
    const std::string a79 = repeated('a', 79), a80 = repeated('a', 80), a78 = repeated('a', 78);
    const std::vector<Case> cases = {
        {"a line end is CR LF", {"AB", "\n"}, "AB\r\n"},
        {"a text that would pass column 80 gets a line end first", {a79, "XY"}, a79 + "\r\nXY"},
        {"a text that ends in column 80 fits, then the count ends the line", {a78, "XY"}, a78 + "XY\r\n"},
        {"80 columns end the line by themselves; a further line end leaves an empty line",
         {a80, "\n"},
         a80 + "\r\n\r\n"},
        {"a text longer than 80 is not moved, it breaks at column 80",
         {"abc", repeated('b', 81)},
         "abc" + repeated('b', 77) + "\r\n" + repeated('b', 4)},
        {"codes below 32 are no column", {a78, "\r\x01", "XY", "Z"}, a78 + "\r\x01XY\r\nZ"},
        {"a leading CR does not count",
         {"\r C  ", " ", repeated('9', 75)},
         "\r C   " + repeated('9', 75) + "\r\n"},
        {"codes 128 to 255 are columns, sent unchanged", {a79, "\x81"}, a79 + "\x81\r\n"},
        {"code 32 is a column", {a79, " "}, a79 + " \r\n"},
        {"a line end resets the count",
         {repeated('a', 50), "\n", repeated('b', 50)},
         repeated('a', 50) + "\r\n" + repeated('b', 50)},
        {"an empty text sends nothing", {a80, ""}, a80 + "\r\n"},
    };
    for (const Case& c : cases) {
        installPrinter(std::make_unique<RecordingPrinter>(recording));
        recording.bytes.clear();
        for (const std::string& text : c.texts) {
            if (text == "\n") {
                printerNewLine();
            } else {
                printerText(text);
            }
        }
        EXPECT_EQ(recording.bytes, c.expected) << c.what;
    }
}

TEST_F(PrinterLine, FailureStopsAtTheFailingCharacter) {
    recording.failAt = 2;
    recording.failCode = printerOutOfPaper;
    EXPECT_EQ(failureOf([] { printerText("ABCDE"); }), printerOutOfPaper);
    EXPECT_EQ(recording.bytes, "AB");

    // The line end of a full line fails at its LF: nothing after it goes out.
    installPrinter(std::make_unique<RecordingPrinter>(recording));
    recording.bytes.clear();
    recording.failAt = 81;
    recording.failCode = printerTimeOut;
    EXPECT_EQ(failureOf([] { printerText(repeated('a', 80) + "b"); }), printerTimeOut);
    EXPECT_EQ(recording.bytes, repeated('a', 80) + "\r");
}

TEST_F(PrinterLine, InstallingAPrinterStartsAFreshLine) {
    printerText(repeated('a', 70));
    Recording second;
    installPrinter(std::make_unique<RecordingPrinter>(second));
    printerText(repeated('b', 20));
    EXPECT_EQ(second.bytes, repeated('b', 20));
    EXPECT_EQ(recording.jobsEnded, 1) << "installing finishes the old device's job";
    printerEndJob();
    EXPECT_EQ(second.jobsEnded, 1);
    installPrinter(nullptr);  // before `second` goes
}

TEST_F(PrinterLine, JobsLostAtTheirEndAreToldOnceAndNeverThrown) {
    // Fails at the end of a job it has open.
    class ThrowingPrinter : public PrinterDevice {
      public:
        void sendByte(unsigned char) override { open_ = true; }
        std::string endJob(int) override {
            if (!std::exchange(open_, false)) return {};
            throw PrinterError{printerIoError};
        }

      private:
        bool open_ = false;
    };
    takePrinterNotices();  // whatever earlier tests left
    printerText("A");
    printerEndJob();
    EXPECT_EQ(takePrinterNotices(), "") << "a job taken whole is no notice";

    recording.lostAtEnd = "print job q-7 was lost: refused";
    recording.lostLater = "print job q-8 failed after 3 of 107 lines: gone; it was cancelled";
    printerText("B");
    printerEndJob(107);
    EXPECT_EQ(recording.lastJobLines, 107) << "the whole job's length goes to the device";
    printerText("C");
    // Ends the job still open, as the program end does, and keeps the notices the device gives last.
    installPrinter(std::make_unique<ThrowingPrinter>());
    EXPECT_EQ(recording.lastJobLines, 0) << "a length the caller did not give";
    printerText("D");
    EXPECT_NO_THROW(printerEndJob());
    EXPECT_EQ(takePrinterNotices(),
              "print job q-7 was lost: refused; print job q-7 was lost: refused; "
              "print job q-8 failed after 3 of 107 lines: gone; it was cancelled; "
              "a print job was lost: printer error 57 at its end");
    EXPECT_EQ(takePrinterNotices(), "") << "each is told once";
}

TEST_F(PrinterLine, NumbersGoInTheSinglePrecisionFormUnderTheFitRule) {
    // The note list's frequencies as it stores them: rounded to single precision, printed to 7 digits.
    auto note = [](int index) { return static_cast<float>(0.96463 * std::pow(1.05946309, index)); };
    struct Case {
        double x;
        std::string text;
    };
    const std::vector<Case> cases = {
        {note(63), " 36.70863 "},
        {note(106), " 440.0063 "},
        {note(162), " 11175.46 "},
        {note(169), " 16744.27 "},
        {-5, "-5 "},
        {12345678, " 1.234568E+7 "},
    };
    for (const Case& c : cases) {
        recording.bytes.clear();
        printerNumber(c.x);
        printerNewLine();
        EXPECT_EQ(recording.bytes, c.text + "\r\n") << c.x;
    }
    recording.bytes.clear();
    printerText(repeated('a', 75));
    printerNumber(440);  // " 440 " ends in column 80: it fits, then the count ends the line
    printerText(repeated('a', 76));
    printerNumber(440);  // would pass column 80: a line end first
    EXPECT_EQ(recording.bytes, repeated('a', 75) + " 440 \r\n" + repeated('a', 76) + "\r\n 440 ");
}

TEST(PrinterNone, FirstCharacterFailsAsNotReady) {
    installPrinter(makePrinterDevice("none"));
    EXPECT_EQ(failureOf([] { printerText("A"); }), printerTimeOut);
    installPrinter(nullptr);
    EXPECT_EQ(failureOf([] { printerNewLine(); }), printerTimeOut) << "no printer installed";
    EXPECT_NO_THROW(printerEndJob());
}

// A private folder for one test, removed at the end.
class PrinterFile : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tongen-printer-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override {
        installPrinter(nullptr);
        fs::remove_all(folder);
    }
    static std::string contents(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }
    fs::path folder;
};

TEST_F(PrinterFile, GetsExactlyWhatWasSentAndIsAppendedToAcrossJobs) {
    const fs::path path = folder / "out.prn";
    {
        std::ofstream existing(path, std::ios::binary);
        existing << "kept\n";
    }
    std::string everyCode;
    for (int code = 0; code < 256; ++code) everyCode += static_cast<char>(code);

    installPrinter(makePrinterDevice("file:" + path.string()));
    printerText("\r C   36.70863 ");
    printerNewLine();
    printerEndJob();
    installPrinter(makePrinterDevice(path.string()));  // a bare path with a "/"
    printerText(everyCode);
    printerEndJob();
    printerText("Z");  // a third job on the same device
    printerEndJob();

    // 224 printable codes: a line end after the 80th and the 160th, and 64 left on the line.
    const std::string second = everyCode.substr(0, 32 + 80) + "\r\n" + everyCode.substr(112, 80) + "\r\n" +
                               everyCode.substr(192) + "Z";
    EXPECT_EQ(contents(path), "kept\n\r C   36.70863 \r\n" + second);
}

TEST_F(PrinterFile, CreatesAMissingFile) {
    const fs::path path = folder / "new.prn";
    installPrinter(makePrinterDevice("file:" + path.string()));
    printerText("AB");
    printerEndJob();
    EXPECT_EQ(contents(path), "AB");
}

TEST_F(PrinterFile, FailingDevicesGiveTheirErrors) {
    const std::string directory = folder.string();
    const std::string missingDevice = "/dev/tongen-no-such-printer-" + std::to_string(::getpid());
    struct Case {
        std::string setting;
        int code;
    };
    const std::vector<Case> cases = {
        {"/dev/full", printerOutOfPaper},
        {missingDevice, printerIoError},
        {"file:" + directory + "/no/such/folder/out.prn", printerIoError},
        {directory, printerIoError},
    };
    for (const Case& c : cases) {
        installPrinter(makePrinterDevice(c.setting));
        EXPECT_EQ(failureOf([] { printerText("A"); }), c.code) << c.setting;
        // A failed job is over: the next character tries the device again and fails the same way.
        EXPECT_EQ(failureOf([] { printerText("A"); }), c.code) << c.setting << ", second try";
    }
    EXPECT_FALSE(fs::exists(missingDevice)) << "a device node is never created";
}

TEST_F(PrinterFile, FifoWithoutReaderTimesOutWithinTheBound) {
    const fs::path fifo = folder / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    installPrinter(makePrinterDevice(fifo.string()));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf([] { printerText("A"); }), printerTimeOut);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took.count(), 4.0) << "the 2 s bound, with slack for a loaded machine";
}

TEST_F(PrinterFile, DeviceThatStaysBusyTimesOutAfterWaiting) {
    // A reader that never reads, and a pipe filled to the brim: the printer's character waits for
    // room, then fails after its 2 s.
    const fs::path fifo = folder / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_GE(filler, 0);
    const std::string block(4096, 'x');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    while (::write(filler, block.data(), 1) > 0) {
    }
    installPrinter(makePrinterDevice(fifo.string()));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf([] { printerText("A"); }), printerTimeOut);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took.count(), 1.9) << "waited for the device before giving up";
    EXPECT_LT(took.count(), 4.0) << "the 2 s bound, with slack for a loaded machine";

    // Once the device takes bytes again, the next character goes out.
    char drain[4096];
    ASSERT_GT(::read(reader, drain, sizeof drain), 0);
    EXPECT_NO_THROW(printerText("B"));
    ::close(filler);
    ::close(reader);
}

TEST_F(PrinterFile, ReaderGoingAwayIsAnIoErrorNotTheEndOfTheProgram) {
    const fs::path fifo = folder / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    installPrinter(makePrinterDevice(fifo.string()));
    printerText("AB");
    char got[2] = {};
    ASSERT_EQ(::read(reader, got, 2), 2);
    EXPECT_EQ(std::string(got, 2), "AB");
    ::close(reader);
    EXPECT_EQ(failureOf([] { printerText("C"); }), printerIoError);  // EPIPE, with SIGPIPE ignored
}

}  // namespace
}  // namespace tongen
