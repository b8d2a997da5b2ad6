"""tongen against sox's play on one private PulseAudio server with a null sink: CPU and wake-ups of tongen
waiting for a key and holding a tone, the server's CPU beside each, and play holding a square wave on the
same server at the same stream latency. Also tongen on the null sink, and on a stock PulseAudio null sink
(rewinds on, as PulseAudio makes it by default): the sweep's pace, the idle figures after it, and the first
tone after idle. Run by tongen_bench, which reads the FIGURE lines this prints into its table; by hand:
/usr/bin/python3 bench/sound_server.py --build build.

CPU is read from /proc/PID/stat (every thread of the process, user and system); wake-ups are the context
switches of all the process's threads (/proc/PID/task/*/status), counted over each window."""

import argparse
import os
import pty
import select
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from audio import PulseServer  # noqa: E402
from program import context_switches  # noqa: E402
from screen_rows import PROMPT  # noqa: E402
from test_audio_idle import first_tone_after_idle  # noqa: E402
from test_audio_stock import STEP_SECONDS, record, set_up_sweep, step_count, steps_to_the_end_rows  # noqa: E402
from tmux import Session  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
LATENCY_MSEC = "40"  # what tongen asks of PulseAudio for its stream; play is given the same


def tasks(pid):
    return set(os.listdir(f"/proc/{pid}/task"))


def cpu_seconds(pid):
    """CPU of the whole process: the scheduler's nanoseconds of each thread (/proc/PID/task/*/schedstat),
    finer than the clock ticks of /proc/PID/stat, which are 1 % of a core per second at 100 Hz."""
    total = 0
    for task in tasks(pid):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return total / 1e9


def cpu_ticks_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime: threads that ended included


def measure(pids, seconds):
    """CPU in % of a core and wake-ups per second of each pid over one window. Where threads came or went
    during the window, the thread sums miss some; the process's clock ticks are taken then."""
    before = {p: (tasks(p), cpu_seconds(p), cpu_ticks_seconds(p), context_switches(p)) for p in pids}
    start = time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - start
    result = {}
    for p in pids:
        same = tasks(p) == before[p][0]
        cpu = cpu_seconds(p) - before[p][1] if same else cpu_ticks_seconds(p) - before[p][2]
        if not same:
            print(f"   pid {p}: threads came or went; CPU from clock ticks", flush=True)
        result[p] = (100 * cpu / wall, (context_switches(p) - before[p][3]) / wall)
    return result


class Tongen:
    """tongen on a pseudo-terminal of 80 x 25, its output drained on a thread."""

    def __init__(self, build, env):
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            os.environ.update(env, TERM="xterm-256color", LANG="C.UTF-8", COLUMNS="80", LINES="25")
            # --no-config: the program without options, whatever the user's options file says.
            os.execv(os.path.join(build, "tongen"), ["tongen", "--no-config"])
        import fcntl
        import struct
        import termios
        fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
        self.output = bytearray()
        self._done = False
        self._reader = threading.Thread(target=self._drain, daemon=True)
        self._reader.start()

    def _drain(self):
        while not self._done:
            ready, _, _ = select.select([self.master], [], [], 0.2)
            if ready:
                try:
                    self.output += os.read(self.master, 65536)
                except OSError:
                    return

    def wait_for(self, text, seconds=10):
        deadline = time.monotonic() + seconds
        while text.encode() not in self.output:
            if time.monotonic() > deadline:
                raise TimeoutError(f"tongen did not show {text!r}")
            time.sleep(0.02)

    def type(self, text):
        os.write(self.master, text.encode())

    def quit(self):
        self.type("q")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            pid, _ = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                break
            time.sleep(0.05)
        else:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        self._done = True
        os.close(self.master)


def figure(name, value, unit, goal, meets):
    print(f"FIGURE\t{name}\t{value:.4g}\t{unit}\t{goal}\t{'yes' if meets else 'no'}", flush=True)


def stock_figures(build, window):
    """tongen on a stock PulseAudio null sink, in tmux: the sweep from 40 to 1000 Hz at speed 10 on the screen
    (from its 100th step to the end rows, against the model), then waiting for a key once the stream has
    gone (tongen and the server against the server with no client), then the first tone after that idle
    (against one typed while the stream runs, in one recording at 10 ms, once the sink's block rendered
    before the recorder came is over), and the same with a recorder that leaves the sink's 2 s blocks as
    they are: the server then plays a stream that joins only when its block is over."""
    with PulseServer(stock=True) as pulse, Session() as pane:
        server = pulse.pid()
        time.sleep(1)
        alone = measure([server], window)[server][0]
        run = pane.run([os.path.join(build, "tongen")],
                       env=dict(pulse.client_env(), TONGEN_PRINTER="none", SDL_AUDIODRIVER="pulseaudio"))
        pane.wait_for_row(6, PROMPT)
        steps = step_count(10, 40, 1000)
        set_up_sweep(pane, "", "40", "1000")
        pane.send_keys("Enter")
        screen = steps_to_the_end_rows(pane, run, 60)
        pace = 100 * (screen / ((steps - 100) * STEP_SECONDS) - 1)
        time.sleep(3)  # the queue's lead and the grace: the stream goes
        pid = run.pid()
        waiting = measure([pid, server], window)
        pane.send_text("x")
        pane.wait_for_row(6, PROMPT)
        time.sleep(2)
        with pulse.record() as recording:
            time.sleep(2.5)
            extra, _ = first_tone_after_idle(pane, pulse, recording)
        time.sleep(2)
        with record(pulse) as recording:
            time.sleep(2.5)
            late, _ = first_tone_after_idle(pane, pulse, recording)
        pane.send_text("q")
        run.wait_exit(timeout=20)
    figure("stock PulseAudio: sweep 40..1000 Hz at speed 10, off the model's pace", pace, "%", "within +-1",
           abs(pace) < 1)
    figure("stock PulseAudio: idle tongen, CPU", waiting[pid][0], "% of a core", "< 0.1", waiting[pid][0] < 0.1)
    figure("stock PulseAudio: idle tongen, wake-ups", waiting[pid][1], "/s", "< 20", waiting[pid][1] < 20)
    figure("stock PulseAudio: server, tongen waiting minus no client", waiting[server][0] - alone, "% of a core",
           "<= 0.1", waiting[server][0] - alone <= 0.1)
    figure("stock PulseAudio: first tone after idle, later than with the stream open", 1000 * extra, "ms",
           "<= 75 (a tick and 20 ms)", extra <= 0.075)
    figure("stock PulseAudio, its sink's 2 s blocks: first tone after idle, later", 1000 * late, "ms",
           "(the server's block)", True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--seconds", type=float, default=float(os.environ.get("SOUND_BENCH_SECONDS", 10)))
    args = parser.parse_args()
    window = args.seconds
    cores = os.cpu_count()
    print(f"   {cores} cores; windows of {window:g} s", flush=True)

    with PulseServer() as pulse:
        server = pulse.pid()
        time.sleep(1)
        alone = measure([server], window)[server][0]

        env = dict(pulse.client_env(), TONGEN_AUDIO="auto", SDL_AUDIODRIVER="pulseaudio")
        tongen = Tongen(args.build, env)
        tongen.wait_for("Tongenerator zum Abstimmen")
        time.sleep(3)  # past any grace after the start
        waiting = measure([tongen.pid, server], window)
        tongen.type("440\r")
        tongen.wait_for(" Hz")
        time.sleep(1)
        holding = measure([tongen.pid, server], window)
        tongen.quit()

        play_env = dict(os.environ, **pulse.client_env(), AUDIODRIVER="pulseaudio", PULSE_LATENCY_MSEC=LATENCY_MSEC)
        play = subprocess.Popen(["play", "-q", "-n", "synth", str(window + 5), "square", "440", "vol", "0.25"],
                                env=play_env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(1.5)
        play_running = play.poll() is None
        played = measure([play.pid, server], window) if play_running else None
        play.kill()
        _, play_err = play.communicate()

    idle_cpu, idle_wakes = waiting[tongen.pid]
    idle_server = waiting[server][0]
    held_tongen, held_wakes = holding[tongen.pid]
    held_server = holding[server][0]
    figure("PulseAudio: idle tongen, CPU", idle_cpu, f"% of a core ({cores} cores)", "< 0.1", idle_cpu < 0.1)
    figure("PulseAudio: idle tongen, wake-ups", idle_wakes, "/s", "< 20", idle_wakes < 20)
    figure("PulseAudio: server with tongen waiting", idle_server, "% of a core", "(for scale)", True)
    figure("PulseAudio: server with no client", alone, "% of a core", "(for scale)", True)
    figure("PulseAudio: server, tongen waiting minus no client", idle_server - alone, "% of a core", "<= 0.1",
           idle_server - alone <= 0.1)
    figure("PulseAudio: tongen holding 440 Hz, CPU", held_tongen, "% of a core", "(for scale)", True)
    figure("PulseAudio: tongen holding 440 Hz, wake-ups", held_wakes, "/s", "(for scale)", True)
    figure("PulseAudio: server while tongen holds", held_server, "% of a core", "(for scale)", True)
    if played:
        play_cpu, play_wakes = played[play.pid]
        play_server = played[server][0]
        ratio = (held_tongen + held_server) / (play_cpu + play_server)
        figure("PulseAudio: play holding a 440 Hz square, CPU", play_cpu, "% of a core", "(for scale)", True)
        figure("PulseAudio: play holding a 440 Hz square, wake-ups", play_wakes, "/s", "(for scale)", True)
        figure("PulseAudio: server while play holds", play_server, "% of a core", "(for scale)", True)
        figure("PulseAudio: (tongen + server) / (play + server), holding", ratio, "ratio", "<= 1.0", ratio <= 1.0)
    else:
        print(f"   play did not run: {play_err.decode(errors='replace').strip()}", flush=True)
        figure("PulseAudio: (tongen + server) / (play + server), holding", float("nan"), "ratio", "<= 1.0", False)

    tongen = Tongen(args.build, {"TONGEN_AUDIO": "null"})
    tongen.wait_for("Tongenerator zum Abstimmen")
    time.sleep(3)
    null_idle = measure([tongen.pid], window)[tongen.pid]
    tongen.type("440\r")
    tongen.wait_for(" Hz")
    time.sleep(1)
    null_held = measure([tongen.pid], window)[tongen.pid]
    tongen.quit()
    figure("null sink: idle tongen, CPU", null_idle[0], "% of a core", "< 0.1", null_idle[0] < 0.1)
    figure("null sink: idle tongen, wake-ups", null_idle[1], "/s", "< 20", null_idle[1] < 20)
    figure("null sink: tongen holding 440 Hz, CPU", null_held[0], "% of a core", "(for scale)", True)
    figure("null sink: tongen holding 440 Hz, wake-ups", null_held[1], "/s", "(for scale)", True)

    stock_figures(args.build, window)


if __name__ == "__main__":
    main()
