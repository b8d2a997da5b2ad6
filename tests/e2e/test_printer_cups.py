"""The printer service against a real CUPS scheduler of the test's own, driven through print_probe."""
import argparse
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cups  # noqa: E402

BUILD = None


def probe(env, text, *options):
    """Sends text through print_probe; the printer error (0 for none) and the milliseconds it took."""
    result = subprocess.run([os.path.join(BUILD, "print_probe"), *options], input=text, env=env,
                            capture_output=True, timeout=60)
    if result.returncode != 0:
        raise AssertionError(f"print_probe failed: {result.stderr!r}")
    code, took = result.stdout.split()
    return int(code), float(took)


class PrinterCups(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cupsd = cups.Cupsd().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.cupsd.__exit__(None, None, None)

    def env(self, printer=None, **more):
        env = dict(self.cupsd.env, **more)
        env.pop("TONGEN_PRINTER", None)
        if printer is not None:
            env["TONGEN_PRINTER"] = printer
        return env

    def queue(self, name):
        output = self.cupsd.path(name + ".out")
        self.cupsd.add_queue(name, output)
        return output

    def test_bytes_of_a_job_arrive_exactly_one_job_per_run(self):
        output = self.queue("exact")
        first = b"\r C   36.70863 \n D   36.70863 \n"
        every_code = bytes(c for c in range(256) if c != 10)  # a line feed would end the line early
        code, _ = probe(self.env("exact"), first)
        self.assertEqual(code, 0)
        code, _ = probe(self.env("cups:exact"), every_code)
        self.assertEqual(code, 0)
        # Codes below 32 are no column: 223 printable codes give line ends after the 80th and the 160th.
        expected = (b"\r C   36.70863 \r\n D   36.70863 \r\n"
                    + every_code[:31 + 80] + b"\r\n" + every_code[111:191] + b"\r\n" + every_code[191:])
        self.assertEqual(self.cupsd.wait_for_file(output, expected), expected)
        self.assertEqual(len(self.cupsd.wait_for_jobs("exact", 2)), 2, "one job per run")

    def test_job_is_finished_when_the_printer_goes(self):
        output = self.queue("atexit")
        self.assertEqual(probe(self.env("atexit"), b"line\nrest", "--no-end-job")[0], 0)
        self.assertEqual(self.cupsd.wait_for_file(output, b"line\r\nrest"), b"line\r\nrest")

    def test_default_destination_as_libcups_resolves_it(self):
        # LPDEST before PRINTER before the user's lpoptions before the scheduler's default.
        outputs = {name: self.queue(name) for name in ("serverdefault", "bylpoptions", "byprinter", "bylpdest")}
        self.cupsd.lp("/usr/sbin/lpadmin", "-d", "serverdefault")
        self.assertEqual(probe(self.env(), b"1\n")[0], 0)
        home = self.cupsd.path("home")
        os.makedirs(os.path.join(home, ".cups"))
        with open(os.path.join(home, ".cups", "lpoptions"), "w") as f:
            f.write("Default bylpoptions\n")
        self.assertEqual(probe(self.env(HOME=home), b"2\n")[0], 0)
        self.assertEqual(probe(self.env(HOME=home, PRINTER="byprinter"), b"3\n")[0], 0)
        self.assertEqual(probe(self.env(HOME=home, PRINTER="byprinter", LPDEST="bylpdest"), b"4\n")[0], 0)
        for (name, output), text in zip(outputs.items(), (b"1\r\n", b"2\r\n", b"3\r\n", b"4\r\n")):
            self.assertEqual(self.cupsd.wait_for_file(output, text), text, name)

    def test_refusing_queues(self):
        self.queue("stopped")
        self.cupsd.lp("/usr/sbin/cupsdisable", "stopped")
        self.queue("rejecting")
        self.cupsd.lp("/usr/sbin/cupsreject", "rejecting")
        self.cupsd.add_out_of_paper_queue("nopaper")
        for printer, expected in (("stopped", 57), ("rejecting", 57), ("nosuchqueue", 57), ("nopaper", 27)):
            with self.subTest(printer=printer):
                self.assertEqual(probe(self.env(printer), b"A\n")[0], expected)
        # The check comes before the job: a stopped queue would hold a job until enabled.
        self.assertEqual(self.cupsd.jobs("stopped", "not-completed"), [])

    def test_no_default_destination_is_a_device_error(self):
        with cups.Cupsd() as empty:
            env = dict(empty.env)
            env.pop("TONGEN_PRINTER", None)
            self.assertEqual(probe(env, b"A\n")[0], 57)

    def test_no_scheduler_is_a_time_out_within_the_bound(self):
        folder = tempfile.mkdtemp(prefix="tongen-nocups-")
        try:
            for printer in ("anyqueue", None):
                with self.subTest(printer=printer):
                    code, took = probe(self.env(printer, CUPS_SERVER=os.path.join(folder, "cups.sock")), b"A\n")
                    self.assertEqual(code, 24)
                    self.assertLess(took, 4000, "bounded to 2 s, with slack")
        finally:
            os.rmdir(folder)

    def test_silent_scheduler_is_a_time_out_within_the_bound(self):
        # A socket that takes the connection and never answers.
        folder = tempfile.mkdtemp(prefix="tongen-silentcups-")
        path = os.path.join(folder, "cups.sock")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            listener.bind(path)
            listener.listen(8)
            for printer in ("anyqueue", None):  # a named queue, and the default asked of the scheduler
                with self.subTest(printer=printer):
                    code, took = probe(self.env(printer, CUPS_SERVER=path), b"A\n")
                    self.assertEqual(code, 24)
                    self.assertGreaterEqual(took, 1800, "waited for the scheduler before giving up")
                    self.assertLess(took, 4000, "bounded to 2 s, with slack")
        finally:
            listener.close()
            os.unlink(path)
            os.rmdir(folder)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    args, rest = parser.parse_known_args()
    BUILD = os.path.abspath(args.build)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
