#pragma once
// The help page's rows as the screen shows them, shared by the help-page tests and the key fuzzer.
#include <string>
#include <vector>

namespace tongen::testing {

// The page as it stands after drawing: the title has scrolled out, lines 7 and 17 are each followed by
// an empty row, the key line is on row 23.
inline const std::vector<std::string> drawnHelpPage = {
    "",
    " Mit diesem Programm können Sie (z.B. zum präzisen Abstimmen von Instrumenten) ",
    " Töne erzeugen. Die Frequenz kann dabei direkt in Hz eingegeben werden ",
    " (1 Hz = 1 Schwingung pro Sekunde).  Betätigen der Pfeiltasten \"nach-oben\" bzw.",
    " \"nach-unten;\" erhöht bzw. senkt die Frequenz des Tones um einen Halbtonschritt.",
    "",
    " Pfeiltasten für rechts und links: C-Dur- Tonleiter.   Beispiele für Direktein-",
    " gabe:    Kammerton A (= 440 Hz): 440     37,9 Hz = 37.9 (Punkt statt Komma)",
    " Für den Bereich einer Oktave ist auch die Eingabe in Buchstaben möglich.",
    "",
    " Liste der Frequenzen der Töne (z.B. 880 Hz = A usw.): L",
    "",
    " Meßtongenerator zum Durchmessen des Frequenzganges: M",
    "",
    " Allgemeines / physikalische Grundlagen:",
    " Eine Oktave ist eine Frequenzverdoppelung, d.h. 880 Hz sind 1 Oktave höher als ",
    "",
    " 440 Hz. Eine Oktave besteht aus 12 Halbtonschritten, von denen jeder nächst-",
    " höhere die 1.06-fache Frequenz des tieferen Tones hat  (mathematischer Grund:",
    " 1.05946309... ist die 12.Wurzel aus 2, d.h. 12-maliges Multiplizieren ergibt",
    " eine Verdoppelung).",
    "",
    " Zurück: Escape       Programmende: Q          Liste: L",
    "",
    "",
};

}  // namespace tongen::testing
