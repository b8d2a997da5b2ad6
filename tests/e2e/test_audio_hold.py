"""440 Hz held for 10 s through each driver at once, PulseAudio (the tests' private server), pipewire-pulse
and native PipeWire, each on a server of its own, while a busy loop for every core competes with them:
the sink's monitor, recorded twice (holds.py), holds one unbroken wave at the timer's 440.126 Hz, with no
drop-out that both recorders hear. The minute-long holds under twice the load are make soak's
(bench/server_holds.py)."""

import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_main  # noqa: E402
from holds import DRIVERS, HELD, busy_loops, hold  # noqa: E402

HOLD_SECONDS = 10


def test_ten_seconds_held_on_each_driver_under_load(build):
    results = {}

    def one(driver):
        try:
            results[driver] = hold(build, driver, HOLD_SECONDS)
        except Exception as error:  # reported below, so the other drivers' holds still count
            results[driver] = error

    with busy_loops(os.cpu_count()):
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
        low, high = r["key_to_pitch"] or (float("nan"), float("nan"))
        heard = ", ".join(f"{len(events)}" for events in r["heard"])
        print(f"{driver}: {r['seconds']:.1f} s at {r['frequency']:.4f} Hz; key to new pitch between "
              f"{low * 1000:.0f} and {high * 1000:.0f} ms; drop-outs heard by each recorder {heard}, by both "
              f"{len(r['dropouts'])}")
        if r["seconds"] < HOLD_SECONDS - 0.5:
            faults.append(f"{driver}: only {r['seconds']:.1f} s of tone")
        if r["node_errors"] is not None:
            print(f"{driver}: cycles each node missed, as the graph counts them: {r['node_errors']}")
        if r["dropouts"]:
            faults.append(f"{driver}: drop-outs at " + ", ".join(f"{at:.2f} s ({kind})" for at, kind in
                                                                 zip(r["dropouts"][:10], r["dropout_kinds"]))
                          + ("" if r["node_errors"] is None else f"; cycles missed by node: {r['node_errors']}")
                          + f"; in what tongen handed the device: {r['handed_dropouts'] or 'none'}")
        if abs(r["frequency"] - HELD) >= 0.001:
            faults.append(f"{driver}: {r['frequency']:.4f} Hz, not {HELD:.4f} Hz")
    assert not faults, "\n".join(faults)


if __name__ == "__main__":
    e2e_main.run(globals())
