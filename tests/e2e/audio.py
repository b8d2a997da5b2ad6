"""A real audio server for end-to-end tests: PulseAudio in user mode with a private XDG_RUNTIME_DIR and one
null sink, its monitor recorded with parecord, and the sound measured from the WAV files.

    from audio import PulseServer, read_wav, pitch_runs
    with PulseServer() as pulse:                    # started, ready when pactl info answers
    with PulseServer(stock=True) as pulse:          # the null sink as PulseAudio makes it by default
        run = pane.run([tongen], env=pulse.client_env())
        with pulse.record() as recording:           # parecord of the sink's monitor
            ...
        runs = pitch_runs(read_wav(recording.path))  # [(Hz, seconds), ...] of each steady stretch
                                                    # (samples at full scale 1, whatever the format)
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

import numpy as np

SAMPLE_RATE = 48000
TIMER_HZ = 1193182
_count = 0


def timer_pitch(hz):
    """The pitch the speaker sounds for a tone asked for at hz: the timer's divisor, floored."""
    return TIMER_HZ / (TIMER_HZ // hz)


# WAV format tags: PCM, IEEE float, and the extensible form that names one of them in its subformat.
_PCM, _FLOAT, _EXTENSIBLE = 1, 3, 0xFFFE


def wav_chunks(path, whole=True):
    """The chunks of a RIFF/WAVE file as {name: (offset of its body, length)}, in one pass; asserts the
    RIFF header and that the RIFF length is the file's (with `whole`), or within it."""
    size = os.path.getsize(path)
    chunks = {}
    with open(path, "rb") as f:
        head = f.read(12)
        assert head[:4] == b"RIFF" and head[8:12] == b"WAVE", f"{path}: no RIFF/WAVE header"
        riff = int.from_bytes(head[4:8], "little")
        assert riff == size - 8 if whole else riff <= size - 8, f"{path}: RIFF length {riff}, file {size}"
        offset = 12
        while offset + 8 <= size:
            f.seek(offset)
            chunk = f.read(8)
            length = int.from_bytes(chunk[4:8], "little")
            chunks[chunk[:4].decode("latin-1")] = (offset + 8, length)
            if chunk[:4] == b"data":
                break
            offset += 8 + length + (length & 1)
    return chunks


def read_wav(path, channels=1, whole=True):
    """The samples of a WAV file of `channels` channels, full scale 1 (mono: one array; more: frames x
    channels), whatever its format: 32-bit float, or PCM of 16 or 24 bits (codes over 2^(bits - 1)), as
    tongen's files and the recorders' are. With `whole` it checks that the header is whole (the data
    chunk's length is the file's rest); without, the file may hold more than its header says (a program
    killed between two rewrites of its header) and only what the header counts is read."""
    size = os.path.getsize(path)
    chunks = wav_chunks(path, whole)
    assert "fmt " in chunks and "data" in chunks, f"{path}: chunks {sorted(chunks)}"
    data_at, data_length = chunks["data"]
    # A chunk of an odd length (24-bit mono, an odd count of frames) is followed by a pad byte.
    padded = data_length + (data_length & 1)
    if whole:
        assert data_at + padded == size, f"{path}: data chunk of {data_length} bytes, file has " \
                                         f"{size - data_at} behind its header"
    else:
        assert data_at + data_length <= size, f"{path}: data chunk of {data_length} bytes, file has only " \
                                              f"{size - data_at}"
        riff_end = 8 + int.from_bytes(open(path, "rb").read(8)[4:8], "little")
        assert data_at + padded == riff_end, f"{path}: the data chunk ends at {data_at + padded}, " \
                                             f"the RIFF chunk at {riff_end}"
    with open(path, "rb") as f:
        f.seek(chunks["fmt "][0])
        fmt = f.read(chunks["fmt "][1])
        f.seek(data_at)
        data = f.read(data_length)
    tag, count, rate = int.from_bytes(fmt[0:2], "little"), int.from_bytes(fmt[2:4], "little"), \
        int.from_bytes(fmt[4:8], "little")
    bits = int.from_bytes(fmt[14:16], "little")
    if tag == _EXTENSIBLE:
        tag = int.from_bytes(fmt[24:26], "little")
    assert (count, rate) == (channels, SAMPLE_RATE), f"{path}: {count} channels at {rate} Hz"
    width = bits // 8
    data = data[:len(data) - len(data) % (width * channels)]
    if tag == _FLOAT and bits == 32:
        samples = np.frombuffer(data, dtype="<f4").astype(np.float64)
    elif tag == _PCM and bits == 16:
        samples = np.frombuffer(data, dtype="<i2").astype(np.float64) / 32768
    elif tag == _PCM and bits == 24:
        raw = np.frombuffer(data, dtype=np.uint8).reshape(-1, 3).astype(np.int32)
        codes = raw[:, 0] | raw[:, 1] << 8 | raw[:, 2] << 16
        samples = (codes - ((codes & 0x800000) << 1)).astype(np.float64) / 2 ** 23
    else:
        raise AssertionError(f"{path}: format {tag}, {bits} bits")
    return samples if channels == 1 else samples.reshape(-1, channels)


def wav_format(path):
    """("float", 32), ("pcm", 16) or ("pcm", 24): how a WAV file holds its samples."""
    with open(path, "rb") as f:
        at, length = wav_chunks(path)["fmt "]
        f.seek(at)
        fmt = f.read(length)
    tag = int.from_bytes(fmt[0:2], "little")
    if tag == _EXTENSIBLE:
        tag = int.from_bytes(fmt[24:26], "little")
    return ("float" if tag == _FLOAT else "pcm"), int.from_bytes(fmt[14:16], "little")


def rising_crossings(samples, floor=0.03):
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
    """parecord of a server's sink monitor as 32-bit float WAV, as the server mixes (a PulseAudio or a
    PipeWire server's). At 100 ms of latency and realtime priority (SCHED_FIFO 70): a recorder at 10 ms, or
    one without the priority, drops frames itself on a loaded machine, and the test then blames tongen."""

    def __init__(self, server, path, latency_ms=100, channels=1, sink=None):
        """The monitor of `sink` (a sink's name on the server; the server's own sink where None)."""
        self.path = path
        self._process = subprocess.Popen(
            ["chrt", "-f", "70", "parecord", f"--latency-msec={latency_ms}", "-d", (sink or server.sink) + ".monitor",
             f"--rate={SAMPLE_RATE}",
             f"--channels={channels}", "--format=float32le", "--file-format=wav", path],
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


class LiveRecording:
    """parec of a server's sink monitor read as it comes, each piece stamped with time.monotonic() when it
    arrived: a sample was mixed no later than it arrived, so arrived_at(n) bounds from above when sample n
    sounded at the sink (a recording's file cannot: its recorder loses what it still holds at its end).
    At 10 ms of latency and realtime priority (SCHED_FIFO 70), so the pieces come every cycle of the
    server and the bound is close."""

    def __init__(self, server, channels=1, latency_ms=10):
        import threading
        self.channels = channels
        self._pieces = []  # (arrival, bytes), the reader thread's until stop()
        self._process = subprocess.Popen(
            ["chrt", "-f", "70", "parec", f"--latency-msec={latency_ms}", "-d", server.sink + ".monitor",
             f"--rate={SAMPLE_RATE}", f"--channels={channels}", "--format=float32le", "--raw"],
            env=server.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        fd = self._process.stdout.fileno()
        while True:
            piece = os.read(fd, 1 << 16)
            if not piece:
                return
            self._pieces.append((time.monotonic(), piece))

    def stop(self):
        """Ends the recorder; returns its samples (the first channel)."""
        if self._process is not None:
            self._process.send_signal(signal.SIGINT)
            try:
                self._process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
            self._reader.join()
            self._process.stdout.close()
            self._process = None
        return self.samples()

    def samples(self):
        data = b"".join(piece for _, piece in self._pieces)
        frame = 4 * self.channels
        x = np.frombuffer(data[:len(data) // frame * frame], dtype="<f4")
        return x.reshape(-1, self.channels)[:, 0] if self.channels > 1 else x

    def arrived_at(self, sample):
        """When the piece holding sample `sample` (of samples()) arrived."""
        frame = 4 * self.channels
        got = 0
        for arrival, piece in self._pieces:
            got += len(piece)
            if got // frame > sample:
                return arrival
        raise IndexError(f"sample {sample} never arrived ({got // frame} did)")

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
        """The server, with realtime priority (SCHED_RR 5, as a desktop's PulseAudio has it through rtkit):
        one starved by a loaded machine drops every client's sound, and a test would blame tongen."""
        sink = f"module-null-sink sink_name={self.sink} rate={SAMPLE_RATE} channels=1"
        subprocess.run(["chrt", "-r", "5", "pulseaudio", "-D", "--exit-idle-time=-1", "-n",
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
