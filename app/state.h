#pragma once
// The program-wide state. Numbers are single precision as the screens keep them; the screens share
// these variables instead of passing arguments. Only the program thread touches them.
#include <string>

namespace tongen {

// Tuning mode (main screen, key loop, entry and display, stepping).
extern float frequency;      // Hz; 0 means no pitch
extern float lastFrequency;  // last nonzero pitch
extern float scalePosition;  // whole number: place on the major scale
extern float shownFlag;      // -1 after the display path wrote the pitch, else 0
extern float keyCode;        // code of the first character of keyText
extern float entryLength;    // length of entryText at the Backspace test
extern std::string entryText;
extern std::string keyText;  // the key last read, shared by every key wait
extern std::string carryText;

// Note list.
extern float noteIndex;
extern float noteOctave;
extern float noteSemitone;
extern std::string noteName;
extern float noteFrequency;
extern float printerEcho;  // 1 while the rows also go to the printer

// Measurement sweep.
extern float sweepSpeed;
extern float stepFactor;
extern float startFrequency;
extern float endFrequency;
extern float sweepFrequency;
extern float descendingStart;
extern float cycleCount;
extern std::string repeatMode;

// All numbers 0 and all texts empty, as at program start.
void resetProgramState();

}  // namespace tongen
