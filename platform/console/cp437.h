#pragma once
// Code page 437 beside platform/console.h's cp437 and cp437Glyph: the stand-in a terminal without a
// UTF-8 locale shows for each code.
namespace tongen {

// A printable ASCII character (32 .. 126) that looks close to the code's glyph: the base letter of an
// accented one, "+", "-", "|" or "#" for box drawing and shades, a blank for code 0 and code 255.
char cp437Ascii(unsigned char code);

}  // namespace tongen
