// The two paths that end in the same checks: Enter turns the typed entry into the pitch, and a
// stepping key writes the stepped pitch; both then test it for 0 and for the range before the tone.
#include <string>

#include "app/program.h"
#include "app/screens.h"
#include "app/state.h"
#include "platform/console.h"
#include "platform/speaker.h"
#include "tuning/tuning.h"

namespace tongen {

namespace {

constexpr double startToneTicks = 1;  // the tone that starts a confirmed pitch

const std::string& rangeMessage() {
    static const std::string message = cp437(" (37 < Tonhöhe < 32767)");
    return message;
}

}  // namespace

void confirmEntry() {
    if (frequency != 0) lastFrequency = frequency;
    // numberValue keeps a too long entry at the largest finite value, so the store cannot overflow.
    frequency = storeSingle(numberValue(entryText));
    if (frequency != 0) lastFrequency = frequency;
    pitchChecks();
}

void showPitch() {
    // Floored to hundredths from the single-precision pitch and written without passing through single
    // precision again, so at most two decimals appear.
    printNumber(floorToHundredths(frequency), NumberForm::doublePrecision);
    printText("Hz");
    printNewLine();
    printText(promptText());
    shownFlag = -1;
    pitchChecks();
}

void pitchChecks() {
    if (frequency == 0) {
        // Back to column 1 of the row the cursor is on; newPrompt writes the prompt over its start.
        locate(cursorRow() - 1, cursorColumn());
        printNewLine();
        return enter(newPrompt);
    }
    if (frequency < lowestSpeakerHz || frequency > highestSpeakerHz) {
        printText(rangeMessage());
        printNewLine();
        return enter(newPrompt);
    }
    if (shownFlag == -1) {
        // The display path has written the pitch and its prompt already: the key loop just holds it.
        shownFlag = 0;
        return enter(refillTest);
    }
    playTone(static_cast<long>(roundHalfEven(frequency)), startToneTicks, frequency, ToneKind::entry);
    printText(" Hz  ");
    printNewLine();
    enter(newPrompt);
}

}  // namespace tongen
