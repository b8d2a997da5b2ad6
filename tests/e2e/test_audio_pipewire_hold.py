"""A held 440 Hz for a minute on a real PipeWire (a private server each, ../pipewire.py), through SDL's
pulseaudio driver (pipewire-pulse) and through its own pipewire driver at once: the sink's monitor holds
one unbroken wave, no gap and no jump of phase, at the timer's 440.126 Hz. The 15-minute holds under load
are bench/pipewire_hold.py's, in make soak."""

import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_main  # noqa: E402
from pipewire import HELD, hold  # noqa: E402

DRIVERS = ("pulseaudio", "pipewire")
HOLD_SECONDS = 60


def test_a_minute_held_on_each_driver(build):
    results = {}

    def one(driver):
        try:
            results[driver] = hold(build, driver, HOLD_SECONDS)
        except Exception as error:  # reported below, so the other driver's hold still counts
            results[driver] = error

    threads = [threading.Thread(target=one, args=(driver,)) for driver in DRIVERS]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    faults = []
    for driver in DRIVERS:
        r = results[driver]
        if isinstance(r, Exception):
            faults.append(f"{driver}: the hold failed: {r!r}")
            continue
        print(f"{driver}: {r['seconds']:.1f} s at {r['frequency']:.4f} Hz, {len(r['dropouts'])} drop-outs, "
              f"longest gap {r['longest_gap_ms']:.2f} ms, phase within {r['phase_deviation_ms'] * 1000:.2f} us; "
              f"stream latency {r['latencies']}")
        if r["channels_differ"]:
            faults.append(f"{driver}: the sink's two channels differ in {r['channels_differ']} samples")
        if r["seconds"] < HOLD_SECONDS - 3:
            faults.append(f"{driver}: only {r['seconds']:.1f} s of tone")
        if r["dropouts"]:
            faults.append(f"{driver}: drop-outs at " + ", ".join(f"{at / 48000:.2f} s" for at in r["dropouts"][:10]))
        if r["phase_deviation_ms"] >= 0.01:
            faults.append(f"{driver}: the phase strays {r['phase_deviation_ms']:.3f} ms from one unbroken wave")
        if abs(r["frequency"] - HELD) >= 0.001:
            faults.append(f"{driver}: {r['frequency']:.4f} Hz, not {HELD:.4f} Hz")
    assert not faults, "\n".join(faults)


if __name__ == "__main__":
    e2e_main.run(globals())
