/*
 * Gathers measurements into one list while static objects are constructed, before main starts,
 * then runs them one after another. Each returned figure is printed at once and also copied, so
 * that the closing table can be built after the last measurement. The order between source files
 * is up to the linker, so no measurement may rely on another having run.
 */
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <utility>

#include "bench/bench.h"

namespace tongen::bench {

namespace {
std::vector<std::pair<std::string, Measurement>>& registry() {
    // Constructed on first call, so a Registration in another source file can use it before this
    // file's own statics exist.
    static std::vector<std::pair<std::string, Measurement>> measurements;
    return measurements;
}
}  // namespace

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

Registration::Registration(const char* name, Measurement measure) {
    registry().emplace_back(name, std::move(measure));
}

}  // namespace tongen::bench

int main(int argc, char** argv) {
    using namespace tongen::bench;
    std::string filter = argc > 1 ? argv[1] : "";
    std::vector<Figure> all;
    for (auto& [name, measure] : registry()) {
        // Case-sensitive match anywhere in the registered name, not the figure names: "printer"
        // selects printerFileThroughput.
        if (!filter.empty() && name.find(filter) == std::string::npos) continue;
        std::printf("== %s\n", name.c_str());
        std::fflush(stdout);
        for (const Figure& figure : measure()) {
            std::printf("   %-52s %14.4g %s (goal %s)\n", figure.name.c_str(), figure.value,
                        figure.unit.c_str(), figure.goal.c_str());
            all.push_back(figure);
        }
        std::fflush(stdout);
    }
    std::printf("\n| figure | value | unit | goal | meets |\n|---|---|---|---|---|\n");
    int missed = 0;
    for (const Figure& figure : all) {
        std::printf("| %s | %.4g | %s | %s | %s |\n", figure.name.c_str(), figure.value, figure.unit.c_str(),
                    figure.goal.c_str(), figure.meets ? "yes" : "no");
        if (!figure.meets) ++missed;
    }
    std::printf("\n%zu figures, %d missing their goal\n", all.size(), missed);
    // A missed goal shows only in the table and the count, not in the exit status.
    return 0;
}
