#pragma once
// The PC's key texts for what a terminal sends: the enhanced keyboard's scan codes by modifier, Alt with
// a character key, the Ctrl codes of plain bytes, st's editing keys, and the terminfo capabilities that
// name keys. Tables only: the key decoder's state machine reads sequences with them, and the terminal
// host looks the capabilities up in terminfo and hands the decoder the sequences it finds.
#include <string>
#include <vector>

namespace tongen::keys {

// Keys without a character, in the order of the scan code table below.
enum NamedKey {
    up,
    down,
    left,
    right,
    home,
    end,
    pageUp,
    pageDown,
    insert,
    del,
    f1,
    f2,
    f3,
    f4,
    f5,
    f6,
    f7,
    f8,
    f9,
    f10,
    f11,
    f12,
    namedKeyCount
};

// xterm's modifier parameter is 1 + a bit set.
constexpr int shiftBit = 1, altBit = 2, ctrlBit = 4, metaBit = 8;

// Code 0 and the scan code: an extended key's text.
std::string extended(unsigned char scan);
// The text of a key without a character with these modifier bits (Alt over Ctrl over Shift, as the BIOS).
std::string namedKeyText(NamedKey key, int modifierBits);
// xterm's modifier parameter to a bit set; absent or 1 is none.
int modifierBitsOf(int parameter);
// Alt with a character key: the scan code of the key it is on (US layout), or 0 for none.
unsigned char altScanCode(unsigned char c);
// A byte outside any sequence: printable characters as themselves, control codes as the PC's Ctrl keys
// give them, DEL as Backspace.
std::string plainByteText(unsigned char byte);

struct KeySequence {
    std::string bytes;
    std::string keyText;
};
// st's editing keys while the keypad is not in application mode, which no terminfo entry lists.
const std::vector<KeySequence>& stEditingKeys();

struct TerminfoKey {
    std::string capability;  // a terminfo string capability, standard or ncurses' extended name
    std::string keyText;
};
// Every capability that names a key, with the key text its sequence reads as.
const std::vector<TerminfoKey>& terminfoKeys();

}  // namespace tongen::keys
