// Sends standard input through the printer that TONGEN_PRINTER chooses, as the note list does: each
// line as printerText and a printerNewLine, a last piece without a line feed as text only, then
// printerEndJob with the input's number of lines as the whole job's (left out with --no-end-job: the
// printer is then only removed, as at program end). With --stop-before-line N it stops itself
// (SIGSTOP) before line N (from 0; the number of lines stops it before the end of the job), so that a
// test can change the printer's world in between. With --wait-after-end it prints "ended" once the job
// is ended and waits for SIGUSR1 before it lets the printer go, running meanwhile (the printer's own
// threads go on with what is left of the job).
//
// Then prints two lines and exits 0: the outcome code (0, or the printer error), the milliseconds the
// printing took (from the continue, when stopped) and how many lines went out whole; then the
// printer's notices once it is let go ("" when none). Exits 2 on a usage error.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "app/options.h"
#include "platform/printer.h"

int main(int argc, char** argv) {
    bool endJob = true;
    long stopBeforeLine = -1;
    bool waitAfterEnd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--no-end-job") {
            endJob = false;
        } else if (option == "--stop-before-line" && i + 1 < argc) {
            stopBeforeLine = std::strtol(argv[++i], nullptr, 10);
        } else if (option == "--wait-after-end") {
            waitAfterEnd = true;
        } else {
            std::fputs("usage: print_probe [--no-end-job] [--stop-before-line N] [--wait-after-end] < TEXT\n",
                       stderr);
            return 2;
        }
    }
    // SIGUSR1 is taken by sigwait alone: blocked before any thread starts, so every thread inherits it.
    sigset_t go;
    sigemptyset(&go);
    sigaddset(&go, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &go, nullptr);
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    const auto inputLines = static_cast<int>(std::count(input.begin(), input.end(), '\n'));
    // The printer the program itself would use: TONGEN_PRINTER, read where the program reads it.
    tongen::installPrinter(tongen::makePrinterDevice(tongen::printerSetting({})));
    auto start = std::chrono::steady_clock::now();
    auto stopAt = [&](long line) {
        if (line != stopBeforeLine) return;
        ::raise(SIGSTOP);
        start = std::chrono::steady_clock::now();
    };
    int code = 0;
    long lines = 0;
    try {
        std::size_t from = 0;
        for (std::size_t end; (end = input.find('\n', from)) != std::string::npos; from = end + 1) {
            stopAt(lines);
            tongen::printerText(std::string_view(input).substr(from, end - from));
            tongen::printerNewLine();
            ++lines;
        }
        if (from < input.size()) tongen::printerText(std::string_view(input).substr(from));
    } catch (const tongen::PrinterError& error) {
        code = error.code;
    }
    if (code == 0) stopAt(lines);
    if (endJob) tongen::printerEndJob(inputLines);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (waitAfterEnd) {
        std::printf("ended\n");
        std::fflush(stdout);
        int signalNumber = 0;
        sigwait(&go, &signalNumber);
    }
    tongen::installPrinter(nullptr);
    std::printf("%d %.0f %ld\n%s\n", code, took.count(), lines, tongen::takePrinterNotices().c_str());
    return 0;
}
