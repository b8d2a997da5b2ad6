// The SDL sink against a private PulseAudio server (a null sink, its own runtime folder): the device is
// closed while the player is idle and opened again for the next tone, and the device and the pacer hand the
// engine over while the program thread keeps the queue full and the server is stopped and let go again.
// Skipped where PulseAudio is not installed.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/speaker.h"

namespace tongen {
namespace {

using namespace std::chrono_literals;

std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        pclose(pipe);
    }
    return out;
}

// A PulseAudio server of its own, started as the end-to-end tests start theirs (with norewinds=1, or its
// null sink as PulseAudio makes it by default: stock); this process is its client (the environment SDL
// reads) while the object lives. Started at once, or later with start().
class PrivatePulse {
  public:
    explicit PrivatePulse(bool stock = false, bool startNow = true) : stock_(stock) {
        char folder[] = "/tmp/tongen-pulse-XXXXXX";
        if (!mkdtemp(folder)) return;
        folder_ = folder;
        std::string runtime = folder_ + "/run";
        mkdir(runtime.c_str(), 0700);
        env_ = "XDG_RUNTIME_DIR=" + runtime + " HOME=" + folder_ + " PULSE_SERVER=unix:" + runtime +
               "/pulse/native ";
        pidFile_ = runtime + "/pulse/pid";
        for (const char* name : {"XDG_RUNTIME_DIR", "HOME", "PULSE_SERVER", "SDL_AUDIODRIVER"}) {
            const char* value = std::getenv(name);
            saved_.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
        }
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        setenv("HOME", folder_.c_str(), 1);
        setenv("PULSE_SERVER", ("unix:" + runtime + "/pulse/native").c_str(), 1);
        setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
        if (startNow) start();
    }
    // Starts the server; true once it answers.
    bool start() {
        std::system((env_ +
                     "pulseaudio -D --exit-idle-time=-1 -n "
                     "--load='module-null-sink sink_name=tongen_test rate=48000 channels=1" +
                     (stock_ ? "" : " norewinds=1") + "' --load=module-native-protocol-unix >/dev/null 2>&1")
                        .c_str());
        for (auto deadline = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < deadline;) {
            if (std::system((env_ + "pactl info >/dev/null 2>&1").c_str()) == 0) {
                up_ = true;
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        return up_;
    }
    ~PrivatePulse() {
        if (pid_t server = pid(); server > 0) {
            kill(server, SIGCONT);
            kill(server, SIGKILL);
        }
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        if (!folder_.empty()) std::system(("rm -rf " + folder_).c_str());
    }
    bool up() const { return up_; }
    pid_t pid() const {
        long value = 0;
        std::ifstream(pidFile_) >> value;
        return static_cast<pid_t>(value);
    }
    // The server's streams from clients: tongen's, while its device is open.
    int streams() const {
        std::string out = run(env_ + "pactl list short sink-inputs 2>/dev/null");
        int lines = 0;
        for (char c : out) lines += c == '\n';
        return lines;
    }

  private:
    bool stock_;
    std::string folder_, env_, pidFile_;
    bool up_ = false;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

bool havePulseAudio() {
    return std::system("command -v pulseaudio >/dev/null 2>&1 && command -v pactl >/dev/null 2>&1") == 0;
}

// Holds a tone the way the tuning screen does, for `duration`; returns how many entries it queued.
int hold(std::chrono::steady_clock::duration duration) {
    int entries = 0;
    for (auto end = std::chrono::steady_clock::now() + duration; std::chrono::steady_clock::now() < end;
         ++entries)
        playTone(440, 0.1);
    return entries;
}

TEST(SdlSink, ClosesTheDeviceWhileIdleAndOpensItForTheNextTone) {
    if (!havePulseAudio()) GTEST_SKIP() << "PulseAudio is not installed";
    PrivatePulse pulse;
    ASSERT_TRUE(pulse.up()) << "PulseAudio did not come up";
    std::string error;
    ASSERT_TRUE(startSpeaker("auto", error)) << error;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        hold(300ms);
        EXPECT_EQ(pulse.streams(), 1) << "no stream while a tone is held";
        waitUntilSpeakerIdle();
        // The grace of a second, and the watcher's look after it.
        auto deadline = std::chrono::steady_clock::now() + 3s;
        while (pulse.streams() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        EXPECT_EQ(pulse.streams(), 0) << "the stream is still open 3 s after the player went idle";
    }
    stopSpeaker();
    EXPECT_EQ(speakerNotices(), "");
}

TEST(SdlSink, HandsOverBetweenDeviceAndPacerUnderLoad) {
    if (!havePulseAudio()) GTEST_SKIP() << "PulseAudio is not installed";
    PrivatePulse pulse;
    ASSERT_TRUE(pulse.up()) << "PulseAudio did not come up";
    std::string error;
    ASSERT_TRUE(startSpeaker("auto", error)) << error;
    hold(300ms);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The server stops answering under a held tone: the device's callbacks stop, the pacer takes
        // over within the silence limit and the held tone goes on (the queue keeps moving).
        kill(pulse.pid(), SIGSTOP);
        int whileStopped = hold(800ms);
        kill(pulse.pid(), SIGCONT);
        // 800 ms of 0.1-tick entries less the queue's 32 and the 300 ms the loss takes to be found.
        EXPECT_GT(whileStopped, 32 + 20) << "the queue stood still while the server was stopped";
        // The server back: the device is opened again within about a second and plays the held tone.
        hold(1500ms);
        EXPECT_EQ(pulse.streams(), 1);
    }
    waitUntilSpeakerIdle();
    stopSpeaker();
    EXPECT_NE(speakerNotices().find("lost for a while"), std::string::npos) << speakerNotices();
}

// The device closed while idle, then the server hangs: the next tone's open waits on the watcher, the
// pacer plays once the open's time limit (2 s) is over, and the open, done once the server answers again,
// hands the engine to the device.
TEST(SdlSink, APacerPlaysWhileTheOpenForAToneHangs) {
    if (!havePulseAudio()) GTEST_SKIP() << "PulseAudio is not installed";
    PrivatePulse pulse;
    ASSERT_TRUE(pulse.up()) << "PulseAudio did not come up";
    std::string error;
    ASSERT_TRUE(startSpeaker("auto", error)) << error;
    hold(200ms);
    waitUntilSpeakerIdle();
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (pulse.streams() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(pulse.streams(), 0) << "the device was not closed while idle";
    kill(pulse.pid(), SIGSTOP);
    auto start = std::chrono::steady_clock::now();
    playTone(440, 0.1);  // returns once the player has started: after the open's limit
    double startSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int paced = hold(1s);
    kill(pulse.pid(), SIGCONT);
    EXPECT_GT(startSeconds, 1.9) << "the tone started while the server hung";
    EXPECT_LT(startSeconds, 2.5) << "the pacer took over late";
    EXPECT_GT(paced, 32 + 10) << "the queue stood still while the open hung";
    hold(1500ms);
    EXPECT_EQ(pulse.streams(), 1) << "the device did not take over once the server answered";
    waitUntilSpeakerIdle();
    stopSpeaker();
    EXPECT_NE(speakerNotices().find("lost for a while"), std::string::npos) << speakerNotices();
}

// Waits until the device is closed after the player went idle (the grace of a second and the watcher's
// look after it).
bool closedWhileIdle(const PrivatePulse& pulse) {
    waitUntilSpeakerIdle();
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (pulse.streams() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    return pulse.streams() == 0;
}

// A stock null sink renders up to 2 s ahead while no client asks for less, and a stream opened meanwhile
// is played (and asked for more than its first buffers) only once that block is over: the device is
// starting then, not lost. Each round opens it afresh for a held tone after it was closed while idle.
TEST(SdlSink, AStockServerThatStartsAStreamLateIsNoLostDevice) {
    if (!havePulseAudio()) GTEST_SKIP() << "PulseAudio is not installed";
    PrivatePulse pulse(true);
    ASSERT_TRUE(pulse.up()) << "PulseAudio did not come up";
    std::string error;
    ASSERT_TRUE(startSpeaker("auto", error)) << error;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(closedWhileIdle(pulse)) << "the stream is still open 3 s after the player went idle";
        hold(2500ms);  // longer than the sink's block: the stream flows before the end
        EXPECT_EQ(pulse.streams(), 1) << "no stream while a tone is held";
    }
    waitUntilSpeakerIdle();
    stopSpeaker();
    EXPECT_EQ(speakerNotices(), "") << "a stream the server began to play late was taken for a lost device";
}

// Once a device's stream flows, a server that stops answering is found within the silence limit on a
// stock server as on the tests' own: the pacer keeps the queue moving while it is stopped.
TEST(SdlSink, ALostDeviceIsFoundAtOnceOnEitherServer) {
    if (!havePulseAudio()) GTEST_SKIP() << "PulseAudio is not installed";
    for (bool stock : {false, true}) {
        SCOPED_TRACE(stock ? "stock null sink" : "norewinds null sink");
        PrivatePulse pulse(stock);
        ASSERT_TRUE(pulse.up()) << "PulseAudio did not come up";
        std::string error;
        ASSERT_TRUE(startSpeaker("auto", error)) << error;
        hold(2500ms);  // past a stock sink's start
        kill(pulse.pid(), SIGSTOP);
        int whileStopped = hold(800ms);
        kill(pulse.pid(), SIGCONT);
        // 800 ms of 0.1-tick entries less the queue's 32 and the 300 ms the loss takes to be found.
        EXPECT_GT(whileStopped, 32 + 20) << "the queue stood still while the server was stopped";
        waitUntilSpeakerIdle();
        stopSpeaker();
        EXPECT_NE(speakerNotices().find("lost"), std::string::npos) << speakerNotices();
    }
}

// A server that is not there at the start is looked for again as a lost one is: a tone held meanwhile plays
// silent, and once the server is up the held tone reaches it within about a second. The end tells that the
// start found none.
TEST(SdlSink, AServerThatComesUpLaterIsUsed) {
    if (!havePulseAudio()) GTEST_SKIP() << "PulseAudio is not installed";
    PrivatePulse pulse(false, false);
    std::string error;
    ASSERT_TRUE(startSpeaker("auto", error)) << error;
    EXPECT_GT(hold(300ms), 32 + 10) << "the queue stood still without a server";
    bool up = false;
    std::thread starter([&pulse, &up] { up = pulse.start(); });
    hold(700ms);
    starter.join();
    ASSERT_TRUE(up) << "PulseAudio did not come up";
    hold(1500ms);
    EXPECT_EQ(pulse.streams(), 1) << "the held tone did not reach the server that came up";
    waitUntilSpeakerIdle();
    stopSpeaker();
    EXPECT_NE(speakerNotices().find("silent until one opened"), std::string::npos) << speakerNotices();
}

// A server that does not answer at the start (stopped): the start gives up after its limit and leaves its
// open to finish; once the server answers, the next tone plays through what it opened, and nothing was
// lost, so the end says nothing.
TEST(SdlSink, AStartLeftBehindByItsLimitIsTakenOver) {
    if (!havePulseAudio()) GTEST_SKIP() << "PulseAudio is not installed";
    PrivatePulse pulse;
    ASSERT_TRUE(pulse.up()) << "PulseAudio did not come up";
    kill(pulse.pid(), SIGSTOP);
    std::string error;
    auto start = std::chrono::steady_clock::now();
    bool started = startSpeaker("auto", error);
    double startSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    kill(pulse.pid(), SIGCONT);
    ASSERT_TRUE(started) << error;
    EXPECT_GT(startSeconds, 1.9) << "the start did not wait for the stopped server";
    EXPECT_LT(startSeconds, 2.5) << "the start waited past its limit";
    hold(500ms);
    EXPECT_EQ(pulse.streams(), 1) << "the tone after the server answered did not reach it";
    waitUntilSpeakerIdle();
    stopSpeaker();
    EXPECT_EQ(speakerNotices(), "");
}

// The end while the start is still left behind (the server stopped all along): the end does not wait for
// it, and the start closes what it opens once the server answers after the end.
TEST(SdlSink, TheEndLeavesAStartBehindThatClosesItself) {
    if (!havePulseAudio()) GTEST_SKIP() << "PulseAudio is not installed";
    PrivatePulse pulse;
    ASSERT_TRUE(pulse.up()) << "PulseAudio did not come up";
    kill(pulse.pid(), SIGSTOP);
    std::string error;
    ASSERT_TRUE(startSpeaker("auto", error)) << error;
    auto end = std::chrono::steady_clock::now();
    stopSpeaker();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - end).count(), 1.5);
    EXPECT_NE(speakerNotices().find("did not answer within 2 s"), std::string::npos) << speakerNotices();
    kill(pulse.pid(), SIGCONT);
    // The start's open finishes now and is closed by the start itself: no stream is left on the server.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    std::this_thread::sleep_for(300ms);
    while (pulse.streams() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(pulse.streams(), 0) << "the start left behind kept its stream open after the end";
}

}  // namespace
}  // namespace tongen
