// The first screen of the measurement sweep: speed, start and end with their defaults and the range
// check, the ordering of the bounds and the summary row; it always goes on to the run.
#include "app/program.h"
#include "app/screens.h"
#include "app/state.h"
#include "platform/console.h"
#include "platform/speaker.h"

namespace tongen {

namespace {

constexpr float speedDivisor = 10000;  // speed 10 gives a relative step of 0.001
constexpr float defaultSpeed = 10;
constexpr float defaultStepFactor = defaultSpeed / speedDivisor;
constexpr float defaultStartHz = 40;
constexpr float defaultEndHz = 20000;
// A downward sweep takes larger steps, so that it needs about as long as the upward one; the factor is
// the single-precision 1.3, not the double one.
constexpr float downwardMultiplier = -1.3f;

constexpr int speedEntryColumn = 27;      // in the blanks between "(1-100)" and "(falls"
constexpr int frequencyEntryColumn = 19;  // in the blanks between "(37-32767)" and "(falls"
constexpr int footerRow = 20;
constexpr int rowAboveSummary = 9;

bool outsideSpeakerRange(float hz) {
    return hz < lowestSpeakerHz || hz > highestSpeakerHz;
}

// Writes a prompt, then reads the entry at its column on the same row. inputNumber ends the line, so
// the cursor stands at column 1 of the row below afterwards.
float promptedEntry(const std::string& prompt, int entryColumn) {
    printText(prompt);
    printNewLine();
    locate(cursorRow() - 1, entryColumn);
    // numberValue keeps every result within the single-precision range, so the conversion is safe.
    return static_cast<float>(inputNumber());
}

// Asks until the entry (0 taking the default) lies within the speaker's range. A rejection writes the
// message on the row above the prompt and the prompt again on its own row, so the entry never moves.
float frequencyEntry(const std::string& prompt, float defaultHz) {
    for (;;) {
        float hz = promptedEntry(prompt, frequencyEntryColumn);
        if (hz == 0) hz = defaultHz;
        if (!outsideSpeakerRange(hz)) return hz;
        showRangeError();
    }
}

}  // namespace

void sweepSetup() {
    cycleCount = 0;
    descendingStart = 0;

    clearScreen();
    printNewLine();
    printText(cp437(" Frequenzgenerator für Meßzwecke"));
    printNewLine();
    printText(cp437(" erzeugt einen stufenlosen Ton zum Durchmessen des Frequenzganges von Geräten"));
    printNewLine();

    // The speed is taken as typed, also a fraction, a negative number or one above 100: the range in
    // the prompt is advice. Only a factor of 0 (an empty entry, or a speed too small to show in single
    // precision) takes the default.
    sweepSpeed =
        promptedEntry(cp437(" Geschwindigkeit (1-100)         (falls keine Eingabe: 10)"), speedEntryColumn);
    stepFactor = sweepSpeed / speedDivisor;
    if (stepFactor == 0) {
        stepFactor = defaultStepFactor;
        sweepSpeed = defaultSpeed;
    }

    startFrequency =
        frequencyEntry(cp437(" Start (37-32767)          (falls keine Eingabe:    40 Hz)"), defaultStartHz);
    endFrequency =
        frequencyEntry(cp437(" Ende  (37-32767)          (falls keine Eingabe: 20000 Hz)"), defaultEndHz);

    locateRow(footerRow);
    printText(cp437("   Abbruch / zurück: Escape     Unterbrechen / Pause: jede andere Taste"));
    printNewLine();
    locateRow(rowAboveSummary);

    // The run begins at the start value as typed, so a downward sweep begins at its upper bound.
    sweepFrequency = startFrequency;
    if (endFrequency < startFrequency) {
        // From here on the bounds are ordered; descendingStart (the lower bound, at least 37, so never
        // 0) tells a repeated run to begin at the upper one again.
        descendingStart = endFrequency;
        endFrequency = startFrequency;
        startFrequency = descendingStart;
        stepFactor = downwardMultiplier * stepFactor;
    }

    printNewLine();
    printText("   Start: ");
    printNumber(startFrequency, NumberForm::singlePrecision);
    printText("Hz,   Ende: ");
    printNumber(endFrequency, NumberForm::singlePrecision);
    printText("Hz,  relative Geschwindigkeit: ");
    printNumber(sweepSpeed, NumberForm::singlePrecision);
    printNewLine();

    enter(runSweep);
}

void showRangeError() {
    locateRow(cursorRow() - 2);
    // The message with its ten blanks covers columns 1 to 46 of the row above the prompt; the line end
    // brings the cursor back to the prompt's row.
    printText(cp437(" Wert muß zwischen 37 und 32767 sein          "));
    printNewLine();
}

}  // namespace tongen
