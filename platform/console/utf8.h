#pragma once
// UTF-8 as the console reads and writes it. Read by both of its readers, the program's own texts
// (cp437) and the keyboard's bytes (the key decoder), and written by the screen writer. One rule for what is
// a character: well-formed UTF-8 only, so no overlong form (C0, C1, or E0 and F0 with too small a second
// byte), no surrogate (ED A0 and up) and nothing above U+10FFFF (F4 90 and up, F5 to FF). What a broken
// sequence does is the reader's: the program's texts refuse it, the keyboard drops it and reads on.
#include <cstddef>
#include <string>

namespace tongen::utf8 {

// The bytes of the character a lead byte begins: 1 for ASCII, 2 to 4, or 0 where the byte begins none
// (a continuation byte, C0, C1, or F5 and above).
constexpr std::size_t lengthOf(unsigned char lead) {
    return lead < 0x80 ? 1 : lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead <= 0xF4 ? 4 : 0;
}

constexpr bool continues(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Whether `second` may follow `lead` (a lead of two or more bytes): a continuation byte, and not one
// that makes an overlong form, a surrogate or a code point above U+10FFFF. The later bytes only need
// to continue.
constexpr bool secondFits(unsigned char lead, unsigned char second) {
    if (!continues(second)) return false;
    return !((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second >= 0xA0) ||
             (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second >= 0x90));
}

// The code point of a whole, checked character of `length` bytes.
constexpr char32_t codePointOf(const unsigned char* bytes, std::size_t length) {
    char32_t code = bytes[0] & (length == 1 ? 0x7F : length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
    for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (bytes[i] & 0x3F);
    return code;
}

// Appends `code` (a code point, not a surrogate) as UTF-8.
inline void append(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace tongen::utf8
