// The help page: one page of explanation, written from a cleared screen, and its key wait.
#include <string>

#include "app/program.h"
#include "app/screens.h"
#include "app/state.h"
#include "platform/console.h"

namespace tongen {

namespace {

// One line of the page and its line end.
void pageLine(const char* utf8) {
    printText(cp437(utf8));
    printNewLine();
}

// The quotation mark goes out as a text of its own around the quoted words; the fit rule looks at
// every piece on its own, and with these lengths none of them forces an early line end.
void quotationMark() {
    printText("\"");
}

// The page is 25 rows high on a 24-row window: lines 7 and 17 fill their row up to column 80, so the
// wrap and their own line end leave an empty row each, and the line ends of lines 22 and 23, written on
// row 24, scroll the title out. The key line ends on row 23 with the cursor under it on row 24.
void drawHelpPage() {
    clearScreen();
    printNewLine();
    printSpaces(32);
    pageLine(" Anleitung");
    printNewLine();
    pageLine(" Mit diesem Programm können Sie (z.B. zum präzisen Abstimmen von Instrumenten) ");
    pageLine(" Töne erzeugen. Die Frequenz kann dabei direkt in Hz eingegeben werden ");
    printText(cp437(" (1 Hz = 1 Schwingung pro Sekunde).  Betätigen der Pfeiltasten "));
    quotationMark();
    printText("nach-oben");
    quotationMark();
    pageLine(" bzw.");
    printText(" ");
    quotationMark();
    printText("nach-unten;");
    quotationMark();
    pageLine(" erhöht bzw. senkt die Frequenz des Tones um einen Halbtonschritt.");
    pageLine(" Pfeiltasten für rechts und links: C-Dur- Tonleiter.   Beispiele für Direktein-");
    pageLine(" gabe:    Kammerton A (= 440 Hz): 440     37,9 Hz = 37.9 (Punkt statt Komma)");
    pageLine(" Für den Bereich einer Oktave ist auch die Eingabe in Buchstaben möglich.");
    printNewLine();
    pageLine(" Liste der Frequenzen der Töne (z.B. 880 Hz = A usw.): L");
    printNewLine();
    pageLine(" Meßtongenerator zum Durchmessen des Frequenzganges: M");
    printNewLine();
    pageLine(" Allgemeines / physikalische Grundlagen:");
    pageLine(" Eine Oktave ist eine Frequenzverdoppelung, d.h. 880 Hz sind 1 Oktave höher als ");
    pageLine(" 440 Hz. Eine Oktave besteht aus 12 Halbtonschritten, von denen jeder nächst-");
    pageLine(" höhere die 1.06-fache Frequenz des tieferen Tones hat  (mathematischer Grund:");
    pageLine(" 1.05946309... ist die 12.Wurzel aus 2, d.h. 12-maliges Multiplizieren ergibt");
    pageLine(" eine Verdoppelung).");
    printNewLine();
    pageLine(" Zurück: Escape       Programmende: Q          Liste: L");
}

}  // namespace

void helpScreen() {
    drawHelpPage();
    // The comparisons keep their order: the empty text (no key) is only tested after Escape and Q, and
    // V is the one key the page does not name.
    for (;;) {
        keyText = upperCase(readKey());
        if (keyText == "L") return enter(noteList);
        if (keyText == keyEnter) return enter(mainScreen);
        if (keyText == keyEscape) return enter(mainScreen);
        if (keyText == "Q") return enter(exitProgram);
        if (keyText.empty()) continue;
        if (keyText == "M") return enter(sweepSetup);
        if (keyText == "V") pageLine(" Version 1.0   QU: Taldrin");
    }
}

}  // namespace tongen
