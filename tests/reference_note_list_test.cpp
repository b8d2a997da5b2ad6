// The note list on the headless console and the virtual clock: the printer question, every row on the
// screen and to the printer, the tones, pause and abort, the end wait, and printer failures.
//
// The expected rows come from tests/data (note_list_expected.py computes them apart from the program).
// Many tests stop the list after a chosen row: each row reads one key, and a key read there pauses the
// list until the next key, so a script of pause and resume keys halts it exactly where a check runs.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/screens.h"
#include "app/state.h"
#include "platform/console.h"
#include "platform/printer.h"
#include "platform/speaker.h"
#include "tests/support/scenario.h"
#include "tests/support/screen_files.h"

namespace tongen::testing {
namespace {

constexpr int rowCount = 107;
const std::string& question = screenFile("note_list_question").rows[1];
const std::string& header = screenFile("note_list_answered").rows[3];
const std::string& failureMessage = screenFile("note_list_printer_failure").rows[1];

std::string readData(const std::string& name) {
    std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "data" / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The printer's bytes for the whole list.
const std::string& expectedPrinterBytes() {
    static const std::string bytes = readData("note_list_printer.txt");
    return bytes;
}

// The printer lines one by one, with their CR LF.
std::vector<std::string> expectedPrinterLines() {
    std::vector<std::string> lines;
    const std::string& bytes = expectedPrinterBytes();
    for (std::size_t start = 0; start < bytes.size();) {
        std::size_t end = bytes.find("\r\n", start + 1) + 2;
        lines.push_back(bytes.substr(start, end - start));
        start = end;
    }
    return lines;
}

// Row n (0-based) as the screen shows it, in UTF-8 without trailing blanks.
const std::vector<std::string>& expectedScreenRows() {
    static const std::vector<std::string> rows = [] {
        std::vector<std::string> result;
        std::istringstream in(readData("note_list_screen.txt"));
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }();
    return rows;
}

// The pitch each row sounds: the printed pitch rounded to a whole hertz (none lies near a half).
std::vector<long> expectedPitches() {
    std::vector<long> pitches;
    for (const std::string& line : expectedPrinterLines()) {
        pitches.push_back(std::lround(std::stod(line.substr(line[0] == '\r' ? 5 : 4))));
    }
    return pitches;
}

// Each row's tone: two ticks (64 units), no rest.
std::vector<Tone> expectedTones() {
    std::vector<Tone> tones;
    for (long pitch : expectedPitches()) tones.push_back(Tone{divisorFor(pitch), 64, 0});
    return tones;
}

// A printer that keeps what it is sent; from byte `failFrom` on (counting every attempt) it fails.
struct PrinterLog {
    std::string bytes;
    int attempts = 0;
    std::vector<int> jobsEnded;  // the whole job's length each end was given
};

class TestPrinter : public PrinterDevice {
  public:
    TestPrinter(PrinterLog& log, int failFrom, int code) : log_(log), failFrom_(failFrom), code_(code) {}
    void sendByte(unsigned char byte) override {
        if (failFrom_ >= 0 && log_.attempts >= failFrom_) {
            ++log_.attempts;
            throw PrinterError{code_};
        }
        ++log_.attempts;
        log_.bytes += static_cast<char>(byte);
    }
    std::string endJob(int jobLines) override {
        log_.jobsEnded.push_back(jobLines);
        return {};
    }

  private:
    PrinterLog& log_;
    int failFrom_;
    int code_;
};

// The main screen, freshly drawn: its title block and key line, the first prompt waiting on row 6.
::testing::AssertionResult mainScreenShown() {
    if (screenRow(2) != screenFile("main_screen").rows[1] ||
        screenRow(23) != screenFile("main_screen").rows[22] ||
        screenRow(6) != screenFile("tuning_prompt_rows").rows[6])
        return ::testing::AssertionFailure() << "not the main screen:\n" << screenDump();
    return cursorIs(6, 11);
}

class NoteList : public ::testing::Test {
  protected:
    void SetUp() override {
        resetProgramState();
        usePrinter(-1, 0);
    }
    void TearDown() override { installPrinter(nullptr); }

    void usePrinter(int failFrom, int code) {
        installPrinter(std::make_unique<TestPrinter>(printer, failFrom, code));
        printer = PrinterLog{};  // installing ended the job of the printer before, which shares the log
    }

    // Keys that let rows 1 .. rows - 1 pass with a pause each and stop the list after row `rows`.
    void stopAfterRow(int rows) {
        for (int row = 1; row < rows; ++row) scenario.console.type("xy");
        scenario.console.type("x");
    }

    // The rows written so far, from row 5 on, as they stand when the list is stopped after `rows` rows:
    // the window scrolls once the rows reach row 24.
    std::vector<std::string> listScreen(int rows, const std::vector<std::string>& top) {
        std::vector<std::string> screen = top;
        for (int row = 0; row < rows; ++row) screen.push_back(expectedScreenRows()[row]);
        while (screen.size() > 23) screen.erase(screen.begin());
        return screen;
    }

    Scenario scenario;
    PrinterLog printer;
};

TEST_F(NoteList, AsksAboutThePrinterWithoutEchoingTheAnswer) {
    EXPECT_EQ(scenario.runFrom(noteList), Scenario::Ending::scriptEnded);
    EXPECT_TRUE(screenIs({"", question}));
    EXPECT_TRUE(cursorIs(3, 1));
}

TEST_F(NoteList, EscapeAtTheQuestionGoesBackToTheHelpPageWithoutOutput) {
    scenario.console.press(keyEscape);
    EXPECT_EQ(scenario.runFrom(noteList), Scenario::Ending::scriptEnded);
    EXPECT_EQ(screenRow(23), screenFile("help_page").rows[22]);
    EXPECT_EQ(printer.attempts, 0);
    EXPECT_TRUE(scenario.speaker.requestedFrequencies().empty());
}

struct Answer {
    std::string key;
    bool prints;
};

class NoteListAnswer : public NoteList, public ::testing::WithParamInterface<Answer> {};

// The whole list unpaused: the screen at the end wait, the tones back to back, the printer bytes.
TEST_P(NoteListAnswer, RunsTheWholeListAndPrintsOnlyAfterJ) {
    scenario.console.press(GetParam().key);
    scenario.console.wait(30);  // far past the list's 11.8 s of tones
    scenario.console.then([&] {
        std::vector<std::string> rows(expectedScreenRows().end() - 23, expectedScreenRows().end());
        EXPECT_EQ(rows.front(), " D    4698.7");
        EXPECT_TRUE(screenIs(rows));
        EXPECT_TRUE(cursorIs(24, 1));
    });
    scenario.console.type("z");
    scenario.console.then([&] { EXPECT_TRUE(mainScreenShown()); });
    EXPECT_EQ(scenario.runFrom(noteList), Scenario::Ending::scriptEnded);

    const std::vector<ToneLogEntry>& log = scenario.speaker.toneLog();
    EXPECT_EQ(tonesOf(log), expectedTones());
    ASSERT_EQ(log.size(), std::size_t{rowCount});
    for (std::size_t i = 1; i < log.size(); ++i) {
        ASSERT_EQ(log[i].startPeriods, log[i - 1].startPeriods + 2 * tickPeriods) << "tone " << i;
    }
    if (GetParam().prints) {
        EXPECT_EQ(printer.bytes, expectedPrinterBytes());
        EXPECT_EQ(printer.jobsEnded, std::vector<int>{rowCount});
    } else {
        EXPECT_EQ(printer.attempts, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, NoteListAnswer,
                         ::testing::Values(Answer{"J", true}, Answer{"j", true}, Answer{keyEnter, false},
                                           Answer{"N", false}, Answer{" ", false}, Answer{keyUp, false}),
                         [](const ::testing::TestParamInfo<Answer>& caseInfo) {
                             return "key" + std::to_string(caseInfo.index);
                         });

// Stopped after every row in turn: each row on the screen as it is written, its tone and its printer
// line; then the last row's pause and the end wait, which both need a key before the main screen.
TEST_F(NoteList, WritesSoundsAndPrintsEveryRowInTurn) {
    const std::vector<std::string> printerLines = expectedPrinterLines();
    const std::vector<long> pitches = expectedPitches();
    scenario.console.type("J");
    for (int row = 1; row <= rowCount; ++row) {
        scenario.console.type("x");
        scenario.console.then([&, row] {
            SCOPED_TRACE("row " + std::to_string(row));
            EXPECT_TRUE(screenIs(listScreen(row, {"", question, "", header})));
            EXPECT_TRUE(cursorIs(std::min(row + 5, 24), 1));
            ASSERT_EQ(scenario.speaker.requestedFrequencies().size(), std::size_t(row));
            EXPECT_EQ(scenario.speaker.requestedFrequencies().back(), pitches[row - 1]);
            std::string printed;
            for (int line = 0; line < row; ++line) printed += printerLines[line];
            EXPECT_EQ(printer.bytes, printed);
        });
        scenario.console.type("y");
    }
    // The resume key of the last row's pause leads to the end wait, which takes one more key.
    scenario.console.then([&] {
        EXPECT_TRUE(screenIs(listScreen(rowCount, {})));
        EXPECT_TRUE(cursorIs(24, 1));
        EXPECT_EQ(printer.jobsEnded, std::vector<int>{rowCount});  // the last line was sent
    });
    scenario.console.type("z");
    scenario.console.then([&] { EXPECT_TRUE(mainScreenShown()); });
    EXPECT_EQ(scenario.runFrom(noteList), Scenario::Ending::scriptEnded);
}

// The rows the musician looks for, and where screen and printer differ in the last digit.
struct KnownRow {
    int index;
    std::string screen;
    std::string printer;
};

TEST(NoteListData, HoldsTheKnownRows) {
    const std::vector<KnownRow> known = {
        {63, " D    36.7", " D    36.70863 \r\n"},         {70, " A    55", " A    55.00079 \r\n"},
        {73, "♪ C    65.4", "\r C    65.40733 \r\n"},      {82, " A    110", " A    110.0016 \r\n"},
        {94, " A    220", " A    220.0031 \r\n"},          {106, " A    440", " A    440.0063 \r\n"},
        {118, " A    880.01", " A    880.0125 \r\n"},      {130, " A    1760.02", " A    1760.025 \r\n"},
        {142, " A    3520.04", " A    3520.05 \r\n"},      {154, " A    7040.09", " A    7040.099 \r\n"},
        {162, " F    11175.45", " F    11175.46 \r\n"},    {166, " A    14080.19", " A    14080.2 \r\n"},
        {169, "♪ C    16744.27", "\r C    16744.27 \r\n"},
    };
    const std::vector<std::string> printerLines = expectedPrinterLines();
    ASSERT_EQ(printerLines.size(), std::size_t{rowCount});
    ASSERT_EQ(expectedScreenRows().size(), std::size_t{rowCount});
    for (const KnownRow& row : known) {
        EXPECT_EQ(expectedScreenRows()[row.index - 63], row.screen);
        EXPECT_EQ(printerLines[row.index - 63], row.printer);
    }
    int cRows = 0;
    for (const std::string& row : expectedScreenRows()) cRows += row.starts_with("♪ C  ");
    EXPECT_EQ(cRows, 9);
}

TEST_F(NoteList, EscapeWhileRunningLeavesTheQueuedTonesSounding) {
    scenario.console.type("J");
    scenario.console.wait(1);
    scenario.console.press(keyEscape);
    std::size_t rowsWritten = 0;
    scenario.console.then([&] {
        EXPECT_EQ(screenRow(23), screenFile("help_page").rows[22]);
        rowsWritten = scenario.speaker.requestedFrequencies().size();
        EXPECT_GT(rowsWritten, 33u);  // a full queue's worth of rows came at once, then one per tone
        EXPECT_LT(rowsWritten, std::size_t{rowCount});
        EXPECT_LT(scenario.speaker.toneLog().size(), rowsWritten);
        EXPECT_FALSE(scenario.speaker.playerIdle());
        // The row whose key check saw Escape had already been printed, and the job is over.
        EXPECT_EQ(printer.bytes, expectedPrinterBytes().substr(0, printer.bytes.size()));
        EXPECT_EQ(std::count(printer.bytes.begin(), printer.bytes.end(), '\n'), long(rowsWritten));
        EXPECT_EQ(printer.jobsEnded, std::vector<int>{rowCount});
    });
    scenario.console.wait(5);
    scenario.console.then([&] {
        std::vector<Tone> tones = expectedTones();
        tones.resize(rowsWritten);
        EXPECT_EQ(tonesOf(scenario.speaker.toneLog()), tones);
        EXPECT_TRUE(scenario.speaker.playerIdle());
    });
    EXPECT_EQ(scenario.runFrom(noteList), Scenario::Ending::scriptEnded);
}

TEST_F(NoteList, EscapeDuringThePauseOnlyResumes) {
    scenario.console.type("nx");
    scenario.console.then([&] { EXPECT_TRUE(screenIs(listScreen(1, {"", question, "", header}))); });
    scenario.console.press(keyEscape);
    scenario.console.wait(30);
    scenario.console.then([&] {
        EXPECT_TRUE(screenIs(listScreen(rowCount, {})));
        EXPECT_EQ(scenario.speaker.requestedFrequencies().size(), std::size_t{rowCount});
    });
    scenario.console.type("z");
    scenario.console.then([&] { EXPECT_TRUE(mainScreenShown()); });
    EXPECT_EQ(scenario.runFrom(noteList), Scenario::Ending::scriptEnded);
}

TEST_F(NoteList, PrintsOnlyOnTheVisitAnsweredJ) {
    scenario.console.type("Jx");
    scenario.console.press(keyEscape);  // resumes
    scenario.console.press(keyEscape);  // leaves after row 2, whose line was printed
    scenario.console.then([&] {
        EXPECT_EQ(printer.bytes, expectedPrinterLines()[0] + expectedPrinterLines()[1]);
        EXPECT_EQ(printer.jobsEnded, std::vector<int>{rowCount});
    });
    scenario.console.type("Ln");
    stopAfterRow(5);
    scenario.console.then([&] {
        EXPECT_TRUE(screenIs(listScreen(5, {"", question, "", header})));
        EXPECT_EQ(printer.attempts, int(expectedPrinterLines()[0].size() + expectedPrinterLines()[1].size()));
    });
    EXPECT_EQ(scenario.runFrom(noteList), Scenario::Ending::scriptEnded);
}

struct Failure {
    int failFrom;  // the byte that fails
    int code;
};

class NoteListPrinterFailure : public NoteList, public ::testing::WithParamInterface<Failure> {};

// The list starts again under the message, screen only; the partly sent line stays as it is.
TEST_P(NoteListPrinterFailure, ShowsTheMessageAndListsWithoutThePrinter) {
    const Failure failure = GetParam();
    usePrinter(failure.failFrom, failure.code);
    const std::string sent = expectedPrinterBytes().substr(0, failure.failFrom);
    const int rowsPrinted = int(std::count(sent.begin(), sent.end(), '\n'));
    scenario.console.type("J");
    stopAfterRow(rowsPrinted + 1);  // the row whose line fails is written, then the list starts again
    scenario.console.then([&] {
        EXPECT_TRUE(screenIs({"", failureMessage, header, expectedScreenRows()[0]}));
        EXPECT_TRUE(cursorIs(5, 1));
        EXPECT_EQ(printer.bytes, sent);
        EXPECT_EQ(printer.attempts, failure.failFrom + 1);
        EXPECT_EQ(printer.jobsEnded, std::vector<int>{rowCount});
        EXPECT_EQ(printerEcho, 0);
        // The failing row's tone is not played; the first row after the failure sounds.
        std::vector<long> pitches = expectedPitches();
        pitches.resize(rowsPrinted);
        pitches.push_back(expectedPitches()[0]);
        EXPECT_EQ(scenario.speaker.requestedFrequencies(), pitches);
    });
    scenario.console.type("y");
    scenario.console.wait(30);
    scenario.console.then([&] {
        EXPECT_TRUE(screenIs(listScreen(rowCount, {})));
        EXPECT_EQ(scenario.speaker.requestedFrequencies().size(), std::size_t(rowsPrinted + rowCount));
        EXPECT_EQ(printer.attempts, failure.failFrom + 1);
    });
    scenario.console.type("z");
    scenario.console.then([&] { EXPECT_TRUE(mainScreenShown()); });
    EXPECT_EQ(scenario.runFrom(noteList), Scenario::Ending::scriptEnded);
}

INSTANTIATE_TEST_SUITE_P(Printers, NoteListPrinterFailure,
                         ::testing::Values(Failure{0, printerTimeOut}, Failure{0, printerOutOfPaper},
                                           Failure{0, printerIoError},
                                           Failure{500, printerIoError},       // in the middle of a line
                                           Failure{1819, printerOutOfPaper}),  // the very last line end
                         [](const ::testing::TestParamInfo<Failure>& caseInfo) {
                             return "byte" + std::to_string(caseInfo.param.failFrom) + "code" +
                                    std::to_string(caseInfo.param.code);
                         });

// A printer that stays off: every visit answered J meets the failure again, and it is handled again.
TEST_F(NoteList, HandlesTheFailureOnEveryVisit) {
    usePrinter(0, printerTimeOut);
    for (int visit = 1; visit <= 3; ++visit) {
        scenario.console.type(visit == 1 ? "J" : "LJ");
        scenario.console.type("x");
        scenario.console.then([&, visit] {
            SCOPED_TRACE("visit " + std::to_string(visit));
            EXPECT_TRUE(screenIs({"", failureMessage, header, expectedScreenRows()[0]}));
            EXPECT_EQ(printer.attempts, visit);
        });
        scenario.console.press(keyEscape);
        scenario.console.press(keyEscape);
    }
    scenario.console.type("Ln");
    stopAfterRow(1);
    scenario.console.then([&] {
        EXPECT_TRUE(screenIs(listScreen(1, {"", question, "", header})));
        EXPECT_EQ(printer.attempts, 3);
    });
    EXPECT_EQ(scenario.runFrom(noteList), Scenario::Ending::scriptEnded);
}

}  // namespace
}  // namespace tongen::testing
