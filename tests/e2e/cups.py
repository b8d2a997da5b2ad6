"""A private CUPS scheduler for end-to-end tests.

It listens only on a socket in a temporary folder, reached through CUPS_SERVER, so tests run in
parallel with each other and with any scheduler of the machine. Queues are raw (no -m) and print
through a backend of the tests' own that appends each job to the file named in its device URI,
since CUPS's own file: URIs write nothing on a raw queue.
"""
import os
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time

BACKEND_NAME = "tongencopy"
# The copying backend. Without arguments it lists itself, as every backend must; otherwise the job
# is argument 6 or standard input.
BACKEND = """#!/bin/sh
[ $# -eq 0 ] && { echo 'direct tongencopy "Unknown" "copy to a file"'; exit 0; }
out="${DEVICE_URI#tongencopy:}"
if [ -n "$6" ]; then cat "$6" >>"$out"; else cat >>"$out"; fi
exit 0
"""
OUT_OF_PAPER_NAME = "tongennopaper"
# A backend that takes the job and reports the paper gone, as a printer would; the scheduler keeps the
# state on the queue afterwards.
OUT_OF_PAPER = """#!/bin/sh
[ $# -eq 0 ] && { echo 'direct tongennopaper "Unknown" "no paper"'; exit 0; }
echo 'STATE: +media-empty-error' >&2
exit 0
"""


def free_tcp_port():
    """A port on 127.0.0.1 that nothing listens on now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Cupsd:
    """With tcp=True the scheduler also listens on a free port of 127.0.0.1, and `server` names that
    (CUPS_SERVER=127.0.0.1:PORT, as a scheduler of the machine is reached); else `server` is the socket.
    `config` is more of cupsd.conf."""

    def __init__(self, tcp=False, config=""):
        self.config = config
        self.folder = tempfile.mkdtemp(prefix="tongen-cups-")
        self.socket = os.path.join(self.folder, "cups.sock")
        self.port = free_tcp_port() if tcp else None
        self.server = f"127.0.0.1:{self.port}" if tcp else self.socket
        self.process = None
        # Administration commands always take the socket.
        self.env = dict(os.environ, CUPS_SERVER=self.socket)
        # A test's own default must not come from the machine's or the user's lpoptions.
        self.env.pop("LPDEST", None)
        self.env.pop("PRINTER", None)
        self.env["HOME"] = self.folder

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        self.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def _write_config(self):
        for sub in ("root", "spool", "spool/tmp", "cache", "state", "log", "bin", "bin/backend"):
            os.makedirs(self.path(sub), exist_ok=True)
        # The scheduler runs its helpers from ServerBin: everything of the system's but the backends.
        for entry in os.listdir("/usr/lib/cups"):
            if entry != "backend" and not os.path.exists(self.path("bin", entry)):
                os.symlink(os.path.join("/usr/lib/cups", entry), self.path("bin", entry))
        for name, text in ((BACKEND_NAME, BACKEND), (OUT_OF_PAPER_NAME, OUT_OF_PAPER)):
            backend = self.path("bin", "backend", name)
            with open(backend, "w") as f:
                f.write(text)
            os.chmod(backend, stat.S_IRWXU)  # 0700: the scheduler runs it as root, so it may write here
        with open(self.path("cupsd.conf"), "w") as f:
            tcp = f"Listen 127.0.0.1:{self.port}\n" if self.port else ""
            f.write(f"""LogLevel debug
Listen {self.socket}
{tcp}Browsing No
WebInterface No
DefaultAuthType None
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order allow,deny
    Allow all
  </Limit>
</Policy>
{self.config}""")
        with open(self.path("cups-files.conf"), "w") as f:
            f.write(f"""ServerRoot {self.path("root")}
RequestRoot {self.path("spool")}
TempDir {self.path("spool", "tmp")}
CacheDir {self.path("cache")}
StateDir {self.path("state")}
ServerBin {self.path("bin")}
DataDir /usr/share/cups
DocumentRoot /usr/share/cups/doc-root
AccessLog {self.path("log", "access_log")}
ErrorLog {self.path("log", "error_log")}
PageLog {self.path("log", "page_log")}
SystemGroup root
""")

    def start(self):
        self._write_config()
        with open(self.path("log", "stderr"), "wb") as stderr:
            self.process = subprocess.Popen(
                ["/usr/sbin/cupsd", "-f", "-c", self.path("cupsd.conf"), "-s", self.path("cups-files.conf")],
                env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)
        deadline = time.monotonic() + 20
        while not self.running():
            if self.process.poll() is not None:
                with open(self.path("log", "stderr"), errors="replace") as f:
                    raise RuntimeError("cupsd ended: " + f.read() + self.error_log())
            if time.monotonic() > deadline:
                raise RuntimeError("cupsd did not come up\n" + self.error_log())
            time.sleep(0.05)

    def running(self):
        # lpstat -r exits 0 also when the scheduler is down; only its text tells.
        out = subprocess.run(["lpstat", "-r"], env=self.env, capture_output=True, text=True).stdout
        return "scheduler is running" in out and "not" not in out

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGCONT)  # a paused scheduler takes its SIGTERM only when running
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def pause(self):
        """The scheduler stops (SIGSTOP): it reads and answers nothing, and its connections stay open."""
        self.process.send_signal(signal.SIGSTOP)

    def resume(self):
        """The paused scheduler runs again (SIGCONT)."""
        self.process.send_signal(signal.SIGCONT)

    def kill(self, number=signal.SIGKILL):
        """The scheduler dies by this signal (SIGTERM: it shuts down as it would at a system's end);
        returns once it is gone."""
        self.process.send_signal(number)
        self.process.wait(timeout=20)

    def error_log(self):
        try:
            with open(self.path("log", "error_log"), errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def lp(self, *args):
        """Runs an administration command (lpadmin, cupsenable, ...) against this scheduler."""
        result = subprocess.run(list(args), env=self.env, capture_output=True, text=True)
        if result.returncode != 0:
            raise RuntimeError(f"{' '.join(args)}: {result.stderr}{result.stdout}")
        return result.stdout

    def add_queue(self, name, output_file):
        """A raw queue whose jobs are appended to output_file."""
        self.lp("/usr/sbin/lpadmin", "-p", name, "-E", "-v", f"{BACKEND_NAME}:{output_file}")

    def add_out_of_paper_queue(self, name, timeout=20):
        """A raw queue that has run out of paper: its one job made the printer say so."""
        self.lp("/usr/sbin/lpadmin", "-p", name, "-E", "-v", f"{OUT_OF_PAPER_NAME}:/")
        job = self.path("one-line")
        with open(job, "w") as f:
            f.write("x\n")
        self.lp("lp", "-d", name, "-o", "raw", job)
        deadline = time.monotonic() + timeout
        while "media-empty" not in self.lp("lpstat", "-l", "-p", name):
            if time.monotonic() > deadline:
                raise RuntimeError(f"queue {name} never ran out of paper\n" + self.error_log())
            time.sleep(0.05)

    def jobs(self, name, which="completed"):
        """The ids of the queue's jobs, completed or not-completed."""
        out = self.lp("lpstat", "-W", which, "-o", name)
        return [line.split()[0] for line in out.splitlines() if line.strip()]

    def wait_for_jobs(self, name, count, timeout=20):
        """The queue's completed jobs once there are count of them, or those there are at the end."""
        deadline = time.monotonic() + timeout
        while len(jobs := self.jobs(name)) != count and time.monotonic() < deadline:
            time.sleep(0.05)
        return jobs

    def wait_for_file(self, path, expected, timeout=20):
        """The file's bytes once they equal expected, or what is there when time runs out."""
        deadline = time.monotonic() + timeout
        got = b""
        while time.monotonic() < deadline:
            try:
                with open(path, "rb") as f:
                    got = f.read()
            except FileNotFoundError:
                got = b""
            if got == expected:
                return got
            time.sleep(0.05)
        return got
