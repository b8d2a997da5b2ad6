// inputNumber editing: any key sequence ends in the number of the line its edits leave, the cursor stays
// in the grid, and the program never fails. The model of the edits is kept apart from the console's.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/console.h"
#include "tests/support/headless_console.h"
#include "tests/support/virtual_speaker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tongen::VirtualSpeaker clock;
    tongen::HeadlessConsole console(clock);
    tongen::resetConsole();
    tongen::locate(static_cast<int>(size % 24) + 1, static_cast<int>(size % 80) + 1);

    std::string line;  // what the edits should leave
    for (std::size_t i = 0; i < size; ++i) {
        unsigned char byte = data[i];
        if (byte == '\r') break;  // Enter ends the line; the rest of the input is not typed
        std::string key(1, static_cast<char>(byte));
        if (byte == 0) {
            if (i + 1 >= size) break;
            key = std::string{'\0', static_cast<char>(data[++i])};
        }
        console.press(key);
        if (key == "\b" || key == tongen::keyLeft) {
            if (!line.empty()) line.pop_back();
        } else if (key == "\x1b") {
            line.clear();
        } else if (line.size() < 255) {
            line += key[0];
        }
    }
    console.press("\r");
    double value = tongen::inputNumber();
    double expected = tongen::numberValue(line);
    if (!(value == expected || (value != value && expected != expected))) std::abort();
    const tongen::ConsoleState& state = tongen::consoleState();
    if (state.row < 1 || state.row > 25 || state.column < 1 || state.column > 80) std::abort();
    return 0;
}
