// The real program beside sox, measured by Python scripts whose FIGURE lines join the table:
// bench/sound_server.py, tongen against sox's play on a private PulseAudio server and tongen on the null
// sink (CPU and wake-ups while waiting and while holding a tone); bench/wav_hold.py, tongen holding a
// tone into wav: for a minute against sox rendering the same tone into a file; bench/measure_live.py, how
// soon a live measurement's files are complete after the default sweep through a sound server's loop.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "bench/bench.h"

namespace {

std::string buildFolder() {
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return ".";
    std::string path(self, static_cast<std::size_t>(length));
    return path.substr(0, path.rfind('/'));
}

// Runs bench/SCRIPT.py on this build and reads its FIGURE lines; its other lines are passed through.
std::vector<tongen::bench::Figure> scriptFigures(const std::string& script) {
    using tongen::bench::Figure;
    std::string command =
        "/usr/bin/python3 " TONGEN_SOURCE_DIR "/bench/" + script + ".py --build '" + buildFolder() + "' 2>&1";
    std::vector<Figure> figures;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {Figure{script + " benchmark ran", 0, "count", "1", false}};
    char line[1024];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string text(line);
        if (text.rfind("FIGURE\t", 0) != 0) {
            std::fputs(line, stdout);  // the script's own notes
            continue;
        }
        std::istringstream fields(text.substr(7));
        std::string name, value, unit, goal, meets;
        std::getline(fields, name, '\t');
        std::getline(fields, value, '\t');
        std::getline(fields, unit, '\t');
        std::getline(fields, goal, '\t');
        std::getline(fields, meets);
        figures.push_back(Figure{name, std::strtod(value.c_str(), nullptr), unit, goal, meets == "yes"});
    }
    int status = pclose(pipe);
    if (status != 0 || figures.empty())
        figures.push_back(Figure{script + " benchmark ended cleanly", 0, "count", "1", false});
    return figures;
}

}  // namespace

TONGEN_BENCH(sound_server) {
    return scriptFigures("sound_server");
}

TONGEN_BENCH(wav_hold) {
    return scriptFigures("wav_hold");
}

TONGEN_BENCH(measure_live) {
    return scriptFigures("measure_live");
}
