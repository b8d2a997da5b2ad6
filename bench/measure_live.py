"""How soon a live measurement is written: the default sweep (--wave sine --pitch exact, 53 s) through the
loop of the end-to-end tests (a private PulseAudio, the output's monitor through sox's filter back to the
default source) with --measure and --log, on this machine as it is loaded. Timed from the sweep's last step
leaving the device (the closing row's clock in the tone log) and from the end rows showing, to the response's
CSV and SVG being complete; the loop's delay (as tongen's line at the end names it) is what no measurement
can be written before, so tongen's own part is the rest. Run by tongen_bench, which reads the FIGURE lines
this prints into its table; by hand: /usr/bin/python3 bench/measure_live.py --build build."""

import argparse
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from measure_checks import measured_sweep  # noqa: E402
from sound_server import figure  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tongen-measure-bench-") as folder:
        line, response, _, timing = measured_sweep(os.path.abspath(args.build), ["--wave", "sine", "--pitch", "exact"],
                                                   folder)
    delay = re.search(r"the loop's delay (\S+) ms", line)
    rows = len(response["hz"])
    print(f"   {rows} rows; {line.strip()}", flush=True)
    after_last = timing["after the last step"]
    figure("measure live: files complete after the sweep's last step", after_last, "s", "< 1",
           delay is not None and rows == 6218 and after_last < 1)
    figure("measure live: files complete after the end rows", timing["after the end rows"], "s", "(for scale)", True)
    if delay:
        loop = float(delay.group(1)) / 1000
        figure("measure live: the loop's delay (sound server and filter)", loop, "s", "(for scale)", True)
        figure("measure live: tongen's own part, after the loop's delay", after_last - loop, "s", "(for scale)", True)


if __name__ == "__main__":
    main()
