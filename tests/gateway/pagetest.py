"""What the gateway's end-to-end scripts share: where the sources and programs are, the
check list, free ports, waiting, starting and stopping a gateway, a page's plain HTTP
requests, and the simulated access server's record file and control line. Importing it puts
the simulated peers (tests/peers) and their media (tests/peers/media) on the path."""
import asyncio
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

SOURCE_DIR = os.environ.get("TW_SOURCE_DIR",
                            os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")))
BIN_DIR = os.environ.get("TW_BIN_DIR", "")
for _sub in (("tests", "peers", "media"), ("tests", "peers")):
    _path = os.path.join(SOURCE_DIR, *_sub)
    if _path not in sys.path:
        sys.path.insert(0, _path)

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def report():
    """Exit status of a script: 1 after any failed check."""
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("all passed")
    return 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# How long a wait for what should come soon may last: it only guards a hang, so it holds on
# a loaded machine under the sanitizers and costs nothing when the event comes.
HANG_GUARD = 30.0


def wait_until(cond, limit=HANG_GUARD):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def read_json_lines(path):
    """The objects of a peer's JSON-lines file, one a line; none while it does not exist."""
    out = []
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if line:
                    out.append(json.loads(line))
    return out


def gateway_env(env=None, bin_dir=None):
    """The environment a gateway runs in: `env` (default this one's) with the built libraries
    (of `bin_dir`, default TW_BIN_DIR's) first on the library path."""
    e = dict(os.environ if env is None else env)
    libs = bin_dir or BIN_DIR
    e["LD_LIBRARY_PATH"] = libs + (":" + e["LD_LIBRARY_PATH"] if e.get("LD_LIBRARY_PATH") else "")
    return e


def listening(proc, port):
    """True while the gateway runs and takes connections on its port."""
    if proc.poll() is not None:
        return False
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def start_gateway(folder, port, limit=HANG_GUARD, bin_dir=None, **popen):
    """Runs the Tarnway in `folder` on `port` with the built libraries first on the library
    path (`popen`: env, cwd and the outputs, as subprocess.Popen takes them) and waits until
    it listens, ends, or `limit` seconds have passed: the caller checks which."""
    popen["env"] = gateway_env(popen.get("env"), bin_dir)
    proc = subprocess.Popen([os.path.join(folder, "Tarnway"), "-p", str(port)], **popen)
    wait_until(lambda: proc.poll() is not None or listening(proc, port), limit)
    return proc


def interrupt(proc, timeout=90):
    """Ctrl+C for a gateway started with pipes: its (stdout, stderr) once it has ended. The
    time-out only guards a hang (the sanitizers' exit checks take their time on a loaded
    machine): then it is killed."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
    try:
        return proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.communicate()


def clean_up(tmp, procs=(), peers=()):
    """The end of every run, however it went: gateways still running are killed, the peers
    stopped (the last started first) and the scratch folder removed unless TW_KEEP_TMP is set."""
    for proc in procs:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
    for p in reversed(peers):
        p.stop()
    if not os.environ.get("TW_KEEP_TMP"):
        shutil.rmtree(tmp, ignore_errors=True)


def q(**params):
    return urllib.parse.urlencode(params)


def read_answer(s):
    """(status line, body) of one answer with a Content-Length; ("", b"") when it closes first."""
    data = b""
    while True:
        head_end = data.find(b"\r\n\r\n")
        if head_end >= 0:
            length = 0
            for line in data[:head_end].split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.lower() == b"content-length":
                    length = int(value.strip())
            if len(data) >= head_end + 4 + length:
                return data.split(b"\r\n", 1)[0].decode(), data[head_end + 4:head_end + 4 + length]
        chunk = s.recv(65536)
        if not chunk:
            return "", b""
        data += chunk


def get(port, target, timeout=20.0):
    """One GET on its own connection: (status line, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(b"GET " + target.encode() + b" HTTP/1.1\r\nHost: t\r\n\r\n")
        return read_answer(s)


def api(gw_port, uri, **params):
    """The body of one API call with its parameters in the query string (which may hold a
    parameter named port, hence the gateway's own is gw_port)."""
    return get(gw_port, uri + "?" + q(**params))[1]


class PageSocket:
    """The page's session WebSocket, read on its own thread: `messages` holds (arrival time,
    text). `connect` goes to websockets.connect (max_size, for one)."""

    def __init__(self, port, token, **connect):
        self.messages = []
        self.closing = threading.Event()
        self.opened = threading.Event()
        self.thread = threading.Thread(target=lambda: asyncio.run(self._run(port, token, connect)), daemon=True)
        self.thread.start()
        self.opened.wait(10)

    async def _run(self, port, token, connect):
        import websockets
        async with websockets.connect("ws://127.0.0.1:%d/?token=%s" % (port, token), **connect) as ws:
            self.opened.set()
            while not self.closing.is_set():
                try:
                    msg = await asyncio.wait_for(ws.recv(), 0.1)
                    self.messages.append((time.monotonic(), msg))
                except asyncio.TimeoutError:
                    pass
                except websockets.ConnectionClosed:
                    return

    def close(self):
        self.closing.set()
        self.thread.join(10)


class Record:
    """The access server's record file, read as it grows."""

    def __init__(self, path):
        self.path = path

    def events(self, kind):
        out = []
        if os.path.exists(self.path):
            with open(self.path, encoding="utf-8") as f:
                for line in f:
                    line = line.strip()
                    if line:
                        ev = json.loads(line)
                        if ev.get("event") == kind:
                            out.append(ev)
        return out

    def requests(self):
        return self.events("request")

    def texts(self, needle):
        """The texts of the requests that hold `needle`."""
        return [ev.get("text", "") for ev in self.requests() if needle in ev.get("text", "")]


def control(port, line):
    """One line on the access server's control port: its one-line answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=HANG_GUARD) as s:
        s.sendall(line.encode() + b"\n")
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        return data.decode().strip()


async def check_notify_reaches(ws, control_port, note):
    """The access server sends `note` (one line: its control port reads a command a line):
    the page's WebSocket must carry it unchanged."""
    answer = control(control_port, "NOTIFY last - " + note)
    check(answer.startswith("OK"), "control NOTIFY: %r" % answer)
    try:
        text = await asyncio.wait_for(ws.recv(), 10)
    except asyncio.TimeoutError:
        text = None
    check(text == note, "notification on the WebSocket: %r" % text)


async def check_closed_with_platform(ws, control_port, gw_port, token):
    """The platform goes away: the session ends, the page's WebSocket closes and the token
    is refused."""
    import websockets
    control(control_port, "CLOSE last")
    closed = False
    try:
        await asyncio.wait_for(ws.recv(), 15)
    except websockets.exceptions.ConnectionClosed:
        closed = True
    except asyncio.TimeoutError:
        pass
    check(closed, "WebSocket closed after the platform went away")
    gone = get(gw_port, "/zenoth/CAS/C_CAS_QueryDomainRoad?" + q(token=token))[1]
    check(gone == b'{"errcode": -1101,"msg": "err"}', "session gone: %r" % gone)
