// The printer to a file: how fast a note list's lines go out when every character is its own write.
// The note list needs about 20 characters per row of 2 clockTicks (0.11 s), some 200 characters/s.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench.h"
#include "platform/printer.h"

TONGEN_BENCH(printerFileThroughput) {
    namespace fs = std::filesystem;
    std::string folder = (fs::temp_directory_path() / "tongen-bench-printer-XXXXXX").string();
    if (!::mkdtemp(folder.data())) return {};
    const std::string path = folder + "/out.prn";
    tongen::installPrinter(tongen::makePrinterDevice("file:" + path));

    // 107 rows like the note list's, sent 20 times over: label, blank, a 7-digit number, line end.
    constexpr int rows = 107 * 20;
    std::size_t characters = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int row = 0; row < rows; ++row) {
        const std::string line = row % 12 == 1 ? "\r C   1046.502 " : " Cis 1108.731 ";
        tongen::printerText(line);
        tongen::printerNewLine();
        characters += line.size() + 2;
    }
    tongen::printerEndJob();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    tongen::installPrinter(nullptr);
    fs::remove_all(folder);

    const double perSecond = static_cast<double>(characters) / took.count();
    return {{"characters to a file", perSecond, "characters/s", "> 200", perSecond > 200},
            {"one note-list row to a file", took.count() / rows * 1e6, "us", "< 5000",
             took.count() / rows * 1e6 < 5000}};
}
