#include "platform/console/key_decoder.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <utility>

#include "platform/console.h"
#include "platform/console/cp437.h"
#include "platform/console/key_tables.h"
#include "platform/console/utf8.h"

namespace tongen {

using namespace keys;

namespace {

struct Parameters {
    std::vector<int> values;  // empty parameters read as absent (-1)
    bool valid = true;        // only digits and ';'
};

Parameters parseParameters(std::string_view text) {
    Parameters p;
    int value = -1;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            // A parameter past any key's number makes the sequence unknown; it stops growing there, so
            // a long run of digits cannot overflow.
            if (value > 100000) {
                p.valid = false;
            } else {
                value = (value < 0 ? 0 : value) * 10 + (c - '0');
            }
        } else if (c == ';') {
            p.values.push_back(value);
            value = -1;
        } else {
            p.valid = false;
        }
    }
    p.values.push_back(value);
    return p;
}

// The keys that CSI and SS3 sequences both end with the same letter for. rxvt marks a modified arrow
// with a lower-case letter: Shift after CSI, Ctrl after SS3, given as rxvtBit. Empty for other letters.
std::optional<std::string> letterKey(char final, int bits, int rxvtBit) {
    switch (final) {
        case 'A':
            return namedKeyText(up, bits);
        case 'B':
            return namedKeyText(down, bits);
        case 'C':
            return namedKeyText(right, bits);
        case 'D':
            return namedKeyText(left, bits);
        case 'H':
            return namedKeyText(home, bits);
        case 'F':
            return namedKeyText(end, bits);
        case 'P':
            return namedKeyText(f1, bits);
        case 'Q':
            return namedKeyText(f2, bits);
        case 'R':
            return namedKeyText(f3, bits);
        case 'S':
            return namedKeyText(f4, bits);
        case 'a':
            return namedKeyText(up, bits | rxvtBit);
        case 'b':
            return namedKeyText(down, bits | rxvtBit);
        case 'c':
            return namedKeyText(right, bits | rxvtBit);
        case 'd':
            return namedKeyText(left, bits | rxvtBit);
        default:
            return std::nullopt;
    }
}

// The key for a CSI sequence: parameters, intermediates and final byte. Empty when unknown.
std::string csiKey(std::string_view parameters, std::string_view intermediates, char final, int extraBits) {
    Parameters p = parseParameters(parameters);
    if (!p.valid) return {};
    int first = p.values[0];
    int bits = (p.values.size() > 1 ? modifierBitsOf(p.values[1]) : 0) | extraBits;
    if (p.values.size() > 2) return {};
    if (!intermediates.empty()) {
        // rxvt ends a modified key with '$' (Shift), as it ends Ctrl with '^' and Ctrl+Shift with '@'.
        if (intermediates != "$") return {};
        final = '$';
    }
    if (auto key = letterKey(final, bits, shiftBit)) return *key;
    switch (final) {
        case 'Z':
            return first <= 1 ? extended(0x0F) : std::string{};  // Shift+Tab
        case '~':
        case '$':
        case '^':
        case '@': {
            if (final == '$') bits |= shiftBit;
            if (final == '^') bits |= ctrlBit;
            if (final == '@') bits |= ctrlBit | shiftBit;
            switch (first) {
                case 1:
                case 7:
                    return namedKeyText(home, bits);
                case 2:
                    return namedKeyText(insert, bits);
                case 3:
                    return namedKeyText(del, bits);
                case 4:
                case 8:
                    return namedKeyText(end, bits);
                case 5:
                    return namedKeyText(pageUp, bits);
                case 6:
                    return namedKeyText(pageDown, bits);
                case 11:
                case 12:
                case 13:
                case 14:
                case 15:
                    return namedKeyText(static_cast<NamedKey>(f1 + first - 11), bits);
                case 17:
                case 18:
                case 19:
                case 20:
                case 21:
                    return namedKeyText(static_cast<NamedKey>(f6 + first - 17), bits);
                case 23:
                    return namedKeyText(f11, bits);
                case 24:
                    return namedKeyText(f12, bits);
                // rxvt and the linux console: F13 .. F20 are Shift+F3 .. Shift+F10.
                case 25:
                case 26:
                    return namedKeyText(static_cast<NamedKey>(f3 + first - 25), bits | shiftBit);
                case 28:
                case 29:
                    return namedKeyText(static_cast<NamedKey>(f5 + first - 28), bits | shiftBit);
                case 31:
                case 32:
                case 33:
                case 34:
                    return namedKeyText(static_cast<NamedKey>(f7 + first - 31), bits | shiftBit);
                default:
                    return {};
            }
        }
        default:
            return {};
    }
}

// The key for an SS3 sequence (ESC O, optional modifier digits, final byte). Empty when unknown.
std::string ss3Key(std::string_view parameters, char final, int extraBits) {
    Parameters p = parseParameters(parameters);
    if (!p.valid) return {};
    int bits = modifierBitsOf(p.values.back()) | extraBits;
    if (auto key = letterKey(final, bits, ctrlBit)) return *key;
    switch (final) {
        case 'M':
            return "\r";  // keypad Enter in application mode
        case 'X':
            return "=";
        default:
            // The application keypad: j .. y are * + , - . / 0 .. 9.
            if (final >= 'j' && final <= 'y') return std::string(1, "*+,-./0123456789"[final - 'j']);
            return {};
    }
}

constexpr std::string_view pasteStart = "\x1b[200~";
constexpr std::string_view pasteEnd = "\x1b[201~";

bool isFinalByte(unsigned char c) {
    return c >= 0x40 && c <= 0x7E;
}
bool isParameterByte(unsigned char c) {
    return c >= 0x30 && c <= 0x3F;
}
bool isIntermediateByte(unsigned char c) {
    return c >= 0x20 && c <= 0x2F;
}

// Longer sequences than this are no key; the rest of one is swallowed up to its final byte.
constexpr std::size_t longestSequence = 32;

}  // namespace

std::string keyTextHex(std::string_view keyText) {
    std::string text;
    for (unsigned char c : keyText) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", c);
        if (!text.empty()) text += ' ';
        text += hex;
    }
    return text;
}

KeyDecoder::KeyDecoder() {
    for (const KeySequence& key : stEditingKeys()) addSequence(key.bytes, key.keyText);
}

bool KeyDecoder::knownBuiltIn(std::string_view bytes) {
    KeyDecoder plain;
    std::vector<std::string> keys;
    plain.feed(bytes, 0, keys);
    return keys.size() == 1 && !plain.pending();
}

void KeyDecoder::addSequence(std::string_view bytes, std::string keyText) {
    if (bytes.size() < 2 || bytes[0] != '\x1b' || keyText.empty()) return;
    if (bytes == pasteStart || bytes == pasteEnd) return;
    sequences_.insert_or_assign(std::string(bytes), std::move(keyText));
}

void KeyDecoder::addTerminalSequence(std::string_view bytes, std::string keyText) {
    // Where the common forms already read a sequence, they stay: the linux console's and rxvt's
    // ESC [ 25 ~ is Shift+F3 as pressed, not the kf13 (Shift+F1) of terminfo's numbering.
    if (knownBuiltIn(bytes)) return;
    addSequence(bytes, std::move(keyText));
}

void KeyDecoder::feed(std::string_view bytes, std::int64_t readMicroseconds, std::vector<std::string>& keys,
                      std::vector<bool>* pasted) {
    lastArrival_ = readMicroseconds;
    for (char c : bytes) {
        bool inPaste = mode_ == Mode::paste;
        take(static_cast<unsigned char>(c), keys);
        if (pasted) pasted->resize(keys.size(), inPaste);
    }
}

void KeyDecoder::idle(std::int64_t nowMicroseconds, std::vector<std::string>& keys,
                      std::vector<bool>* pasted) {
    bool inPaste = mode_ == Mode::paste;
    if ((pending() || !pasteEnd_.empty()) && nowMicroseconds >= settleMicroseconds()) settle(keys);
    if (pasted) pasted->resize(keys.size(), inPaste);
    // Whatever of the paste was pending is settled by now: the silence is longer than the Escape's.
    if (mode_ == Mode::paste && nowMicroseconds >= lastArrival_ + pasteSilenceMicroseconds)
        mode_ = Mode::normal;
}

void KeyDecoder::emitCharacter(char32_t codePoint, std::vector<std::string>& keys) {
    // Characters of the upper half, and the two of the control range that keyboards have (§ and ¶, as
    // the PC gives them: 15h and 14h); a typed ♪ or ☺ must not turn into Enter or Ctrl+A.
    int code = cp437Code(codePoint);
    if (code >= 0x80 || codePoint == U'§' || codePoint == U'¶')
        keys.push_back(std::string(1, static_cast<char>(code)));
}

void KeyDecoder::take(unsigned char byte, std::vector<std::string>& keys) {
    if (mode_ == Mode::paste && buffer_.empty()) {
        // Pasted text is characters; only the closing marker is read as a sequence.
        if (byte == 0x1b || !pasteEnd_.empty()) {
            pasteEnd_ += static_cast<char>(byte);
            if (pasteEnd.starts_with(pasteEnd_)) {
                if (pasteEnd_.size() == pasteEnd.size()) {
                    mode_ = Mode::normal;
                    pasteEnd_.clear();
                }
                return;
            }
            // Not the marker: the Escape is dropped, what followed it is text.
            std::string rest = pasteEnd_.substr(1);
            pasteEnd_.clear();
            for (unsigned char c : rest) take(c, keys);
            return;
        }
    }
    if (!buffer_.empty() && buffer_[0] != '\x1b') {
        // Inside a UTF-8 character.
        if (!utf8::continues(byte)) {
            buffer_.clear();  // broken: dropped, and this byte starts afresh
            take(byte, keys);
            return;
        }
        auto lead = static_cast<unsigned char>(buffer_[0]);
        // An overlong form, a surrogate or a code point beyond U+10FFFF shows in the second byte: the
        // sequence is dropped there.
        if (buffer_.size() == 1 && !utf8::secondFits(lead, byte)) {
            buffer_.clear();
            return;
        }
        buffer_ += static_cast<char>(byte);
        const std::size_t length = utf8::lengthOf(lead);
        if (buffer_.size() < length) return;
        char32_t codePoint =
            utf8::codePointOf(reinterpret_cast<const unsigned char*>(buffer_.data()), length);
        buffer_.clear();
        emitCharacter(codePoint, keys);
        return;
    }
    if (buffer_.empty()) {
        if (byte == 0x1b) {
            buffer_.assign(1, '\x1b');
        } else if (utf8::lengthOf(byte) > 1) {
            buffer_ = static_cast<char>(byte);
        } else if (byte < 0x80) {
            keys.push_back(plainByteText(byte));
        }  // other bytes of the upper half are no UTF-8 lead: dropped
        return;
    }
    // Inside an Escape sequence.
    if (overlong_) {
        if (isFinalByte(byte)) {
            overlong_ = false;
            buffer_.clear();
        } else if (!isParameterByte(byte) && !isIntermediateByte(byte)) {
            overlong_ = false;
            buffer_.clear();
            take(byte, keys);
        }
        return;
    }
    buffer_ += static_cast<char>(byte);
    if (!finishSequence(keys) && buffer_.size() > longestSequence) overlong_ = true;
}

// Looks at the Escape sequence in buffer_ after a byte was added: emits its key and clears it when it
// is complete, drops it when it cannot become a key, keeps waiting otherwise. Returns true unless it
// keeps waiting.
bool KeyDecoder::finishSequence(std::vector<std::string>& keys) {
    if (std::optional<bool> done = finishEntrySequence(keys)) return *done;
    const std::string& s = buffer_;
    // Escape Escape: Alt on the sequence that follows (rxvt), or an Escape then whatever comes.
    int altBits = 0;
    std::size_t start = 1;
    if (s.size() >= 2 && s[1] == '\x1b') {
        if (s.size() == 2) return false;
        if (s[2] != '[' && s[2] != 'O') {
            keys.push_back(keyEscape);
            std::string rest = s.substr(1);
            buffer_.clear();
            for (unsigned char c : rest) take(c, keys);
            return true;
        }
        altBits = altBit;
        start = 2;
    }
    // After Escape Escape the next byte is [ or O: an Alt key has one Escape only.
    if (s.size() == start + 1) return finishAltKey(static_cast<unsigned char>(s[start]), keys);
    std::string_view body(s.data() + start + 1, s.size() - start - 1);
    return s[start] == '[' ? finishCsi(body, altBits, keys) : finishSs3(body, altBits, keys);
}

// The terminal description's own sequences come first: none where no entry begins with buffer_.
std::optional<bool> KeyDecoder::finishEntrySequence(std::vector<std::string>& keys) {
    auto it = sequences_.lower_bound(buffer_);
    if (it == sequences_.end() || !it->first.starts_with(buffer_)) return std::nullopt;
    if (it->first == buffer_) {
        auto next = std::next(it);
        if (next == sequences_.end() || !next->first.starts_with(buffer_)) {
            keys.push_back(it->second);
            buffer_.clear();
            return true;
        }
    }
    return false;  // a longer one may follow
}

// Escape and one character at once: Alt with that key.
bool KeyDecoder::finishAltKey(unsigned char c, std::vector<std::string>& keys) {
    if (c == '[' || c == 'O') return false;
    if (c == ' ') return emitKey(" ", keys);
    // Alt with a character outside ASCII has no PC code: the character alone.
    if (c >= 0x80) return readAfresh(c, keys);
    unsigned char scan = altScanCode(c);
    return emitKey(scan ? extended(scan) : std::string{}, keys);
}

// ESC [ and `body`: a control sequence, the linux console's F1 to F5, or rxvt's Shift forms.
bool KeyDecoder::finishCsi(std::string_view body, int altBits, std::vector<std::string>& keys) {
    auto last = static_cast<unsigned char>(body.back());
    if (body[0] == '[') {
        // The linux console's F1 .. F5: ESC [ [ A .. E.
        if (body.size() == 1) return false;
        if (last >= 'A' && last <= 'E')
            return emitKey(namedKeyText(static_cast<NamedKey>(f1 + last - 'A'), altBits), keys);
        return dropSequence();
    }
    if (isFinalByte(last)) {
        std::size_t paramEnd = 0;
        while (paramEnd < body.size() - 1 && isParameterByte(static_cast<unsigned char>(body[paramEnd])))
            ++paramEnd;
        std::string_view parameters = body.substr(0, paramEnd);
        std::string_view intermediates = body.substr(paramEnd, body.size() - 1 - paramEnd);
        for (char c : intermediates)
            if (!isIntermediateByte(static_cast<unsigned char>(c))) return dropSequence();
        if (altBits == 0 && buffer_ == pasteStart) {
            mode_ = Mode::paste;
            return dropSequence();
        }
        return emitKey(csiKey(parameters, intermediates, static_cast<char>(last), altBits), keys);
    }
    if (last == '$' && body.size() > 1 && body.find_first_not_of("0123456789") == body.size() - 1) {
        // rxvt's Shift forms: a number and '$'. Nothing else a keyboard sends has that form.
        return emitKey(csiKey(body.substr(0, body.size() - 1), "$", '~', altBits), keys);
    }
    if (isParameterByte(last) || isIntermediateByte(last)) return false;
    // A control byte inside: the sequence is broken; the byte is read afresh.
    return readAfresh(last, keys);
}

// ESC O and `body`: optional modifier digits, then the final byte.
bool KeyDecoder::finishSs3(std::string_view body, int altBits, std::vector<std::string>& keys) {
    auto last = static_cast<unsigned char>(body.back());
    if (isFinalByte(last))
        return emitKey(ss3Key(body.substr(0, body.size() - 1), static_cast<char>(last), altBits), keys);
    if (isParameterByte(last)) return false;
    return readAfresh(last, keys);
}

// The sequence ends as `key` ("" for none).
bool KeyDecoder::emitKey(std::string key, std::vector<std::string>& keys) {
    if (!key.empty()) keys.push_back(std::move(key));
    buffer_.clear();
    return true;
}

bool KeyDecoder::dropSequence() {
    buffer_.clear();
    return true;
}

// The sequence so far is dropped and `byte`, which broke it, is read as if it came alone.
bool KeyDecoder::readAfresh(unsigned char byte, std::vector<std::string>& keys) {
    buffer_.clear();
    take(byte, keys);
    return true;
}

void KeyDecoder::settle(std::vector<std::string>& keys) {
    std::string s;
    s.swap(buffer_);
    overlong_ = false;
    if (mode_ == Mode::paste && !pasteEnd_.empty()) {
        std::string rest = pasteEnd_.substr(1);
        pasteEnd_.clear();
        for (unsigned char c : rest) take(c, keys);
        return;
    }
    if (s.empty() || s[0] != '\x1b') return;  // an unfinished UTF-8 character is dropped
    auto exact = sequences_.find(s);
    if (exact != sequences_.end()) {
        keys.push_back(exact->second);
        return;
    }
    // Escape Escape: the first is the Escape key; the rest is settled on its own.
    while (s.size() >= 2 && s[1] == '\x1b') {
        keys.push_back(keyEscape);
        s.erase(0, 1);
    }
    if (s.size() == 1) {
        keys.push_back(keyEscape);
    } else if (s.size() == 2) {
        // Escape and '[' or 'O' with nothing after: Alt+[ or Alt+O.
        keys.push_back(extended(altScanCode(static_cast<unsigned char>(s[1]))));
    }
    // A longer unfinished sequence is dropped whole.
}

}  // namespace tongen
