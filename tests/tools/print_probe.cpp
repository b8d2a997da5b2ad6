// Sends standard input through the printer that TONGEN_PRINTER chooses, as the note list does: each
// line as printerText and a printerNewLine, a last piece without a line feed as text only, then
// printerEndJob (left out with --no-end-job: the printer is then only removed, as at program end). Prints the
// outcome code (0, or the printer error) and the milliseconds the printing took, and exits 0; exits 2 on a
// usage error.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/printer.h"

int main(int argc, char** argv) {
    const bool endJob = argc == 1;
    if (argc > 2 || (argc == 2 && std::string_view(argv[1]) != "--no-end-job")) {
        std::fputs("usage: print_probe [--no-end-job] < TEXT\n", stderr);
        return 2;
    }
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    tongen::installPrinterFromEnvironment();
    const auto start = std::chrono::steady_clock::now();
    int code = 0;
    try {
        std::size_t from = 0;
        for (std::size_t end; (end = input.find('\n', from)) != std::string::npos; from = end + 1) {
            tongen::printerText(std::string_view(input).substr(from, end - from));
            tongen::printerNewLine();
        }
        if (from < input.size()) tongen::printerText(std::string_view(input).substr(from));
    } catch (const tongen::PrinterError& error) {
        code = error.code;
    }
    if (endJob) tongen::printerEndJob();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    std::printf("%d %.0f\n", code, took.count());
    tongen::installPrinter(nullptr);
    return 0;
}
