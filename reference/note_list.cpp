// The note list: the equal-tempered frequencies of 107 notes, each row sounded as it is written and,
// on request, printed; and waitForKey, the key wait the sweep shares.
#include <cmath>
#include <string>

#include "app/program.h"
#include "app/screens.h"
#include "app/state.h"
#include "platform/console.h"
#include "platform/printer.h"
#include "platform/speaker.h"

namespace tongen {

namespace {

// Index 63 is the D of about 36.71 Hz, index 169 the C of about 16744.27 Hz.
constexpr float firstNoteIndex = 63;
constexpr float lastNoteIndex = 169;
// The pitch of index k is baseFactor × semitoneRatio^k; the ratio is the twelfth root of 2 to eight
// decimals, the figure the help page quotes.
constexpr double baseFactor = 0.96463;
constexpr double semitoneRatio = 1.05946309;
constexpr double noteDurationTicks = 2;
// The printer lines of a whole list, one a row, which a job that goes wrong is told against.
constexpr int listLines = static_cast<int>(lastNoteIndex - firstNoteIndex) + 1;

// Labels by semitone. The C label begins with code 13: on the screen it is the note glyph in column 1,
// to the printer a carriage return at the start of the line (no column).
const char* const noteLabels[12] = {" H  ", "\r C  ", " Cis", " D  ", " Dis", " E  ",
                                    " F  ", " Fis",   " G  ", " Gis", " A  ", " Ais"};

void listHeader();
void listRows();

// A printer failure while the list runs: the printer is switched off for the rest of this visit and the
// list starts again from its first row on a cleared screen, under the message. Whatever part of the
// printer line had gone out stays as it is; the job is closed so that a later visit starts a new one.
void printerFailure() {
    printerEndJob(listLines);
    clearScreen();
    printNewLine();
    printText(" Fehler: Der Drucker ist nicht betriebsbereit");
    printNewLine();
    printerEcho = 0;
    enter(listHeader);
}

// The header, where the list begins (and begins again after a printer failure).
void listHeader() {
    printText(cp437(" (Abbruch / Zurück: Escape,  Ausdruck unterbrechen: jede Taste drücken)"));
    printNewLine();
    noteIndex = firstNoteIndex - 1;
    enter(listRows);
}

// Sends one row to the printer; false after a printer failure, which has then been handed on.
bool printRow() {
    try {
        printerText(noteName);
        printerText(" ");
        printerNumber(noteFrequency);
        printerNewLine();
    } catch (const PrinterError&) {
        enter(printerFailure);
        return false;
    }
    return true;
}

// The rows take their pace from the tone queue alone: playTone returns at once while the queue has
// room, so the first rows appear ahead of their tones, then one row follows each two-tick tone.
void listRows() {
    for (;;) {
        noteIndex = noteIndex + 1;
        noteOctave = std::floor(noteIndex / 12);
        noteSemitone = noteIndex - 12 * noteOctave;
        noteName = noteLabels[static_cast<int>(noteSemitone)];
        noteFrequency =
            static_cast<float>(baseFactor * std::pow(semitoneRatio, static_cast<double>(noteIndex)));

        printText(noteName);
        printText(" ");
        printNumber(floorToHundredths(noteFrequency), NumberForm::doublePrecision);
        printNewLine();
        if (printerEcho == 1 && !printRow()) return;
        playTone(static_cast<long>(roundHalfEven(noteFrequency)), noteDurationTicks, noteFrequency,
                 ToneKind::list);

        keyText = readKey();
        if (keyText == keyEscape) {
            printerEndJob(listLines);
            return enter(helpScreen);
        }
        if (!keyText.empty()) waitForKey();

        if (noteIndex >= lastNoteIndex) break;
    }
    printerEndJob(listLines);
    waitForKey();
    enter(mainScreen);
}

}  // namespace

void waitForKey() {
    while (readKey().empty()) {
    }
}

// The printer question; the answer is not echoed.
void noteList() {
    clearScreen();
    printNewLine();
    printText(" Liste der Frequenzen folgt.  Ausgabe auch auf Drucker? (J)");
    printNewLine();
    do {
        keyText = upperCase(readKey());
    } while (keyText.empty());
    if (keyText == keyEscape) return enter(helpScreen);
    printerEcho = keyText == "J" ? 1 : 0;
    printNewLine();
    enter(listHeader);
}

}  // namespace tongen
