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
    """Sends text through print_probe; the printer error (0 for none) and the milliseconds it took. A
    notice at the end fails the test."""
    result = subprocess.run([os.path.join(BUILD, "print_probe"), *options], input=text, env=env,
                            capture_output=True, timeout=60)
    code, took, _, notice = probe_outcome(result.returncode, result.stdout, result.stderr)
    if notice:
        raise AssertionError(f"a print was lost: {notice}")
    return code, took


def probe_with_stops(env, text, line, meanwhile, after_end=None):
    """print_probe stopped before line `line` (the number of lines: before the end of the job), then
    meanwhile() and print_probe continued; with after_end, after_end() once the job is ended, while the
    probe waits, running, before it lets the printer go. The outcome as probe_outcome gives it, with the
    milliseconds from the continue to the end of the job."""
    options = ["--stop-before-line", str(line)] + (["--wait-after-end"] if after_end else [])
    with subprocess.Popen([os.path.join(BUILD, "print_probe"), *options], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env) as process:
        try:
            process.stdin.write(text)
            process.stdin.close()
            _, status = os.waitpid(process.pid, os.WUNTRACED)
            if not os.WIFSTOPPED(status):
                raise AssertionError(f"print_probe ended before its stop: {process.stderr.read()!r}")
            meanwhile()
            os.kill(process.pid, signal.SIGCONT)
            if after_end:
                ended = process.stdout.readline()
                if ended != b"ended\n":
                    raise AssertionError(f"print_probe did not wait after the end: {ended!r}")
                after_end()
                os.kill(process.pid, signal.SIGUSR1)
            stdout, stderr = process.stdout.read(), process.stderr.read()  # the probe bounds its own calls
            process.wait(timeout=60)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
    return probe_outcome(process.returncode, stdout, stderr)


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
    """The scheduler goes, stops or refuses while a job is open, or the job goes: each with a scheduler
    of its own. What the end says of each job is checked word for word where the outcome is sure, and
    where it is not, that it says no more than is known."""

    SIX_LINES = b"".join(b" D   %d \n" % i for i in range(6))
    UNKNOWN = ("it could not be cancelled, as the CUPS scheduler has not answered since, so it may have been "
               "lost or may print in part (lpstat -W all shows it, cancel {job} removes it)")

    def scheduler(self, tcp=False, config=""):
        cupsd = cups.Cupsd(tcp=tcp, config=config).__enter__()
        self.addCleanup(cupsd.__exit__, None, None, None)
        self.output = cupsd.path("lost.out")
        cupsd.add_queue("lost", self.output)
        env = dict(cupsd.env, CUPS_SERVER=cupsd.server, TONGEN_PRINTER="lost")
        return cupsd, env

    def printed(self):
        """What the queue's backend has printed so far."""
        try:
            with open(self.output, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def test_a_scheduler_that_dies_fails_the_next_line(self):
        # Each line leaves at its line feed, so the line after the death is the one that fails, as a
        # silent scheduler's time-out; over TCP the first write after the death still goes through, so
        # the scheduler's closed connection is what tells. Nobody is left to cancel the job.
        for tcp in (False, True):
            for number in (signal.SIGKILL, signal.SIGTERM):
                with self.subTest(tcp=tcp, signal=number.name):
                    cupsd, env = self.scheduler(tcp)
                    code, took, lines, notice = probe_with_stops(env, self.SIX_LINES, 3,
                                                                 lambda: cupsd.kill(number))
                    self.assertEqual((code, lines), (24, 3))
                    self.assertRegex(notice, r"^print job lost-1 failed after 3 of 6 lines: the connection to "
                                     r"the CUPS scheduler was lost; ")
                    self.assertTrue(notice.endswith(self.UNKNOWN.format(job="lost-1")), notice)
                    self.assertLess(took, 2000, "well within the 2 s bound")
                    print(f"scheduler {number.name} ({'tcp' if tcp else 'socket'}): failed {took:.0f} ms "
                          "after the next line began", file=sys.stderr)

    def test_a_scheduler_that_refuses_the_document_part_way_fails_that_line(self):
        # A scheduler with a size limit answers as soon as the document passes it, before its end: the
        # line that passed it fails as a refused job, not as a lost connection one line later. The job
        # it leaves without a document is cancelled at once.
        limit = 2000
        line = b" D   0000 \n"  # 12 bytes to the scheduler with its CR
        for tcp in (False, True):
            with self.subTest(tcp=tcp):
                with cups.Cupsd(tcp=tcp, config=f"LimitRequestBody {limit}\n") as cupsd:
                    output = cupsd.path("limited.out")
                    cupsd.add_queue("limited", output)
                    env = dict(cupsd.env, CUPS_SERVER=cupsd.server, TONGEN_PRINTER="limited")
                    result = subprocess.run([os.path.join(BUILD, "print_probe")], input=line * 400, env=env,
                                            capture_output=True, timeout=60)
                    code, _, lines, notice = probe_outcome(result.returncode, result.stdout, result.stderr)
                    self.assertEqual(code, 57)
                    self.assertLessEqual(lines * (len(line) + 1), limit, "no line past the limit went as sent")
                    self.assertEqual(notice, f"print job limited-1 failed after {lines} of 400 lines: the CUPS "
                                     "scheduler refused it (Request Entity Too Large); it was cancelled, so none "
                                     "of it prints")
                    self.assertEqual(len(cupsd.wait_for_jobs("limited", 1)), 1, "the job is over")
                    self.assertFalse(os.path.exists(output), "nothing of it printed")

    def test_a_scheduler_stopped_part_way_has_the_job_cancelled_when_it_answers(self):
        # Stopped, the scheduler reads no more: the line after the first it leaves unread fails as a
        # silent scheduler's, after 2 s. The lines it holds must not print when it runs again. Told at the
        # end: cancelled, when it answered again before the printer was let go; else that it is not known.
        # Then the connection closes on a whole chunk, so the scheduler drops the document it was given in
        # part and, once its wait for a job's documents is over (2 s here), aborts the job.
        for resumed_in_time in (True, False):
            with self.subTest(resumed_in_time=resumed_in_time):
                cupsd, env = self.scheduler(config="" if resumed_in_time else "MultipleOperationTimeout 2\n")

                def resume_and_see_the_job_over():
                    cupsd.resume()
                    self.assertEqual(len(cupsd.wait_for_jobs("lost", 1)), 1, "the job is over")

                code, took, lines, notice = probe_with_stops(
                    env, self.SIX_LINES, 3, cupsd.pause, resume_and_see_the_job_over if resumed_in_time else None)
                # Line 3 still goes when the scheduler had read the first three before it stopped.
                self.assertEqual(code, 24)
                self.assertIn(lines, (3, 4))
                self.assertGreaterEqual(took, 1800, "waited for the scheduler to read before giving up")
                self.assertLess(took, 4000, "bounded to 2 s, with slack")
                head = (f"print job lost-1 failed after {lines} of 6 lines: the CUPS scheduler did not answer "
                        "within 2 s; ")
                if resumed_in_time:
                    self.assertEqual(notice, head + "it was cancelled, so none of it prints")
                else:
                    self.assertEqual(notice, head + self.UNKNOWN.format(job="lost-1"))
                    cupsd.resume()
                    self.assertEqual(len(cupsd.wait_for_jobs("lost", 1)), 1, "the scheduler ended the job")
                self.assertEqual(self.printed(), b"", "none of the lines it held printed")

    def test_a_scheduler_stopped_after_the_last_line_is_told_as_it_is_known(self):
        # The whole document went out, but the answer to its end has not come: the job is waited for.
        # Answered before the printer is let go, the job is simply printed; else the end says it may have
        # been lost, and the whole job prints once the scheduler runs again.
        whole = self.SIX_LINES.replace(b"\n", b"\r\n")
        for resumed_in_time in (True, False):
            with self.subTest(resumed_in_time=resumed_in_time):
                cupsd, env = self.scheduler()

                def resume_and_see_it_printed():
                    cupsd.resume()
                    self.assertEqual(cupsd.wait_for_file(self.output, whole), whole)

                code, took, lines, notice = probe_with_stops(
                    env, self.SIX_LINES, 6, cupsd.pause, resume_and_see_it_printed if resumed_in_time else None)
                self.assertEqual((code, lines), (0, 6))
                self.assertLess(took, 4000, "the end of the job bounded to 2 s, with slack")
                if resumed_in_time:
                    self.assertEqual(notice, "")
                else:
                    self.assertEqual(notice, "print job lost-1: all 6 lines sent, but the CUPS scheduler has not "
                                     "confirmed the job, so it may have been lost (lpstat -W all shows whether "
                                     "it printed)")
                    cupsd.resume()
                    self.assertEqual(cupsd.wait_for_file(self.output, whole), whole)

    def test_a_job_the_scheduler_does_not_take_at_its_end_is_lost(self):
        # The lines all went out; only the end of the document can tell.
        def cancel_job():
            self.cupsd.lp("cancel", "-a", "lost")

        gone = ("print job lost-1: all 6 lines sent, but the connection to the CUPS scheduler was lost before it "
                "confirmed the job, so it may have been lost (lpstat -W all shows whether it printed)")
        cases = [
            ("scheduler killed", False, lambda: self.cupsd.kill(signal.SIGKILL), gone),
            ("scheduler killed, tcp", True, lambda: self.cupsd.kill(signal.SIGKILL), gone),
            ("job cancelled", False, cancel_job, "print job lost-1 was lost: the CUPS scheduler reports it cancelled"),
        ]
        for name, tcp, meanwhile, expected in cases:
            with self.subTest(name):
                self.cupsd, env = self.scheduler(tcp)
                code, took, lines, notice = probe_with_stops(env, self.SIX_LINES, 6, meanwhile)
                self.assertEqual((code, lines, notice), (0, 6, expected))
                self.assertLess(took, 2000)

    def test_a_job_cancelled_and_left_is_lost_but_the_next_one_prints(self):
        # After a lost job the printer starts the next one afresh on the same scheduler.
        cupsd, env = self.scheduler()
        _, _, _, notice = probe_with_stops(env, b"first\n", 1, lambda: cupsd.lp("cancel", "-a", "lost"))
        self.assertIn("cancelled", notice)
        self.assertEqual(probe(env, b"second\n")[0], 0)
        self.assertEqual(cupsd.wait_for_file(self.output, b"second\r\n"), b"second\r\n")


if __name__ == "__main__":
    e2e_main.run(globals())
