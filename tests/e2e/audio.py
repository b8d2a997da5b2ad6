"""A real audio server for end-to-end tests: PulseAudio in user mode with a private XDG_RUNTIME_DIR and one
null sink, its monitor recorded with parecord, and the sound measured from the WAV files.

    from audio import PulseServer, read_wav, pitch_runs
    with PulseServer() as pulse:                    # started, ready when pactl info answers
    with PulseServer(stock=True) as pulse:          # the null sink as PulseAudio makes it by default
        run = pane.run([tongen], env=pulse.client_env())
        with pulse.record() as recording:           # parecord of the sink's monitor
            ...
        runs = pitch_runs(read_wav(recording.path))  # [(Hz, seconds), ...] of each steady stretch
        pulse.kill()                                # the server gone at once (SIGKILL)
        pulse.start()                               # a new server, same socket and sink name

Every server has its own folder and sink name, so tests run in parallel.

The tests' sink has norewinds=1, as recording needs: without it a sink renders up to 2 s ahead of the clock
while no client asks for less, and a stream that joins is played only once that block is over (the first
samples of each tone come late or not at all in a recording). A stock sink (rewinds on, a plain
module-null-sink) is a server as desktops run it; the pace, idle and end-message tests run there too.
"""

import os
import signal
import subprocess
import tempfile
import time
import wave

import numpy as np

SAMPLE_RATE = 48000
TIMER_HZ = 1193182
_count = 0


def timer_pitch(hz):
    """The pitch the speaker sounds for a tone asked for at hz: the timer's divisor, floored."""
    return TIMER_HZ / (TIMER_HZ // hz)


def read_wav(path, channels=1):
    """The samples of a 16-bit WAV file of `channels` channels (mono: one array; more: frames x channels);
    checks that its header is whole (the data chunk's length is the file's rest), as a program killed
    mid-write would leave it otherwise."""
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        head = f.read(12)
        assert head[:4] == b"RIFF" and head[8:12] == b"WAVE", f"{path}: no RIFF/WAVE header"
        assert int.from_bytes(head[4:8], "little") == size - 8, f"{path}: RIFF length {head[4:8]!r}, file {size}"
        offset = 12
        data_length = None
        while offset + 8 <= size:
            f.seek(offset)
            chunk = f.read(8)
            length = int.from_bytes(chunk[4:8], "little")
            if chunk[:4] == b"data":
                data_length = length
                assert offset + 8 + length == size, f"{path}: data chunk of {length} bytes, file has " \
                                                    f"{size - offset - 8} behind its header"
                break
            offset += 8 + length + (length & 1)
        assert data_length is not None, f"{path}: no data chunk"
    with wave.open(path, "rb") as w:
        assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (channels, 2, SAMPLE_RATE), \
            f"{path}: {w.getnchannels()} channels, {8 * w.getsampwidth()}-bit, {w.getframerate()} Hz"
        assert w.getnframes() * 2 * channels == data_length
        samples = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64)
        return samples if channels == 1 else samples.reshape(-1, channels)


def rising_crossings(samples, floor=1000):
    """Times in samples (interpolated) where the wave rises through 0 after it has been well below."""
    if len(samples) == 0 or np.max(np.abs(samples)) < floor:
        return np.array([])
    low = -0.3 * np.max(np.abs(samples))
    candidates = np.nonzero((samples[:-1] < 0) & (samples[1:] >= 0))[0]
    below = np.nonzero(samples < low)[0]
    times, last = [], -1
    for i in candidates:
        j = np.searchsorted(below, last + 1)
        if j < len(below) and below[j] <= i:
            a, b = samples[i], samples[i + 1]
            times.append(i + (-a) / (b - a))
            last = i
    return np.array(times)


def pitch_runs(samples, min_crossings=10):
    """Each stretch of steady period as (Hz, seconds), in order."""
    times = rising_crossings(samples)
    if len(times) < min_crossings:
        return []
    intervals = np.diff(times)
    runs, start = [], 0
    for k in range(1, len(intervals) + 1):
        if k == len(intervals) or abs(intervals[k] - intervals[k - 1]) > 0.01 * intervals[k - 1]:
            if k + 1 - start >= min_crossings:
                stretch = times[start:k + 1]
                period = np.polyfit(np.arange(len(stretch)), stretch, 1)[0]
                runs.append((SAMPLE_RATE / period, (stretch[-1] - stretch[0]) / SAMPLE_RATE))
            start = k
    return runs


def _alive(pid):
    """Running, and not merely a zombie waiting for a parent that may never reap it."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


class Recording:
    """parecord of a server's sink monitor as 16-bit WAV (a PulseAudio or a PipeWire server's)."""

    def __init__(self, server, path, latency_ms=10, channels=1):
        self.path = path
        self._process = subprocess.Popen(
            ["parecord", f"--latency-msec={latency_ms}", "-d", server.sink + ".monitor", f"--rate={SAMPLE_RATE}",
             f"--channels={channels}", "--format=s16le", "--file-format=wav", path],
            env=server.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        if self._process is None:
            return
        self._process.send_signal(signal.SIGINT)  # parecord finishes the WAV header on SIGINT
        try:
            self._process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
        self._process = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class PulseServer:
    def __init__(self, start=True, stock=False):
        global _count
        _count += 1
        self.folder = tempfile.mkdtemp(prefix="tongen-pulse-")
        self.runtime = os.path.join(self.folder, "run")
        os.mkdir(self.runtime, 0o700)
        self.sink = f"tongen_{os.getpid()}_{_count}"
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime, HOME=self.folder,
                        PULSE_SERVER=f"unix:{self.runtime}/pulse/native")
        self.env.pop("PULSE_SINK", None)
        self._recordings = 0
        self.stock = stock
        if start:
            self.start()

    def client_env(self):
        """What a client of this server needs in its environment."""
        return {key: self.env[key] for key in ("XDG_RUNTIME_DIR", "HOME", "PULSE_SERVER")}

    def answers(self):
        return subprocess.run(["pactl", "info"], env=self.env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=10).returncode == 0

    def pid(self):
        try:
            with open(os.path.join(self.runtime, "pulse", "pid")) as f:
                return int(f.read().split()[0])
        except (FileNotFoundError, ValueError, IndexError):
            return None

    def start(self, timeout=10):
        sink = f"module-null-sink sink_name={self.sink} rate={SAMPLE_RATE} channels=1"
        subprocess.run(["pulseaudio", "-D", "--exit-idle-time=-1", "-n",
                        f"--load={sink}" + ("" if self.stock else " norewinds=1"),
                        "--load=module-native-protocol-unix"],
                       env=self.env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        while not self.answers():
            if time.monotonic() > deadline:
                raise TimeoutError("PulseAudio did not come up")
            time.sleep(0.02)

    def kill(self, timeout=10):
        """The server ends at once, as a crash would end it: SIGKILL, then wait until it is gone."""
        pid = self.pid()
        assert pid is not None, "no PulseAudio server to kill"
        os.kill(pid, signal.SIGKILL)
        deadline = time.monotonic() + timeout
        while _alive(pid):
            if time.monotonic() > deadline:
                raise TimeoutError("PulseAudio did not end")
            time.sleep(0.01)
        # A killed server leaves its pid file and socket behind; the next start must not take them for
        # a running server.
        for name in ("pid", "native"):
            try:
                os.unlink(os.path.join(self.runtime, "pulse", name))
            except FileNotFoundError:
                pass

    def record(self):
        self._recordings += 1
        return Recording(self, os.path.join(self.folder, f"monitor{self._recordings}.wav"))

    def close(self):
        if self.pid() is not None:
            subprocess.run(["pulseaudio", "--kill"], env=self.env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            pid = self.pid()
            if pid is not None:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        subprocess.run(["rm", "-rf", self.folder])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
