"""A file-size limit (ulimit -f) meets tongen's files: the write past it fails with EFBIG instead of
ending the program with SIGXFSZ. The note list printed to a file stops there with the printer's message
on the screen and tongen runs on, Q ends it with 0; a recording (the wav: sink) stops there with its own
message at the end and exit 1, the screen answering keys meanwhile. SIGXFSZ sent from outside changes
nothing either."""

import os
import shlex
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "data"))
import e2e_main  # noqa: E402
import note_list_expected  # noqa: E402
from screen_files import screen  # noqa: E402
from screens import PROMPT, main_holding_a_tone  # noqa: E402
from tmux import Session  # noqa: E402

HELP_KEY_LINE = screen("help_page").rows[22]
QUESTION = screen("note_list_question").rows[1]
FAILURE = screen("note_list_printer_failure").rows[1]
EXPECTED_BYTES = note_list_expected.printer_bytes()


def limit_bytes(blocks):
    """The file-size limit `ulimit -f blocks` sets in sh, in bytes (the blocks' size is the shell's)."""
    probe = "import resource; print(resource.getrlimit(resource.RLIMIT_FSIZE)[0])"
    return int(subprocess.run(["sh", "-c", f"ulimit -f {blocks} && exec /usr/bin/python3 -c '{probe}'"],
                              capture_output=True, text=True, check=True).stdout)


def limited(build, blocks, stderr):
    """tongen under a file-size limit of its own (the test's wrapper writes its records unlimited), its
    standard error into a file."""
    script = f"ulimit -f {blocks} && exec \"$0\" \"$@\" 2>{shlex.quote(stderr)}"
    return ["sh", "-c", script, os.path.join(build, "tongen")]


def test_a_printer_file_past_the_limit_is_out_of_paper(build):
    with tempfile.TemporaryDirectory(prefix="tongen-fsize-") as folder, Session() as pane:
        printed, stderr = os.path.join(folder, "list.prn"), os.path.join(folder, "stderr")
        run = pane.run(limited(build, 1, stderr), env={"TONGEN_AUDIO": "null", "TONGEN_PRINTER": "file:" + printed})
        pane.wait_for_row(6, PROMPT)
        pane.send_keys("h")
        pane.wait_for_row(23, HELP_KEY_LINE)
        pane.send_keys("l")
        pane.wait_for_row(2, QUESTION)
        pane.send_keys("j")
        pane.wait_for_row(2, FAILURE, timeout=20)
        # The list goes on under the message, on the screen only; Escape leaves it, Q ends the program.
        pane.send_keys("Escape")
        pane.wait_for_row(23, HELP_KEY_LINE)
        pane.send_keys("q")
        assert run.wait_exit(timeout=20) == ("exited", 0), run.ending()
        with open(printed, "rb") as f:
            kept = f.read()
        with open(stderr) as f:
            said = f.read()
    assert len(kept) == limit_bytes(1) and EXPECTED_BYTES.startswith(kept), (len(kept), kept[-40:])
    assert said == "", said
    print(f"   the list stopped at the limit, {len(kept)} of {len(EXPECTED_BYTES)} bytes printed", flush=True)


def test_a_recording_past_the_limit_stops_and_says_so(build):
    with tempfile.TemporaryDirectory(prefix="tongen-fsize-") as folder, Session() as pane:
        wav, stderr = os.path.join(folder, "held.wav"), os.path.join(folder, "stderr")
        blocks = 64  # a fraction of a second of sound
        run = pane.run(limited(build, blocks, stderr), env={"TONGEN_AUDIO": "wav:" + wav, "TONGEN_PRINTER": "none"})
        main_holding_a_tone(pane)
        deadline = time.monotonic() + 10
        while os.path.getsize(wav) < limit_bytes(blocks) and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.5)  # on past the limit
        # Still running and answering keys; SIGXFSZ from outside is ignored as well.
        run.signal(signal.SIGXFSZ)
        pane.send_text("5")
        pane.wait_for_row(7, PROMPT + " 5")
        assert run.ending() is None, run.ending()
        pane.send_keys("BSpace")
        pane.send_keys("q")
        assert run.wait_exit(timeout=20) == ("exited", 1), run.ending()
        with open(stderr) as f:
            said = f.read()
        size = os.path.getsize(wav)
    assert size <= limit_bytes(blocks), size
    assert said.startswith(f"tongen: writing the WAV file {wav} failed (File too large)"), said
    print(f"   {said.strip()}", flush=True)


if __name__ == "__main__":
    e2e_main.run(globals())
