"""The note list end to end: build/tongen in a real terminal (tmux), printing to a file, to a real CUPS
queue, and to printers that fail, with the expected rows computed apart from the program."""
import os
import shutil
import signal
import struct
import sys
import tempfile
import time
import unittest
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "data"))
import cups  # noqa: E402
import e2e_main  # noqa: E402
import note_list_expected  # noqa: E402
from screen_files import screen  # noqa: E402
from tmux import Session  # noqa: E402

BUILD = None
KEY_LINE = screen("help_page").rows[22]
QUESTION = screen("note_list_question").rows[1]
HEADER = screen("note_list_answered").rows[3]
FAILURE = screen("note_list_printer_failure").rows[1]
EXPECTED_BYTES = note_list_expected.printer_bytes()
EXPECTED_ROWS = note_list_expected.screen_rows()
# The screen once the last row is written: rows 1 to 23 from the D of 4698.7 to the last C.
FINAL_ROWS = EXPECTED_ROWS[-23:]
TICK_SECONDS = 65536 / 1193182
UNIT_SECONDS = 2048 / 1193182
MAIN_KEY_LINE = screen("main_screen").rows[22]


def tones_before_the_list_begins_again(recording):
    """How many of the list's two-tick tones sounded before it started again from its first row: the
    tones follow each other without a break from the first loud sample, one a row, and the first row's
    37 Hz has far fewer level changes than the rising rows before it."""
    with wave.open(recording) as w:
        rate = w.getframerate()
        samples = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(float)
    threshold = 0.3 * np.abs(samples).max()
    loud = np.flatnonzero(np.abs(samples) > threshold)
    # The square wave's sign, held through its band-limited edges, and where it changes.
    signs = np.sign(samples[loud])
    changes = loud[1:][signs[1:] != signs[:-1]]
    tone = 2 * TICK_SECONDS * rate
    counts = np.bincount(((changes - loud[0]) / tone).astype(int))
    for index in range(1, len(counts)):
        if counts[index] < counts[index - 1] / 2:
            return index
    raise AssertionError(f"the list never began again: level changes per tone {counts.tolist()}")


class NoteList(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tongen-notelist-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.pane = Session()
        self.addCleanup(self.pane.close)

    def start(self, printer, audio="null", **env):
        """tongen with this printer, on the help page."""
        env = dict(env, TONGEN_AUDIO=audio)
        if printer is not None:
            env["TONGEN_PRINTER"] = printer
        self.run_ = self.pane.run([os.path.join(BUILD, "tongen")], env=env)
        self.pane.wait_for_text(MAIN_KEY_LINE)
        self.pane.send_text("H")
        self.pane.wait_for_row(23, KEY_LINE)

    def wait_for_the_list(self):
        """The list has begun: one of its rows on the screen. Its first row stands on row 5 only until the
        queue's 32 tones have been taken, as long as the first tone waits for its tick boundary (0 to 55 ms),
        too short a time to be sure to see."""
        self.pane.wait_for(lambda rows: any(row in EXPECTED_ROWS for row in rows), what="the list's rows")

    def quit_from_help(self):
        self.pane.wait_for_row(23, KEY_LINE)
        self.pane.send_text("Q")
        self.assertEqual(self.run_.wait_exit(timeout=15), ("exited", 0))

    def assert_failure_screen(self):
        """The message on row 2, the header on row 3, the list from row 4; paused after its first row."""
        rows = self.pane.wait_for_row(4, EXPECTED_ROWS[0], timeout=5)
        self.assertEqual(rows[:5], ["", FAILURE, HEADER, EXPECTED_ROWS[0], ""])
        self.assertEqual(self.pane.cursor(), (0, 4))

    def run_whole_list(self):
        """L, J: the list runs to its end; the seconds from the answer to the last row."""
        self.pane.send_text("L")
        self.pane.wait_for_row(2, QUESTION)
        started = time.monotonic()
        self.pane.send_text("J")
        rows = self.pane.wait_for(lambda rows: rows[:23] == FINAL_ROWS, timeout=30, what="the last rows")
        took = time.monotonic() - started
        self.assertEqual(rows[23:], ["", ""])
        self.assertEqual(self.pane.cursor(), (0, 23))
        return took

    def leave_end_wait(self):
        """A key at the end wait brings the main screen back. The last row is on the screen one tone
        before its key check, so a key sent at once may land there and pause the list; then one key
        resumes it and the end wait takes another, as it should."""
        self.pane.send_text("x")
        try:
            self.pane.wait_for_text(MAIN_KEY_LINE, timeout=1.5)
        except TimeoutError:
            self.pane.send_text("y")
            self.assertEqual(self.pane.rows()[:23], FINAL_ROWS)
            self.pane.send_text("z")
            self.pane.wait_for_text(MAIN_KEY_LINE)
        self.assertEqual(self.pane.cursor(), (10, 5))

    def test_prints_the_107_lines_to_a_file_and_returns_to_the_main_screen(self):
        output = os.path.join(self.folder, "list.prn")
        recording = os.path.join(self.folder, "list.wav")
        self.start("file:" + output, audio="wav:" + recording)
        took = self.run_whole_list()
        # The rows lead the sound by a full queue (33 tones); from then on one row per two-tick tone.
        paced = (107 - 33) * 2 * TICK_SECONDS
        self.assertGreater(took, paced - 1.0, "the list is paced by its tones")
        self.assertLess(took, paced + 3.0)
        with open(output, "rb") as f:
            self.assertEqual(f.read(), EXPECTED_BYTES)
        self.leave_end_wait()
        self.pane.send_keys("Escape")
        self.assertEqual(self.run_.wait_exit(timeout=15), ("exited", 0))
        # The tones, back to back: 107 × 2 ticks without a break, and the exit's three one-tick tones
        # straight behind them (the main screen came back while the list's last tones were queued).
        # A break is 30 ms without a loud sample, longer than half the lowest tone's period.
        with wave.open(recording) as w:
            rate = w.getframerate()
            samples = struct.unpack(f"<{w.getnframes()}h", w.readframes(w.getnframes()))
        loud = [i for i, s in enumerate(samples) if abs(s) > 300]
        self.assertTrue(loud, "the list sounds")
        breaks = [(a, b) for a, b in zip(loud, loud[1:]) if b - a > rate * 0.03]
        self.assertEqual(breaks, [])
        sounding = (loud[-1] - loud[0]) / rate
        print(f"list and exit tones: {sounding:.4f} s; J to the last row: {took:.2f} s", file=sys.stderr)
        # Every entry starts one queue unit after a tick boundary, and the speaker holds its last pitch
        # on to the next boundary: one tick less one unit beyond the queued 217 ticks.
        self.assertAlmostEqual(sounding, (107 * 2 + 3 + 1) * TICK_SECONDS - UNIT_SECONDS, delta=0.01)

    def test_prints_through_a_cups_queue_as_one_raw_job(self):
        with cups.Cupsd() as cupsd:
            output = cupsd.path("queue.out")
            cupsd.add_queue("notes", output)
            self.start("notes", CUPS_SERVER=cupsd.socket)
            self.run_whole_list()
            self.assertEqual(cupsd.wait_for_file(output, EXPECTED_BYTES), EXPECTED_BYTES)
            self.assertEqual(len(cupsd.wait_for_jobs("notes", 1)), 1)
            self.pane.send_text("x")
            self.pane.wait_for_text(MAIN_KEY_LINE)
            self.pane.send_keys("Escape")
            self.assertEqual(self.run_.wait_exit(timeout=15), ("exited", 0))

    def fails(self, printer, bound=3.0, **env):
        """H, L, J on a printer that is not ready: the message screen, within `bound` seconds."""
        self.start(printer, **env)
        self.pane.send_text("L")
        self.pane.wait_for_row(2, QUESTION)
        started = time.monotonic()
        self.pane.send_text("Jx")  # the x pauses the list after its first row under the message
        self.assert_failure_screen()
        self.assertLess(time.monotonic() - started, bound)
        self.pane.send_keys("Escape")  # resumes the paused list
        self.pane.send_keys("Escape")  # leaves it
        self.pane.wait_for_row(23, KEY_LINE)

    def test_failing_printers_show_the_message_and_list_without_printing(self):
        fifo = os.path.join(self.folder, "lp.fifo")
        os.mkfifo(fifo)
        missing = "/dev/tongen-missing-lp-%d" % os.getpid()
        no_scheduler = os.path.join(self.folder, "nocups.sock")
        cases = [
            ("out of paper", "/dev/full", {}),
            ("time-out", "file:" + fifo, {}),
            ("missing device", missing, {}),
            ("no printer", "none", {}),
            ("no scheduler", None, {"CUPS_SERVER": no_scheduler}),
        ]
        for name, printer, env in cases:
            with self.subTest(name):
                self.pane = Session()  # a fresh terminal for each program
                self.addCleanup(self.pane.close)
                self.fails(printer, **env)
                self.quit_from_help()
        self.assertFalse(os.path.exists(missing), "a device node is never created")

    def test_a_stopped_queue_fails_and_prints_nothing(self):
        with cups.Cupsd() as cupsd:
            output = cupsd.path("stopped.out")
            cupsd.add_queue("stopped", output)
            cupsd.lp("cupsdisable", "stopped")
            self.fails("stopped", CUPS_SERVER=cupsd.socket)
            self.quit_from_help()
            self.assertEqual(cupsd.jobs("stopped", "not-completed"), [])
            self.assertFalse(os.path.exists(output))

    def notice(self):
        """The one line tongen wrote below its last screen as it ended, whole however many rows it took."""
        notices = [line for line in self.pane.lines(history=40) if line.startswith("tongen:")]
        self.assertEqual(len(notices), 1, notices)
        return notices[0]

    def run_until_the_scheduler_fails(self, cupsd, recording, fail):
        """H, L, J and a second of the list; then fail() makes the scheduler fail, and the message follows.
        The row that failed (counted from 0, so also the lines printed before it) and the seconds to the
        message. The list goes on under the message, from its first row, on the screen only."""
        self.start("notes", audio="wav:" + recording, CUPS_SERVER=cupsd.socket)
        self.pane.send_text("L")
        self.pane.wait_for_row(2, QUESTION)
        self.pane.send_text("J")
        self.wait_for_the_list()
        time.sleep(1.0)  # the list runs for a second before the scheduler fails
        shown = [row for row in self.pane.rows() if row in EXPECTED_ROWS]
        fail()
        failed = time.monotonic()
        self.pane.wait_for_row(2, FAILURE, timeout=6)
        to_message = time.monotonic() - failed
        rows = self.pane.wait_for_row(12, EXPECTED_ROWS[8], timeout=5)
        self.assertEqual(rows[:12], ["", FAILURE, HEADER] + EXPECTED_ROWS[:9])
        return EXPECTED_ROWS.index(shown[-1]), to_message

    def failing_row(self, recording):
        """The failing row is written but not sounded: the tones before the list began again are the rows
        up to the failing one."""
        return tones_before_the_list_begins_again(recording)

    def test_a_scheduler_killed_during_the_list_fails_within_two_rows(self):
        recording = os.path.join(self.folder, "list.wav")
        with cups.Cupsd() as cupsd:
            cupsd.add_queue("notes", cupsd.path("notes.out"))
            last_before_kill, to_message = self.run_until_the_scheduler_fails(
                cupsd, recording, lambda: cupsd.kill(signal.SIGKILL))
        self.pane.send_keys("Escape")
        self.pane.wait_for_row(23, KEY_LINE)
        self.pane.send_text("Q")
        # Nobody is left to cancel the job with: the end says so, below the last screen.
        self.assertEqual(self.run_.wait_exit(timeout=15), ("exited", 1))
        failing_row = self.failing_row(recording)
        self.assertEqual(self.notice(), f"tongen: print job notes-1 failed after {failing_row} of 107 lines: the "
                         "connection to the CUPS scheduler was lost; it could not be cancelled, as the CUPS "
                         "scheduler has not answered since, so it may have been lost or may print in part "
                         "(lpstat -W all shows it, cancel notes-1 removes it)")
        print(f"scheduler killed at row {last_before_kill + 1}; row {failing_row + 1} failed, "
              f"{to_message * 1000:.0f} ms after the kill", file=sys.stderr)
        self.assertGreater(last_before_kill, 33, "the list ran a second: the queue full, paced by tones")
        self.assertIn(failing_row - last_before_kill, (1, 2), "the message within two rows of the kill")

    def test_a_scheduler_stopped_during_the_list_has_the_job_cancelled_when_it_runs_again(self):
        # Stopped, the scheduler reads no more lines: one that it leaves unread for 2 s fails the row after
        # it as a silent scheduler's. The job is cancelled once the scheduler runs again, so none of the
        # lines it holds print, and the end tells which job, how many lines went and that it was cancelled.
        recording = os.path.join(self.folder, "list.wav")
        with cups.Cupsd() as cupsd:
            output = cupsd.path("notes.out")
            cupsd.add_queue("notes", output)
            last_before_pause, to_message = self.run_until_the_scheduler_fails(cupsd, recording, cupsd.pause)
            cupsd.resume()
            self.assertEqual(len(cupsd.wait_for_jobs("notes", 1)), 1, "the job is over")
            self.pane.wait_for(lambda rows: rows[:23] == FINAL_ROWS, timeout=30, what="the last rows")
            self.leave_end_wait()
            self.pane.send_keys("Escape")
            self.assertEqual(self.run_.wait_exit(timeout=15), ("exited", 1))
            self.assertFalse(os.path.exists(output), "nothing of the job printed")
        failing_row = self.failing_row(recording)
        self.assertEqual(self.notice(), f"tongen: print job notes-1 failed after {failing_row} of 107 lines: the "
                         "CUPS scheduler did not answer within 2 s; it was cancelled, so none of it prints")
        print(f"scheduler stopped at row {last_before_pause + 1}; row {failing_row + 1} failed, "
              f"{to_message * 1000:.0f} ms after the stop", file=sys.stderr)
        self.assertIn(failing_row - last_before_pause, (1, 2, 3), "the first unread line fails the row after it")
        self.assertGreater(to_message, 1.8, "the scheduler is given its 2 s")
        self.assertLess(to_message, 4.5, "the row after the first unread line fails within its 2 s")

    def test_a_job_lost_at_its_end_is_told_after_the_screen_with_exit_status_1(self):
        # Every line is taken, but the job was canceled meanwhile: only the scheduler's answer to the
        # end of the document says that nothing will be printed.
        with cups.Cupsd() as cupsd:
            output = cupsd.path("notes.out")
            cupsd.add_queue("notes", output)
            self.start("notes", CUPS_SERVER=cupsd.socket)
            self.pane.send_text("L")
            self.pane.wait_for_row(2, QUESTION)
            self.pane.send_text("J")
            self.wait_for_the_list()
            cupsd.lp("cancel", "-a", "notes")
            rows = self.pane.wait_for(lambda rows: FAILURE in rows or rows[:23] == FINAL_ROWS, timeout=30,
                                      what="the last rows")
            self.assertNotIn(FAILURE, rows, "no line failed")
            self.leave_end_wait()
            self.pane.send_keys("Escape")
            self.assertEqual(self.run_.wait_exit(timeout=15), ("exited", 1))
            self.assertFalse(os.path.exists(output), "nothing was printed")
        rows = self.pane.rows(history=25)
        notice = [i for i, row in enumerate(rows) if row.startswith("tongen:")]
        self.assertEqual([rows[i] for i in notice],
                         ["tongen: print job notes-1 was lost: the CUPS scheduler reports it cancelled"])
        self.assertGreater(notice[0], rows.index(MAIN_KEY_LINE), "told below the last screen, once it ended")

    def test_a_later_visit_answered_j_tries_the_printer_again(self):
        fifo = os.path.join(self.folder, "lp.fifo")
        os.mkfifo(fifo)
        self.fails("file:" + fifo)
        # The same FIFO with a reader now: the second visit prints the whole list.
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        self.run_whole_list()
        received = b""
        while True:
            try:
                chunk = os.read(reader, 65536)
            except BlockingIOError:
                break
            if not chunk:
                break
            received += chunk
        self.assertEqual(received, EXPECTED_BYTES)
        self.leave_end_wait()
        self.pane.send_keys("Escape")
        self.assertEqual(self.run_.wait_exit(timeout=15), ("exited", 0))


if __name__ == "__main__":
    e2e_main.run(globals())
