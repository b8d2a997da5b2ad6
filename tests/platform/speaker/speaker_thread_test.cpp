// The speaker with its player on a real thread: the queue under a real producer and consumer, and the
// null and WAV sinks paced by the system clock.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/speaker.h"
#include "platform/speaker/speaker_sink.h"
#include "platform/speaker/tone_queue.h"

namespace tongen {
namespace {

TEST(SpeakerThreads, QueueKeepsOrderUnderARealProducerAndConsumer) {
    ToneQueue queue;
    constexpr std::uint32_t count = 300000;
    std::atomic<bool> failed{false};
    std::thread consumer([&] {
        std::uint32_t expected = 0;
        ToneEntry entry;
        while (expected < count) {
            if (!queue.pop(entry)) {
                std::this_thread::yield();
                continue;
            }
            if (entry.soundUnits != expected || entry.divisor != static_cast<int>(expected % 30000) + 36 ||
                entry.silentUnits != ~expected)
                failed = true;
            ++expected;
        }
    });
    std::uint32_t overfull = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        ToneEntry entry{static_cast<int>(i % 30000) + 36, i, ~i};
        while (!queue.push(entry)) std::this_thread::yield();
        if (queue.waiting() > static_cast<std::uint32_t>(toneQueueCapacity)) ++overfull;
    }
    consumer.join();
    EXPECT_FALSE(failed) << "an entry arrived out of order or torn";
    EXPECT_EQ(overfull, 0u);
    EXPECT_TRUE(queue.empty());
}

std::string temporaryPath(const char* name) {
    return (std::filesystem::temp_directory_path() /
            (std::string("tongen-speaker-") + std::to_string(getpid()) + "-" + name))
        .string();
}

TEST(SpeakerThreads, SettingsThatNameNoSinkAreRefused) {
    for (const char* bad : {"bogus", "wav:", "WAV:x.wav", "null "}) {
        std::string error;
        EXPECT_FALSE(startSpeaker(bad, error)) << bad;
        EXPECT_NE(error.find("TONGEN_AUDIO"), std::string::npos) << error;
    }
    std::string error;
    EXPECT_FALSE(startSpeaker("wav:/nonexistent-folder/x.wav", error));
    EXPECT_NE(error.find("/nonexistent-folder/x.wav"), std::string::npos) << error;
}

TEST(SpeakerThreads, WavSinkWritesWhatWasQueued) {
    std::string path = temporaryPath("held.wav");
    std::string error;
    ASSERT_TRUE(startSpeaker("wav:" + path, error)) << error;
    // A held tone the way the tuning screen holds one, then a note, then silence.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    while (std::chrono::steady_clock::now() < until) playTone(440, 0.1);
    playNote("A");
    waitUntilSpeakerIdle();
    stopSpeaker();
    stopSpeaker();  // twice is harmless
    EXPECT_EQ(speakerNotices(), "");

    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);  // the default sample format
    std::vector<float> x(static_cast<std::size_t>(info.frames));
    ASSERT_EQ(sf_readf_float(file, x.data(), info.frames), info.frames);
    sf_close(file);
    std::filesystem::remove(path);
    // At least the held time, the note and its rest.
    ASSERT_GT(x.size(), static_cast<std::size_t>(48000 * (0.7 + 0.5)));

    // The held tone: rising crossings every 2711 periods, unbroken from its start to the note.
    std::size_t first = 0;
    while (first < x.size() && std::abs(x[first]) < 0.2f) ++first;
    std::vector<double> crossings;
    for (std::size_t i = first + 480; i < first + 48000 * 6 / 10; ++i)
        if (x[i] < 0 && x[i + 1] >= 0) crossings.push_back(static_cast<double>(i) + x[i] / (x[i] - x[i + 1]));
    ASSERT_GT(crossings.size(), 200u);
    double period = 2711.0 * 48000 / timerHz;
    for (std::size_t i = 1; i < crossings.size(); ++i)
        ASSERT_NEAR(crossings[i] - crossings[0], static_cast<double>(i) * period, 0.15) << "crossing " << i;
    double hz = (static_cast<double>(crossings.size()) - 1) / (crossings.back() - crossings.front()) * 48000;
    EXPECT_NEAR(hz, 440.13, 0.01);
    // The end is silent: the note's rest and the idle speaker.
    for (std::size_t i = x.size() - 48000 * 4 / 100; i < x.size(); ++i) ASSERT_LT(std::abs(x[i]), 1e-3f) << i;
}

int hookCalls = 0;
struct HookStop {};
bool throwingHook() {
    if (++hookCalls == 3) throw HookStop{};
    return false;
}

TEST(SpeakerThreads, WaitsCallTheHookAndLetItsExceptionThrough) {
    std::string error;
    ASSERT_TRUE(startSpeaker("null", error)) << error;
    // One sounding (or about to), 32 waiting, each long enough that the wait for room looks several times.
    for (int i = 0; i < 33; ++i) playTone(1000, 8);
    hookCalls = 0;
    setSpeakerWaitHook(throwingHook);
    bool stopped = false;
    try {
        playTone(1000, 1);
    } catch (HookStop) {
        stopped = true;
    }
    setSpeakerWaitHook(nullptr);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(hookCalls, 3);
    // The stop empties the queue at the next tick boundary; afterwards the player is idle.
    playTone(1000, 0);
    waitUntilSpeakerIdle();
    stopSpeaker();
}

// A real sink whose player never renders: its count of renders stands still while it has work.
std::int64_t stalledRenders() {
    return speakerShared().idle.load() && speakerShared().queue.empty() ? -1 : 7;
}
const RealSinkHooks stalledSink{stalledRenders, nullptr, nullptr};
std::atomic<bool> keyTyped{false};
int stalledHookCalls = 0;
bool keyHook() {
    ++stalledHookCalls;
    return keyTyped;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The waits of the program thread on a player that never renders (a pacer held up, a device gone
// quiet): none holds the program once a key waits for the screen, or at the end, and the tones are
// paced by the clock meanwhile (no spinning); a signal still ends a wait through the hook.
TEST(SpeakerThreads, AStalledPlayerHoldsUpNoWaitOnceAKeyComes) {
    attachRealSink(&stalledSink);
    setSpeakerWaitHook(keyHook);
    keyTyped = false;
    // The idle player is given a tone: the wait for its start gives up on the stall only with a key.
    for (int i = 0; i < 32; ++i) speakerShared().queue.push({2711, 3, 0, 440});
    speakerShared().idle.store(false);  // playing, stalled, with 32 waiting
    // The end's wait for the player: given up once the player has stood still for a quarter second.
    auto start = std::chrono::steady_clock::now();
    waitUntilSpeakerIdle();
    double endWait = secondsSince(start);
    EXPECT_GE(endWait, 0.25);
    EXPECT_LT(endWait, 5.0);
    // A held tone's wait for room: it waits while no key comes (the hook is called every 20 ms meanwhile)
    // and gives way to the first key, which the screen then answers.
    stalledHookCalls = 0;
    std::thread typist([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        keyTyped = true;
    });
    start = std::chrono::steady_clock::now();
    playTone(440, 0.1);
    double roomWait = secondsSince(start);
    typist.join();
    EXPECT_GE(roomWait, 0.3);
    EXPECT_GT(stalledHookCalls, 5);
    EXPECT_EQ(speakerShared().queue.waiting(), 32u) << "the tone went into the queue of a stalled player";
    // From here tones are paced by the clock, a queue's depth of them ahead, also without a key:
    // 33 go at once, each one after takes the 5.15 ms the oldest has left.
    keyTyped = false;
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < 32 + 20; ++i) playTone(440, 0.1);
    double paced = secondsSince(start);
    EXPECT_GE(paced, 20 * 3 * static_cast<double>(unitPeriods) / timerHz - 0.002);
    EXPECT_LT(paced, 5.0);
    // A note and the end: neither waits for the stalled player.
    start = std::chrono::steady_clock::now();
    keyTyped = true;
    playNote("A");
    waitUntilSpeakerIdle();
    EXPECT_LT(secondsSince(start), 5.0);
    // A signal ends a wait as before.
    hookCalls = 0;
    setSpeakerWaitHook(throwingHook);
    EXPECT_THROW(
        {
            for (int i = 0; i < 1000; ++i) playTone(440, 0.1);
        },
        HookStop);
    setSpeakerWaitHook(nullptr);
    detachSink();
}

TEST(SpeakerThreads, NullSinkPacesTheQueueByTheClock) {
    std::string error;
    ASSERT_TRUE(startSpeaker("null", error)) << error;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 40; ++i) playTone(2000, 0.16);  // 40 × 5 units; the last 32 must wait
    playNote("C");
    auto elapsed = std::chrono::steady_clock::now() - start;
    stopSpeaker();
    // 8 entries of 5 units had to end before the last appends, plus the note less its last 10 units.
    double atLeast = (8 * 5 + 245) * static_cast<double>(unitPeriods) / timerHz;
    EXPECT_GE(std::chrono::duration<double>(elapsed).count(), atLeast);
}

// Context switches (voluntary and not, or only the voluntary: its wake-ups, not the times a busy machine
// preempted it) of the sink's own threads (named "tongen-..."), each wake-up of theirs counted once. A
// sanitizer's own threads are left out.
long switchesOfSinkThreads(bool voluntaryOnly = false) {
    long total = 0;
    std::vector<std::string> ids;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks))
            if (entry->d_name[0] != '.') ids.push_back(entry->d_name);
        closedir(tasks);
    }
    for (const std::string& id : ids) {
        std::string name;
        std::getline(std::ifstream("/proc/self/task/" + id + "/comm"), name);
        if (name.rfind("tongen-", 0) != 0) continue;
        std::ifstream status("/proc/self/task/" + id + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                (!voluntaryOnly && line.rfind("nonvoluntary_ctxt_switches:", 0) == 0))
                total += std::stol(line.substr(line.find(':') + 1));
    }
    return total;
}

// The onset of the first sound in a mono WAV file, in samples (-1 if none), and its length in frames.
std::int64_t firstSoundIn(const std::string& path, std::int64_t& frames) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return -2;
    std::vector<float> x(static_cast<std::size_t>(info.frames));
    frames = sf_readf_float(file, x.data(), info.frames);
    sf_close(file);
    for (std::size_t i = 0; i < x.size(); ++i)
        if (std::abs(x[i]) > 0.05f) return static_cast<std::int64_t>(i);
    return -1;
}

// Crossings upward through zero in x[from, to), to a fraction of a sample.
std::vector<double> risingCrossings(const std::vector<float>& x, std::size_t from, std::size_t to) {
    std::vector<double> crossings;
    for (std::size_t i = from; i + 1 < to && i + 1 < x.size(); ++i)
        if (x[i] < 0 && x[i + 1] >= 0) crossings.push_back(static_cast<double>(i) + x[i] / (x[i] - x[i + 1]));
    return crossings;
}

std::atomic<bool> renewalKey{false};
std::atomic<int> renewalSleeps{0};
bool renewalKeyWaits() {
    return renewalKey.load();
}
bool sleepUntilTheRenewalKey() {
    ++renewalSleeps;
    renewalKey.wait(false);
    return false;
}

// The tuning screen's hold on a WAV file: once the whole queue holds the same entry, the program thread
// sleeps until a key while the player renews the entry itself, and the pacer wakes only twice a second.
// What the file holds is what the appends would have made: the held pitch unbroken, and the next pitch
// where the model puts it, behind the full queue the key found (33 entries, one sounding).
TEST(SpeakerThreads, AHeldPitchRenewsItselfWhileTheProgramThreadSleepsUntilAKey) {
    std::string path = temporaryPath("renewed.wav");
    std::string error;
    renewalKey = false;
    renewalSleeps = 0;
    ASSERT_TRUE(startSpeaker("wav:" + path, error)) << error;
    const auto started = std::chrono::steady_clock::now();  // the pacer's timeline begins about here
    setSpeakerWaitHook(renewalKeyWaits);
    setSpeakerSleepHook(sleepUntilTheRenewalKey);
    constexpr double keyAtSeconds = 1.5;
    long switchesFrom = 0, switchesTo = 0;
    std::chrono::steady_clock::time_point keyed;
    std::thread typist([&] {
        std::this_thread::sleep_until(started + std::chrono::milliseconds(500));
        switchesFrom = switchesOfSinkThreads(true);
        std::this_thread::sleep_until(started + std::chrono::duration<double>(keyAtSeconds));
        switchesTo = switchesOfSinkThreads(true);
        keyed = std::chrono::steady_clock::now();
        renewalKey = true;
        renewalKey.notify_all();
    });
    const std::uint64_t appendsBefore = tonesAppended();
    while (!renewalKeyWaits()) playTone(440, 0.1);  // the key loop: the key is looked for between tones
    const std::uint64_t holdAppends = tonesAppended() - appendsBefore;
    typist.join();
    for (int i = 0; i < 60; ++i) playTone(880, 0.1);
    waitUntilSpeakerIdle();
    setSpeakerWaitHook(nullptr);
    setSpeakerSleepHook(nullptr);
    stopSpeaker();

    EXPECT_GE(renewalSleeps.load(), 1);
    // Without the renewal, 1.5 s of 5.15 ms tones: some 290 appends, and the pacer's ten passes a second.
    // With it, the 33 that fill the queue and the sounding place, and more only where a pass freed room
    // between an append and the program thread's next look at the full queue: a thread preempted there
    // on a loaded machine (seen once with every core busy: 52) refills what a pass of up to 100 ms played,
    // up to 20 entries, before the renewal begins.
    EXPECT_LE(holdAppends, 33u + 3 * 20) << "the program thread kept the queue full itself";
    EXPECT_LE(switchesTo - switchesFrom, 4) << "the pacer woke more than twice a second during the renewal";

    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<float> x(static_cast<std::size_t>(info.frames));
    ASSERT_EQ(sf_readf_float(file, x.data(), info.frames), info.frames);
    sf_close(file);
    std::filesystem::remove(path);

    // The file's timeline is the clock's from the start of the sink, so the key lies in it at its time;
    // the higher pitch begins behind the 32 waiting entries, the sounding one's rest and the one the
    // program thread put back before it took the key: 32 to 34 entries of 5.15 ms after the key.
    const double keySample = std::chrono::duration<double>(keyed - started).count() * 48000;
    const double entrySamples = 3.0 * static_cast<double>(unitPeriods) / timerHz * 48000;
    std::size_t first = 0;
    while (first < x.size() && std::abs(x[first]) < 0.2f) ++first;
    const std::vector<double> low = risingCrossings(x, first + 480, x.size());
    const double lowPeriod = 2711.0 * 48000 / timerHz, highPeriod = 1355.0 * 48000 / timerHz;
    // The held pitch: every crossing where its period puts it, up to the first that is not.
    std::size_t held = 1;
    while (held < low.size() && std::abs(low[held] - low[0] - static_cast<double>(held) * lowPeriod) < 0.15)
        ++held;
    ASSERT_GT(held, 2u);
    const double lowEnds = low[held - 1];
    const double heldSeconds = (lowEnds - static_cast<double>(first)) / 48000;
    EXPECT_GT(heldSeconds, keyAtSeconds - 0.1) << "the held pitch broke off before the key";
    const double after = (lowEnds - keySample) / entrySamples;
    EXPECT_GE(after, 32 - 1.5) << "the next pitch came before the queue the key found had played";
    EXPECT_LE(after, 34 + 2.0) << "the next pitch came later than the queue the key found";
    // Then the higher pitch, unbroken.
    const std::vector<double> high = risingCrossings(x, static_cast<std::size_t>(lowEnds) + 240,
                                                     static_cast<std::size_t>(lowEnds) + 240 + 48000 / 4);
    ASSERT_GT(high.size(), 100u);
    for (std::size_t i = 1; i < high.size(); ++i)
        ASSERT_NEAR(high[i] - high[0], static_cast<double>(i) * highPeriod, 0.15) << "crossing " << i;
}

// While the player is idle the pacer sleeps: it wakes for the tone that ends the idle time, and a WAV file
// still holds the silence of that time, so the tone lies in it where it sounded. The null sink's pacer
// sleeps as well.
TEST(SpeakerThreads, PacersSleepWhileIdleAndTheFileKeepsTheSilence) {
    constexpr double idleSeconds = 0.6;
    for (std::string setting : {std::string("null"), "wav:" + temporaryPath("idle.wav")}) {
        SCOPED_TRACE(setting);
        std::string error;
        ASSERT_TRUE(startSpeaker(setting, error)) << error;
        auto started = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the pacer's first pass
        long switchesBefore = switchesOfSinkThreads();
        std::this_thread::sleep_until(started + std::chrono::duration<double>(idleSeconds));
        long idleSwitches = switchesOfSinkThreads() - switchesBefore;
        ASSERT_GT(switchesBefore, 0) << "no thread of the sink found";
        playTone(440, 1);
        waitUntilSpeakerIdle();
        stopSpeaker();
        // It slept through the idle time: at 2 ms pacing that time held some 270 wake-ups.
        EXPECT_LE(idleSwitches, 2) << "the sink's threads woke while the player was idle";
        if (setting == "null") continue;
        std::string path = setting.substr(4);
        std::int64_t frames = 0;
        std::int64_t onset = firstSoundIn(path, frames);
        std::filesystem::remove(path);
        // The tone starts at the first tick boundary after it was queued, one unit later: never before the
        // idle time is over, and at most a tick and a unit (57 ms) after it, with 30 ms for the scheduler.
        double onsetSeconds = static_cast<double>(onset) / 48000;
        double latestSeconds = idleSeconds + static_cast<double>(tickPeriods + unitPeriods) / timerHz + 0.03;
        EXPECT_GE(onsetSeconds, idleSeconds - 0.002);
        EXPECT_LE(onsetSeconds, latestSeconds);
        // The whole tone (one tick) and its ramp are in the file after it.
        EXPECT_GE(frames - onset, 48000 * tickPeriods / timerHz);
    }
}

}  // namespace
}  // namespace tongen
