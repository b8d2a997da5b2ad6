// The key loop of the main screen: holds the pitch while no key waits and sends each key through a
// fixed sequence of tests whose order decides what the key does.
#include <limits>
#include <string>

#include "app/program.h"
#include "app/screens.h"
#include "app/state.h"
#include "platform/console.h"
#include "platform/speaker.h"
#include "tuning/tuning.h"

namespace tongen {

namespace {

// Each renewed tone is 0.1 clockTick as a single-precision constant: 3 queue units, about 5.15 ms, so a
// waiting key is seen within one such tone while the queue keeps the pitch unbroken.
constexpr float heldToneTicks = 0.1f;

// Codes of the echo filter and the note-letter test (code page 437).
// Echoed: "." "/", the digits, ":" to "@", and "A" to "H".
bool echoedCode(float code) {
    return code > 45 && code < 73;
}
// "A" to "G".
bool noteLetterCode(float code) {
    return code > 64 && code < 72;
}
// Escape, "Q", Enter and Backspace act without an echo.
bool passesUnechoed(float code) {
    return code == 27 || code == 81 || code == 13 || code == 8;
}

// Backspace: takes the last typed character back and rewrites the entry one cell shorter.
void takeBackCharacter() {
    entryText.pop_back();
    const int column = cursorColumn() - static_cast<int>(entryLength);
    // Below column 1 the echo has run past column 80 onto a later row, where the console takes no such
    // column: the character is gone from the entry all the same, and the echo stays as it stands.
    if (column < 1) return;
    locate(cursorRow(), column);
    printText(entryText);
    printText(" ");
    locate(cursorRow(), cursorColumn() - 1);
}

}  // namespace

float storeSingle(double value) {
    constexpr double largest = std::numeric_limits<float>::max();
    if (value > largest) return static_cast<float>(largest);
    if (value < -largest) return static_cast<float>(-largest);
    return static_cast<float>(value);
}

void holdTone() {
    // Rounded and tested in double: a pitch such as 3.4E+38 has no integer type to go through first.
    const double wholeHz = roundHalfEven(frequency);
    if (wholeHz >= lowestSpeakerHz && wholeHz <= highestSpeakerHz)
        playTone(static_cast<long>(wholeHz), heldToneTicks, frequency, ToneKind::hold);
}

void keyLoop() {
    for (;;) {
        keyText = upperCase(readKey());
        if (keyText == "M") return enter(sweepSetup);
        if (keyText.empty()) {
            holdTone();
            continue;
        }
        if (keyText == "P") {
            frequency = storeSingle(static_cast<double>(frequency) / 2);
            if (frequency != 0) return enter(showPitch);
        }
        if (keyText == "O") {
            frequency = storeSingle(static_cast<double>(frequency) * 2);
            if (frequency != 0) return enter(showPitch);
        }
        if (keyText[0] == '\0') {
            stepPitch();
            return enter(showPitch);
        }
        keyCode = static_cast<unsigned char>(keyText[0]);
        if (echoedCode(keyCode)) {
            printText(keyText);
        } else if (!passesUnechoed(keyCode)) {
            continue;
        }
        if (keyText == "H") return enter(helpScreen);
        if (keyText == keyEnter) {
            scalePosition = 0;
            return enter(confirmEntry);
        }
        if (keyText == keyEscape || keyText == "Q") return enter(exitProgram);
        entryLength = static_cast<float>(entryText.size());
        if (keyText == keyBackspace) {
            // On an empty entry Backspace does nothing: kept as a character it would make every later
            // entry read as 0.
            if (entryLength > 0) takeBackCharacter();
            continue;
        }
        if (noteLetterCode(keyCode)) {
            playNote(keyText);
            printText(" ");
            continue;
        }
        entryText += keyText;
    }
}

}  // namespace tongen
