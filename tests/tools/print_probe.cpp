// Sends standard input through the printer that TONGEN_PRINTER chooses, as the note list does: each
// line as printerText and a printerNewLine, a last piece without a line feed as text only, then
// printerEndJob. Prints the outcome code (0, or the printer error) and the milliseconds the printing
// took, and exits 0; exits 2 on a usage error.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "platform/printer.h"

int main(int argc, char**) {
    if (argc != 1) {
        std::fputs("usage: print_probe < TEXT\n", stderr);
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
    tongen::printerEndJob();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    std::printf("%d %.0f\n", code, took.count());
    tongen::installPrinter(nullptr);
    return 0;
}
