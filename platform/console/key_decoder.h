#pragma once
// Terminal input bytes to PC key texts: "" never, one character for an ordinary key, or code 0 and the
// scan character for an extended key. Pure: bytes and the time they arrived go in, keys come out, so the
// decoder is tested and fuzzed without a terminal. The terminal host owns one on the program thread.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tongen {

// After an Escape byte, this much silence makes it the Escape key rather than the start of a sequence
// or an Alt+key. Terminals send a whole sequence in one write, so it arrives within a millisecond;
// 25 ms keeps a lone Escape well inside the 50 ms a user may wait for it.
inline constexpr std::int64_t escapeSilenceMicroseconds = 25000;
// A bracketed paste whose closing marker has not come after this much silence is over: a stray opening
// marker (a terminal's fault, a cut-off paste) must not turn every later key into text. A terminal
// sends a paste as fast as the program reads it, so no real paste pauses this long.
inline constexpr std::int64_t pasteSilenceMicroseconds = 200000;

class KeyDecoder {
  public:
    // Knows the xterm, linux console, rxvt, screen and st sequences (with xterm's modifier parameters).
    KeyDecoder();

    // A sequence read as this key text; it takes precedence over the common forms' reading of the same
    // bytes. Sequences not starting with Escape are ignored.
    void addSequence(std::string_view bytes, std::string keyText);
    // A sequence the terminal's description gives for a key (the terminal host reads them from terminfo):
    // read as this key text, except where the common forms already read the same bytes as a key.
    void addTerminalSequence(std::string_view bytes, std::string keyText);

    // Bytes read at readMicroseconds (a monotonic clock); completed keys are appended to keys, and where
    // pasted is given, whether each came from a bracketed paste. The bytes continue whatever is pending,
    // however long after it they were read: a program busy elsewhere reads a sequence late, and its
    // parts may come in reads far apart. Only idle() settles a pending Escape.
    void feed(std::string_view bytes, std::int64_t readMicroseconds, std::vector<std::string>& keys,
              std::vector<bool>* pasted = nullptr);
    // The terminal was looked at, at nowMicroseconds, and no byte had come: a pending Escape whose
    // silence is over becomes a key (or an unfinished sequence is dropped), and a paste silent for
    // pasteSilenceMicroseconds is over.
    void idle(std::int64_t nowMicroseconds, std::vector<std::string>& keys,
              std::vector<bool>* pasted = nullptr);

    // True while bytes wait for the rest of their sequence; they are settled at settleMicroseconds().
    bool pending() const { return !buffer_.empty(); }
    std::int64_t settleMicroseconds() const { return lastArrival_ + escapeSilenceMicroseconds; }
    // True inside a bracketed paste; without more bytes it is over at pasteEndsMicroseconds().
    bool pasting() const { return mode_ == Mode::paste; }
    std::int64_t pasteEndsMicroseconds() const { return lastArrival_ + pasteSilenceMicroseconds; }

  private:
    enum class Mode { normal, paste };
    void take(unsigned char byte, std::vector<std::string>& keys);
    void settle(std::vector<std::string>& keys);
    void emitCharacter(char32_t codePoint, std::vector<std::string>& keys);
    bool finishSequence(std::vector<std::string>& keys);
    std::optional<bool> finishEntrySequence(std::vector<std::string>& keys);
    bool finishAltKey(unsigned char c, std::vector<std::string>& keys);
    bool finishCsi(std::string_view body, int altBits, std::vector<std::string>& keys);
    bool finishSs3(std::string_view body, int altBits, std::vector<std::string>& keys);
    bool emitKey(std::string key, std::vector<std::string>& keys);
    bool dropSequence();
    bool readAfresh(unsigned char byte, std::vector<std::string>& keys);
    // True when the common forms alone read these bytes as one key.
    static bool knownBuiltIn(std::string_view bytes);

    std::map<std::string, std::string, std::less<>> sequences_;  // exact sequences, from terminfo
    std::string buffer_;    // an unfinished Escape sequence or UTF-8 character
    std::string pasteEnd_;  // in paste mode: how much of the closing marker has arrived
    Mode mode_ = Mode::normal;
    bool overlong_ = false;  // a sequence grew too long: swallowed up to its final byte
    std::int64_t lastArrival_ = 0;
};

// A key text as the key viewer shows it: each byte as two hex digits, blank-separated ("00 48").
std::string keyTextHex(std::string_view keyText);

}  // namespace tongen
