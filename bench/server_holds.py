"""make soak's holds under load: with twice as many busy loops as cores, each run holds 440 Hz for a minute
and plays the default sweep (53 s) through PulseAudio (the tests' private server), pipewire-pulse and native
PipeWire at once, each on a server of its own, every one recorded twice at 100 ms with realtime priority
(tests/e2e/holds.py): a drop-out counts where both recorders hear it, a gap or a jump of phase; and the Up
key at the end of each hold is timed to its new pitch in the recordings, between the bounds they give. Three
runs by default. By hand:

    /usr/bin/python3 bench/server_holds.py --build build --seconds 60 --runs 3

It prints FIGURE lines as bench/sound_server.py does, and exits 1 if any hold or sweep dropped out.
"""

import argparse
import os
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from holds import DRIVERS, HELD, busy_loops, hold, sweep  # noqa: E402

# The key's way to its new pitch: the queue's lead (at most 175 ms) and the stream's buffers.
KEY_TO_PITCH_SECONDS = 0.25


def figure(name, value, unit, goal, meets, digits=4):
    print(f"FIGURE\t{name}\t{value:.{digits}g}\t{unit}\t{goal}\t{'yes' if meets else 'no'}", flush=True)


def in_parallel(work, drivers):
    """work(driver) for every driver at once; each one's result, or the failure."""
    results = {}

    def one(driver):
        try:
            results[driver] = work(driver)
        except Exception as error:  # reported with the figures, so the other drivers still count
            results[driver] = error

    threads = [threading.Thread(target=one, args=(driver,)) for driver in drivers]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--seconds", type=float, default=float(os.environ.get("HOLD_SECONDS", 60)))
    parser.add_argument("--runs", type=int, default=int(os.environ.get("HOLD_RUNS", 3)))
    parser.add_argument("--loops", type=int, default=2 * os.cpu_count(), help="busy loops (default: twice the cores)")
    parser.add_argument("--drivers", default=",".join(DRIVERS))
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    drivers = args.drivers.split(",")
    print(f"   {args.runs} runs of a {args.seconds:g} s hold and the default sweep through {', '.join(drivers)}, "
          f"{args.loops} busy loops", flush=True)
    clean = True
    worst = {driver: {"dropouts": 0, "sweep": 0, "key": 0.0, "key_low": 0.0} for driver in drivers}
    with busy_loops(args.loops):
        for number in range(1, args.runs + 1):
            holds = in_parallel(lambda driver: hold(build, driver, args.seconds), drivers)
            sweeps = in_parallel(lambda driver: sweep(build, driver), drivers)
            for driver in drivers:
                h, s = holds[driver], sweeps[driver]
                if isinstance(h, Exception) or isinstance(s, Exception):
                    clean = False
                    print(f"   run {number}, {driver}: failed: {h if isinstance(h, Exception) else s!r}", flush=True)
                    worst[driver]["dropouts"] = float("nan")
                    continue
                low, high = h["key_to_pitch"] or (float("nan"), float("nan"))
                print(f"   run {number}, {driver}: hold {h['seconds']:.1f} s at {h['frequency']:.6f} Hz, drop-outs "
                      f"each {[len(e) for e in h['heard']]}, both {h['dropouts']}; key to new pitch {low * 1000:.0f} "
                      f"to {high * 1000:.0f} ms; sweep {s['seconds']:.2f} s, breaks each "
                      f"{[len(e) for e in s['heard']]}, both {s['dropouts']}", flush=True)
                clean = clean and not h["dropouts"] and not s["dropouts"] and abs(h["frequency"] - HELD) < 0.001
                worst[driver]["dropouts"] += len(h["dropouts"])
                worst[driver]["sweep"] += len(s["dropouts"])
                worst[driver]["key"] = max(worst[driver]["key"], high)
                worst[driver]["key_low"] = max(worst[driver]["key_low"], low)
    for driver in drivers:
        w = worst[driver]
        figure(f"{driver} under {args.loops} busy loops: drop-outs in {args.runs} holds of {args.seconds:g} s",
               w["dropouts"], "count", "0", w["dropouts"] == 0)
        figure(f"{driver} under {args.loops} busy loops: breaks in {args.runs} default sweeps", w["sweep"], "count",
               "0", w["sweep"] == 0)
        figure(f"{driver}: key to new pitch, worst, at most (the recordings' upper bound)", w["key"] * 1000, "ms",
               f"<= {KEY_TO_PITCH_SECONDS * 1000:.0f}", w["key"] <= KEY_TO_PITCH_SECONDS)
        figure(f"{driver}: key to new pitch, worst, at least (the recordings' lower bound)", w["key_low"] * 1000,
               "ms", f"<= {KEY_TO_PITCH_SECONDS * 1000:.0f}", w["key_low"] <= KEY_TO_PITCH_SECONDS)
    sys.exit(0 if clean else 1)


if __name__ == "__main__":
    main()
