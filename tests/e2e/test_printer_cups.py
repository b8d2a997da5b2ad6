"""The printer service against a real CUPS scheduler of the test's own, driven through print_probe."""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cups  # noqa: E402
import e2e_main  # noqa: E402

BUILD = None


def probe_outcome(returncode, stdout, stderr):
    """print_probe's report: the printer error (0 for none), the milliseconds it took, the lines that
    went out whole, and the notice of a job lost at its end ("" for none)."""
    if returncode != 0:
        raise AssertionError(f"print_probe failed: {stderr!r}")
    first, notice = stdout.decode().split("\n")[:2]
    code, took, lines = first.split()
    return int(code), float(took), int(lines), notice


def probe(env, text, *options):
    """Sends text through print_probe; the printer error (0 for none) and the milliseconds it took."""
    result = subprocess.run([os.path.join(BUILD, "print_probe"), *options], input=text, env=env,
                            capture_output=True, timeout=60)
    code, took, _, notice = probe_outcome(result.returncode, result.stdout, result.stderr)
    if notice:
        raise AssertionError(f"a print was lost: {notice}")
    return code, took


def probe_with_a_stop(env, text, line, meanwhile):
    """print_probe stopped before line `line` (the number of lines: before the end of the job), then
    meanwhile() and print_probe continued. The outcome as probe_outcome gives it, and the milliseconds
    from the continue to its end."""
    with subprocess.Popen([os.path.join(BUILD, "print_probe"), "--stop-before-line", str(line)],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env) as process:
        try:
            process.stdin.write(text)
            process.stdin.close()
            _, status = os.waitpid(process.pid, os.WUNTRACED)
            if not os.WIFSTOPPED(status):
                raise AssertionError(f"print_probe ended before line {line}: {process.stderr.read()!r}")
            meanwhile()
            started = time.monotonic()
            os.kill(process.pid, signal.SIGCONT)
            stdout, stderr = process.stdout.read(), process.stderr.read()  # the probe bounds its own calls
            process.wait(timeout=60)
            took = (time.monotonic() - started) * 1000
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
    return (*probe_outcome(process.returncode, stdout, stderr), took)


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


class PrinterCupsLost(unittest.TestCase):
    """The scheduler goes while a job is open, or the job goes: each with a scheduler of its own."""

    SIX_LINES = b"".join(b" D   %d \n" % i for i in range(6))

    def scheduler(self, tcp=False):
        cupsd = cups.Cupsd(tcp=tcp).__enter__()
        self.addCleanup(cupsd.__exit__, None, None, None)
        output = cupsd.path("lost.out")
        cupsd.add_queue("lost", output)
        env = dict(cupsd.env, CUPS_SERVER=cupsd.server, TONGEN_PRINTER="lost")
        return cupsd, env

    def test_a_scheduler_that_dies_fails_the_next_line(self):
        # Each line leaves at its line feed, so the line after the death is the one that fails, as a
        # silent scheduler's time-out; over TCP the first write after the death still goes through, so
        # the scheduler's closed connection is what tells.
        for tcp in (False, True):
            for number in (signal.SIGKILL, signal.SIGTERM):
                with self.subTest(tcp=tcp, signal=number.name):
                    cupsd, env = self.scheduler(tcp)
                    code, _, lines, notice, took = probe_with_a_stop(env, self.SIX_LINES, 3,
                                                                     lambda: cupsd.kill(number))
                    self.assertEqual((code, lines, notice), (24, 3, ""))
                    self.assertLess(took, 2000, "well within the 2 s bound")
                    print(f"scheduler {number.name} ({'tcp' if tcp else 'socket'}): failed {took:.0f} ms "
                          "after the next line began", file=sys.stderr)

    def test_a_scheduler_that_refuses_the_document_part_way_fails_that_line(self):
        # A scheduler with a size limit answers as soon as the document passes it, before its end: the
        # line that passed it fails as a refused job, not as a lost connection one line later.
        limit = 2000
        line = b" D   0000 \n"  # 12 bytes to the scheduler with its CR
        for tcp in (False, True):
            with self.subTest(tcp=tcp):
                with cups.Cupsd(tcp=tcp, config=f"LimitRequestBody {limit}\n") as cupsd:
                    cupsd.add_queue("limited", cupsd.path("limited.out"))
                    env = dict(cupsd.env, CUPS_SERVER=cupsd.server, TONGEN_PRINTER="limited")
                    result = subprocess.run([os.path.join(BUILD, "print_probe")], input=line * 400, env=env,
                                            capture_output=True, timeout=60)
                    code, _, lines, notice = probe_outcome(result.returncode, result.stdout, result.stderr)
                    self.assertEqual((code, notice), (57, ""))
                    self.assertLessEqual(lines * (len(line) + 1), limit, "no line past the limit went as sent")

    def test_a_job_the_scheduler_does_not_take_at_its_end_is_lost(self):
        # The lines all went out; only the end of the document can tell.
        def cancel_job():
            self.cupsd.lp("cancel", "-a", "lost")

        cases = [
            ("scheduler killed", False, lambda: self.cupsd.kill(signal.SIGKILL),
             "the connection to the CUPS scheduler was lost"),
            ("scheduler killed, tcp", True, lambda: self.cupsd.kill(signal.SIGKILL),
             "the connection to the CUPS scheduler was lost"),
            ("job canceled", False, cancel_job, "the CUPS scheduler reports it canceled"),
        ]
        for name, tcp, meanwhile, why in cases:
            with self.subTest(name):
                self.cupsd, env = self.scheduler(tcp)
                code, _, lines, notice, took = probe_with_a_stop(env, self.SIX_LINES, 6, meanwhile)
                self.assertEqual((code, lines), (0, 6))
                self.assertRegex(notice, r"^print job lost-\d+ was lost: ")
                self.assertIn(why, notice)
                self.assertLess(took, 2000)

    def test_a_job_canceled_and_left_is_lost_but_the_next_one_prints(self):
        # After a lost job the printer starts the next one afresh on the same scheduler.
        cupsd, env = self.scheduler()
        output = cupsd.path("lost.out")
        _, _, _, notice, _ = probe_with_a_stop(env, b"first\n", 1, lambda: cupsd.lp("cancel", "-a", "lost"))
        self.assertIn("canceled", notice)
        self.assertEqual(probe(env, b"second\n")[0], 0)
        self.assertEqual(cupsd.wait_for_file(output, b"second\r\n"), b"second\r\n")


if __name__ == "__main__":
    e2e_main.run(globals())
