// Holds one tone through a real sink, the way the tuning screen does: tone_play FREQUENCY SECONDS [cut].
// The sink is TONGEN_AUDIO's (unset: the sound device). Prints the sink's notices, if any, to stderr.
// With "cut" the speaker stops with the tone still sounding and the queue full, as an end by a signal
// under a held tone does; otherwise the queue plays out first.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/speaker.h"

int main(int argc, char** argv) {
    const bool cut = argc == 4 && std::string(argv[3]) == "cut";
    if (argc != 3 && !cut) {
        std::fputs("usage: tone_play FREQUENCY SECONDS [cut]\n", stderr);
        return 2;
    }
    long frequency = std::strtol(argv[1], nullptr, 10);
    double seconds = std::strtod(argv[2], nullptr);
    const char* setting = std::getenv("TONGEN_AUDIO");
    std::string error;
    if (!tongen::startSpeaker(setting ? setting : "", error)) {
        std::fprintf(stderr, "tone_play: %s\n", error.c_str());
        return 2;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) tongen::playTone(frequency, 0.1);
    if (!cut) tongen::waitUntilSpeakerIdle();
    tongen::stopSpeaker();
    std::string notices = tongen::speakerNotices();
    if (!notices.empty()) std::fprintf(stderr, "tone_play: %s\n", notices.c_str());
    return 0;
}
