"""A real PipeWire for end-to-end tests: a private, headless PipeWire with one null sink, WirePlumber to link
streams to it and pipewire-pulse for PulseAudio clients, all in a folder of their own, without D-Bus. The
sink is stereo, as a desktop's is; its monitor is recorded in both channels (tongen's mono stream is
copied to each at its own level).

    from pipewire import PipeWireServer
    with PipeWireServer() as pw:                    # started; ready when the pulse side names the sink
        run = pane.run([tongen], env=dict(pw.client_env(), SDL_AUDIODRIVER="pipewire"))
        with pw.record() as recording:              # parecord of the sink's monitor, 100 ms latency
            ...
        left, right = read_wav(recording.path, channels=2).T
        pw.kill()                                   # the three daemons gone at once (SIGKILL)
        pw.start()                                  # a new server, same sockets and sink name

A tone held under load through each driver, recorded twice, is holds.py's.

Everything started here is stopped by its pid at close(), also after a failed test.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

from audio import SAMPLE_RATE, Recording, _alive, timer_pitch

SINK = "tongen_pw"
# The order they are started in; they are stopped the other way round.
DAEMONS = ("pipewire", "wireplumber", "pipewire-pulse")

PIPEWIRE_CONF = """\
context.properties = {
    support.dbus                = false
    default.clock.rate          = %(rate)d
    default.clock.allowed-rates = [ %(rate)d ]
}
context.objects = [
    { factory = adapter
        args = {
            factory.name            = support.null-audio-sink
            node.name               = %(sink)s
            node.description        = "tongen's null sink"
            media.class             = Audio/Sink
            audio.rate              = %(rate)d
            audio.position          = [ FL FR ]
            object.linger           = true
            monitor.channel-volumes = true
        }
    }
]
"""
PULSE_CONF = "context.properties = { support.dbus = false }\n"
# The packaged configuration less bluetooth and the realtime module, with D-Bus off.
WIREPLUMBER_CONF = """\
context.properties = { log.level = 2  support.dbus = false  wireplumber.script-engine = lua-scripting }
context.spa-libs = { audio.convert.* = audioconvert/libspa-audioconvert  support.* = support/libspa-support }
context.modules = [
  { name = libpipewire-module-protocol-native }  { name = libpipewire-module-client-node }
  { name = libpipewire-module-client-device }    { name = libpipewire-module-adapter }
  { name = libpipewire-module-metadata }         { name = libpipewire-module-session-manager }
]
wireplumber.components = [
  { name = libwireplumber-module-lua-scripting, type = module }
  { name = main.lua, type = config/lua }  { name = policy.lua, type = config/lua }
]
"""
# No devices to look for; without the portal line WirePlumber asks D-Bus for it and exits at once.
WIREPLUMBER_LUA = """\
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
default_access.properties["enable-flatpak-portal"] = false
"""


class PipeWireServer:
    def __init__(self, start=True):
        self.folder = tempfile.mkdtemp(prefix="tongen-pw-")
        self.runtime = self.path("run")
        for sub in ("run", "home", "state", "data", "config/pipewire/pipewire.conf.d",
                    "config/pipewire/pipewire-pulse.conf.d", "config/wireplumber/main.lua.d"):
            os.makedirs(self.path(sub))
        os.chmod(self.runtime, 0o700)
        self.sink = SINK
        self._write(PIPEWIRE_CONF % {"rate": SAMPLE_RATE, "sink": self.sink},
                    "config/pipewire/pipewire.conf.d/10-tongen.conf")
        self._write(PULSE_CONF, "config/pipewire/pipewire-pulse.conf.d/10-tongen.conf")
        self._write(WIREPLUMBER_CONF, "config/wireplumber/wireplumber.conf")
        self._write(WIREPLUMBER_LUA, "config/wireplumber/main.lua.d/51-tongen.lua")
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime, HOME=self.path("home"),
                        XDG_CONFIG_HOME=self.path("config"), XDG_STATE_HOME=self.path("state"),
                        XDG_DATA_HOME=self.path("data"), PULSE_SERVER=f"unix:{self.runtime}/pulse/native",
                        PIPEWIRE_RUNTIME_DIR=self.runtime)
        for key in ("DBUS_SESSION_BUS_ADDRESS", "PULSE_SINK", "PIPEWIRE_REMOTE", "PIPEWIRE_LATENCY",
                    "PIPEWIRE_PROPS", "PIPEWIRE_NODE", "PULSE_LATENCY_MSEC"):
            self.env.pop(key, None)
        self.processes = {}  # name: Popen, of the daemons now running
        self._starts = 0
        self._recordings = 0
        if start:
            try:
                self.start()
            except BaseException:
                self.close()
                raise

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def _write(self, text, name):
        with open(self.path(name), "w") as f:
            f.write(text)

    def client_env(self):
        """What a client of this server needs in its environment, for either of SDL's drivers."""
        return {key: self.env[key] for key in ("XDG_RUNTIME_DIR", "HOME", "PULSE_SERVER", "PIPEWIRE_RUNTIME_DIR")}

    def log(self):
        """The daemons' output of every start so far, for a failure's message."""
        text = []
        for name in sorted(os.listdir(self.folder)):
            if name.endswith(".log"):
                with open(self.path(name), errors="replace") as f:
                    text.append(f"--- {name}\n{f.read()[-2000:]}")
        return "\n".join(text)

    def _spawn(self, name):
        """One daemon, with realtime priority (SCHED_RR 20) as a desktop's PipeWire has it for its graph
        (through rtkit): a server starved by a loaded machine drops every client's sound, and a test would
        blame tongen for it."""
        with open(self.path(f"{name}.{self._starts}.log"), "w") as log:
            self.processes[name] = subprocess.Popen(["chrt", "-r", "20", name], env=self.env,
                                                    stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)

    def _pactl(self, *args, timeout=10):
        return subprocess.run(["pactl", *args], env=self.env, capture_output=True, text=True, timeout=timeout)

    def default_sink(self):
        """The pulse side's default sink, which WirePlumber sets; None while the pulse side does not answer."""
        try:
            # pactl may hang on a pulse side that has just started (seen on a loaded machine): that
            # is not answering yet, and start() asks again until its deadline.
            result = self._pactl("get-default-sink", timeout=2)
        except subprocess.TimeoutExpired:
            return None
        return result.stdout.strip() if result.returncode == 0 else None

    def _wait(self, ready, what, deadline):
        while not ready():
            for name, process in self.processes.items():
                if process.poll() is not None:
                    raise RuntimeError(f"{name} exited with {process.returncode} before {what}\n{self.log()}")
            if time.monotonic() > deadline:
                raise TimeoutError(f"PipeWire: no {what}\n{self.nodes()}\n{self.log()}")
            time.sleep(0.01)

    def start(self, timeout=30):
        """pipewire, WirePlumber, pipewire-pulse, each once the one before is up. Ready when the pulse side
        names the null sink as the default: WirePlumber has found it, so it links new streams to it. On a
        machine busy with the whole suite a start after a kill has taken more than 10 s."""
        assert not self.processes, "PipeWire is running already"
        self._starts += 1
        deadline = time.monotonic() + timeout
        self._spawn("pipewire")
        self._wait(lambda: os.path.exists(self.path("run", "pipewire-0")), "socket", deadline)
        self._spawn("wireplumber")
        self._spawn("pipewire-pulse")
        self._wait(lambda: self.default_sink() == self.sink, f"default sink {self.sink}", deadline)

    def pids(self):
        return {name: process.pid for name, process in self.processes.items()}

    def _end(self, number, timeout):
        """Each daemon sent `number`, the last started first; waits until every one is gone, SIGKILL after
        `timeout`."""
        for name in reversed(DAEMONS):
            process = self.processes.get(name)
            if process is not None and process.poll() is None:
                process.send_signal(number)
        deadline = time.monotonic() + timeout
        for name in reversed(DAEMONS):
            process = self.processes.pop(name, None)
            if process is None:
                continue
            try:
                process.wait(timeout=max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def kill(self, timeout=10):
        """The server ends at once, as a crash would end it: pipewire, WirePlumber and pipewire-pulse
        SIGKILLed, then waited for. Their sockets stay behind; a new start takes them over."""
        pids = list(self.pids().values())
        assert pids, "no PipeWire to kill"
        self._end(signal.SIGKILL, timeout)
        assert not any(_alive(pid) for pid in pids)

    def record(self, latency_ms=100):
        """parecord of the sink's monitor, both channels, at 100 ms and realtime priority (audio.Recording);
        10 ms makes the graph run in 256-frame quanta, as a desktop's
        low-latency clients make it. pipewire-pulse fills the recorder's buffer on its realtime thread.
        (pw-record does lose whole quanta under load: 19 skips of 256 samples in a minute on two busy
        cores, where parecord recording the same sink at the same time had none; the tone would seem to
        skip where it did not.)"""
        self._recordings += 1
        return Recording(self, self.path(f"monitor{self._recordings}.wav"), latency_ms, channels=2)

    def nodes(self):
        """A line for each node the server has now (id, name, client, state), for a failure's message: a
        server whose session manager never linked a node or named the default sink tells which it had."""
        try:
            result = subprocess.run(["pw-dump"], env=self.env, capture_output=True, text=True, timeout=5)
            items = json.loads(result.stdout or "[]")
        except (subprocess.TimeoutExpired, ValueError) as error:
            return f"pw-dump: {error!r}"
        lines = []
        for item in items:
            if item.get("type") != "PipeWire:Interface:Node":
                continue
            info = item.get("info") or {}
            props = info.get("props") or {}
            lines.append(f"node {item.get('id')}: {props.get('node.name')} ({props.get('application.name')}, "
                         f"{props.get('media.class')}) {info.get('state')}")
        return "\n".join(lines) or "no nodes"

    def stream_latencies(self):
        """node.latency of every playing stream of tongen's (SDL names its application "tongen"), as the
        server sees it: what the stream asked the graph for."""
        result = subprocess.run(["pw-dump"], env=self.env, capture_output=True, text=True, timeout=10)
        found = []
        for item in json.loads(result.stdout or "[]"):
            props = (item.get("info") or {}).get("props") or {}
            if props.get("media.class") == "Stream/Output/Audio" and props.get("application.name") == "tongen":
                found.append(props.get("node.latency"))
        return found

    def watch_nodes(self):
        """pw-top on this server in a terminal of its own (NodeWatch): the graph's own count of each node's
        missed cycles."""
        return NodeWatch(self)

    def close(self):
        self._end(signal.SIGTERM, 5)
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class NodeWatch:
    """pw-top on a server, in a tmux pane of its own: for each node running now, the graph's count of its
    errors (pw-top's ERR, the cycles it did not finish in time) since the watch began. A drop-out both
    recorders hear is told by whose count rose: tongen's stream ("Audio Stream", as SDL names it, or
    "tongen" through pipewire-pulse), the sink (the graph's driver, its cycle itself late) or a recorder
    ("parecord"). Read errors() while the nodes still run: pw-top lists only those."""

    def __init__(self, server):
        from tmux import Session
        self._pane = Session(width=160, height=40, command=["pw-top"], env=server.client_env())
        self._pane.wait_for(lambda rows: rows[0].lstrip().startswith("S") and "ERR" in rows[0],
                            what="pw-top's header")

    def errors(self):
        """{node name: errors}, names as pw-top shows them (a follower's after its "+ ")."""
        rows = self._pane.rows()
        header = rows[0]
        err_end = header.index("ERR") + len("ERR")
        found = {}
        for row in rows[1:]:
            if len(row) <= err_end or not row[:err_end].split():
                continue
            count = row[:err_end].split()[-1]
            # After ERR: the format ("F32LE 1 48000", none for a driver), then the name.
            name = re.match(r"\s*(?:\S+ \d+ \d+\s+)?(?:\+ )?(.*)", row[err_end:]).group(1).strip()
            if count.isdigit() and name:
                found[name] = found.get(name, 0) + int(count)
        return found

    def close(self):
        self._pane.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


HELD = timer_pitch(440)
