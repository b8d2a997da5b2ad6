"""tongen holding 440 Hz on its main screen for minutes on a private PipeWire, through SDL's pulseaudio
driver (pipewire-pulse) and its pipewire driver at once, each on a server of its own, under load: the
whole run (servers, tongen, recorders) is kept to LOAD_CORES cores of the machine, on which LOOPS busy
loops per core compete with it. Each sink's monitor is recorded at 10 ms (256-frame quanta) and the tone
measured: drop-outs counted, the longest gap, the phase's largest deviation from an unbroken wave, the
frequency. `make soak` runs it for 15 minutes; by hand:

    /usr/bin/python3 bench/pipewire_hold.py --build build --minutes 15

It prints FIGURE lines as bench/sound_server.py does, and exits 1 if any hold dropped out.
"""

import argparse
import os
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from pipewire import HELD, hold  # noqa: E402

DRIVERS = ("pulseaudio", "pipewire")


def figure(name, value, unit, goal, meets, digits=4):
    print(f"FIGURE\t{name}\t{value:.{digits}g}\t{unit}\t{goal}\t{'yes' if meets else 'no'}", flush=True)


def one_hold(build, driver, seconds, extra_env, results, keep, recorder_ms):
    """One driver's hold: its figures, or the failure, into results[driver]."""
    try:
        results[driver] = hold(build, driver, seconds, extra_env, keep, recorder_ms)
    except Exception as error:  # reported with the figures, so the other driver's hold still counts
        results[driver] = error


def busy_loops(cores, per_core):
    return [subprocess.Popen(["taskset", "-c", str(core), "sh", "-c", "while :; do :; done"])
            for core in cores for _ in range(per_core)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--minutes", type=float, default=float(os.environ.get("PIPEWIRE_HOLD_MINUTES", 15)))
    parser.add_argument("--drivers", default=",".join(DRIVERS))
    parser.add_argument("--load-cores", type=int, default=int(os.environ.get("LOAD_CORES", 2)),
                        help="cores the run is kept to (0: no load, the whole machine)")
    parser.add_argument("--loops", type=int, default=int(os.environ.get("LOOPS", 2)), help="busy loops per core")
    parser.add_argument("--keep", help="a folder to keep the recordings in")
    parser.add_argument("--env", action="append", default=[], help="NAME=VALUE for tongen, to compare settings")
    parser.add_argument("--recorder-ms", type=int, default=10,
                        help="the recorder's latency: 10 pulls the graph down to 256-frame quanta")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    extra_env = dict(item.split("=", 1) for item in args.env)
    loops = []
    if args.load_cores:
        cores = sorted(os.sched_getaffinity(0))[-args.load_cores:]
        os.sched_setaffinity(0, cores)  # inherited by everything started from here on
        loops = busy_loops(cores, args.loops)
        load = f"kept to cores {cores}, {args.loops} busy loops on each"
    else:
        load = "no load"
    drivers = args.drivers.split(",")
    print(f"   holding 440 Hz for {args.minutes:g} min on {', '.join(drivers)}; {load}"
          + (f"; {' '.join(args.env)}" if args.env else ""), flush=True)
    results = {}
    try:
        threads = [threading.Thread(target=one_hold, args=(build, d, args.minutes * 60, extra_env, results, args.keep,
                                                           args.recorder_ms))
                   for d in drivers]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()
    clean = True
    for driver in drivers:
        r = results.get(driver)
        if isinstance(r, dict):
            n = len(r["dropouts"])
            clean = clean and n == 0 and r["channels_differ"] == 0
            if r["channels_differ"]:
                print(f"   {driver}: the sink's two channels differ in {r['channels_differ']} samples", flush=True)
            if n:
                print(f"   {driver}: drop-outs at " + ", ".join(f"{at / 48000:.2f} s" for at in r["dropouts"][:20]),
                      flush=True)
            print(f"   {driver}: the stream asked for node latency {r['latencies']}", flush=True)
            figure(f"PipeWire {driver}: tone recorded", r["seconds"], "s", f"~{args.minutes * 60:g}", True)
            figure(f"PipeWire {driver}: drop-outs", n, "count", "0", n == 0)
            figure(f"PipeWire {driver}: longest gap", r["longest_gap_ms"], "ms", "0", r["longest_gap_ms"] == 0)
            figure(f"PipeWire {driver}: phase deviation", r["phase_deviation_ms"], "ms", "< 0.01",
                   r["phase_deviation_ms"] < 0.01)
            figure(f"PipeWire {driver}: frequency", r["frequency"], "Hz", f"{HELD:.3f}",
                   abs(r["frequency"] - HELD) < 0.001, digits=9)
        else:
            clean = False
            print(f"   {driver}: the hold failed: {r!r}", flush=True)
            figure(f"PipeWire {driver}: hold ran", 0, "count", "1", False)
    sys.exit(0 if clean else 1)


if __name__ == "__main__":
    main()
