// The main screen of the tuning mode, its prompt rows with the refill, and the program's only end.
#include <string>

#include "app/program.h"
#include "app/screens.h"
#include "app/state.h"
#include "platform/console.h"
#include "platform/speaker.h"
#include "tuning/tuning.h"

namespace tongen {

namespace {

// The credit row begins with 54 blanks, so its text must end before column 80: at most 25 characters.
constexpr char creditText[] = "tongen " TONGEN_VERSION;
static_assert(sizeof creditText - 1 <= 25, "the credit text must fit behind the 54 blanks of its row");

// The last prompt row that waits for keys; a prompt that reaches the row below refills the screen.
constexpr int lastPromptRow = 21;
constexpr int firstPromptRow = 6;
constexpr int keyLineRow = 24;  // written on the window's last row, so its line end scrolls up by one

}  // namespace

const std::string& promptText() {
    static const std::string prompt = cp437(" Tonhöhe: ");
    return prompt;
}

void mainScreen() {
    static const std::string titleLine = cp437(" Tongenerator zum Abstimmen von Instrumenten");
    static const std::string usageLine =
        cp437(" Tonhöhe von 37-32767 Hz oder C D E F G A B,  O / P = 1 Oktave höher / tiefer");
    static const std::string arrowLine =
        cp437(" Pfeil-Tasten nach oben / unten:  Ton um einen Halbtonschritt höher / tiefer");
    static const std::string keyLine = cp437(" Esc = Ende,   H = Hilfe,   M = Meßtongenerator");

    clearScreen();
    setColor(2, 0);
    printNewLine();
    printSpaces(54);
    printText(creditText);
    printNewLine();
    printText(titleLine);
    printNewLine();
    printText(usageLine);
    printNewLine();
    printText(arrowLine);
    printNewLine();
    // The line end on row 24 scrolls the window: the still empty first row leaves it and every row
    // written so far moves up by one, which puts the credit on row 1 and the key line on row 23.
    locateRow(keyLineRow);
    printText(keyLine);
    printNewLine();
    locateRow(firstPromptRow);
    enter(newPrompt);
}

void newPrompt() {
    printText(promptText());
    entryText.clear();
    if (!carryText.empty()) {
        printText(carryText);
        printNewLine();
        carryText.clear();
        printText(promptText());
    }
    refillTest();
}

void refillTest() {
    if (cursorRow() > lastPromptRow) {
        // Written whatever the pitch is, 0 and out-of-range pitches included.
        carryText = numberString(floorToHundredths(frequency)) + " Hz";
        return enter(mainScreen);
    }
    enter(keyLoop);
}

void exitProgram() {
    playTone(500, 1, 500, ToneKind::exit);
    playTone(1000, 1, 1000, ToneKind::exit);
    playTone(1500, 1, 1500, ToneKind::exit);
    setColor(7, 0);
    // The screen stays as it is; runProgram waits until the three tones have sounded.
    enter(nullptr);
}

}  // namespace tongen
