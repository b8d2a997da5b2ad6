// Signals reach only the program thread: every thread the sinks start blocks them, so a signal is never
// taken by a thread that cannot act on it (the shell's kill of a stopped job would then be missed).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/speaker.h"

namespace tongen {
namespace {

// SigBlk of every thread of this process but the calling one.
std::vector<unsigned long long> otherThreadsBlocked() {
    std::vector<unsigned long long> masks;
    const long self = syscall(SYS_gettid);
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return masks;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.' || std::atol(entry->d_name) == self) continue;
        std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigBlk:", 0) == 0) masks.push_back(std::stoull(line.substr(7), nullptr, 16));
    }
    closedir(tasks);
    return masks;
}

TEST(SinkThreads, BlockEverySignalTheProgramThreadActsOn) {
    std::string error;
    ASSERT_TRUE(startSpeaker("null", error)) << error;
    std::vector<unsigned long long> masks = otherThreadsBlocked();
    stopSpeaker();
    ASSERT_FALSE(masks.empty()) << "the null sink started no pacing thread";
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT, SIGWINCH}) {
        unsigned long long bit = 1ull << (number - 1);
        for (unsigned long long mask : masks) EXPECT_TRUE(mask & bit) << "signal " << number << " is open";
    }
}

}  // namespace
}  // namespace tongen
