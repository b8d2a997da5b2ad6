// The key tables: scan codes, Alt with a character key, st's editing keys and the terminfo capabilities
// that name keys.
#include "platform/console/key_tables.h"

#include <string_view>

namespace tongen::keys {

namespace {

// PC scan codes of each key plain, with Shift, with Ctrl and with Alt (the enhanced keyboard's BIOS
// codes). When several modifiers are held, Alt wins over Ctrl and Ctrl over Shift, as in the BIOS.
constexpr unsigned char scanCodes[namedKeyCount][4] = {
    {0x48, 0x48, 0x8D, 0x98},  // up
    {0x50, 0x50, 0x91, 0xA0},  // down
    {0x4B, 0x4B, 0x73, 0x9B},  // left
    {0x4D, 0x4D, 0x74, 0x9D},  // right
    {0x47, 0x47, 0x77, 0x97},  // home
    {0x4F, 0x4F, 0x75, 0x9F},  // end
    {0x49, 0x49, 0x84, 0x99},  // page up
    {0x51, 0x51, 0x76, 0xA1},  // page down
    {0x52, 0x52, 0x92, 0xA2},  // insert
    {0x53, 0x53, 0x93, 0xA3},  // delete
    {0x3B, 0x54, 0x5E, 0x68}, {0x3C, 0x55, 0x5F, 0x69}, {0x3D, 0x56, 0x60, 0x6A}, {0x3E, 0x57, 0x61, 0x6B},
    {0x3F, 0x58, 0x62, 0x6C}, {0x40, 0x59, 0x63, 0x6D}, {0x41, 0x5A, 0x64, 0x6E}, {0x42, 0x5B, 0x65, 0x6F},
    {0x43, 0x5C, 0x66, 0x70}, {0x44, 0x5D, 0x67, 0x71},  // F1 .. F10
    {0x85, 0x87, 0x89, 0x8B},                            // F11
    {0x86, 0x88, 0x8A, 0x8C},                            // F12
};

}  // namespace

std::string extended(unsigned char scan) {
    return std::string{'\0', static_cast<char>(scan)};
}

std::string namedKeyText(NamedKey key, int modifierBits) {
    int column = 0;
    if (modifierBits & (altBit | metaBit))
        column = 3;
    else if (modifierBits & ctrlBit)
        column = 2;
    else if (modifierBits & shiftBit)
        column = 1;
    return extended(scanCodes[key][column]);
}

// Alt with a character key: the scan code of the key it is on (US layout), or 0 for none.
unsigned char altScanCode(unsigned char c) {
    static constexpr std::string_view rows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
    static constexpr unsigned char rowStart[] = {0x10, 0x1E, 0x2C};
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    for (int r = 0; r < 3; ++r) {
        auto at = rows[r].find(static_cast<char>(c));
        if (at != std::string_view::npos) return static_cast<unsigned char>(rowStart[r] + at);
    }
    // Alt with the digit row gives 78h .. 83h; shifted symbols count as their key.
    static constexpr std::string_view digitRow = "1234567890-=";
    static constexpr std::string_view digitRowShifted = "!@#$%^&*()_+";
    auto at = digitRow.find(static_cast<char>(c));
    if (at == std::string_view::npos) at = digitRowShifted.find(static_cast<char>(c));
    if (at != std::string_view::npos) return static_cast<unsigned char>(0x78 + at);
    struct Punctuation {
        char plain, shifted;
        unsigned char scan;
    };
    static constexpr Punctuation punctuation[] = {
        {'[', '{', 0x1A},  {']', '}', 0x1B}, {';', ':', 0x27}, {'\'', '"', 0x28}, {'`', '~', 0x29},
        {'\\', '|', 0x2B}, {',', '<', 0x33}, {'.', '>', 0x34}, {'/', '?', 0x35},
    };
    for (const auto& p : punctuation)
        if (c == static_cast<unsigned char>(p.plain) || c == static_cast<unsigned char>(p.shifted))
            return p.scan;
    switch (c) {
        case 0x7F:
        case 0x08:
            return 0x0E;  // Alt+Backspace
        case 0x0D:
            return 0x1C;  // Alt+Enter
        case 0x09:
            return 0xA5;  // Alt+Tab
        default:
            return 0;
    }
}

// A byte outside any sequence: printable characters as themselves, control codes as the PC's Ctrl
// keys give them, DEL as Backspace. Escape never comes here.
std::string plainByteText(unsigned char byte) {
    if (byte == 0x7F) return "\b";
    if (byte == 0x00) return extended(0x03);  // Ctrl+@ (Ctrl+Space)
    return std::string(1, static_cast<char>(byte));
}

// xterm's modifier parameter to a bit set; absent or 1 is none.
int modifierBitsOf(int parameter) {
    return parameter > 1 ? parameter - 1 : 0;
}

const std::vector<KeySequence>& stEditingKeys() {
    // st's editing keys while the keypad is not in application mode (the terminal host switches it on
    // for the run where the terminal's entry has smkx; these come where it lacks it): the ECMA-48 editing
    // functions, which no terminfo entry lists as keys (st's own lists the application forms) and no other
    // terminal sends for a key.
    static constexpr struct {
        const char* bytes;
        NamedKey key;
        int bits;
    } stKeys[] = {
        {"\x1b[P", del, 0},          {"\x1b[2K", del, shiftBit},    {"\x1b[M", del, ctrlBit},
        {"\x1b[4h", insert, 0},      {"\x1b[4l", insert, shiftBit}, {"\x1b[L", insert, ctrlBit},
        {"\x1b[2J", home, shiftBit}, {"\x1b[K", end, shiftBit},     {"\x1b[J", end, ctrlBit},
    };
    static const std::vector<KeySequence> keys = [] {
        std::vector<KeySequence> out;
        for (const auto& key : stKeys) out.push_back({key.bytes, namedKeyText(key.key, key.bits)});
        return out;
    }();
    return keys;
}

const std::vector<TerminfoKey>& terminfoKeys() {
    static const std::vector<TerminfoKey> table = [] {
        std::vector<TerminfoKey> out;
        auto add = [&out](const std::string& name, const std::string& keyText) {
            out.push_back({name, keyText});
        };
        // kf1 .. kf12 plain, kf13 .. kf24 with Shift, kf25 .. kf36 Ctrl, kf37 .. kf48 Ctrl+Shift,
        // kf49 .. kf60 Alt: the usual layout of terminfo's numbered function keys.
        for (int n = 1; n <= 60; ++n) {
            static constexpr int bitsOfGroup[] = {0, shiftBit, ctrlBit, ctrlBit | shiftBit, altBit};
            int group = (n - 1) / 12;
            std::string name = "kf" + std::to_string(n);
            add(name, namedKeyText(static_cast<NamedKey>(f1 + (n - 1) % 12), bitsOfGroup[group]));
        }
        struct Named {
            const char* plain;     // the standard capability
            const char* extended;  // ncurses' user-defined names for the modified key, with suffix 2 .. 8
            NamedKey key;
        };
        static constexpr Named named[] = {
            {"kcuu1", "kUP", up},     {"kcud1", "kDN", down},    {"kcub1", "kLFT", left},
            {"kcuf1", "kRIT", right}, {"khome", "kHOM", home},   {"kend", "kEND", end},
            {"kpp", "kPRV", pageUp},  {"knp", "kNXT", pageDown}, {"kich1", "kIC", insert},
            {"kdch1", "kDC", del},
        };
        for (const auto& n : named) {
            add(n.plain, namedKeyText(n.key, 0));
            for (int parameter = 2; parameter <= 8; ++parameter) {
                std::string name = n.extended + std::to_string(parameter);
                add(name, namedKeyText(n.key, modifierBitsOf(parameter)));
            }
        }
        add("kcbt", extended(0x0F));
        add("kent", "\r");
        return out;
    }();
    return table;
}

}  // namespace tongen::keys
