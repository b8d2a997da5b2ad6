// The sweep run: geometric steps from where the setup left the frequency towards the far bound, the
// live row, pause and abort, and the end-of-sweep menu with its endless repetition. The run has no
// timer of its own: playTone waits while the speaker's queue is full, so it paces one step per step
// tone.
#include <cfloat>
#include <cmath>

#include "app/program.h"
#include "app/screens.h"
#include "app/state.h"
#include "platform/console.h"
#include "platform/speaker.h"

namespace tongen {

namespace {

// The speaker plays 0.16 clockTicks as 5 queue units (8.6 ms): the pace of the run, one step per tone.
constexpr float stepToneTicks = 0.16f;
constexpr double closingToneTicks = 2;

constexpr int liveRow = 12;
constexpr int liveColumn = 4;
constexpr int liveGapBlanks = 25;
// 31 pieces of 5 blanks cover row 14 and columns 1 to 75 of row 15, where an earlier run's hint stands.
constexpr int blankingPieces = 31;

// One geometric step: sum and product in double, the result stored in single precision at every step;
// the step counts of a run (6218 for the default sweep) follow from exactly this rounding. A product beyond
// the single-precision range (only a speed beyond about 1E+38 gets there, since a step starts from at most
// 32767 Hz) is stored as the largest finite value of its sign: that lies outside the bounds, so the run ends
// at this step with neither a step tone nor a closing tone.
float nextSweepFrequency(float hz, float factor) {
    double product = static_cast<double>(hz) * (static_cast<double>(factor) + 1.0);
    if (std::fabs(product) > FLT_MAX) return product > 0 ? FLT_MAX : -FLT_MAX;
    return static_cast<float>(product);
}

void writeLiveRow() {
    locate(liveRow, liveColumn);
    printText("Frequenz: ");
    printNumber(floorToHundredths(sweepFrequency), NumberForm::doublePrecision);
    nextPrintZone();
    printText("Hz  ");
    printSpaces(liveGapBlanks);
    printText("(Cycl.:");
    printNumber(cycleCount, NumberForm::singlePrecision);
    printText(")  ");
    printNewLine();
}

}  // namespace

void runSweep() {
    for (;;) {
        cycleCount = cycleCount + 1;
        sweepFrequency = nextSweepFrequency(sweepFrequency, stepFactor);
        writeLiveRow();

        // Only Escape is special during a run; any other key, "W" and Enter included, pauses until a
        // further key, which waitForKey discards (so an Escape in the pause only resumes).
        keyText = readKey();
        if (keyText == keyEscape) {
            repeatMode.clear();
            return enter(endOfSweep);
        }
        if (!keyText.empty()) waitForKey();

        // Strictly inside the speaker's range, so the rounded pitch is one playTone accepts.
        if (sweepFrequency > lowestSpeakerHz && sweepFrequency < highestSpeakerHz) {
            playTone(static_cast<long>(roundHalfEven(sweepFrequency)), stepToneTicks, sweepFrequency,
                     ToneKind::step, static_cast<std::int64_t>(cycleCount));
        }
        if (sweepFrequency >= endFrequency || sweepFrequency <= startFrequency) return enter(endOfSweep);
    }
}

void endOfSweep() {
    // The rounded pitch is tested in double before it becomes an integer: the last step of a run can
    // lie anywhere up to the largest single-precision value.
    double closingHz = roundHalfEven(sweepFrequency);
    if (closingHz >= lowestSpeakerHz && closingHz <= highestSpeakerHz)
        playTone(static_cast<long>(closingHz), closingToneTicks, sweepFrequency, ToneKind::closing);

    printNewLine();
    printText(" Ende der Schleife           Noch einmal neu: Enter,  sonst andere Taste");
    printNewLine();
    if (repeatMode.empty()) {
        printText(cp437(" W = mit gleichen Daten unendlich wiederholen (bis Abbruch mit Escape)"));
        printNewLine();
    }
    if (repeatMode == "W") {
        // While repeating, the end row is wiped at once, together with the hint row of the single run
        // that may still stand below it.
        locateRow(cursorRow() - 1);
        for (int piece = 0; piece < blankingPieces; ++piece) printText("     ");
    }

    for (;;) {
        keyText = upperCase(readKey());
        if (keyText == "J" || keyText == keyEnter) {
            repeatMode.clear();
            return enter(sweepSetup);
        }
        // In repeat mode the menu does not wait: any key but "J" or Enter, or none, starts the next run.
        if (keyText == "W" || repeatMode == "W") {
            repeatMode.assign(1, 'W');  // not = "W": g++ 12 warns falsely (-Wrestrict) on that at -O2
            // A repetition begins where the first run began: the upper bound for a downward sweep.
            sweepFrequency = descendingStart != 0 ? endFrequency : startFrequency;
            cycleCount = 0;
            return enter(runSweep);
        }
        if (keyText.empty()) continue;
        repeatMode.clear();
        return enter(mainScreen);
    }
}

}  // namespace tongen
