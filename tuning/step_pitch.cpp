// Pitch stepping for the extended keys: semitones with Up and Down, the major scale with Right and Left.
#include <algorithm>
#include <array>

#include "app/screens.h"
#include "app/state.h"
#include "tuning/tuning.h"

namespace tongen {

namespace {

// Not exact twelfth roots of 2 nor reciprocals of each other: twelve Up steps multiply by 1.9999999,
// and one step of each by 0.9999999994. Each product is formed in double and stored at once.
constexpr double semitoneUp = 1.05946309;
constexpr double semitoneDown = 0.943874316;

// Positions past these lie an octave from the tonic; the next extended key makes them the tonic again.
constexpr float highestPosition = 6;
constexpr float lowestPosition = -6;

// Positions on which a step lands after a whole tone; with a C at position 0 the walk reads
// C D E F G A H C in both directions.
constexpr std::array<float, 10> upwardDoubleSteps{1, 2, 4, 5, 6, -1, -2, -3, -5, -6};
constexpr std::array<float, 10> downwardDoubleSteps{0, 1, 3, 4, 5, -2, -3, -4, -6, -7};

bool isOneOf(const std::array<float, 10>& positions, float position) {
    return std::find(positions.begin(), positions.end(), position) != positions.end();
}

void multiplyPitch(double factor) {
    frequency = storeSingle(static_cast<double>(frequency) * factor);
}

}  // namespace

void stepPitch() {
    // Any extended key brings back a pitch that an empty entry silenced.
    if (frequency == 0) frequency = lastFrequency;
    if (scalePosition > highestPosition) scalePosition = 0;
    if (scalePosition < lowestPosition) scalePosition = 0;
    const char key = keyText.size() > 1 ? keyText[1] : '\0';
    if (key == 'H') multiplyPitch(semitoneUp);
    if (key == 'P') multiplyPitch(semitoneDown);
    if (key == 'M') {
        scalePosition = scalePosition + 1;
        multiplyPitch(semitoneUp);
        if (isOneOf(upwardDoubleSteps, scalePosition)) multiplyPitch(semitoneUp);
    }
    if (key == 'K') {
        scalePosition = scalePosition - 1;
        multiplyPitch(semitoneDown);
        if (isOneOf(downwardDoubleSteps, scalePosition)) multiplyPitch(semitoneDown);
    }
}

}  // namespace tongen
