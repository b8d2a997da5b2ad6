"""SIGINT, SIGTERM, SIGHUP and SIGQUIT on every screen of tongen in a real terminal: the main screen holding
a tone, the help page, the note list's printer question and the running list, the sweep setup in the
middle of an entry, the sweep run and the end-of-sweep menu. Each must end tongen with status 128 + N,
leave the terminal modes as they were before it started, leave its last screen in the pane with the shell
prompt below it, and leave the WAV sink's file whole (its header's lengths match the data)."""

import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_main  # noqa: E402
from audio import read_wav  # noqa: E402
from screens import SCREENS, main_holding_a_tone, note_list_running, sweep_run  # noqa: E402
from tmux import Session  # noqa: E402

# Ctrl+C and Ctrl+\ are typed, so the terminal's own signal keys are tested too; the others are sent.
SIGNALS = [(signal.SIGINT, "C-c"), (signal.SIGTERM, None), (signal.SIGHUP, None), (signal.SIGQUIT, "C-\\")]
SOUNDING = {main_holding_a_tone, note_list_running, sweep_run}


def check_signal_on(pane, build, reach, number, key):
    what = f"{signal.Signals(number).name} on {reach.__name__}"
    wav = os.path.join(pane.folder, f"{reach.__name__}-{number}.wav")
    run = pane.run([os.path.join(build, "tongen")], env={"TONGEN_AUDIO": "wav:" + wav, "TONGEN_PRINTER": "none"})
    try:
        still = reach(pane)
    except TimeoutError as error:
        # Seen once under a busy loop per core beside the suite: the run ended before its first screen,
        # with nothing on the terminal. How it ended tells whose fault it was.
        started = "started" if run._read("pid") else "never started"
        raise AssertionError(f"{what}: the screen was not reached; the run {started}, its ending "
                             f"{run.ending() or 'none yet'}") from error
    before = pane.rows()[:25]
    if key:
        pane.send_keys(key)
    else:
        run.signal(number)
    assert run.wait_exit() == ("exited", 128 + number), f"{what}: ended {run.ending()}"
    rows = pane.wait_for(lambda r: r[25] == "$", what=f"{what}: the shell prompt below the grid")
    after = rows[:25]
    if still:
        assert after == before, f"{what}: the last screen changed\n{pane.dump()}"
    else:
        # A running screen moves on until the signal: the sweep's live row changes, the note list scrolls
        # (on a loaded machine a row or two may come between the look and the signal). What stood there
        # must still stand, in place or moved up with the list.
        def fixed_rows(shift):
            return [i for i in range(25 - shift) if before[i + shift] == after[i]]

        assert any(len(rows) >= 10 and any(after[i] for i in rows) for rows in map(fixed_rows, range(4))), \
            f"{what}: the last screen is gone\n{pane.dump()}"
    assert run.stty_before() == run.stty_after(), f"{what}: the terminal modes differ\n" \
                                                  f"{run.stty_before()}\n---\n{run.stty_after()}"
    samples = read_wav(wav)
    assert len(samples) > 0, f"{what}: the WAV file holds no samples"
    if reach in SOUNDING:
        # What sounded up to the signal is in the file, not lost with the end.
        assert max(abs(samples)) > 0.03, f"{what}: the WAV file is silent"
    pane.send_keys("C-l")
    pane.wait_for(lambda r: r[0] == "$" and r[1] == "", what="the cleared pane")


def test_every_signal_on_every_screen(build):
    with Session(height=27) as pane:
        for reach in SCREENS:
            for number, key in SIGNALS:
                check_signal_on(pane, build, reach, number, key)
            print(f"   {reach.__name__}: {', '.join(signal.Signals(n).name for n, _ in SIGNALS)}", flush=True)


if __name__ == "__main__":
    e2e_main.run(globals())
