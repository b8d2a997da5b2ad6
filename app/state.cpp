/*
 * Gives each shared variable its single definition; static storage already starts the numbers at
 * 0, so the reset matters when one process starts the screens again.
 */
#include "app/state.h"

namespace tongen {

float frequency, lastFrequency, scalePosition, shownFlag, keyCode, entryLength;
std::string entryText, keyText, carryText;
float noteIndex, noteOctave, noteSemitone, noteFrequency, printerEcho;
std::string noteName;
float sweepSpeed, stepFactor, startFrequency, endFrequency, sweepFrequency, descendingStart, cycleCount;
std::string repeatMode;

// A variable added above must be cleared here too, or a later run inherits its old value.
void resetProgramState() {
    frequency = lastFrequency = scalePosition = shownFlag = keyCode = entryLength = 0;
    entryText.clear();
    keyText.clear();
    carryText.clear();
    noteIndex = noteOctave = noteSemitone = noteFrequency = printerEcho = 0;
    noteName.clear();
    sweepSpeed = stepFactor = startFrequency = endFrequency = sweepFrequency = descendingStart = cycleCount =
        0;
    repeatMode.clear();
}

}  // namespace tongen
