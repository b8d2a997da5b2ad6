#pragma once
// Code page 437, the console's and the printer's character set: one glyph table, read forwards for the
// screen and backwards for the texts the screens write and the characters the keyboard types, so that a
// typed character and the same character written by a screen are the same code.
#include <string>
#include <string_view>

namespace tongen {

// Code page 437 byte to its Unicode glyph (code 13 is the musical note, 0 a blank).
char32_t cp437Glyph(unsigned char code);

// The code of a Unicode character, or -1 when code page 437 has none: the glyph table backwards (a blank
// is code 32, never 0), and Greek beta and mu, which share the glyphs of the sharp s (E1h) and the micro
// sign (E6h).
int cp437Code(char32_t codePoint);

// UTF-8 text to code page 437 bytes, for the screens' German texts written in the sources. Control
// characters stand for themselves (key texts such as "\r" pass through). Throws std::invalid_argument for
// malformed UTF-8 or a character code page 437 does not have.
std::string cp437(std::string_view utf8);

// A printable ASCII character (32 .. 126) that looks close to the code's glyph: the base letter of an
// accented one, "+", "-", "|" or "#" for box drawing and shades, a blank for code 0 and code 255. What a
// terminal without a UTF-8 locale shows.
char cp437Ascii(unsigned char code);

}  // namespace tongen
