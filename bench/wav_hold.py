"""What writing a WAV file costs: tongen holding 440 Hz into wav: for a minute, beside sox rendering the same
tone into a file (`sox -n -D out.wav synth 60 square 440 vol 0.25`), each as CPU per second of audio
written, and the ratio. tongen is paced by the clock (a second of audio a second), sox renders as fast as
it can; both write 32-bit float mono at 48 kHz. Run by tongen_bench, which reads the FIGURE lines this
prints into its table; by hand: /usr/bin/python3 bench/wav_hold.py --build build [--seconds 60].

tongen's CPU is every thread's (/proc/PID/task/*/schedstat) over the hold; sox's is its rusage."""

import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from audio import SAMPLE_RATE, read_wav  # noqa: E402
from sound_server import Tongen, cpu_seconds, figure  # noqa: E402


def tongen_cost(build, folder, seconds):
    """ms of CPU per second of audio while tongen holds 440 Hz into a WAV file; the seconds it wrote."""
    path = os.path.join(folder, "tongen.wav")
    tongen = Tongen(build, {"TONGEN_AUDIO": "wav:" + path})
    tongen.wait_for("Tongenerator zum Abstimmen")
    tongen.type("440\r")
    tongen.wait_for(" Hz")
    time.sleep(1)  # past the start of the hold
    before, start = cpu_seconds(tongen.pid), time.monotonic()
    time.sleep(seconds)
    used, wall = cpu_seconds(tongen.pid) - before, time.monotonic() - start
    tongen.quit()
    written = len(read_wav(path)) / SAMPLE_RATE
    return 1000 * used / wall, written


def sox_cost(folder, seconds):
    """ms of CPU per second of audio for sox rendering the same square into a file of the same format."""
    path = os.path.join(folder, "sox.wav")
    started = time.monotonic()
    process = subprocess.Popen(["sox", "-n", "-D", "-e", "floating-point", "-b", "32", "-r", str(SAMPLE_RATE), path,
                                "synth", str(seconds), "square", "440", "vol", "0.25"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    wall = time.monotonic() - started
    assert process.returncode == 0, process.stderr.read()
    written = len(read_wav(path)) / SAMPLE_RATE
    return 1000 * (usage.ru_utime + usage.ru_stime) / written, written, wall


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--seconds", type=float, default=float(os.environ.get("WAV_BENCH_SECONDS", 60)))
    args = parser.parse_args()
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    with tempfile.TemporaryDirectory(prefix="tongen-wav-bench-") as folder:
        tongen_ms, tongen_written = tongen_cost(os.path.abspath(args.build), folder, args.seconds)
        sox_ms, sox_written, sox_wall = sox_cost(folder, args.seconds)
    print(f"   tongen wrote {tongen_written:.1f} s of audio holding 440 Hz; sox {sox_written:.1f} s in "
          f"{sox_wall:.2f} s", flush=True)
    figure("wav: tongen holding 440 Hz, CPU per second of audio", tongen_ms, "ms CPU / s audio", "(for scale)", True)
    figure("wav: sox synth of the same square, CPU per second of audio", sox_ms, "ms CPU / s audio", "(for scale)",
           True)
    ratio = tongen_ms / sox_ms
    figure("wav: tongen / sox, CPU per second of audio", ratio, "ratio", "<= 1.0", ratio <= 1.0)


if __name__ == "__main__":
    main()
