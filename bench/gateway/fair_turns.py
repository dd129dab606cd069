"""The user's page beside a hostile page on the gateway's shared threads.

A Release Tarnway runs on two cores (taskset); the peers and this script's clients run on
the other cores. The user's page (Origin http://user.example) logs in to its own platform
(the simulated access server on 127.0.0.1), watches one live H.264 play (640x360, 25 fps,
read on /stream2.flv), asks for the domain roads every 100 ms and receives a notification
from its platform every 200 ms on its WebSocket. It is measured alone, then beside a
hostile page (Origin http://evil.example) whose platform and relays are on another host
(127.0.0.2) and which, within its shares, does one of these:

  flood1   one live play whose relay sends small frames back to back (the page reads it)
  flood8   eight such plays
  churn    eight such plays, one stopped and another started every 0.5 s
  leave    eight such plays; every 2 s the page leaves (its WebSocket closes) and comes back
  notify   eight sessions whose platform floods them with small notifications; the page
           never reads its WebSockets and logs in again whenever one is closed
  huge     sixteen queries at a time answered with 15 MB of XML, read by the page
  abandon  sixteen such queries at a time, each connection closed 0.2 to 1.25 s after it asked
  trickle  sixty-four live plays whose relay sends a byte at a time, every 10 ms

For each: the user's play (pictures per second, the longest gap between two pictures),
its queries (p50 and p99 of the answer time), its notifications (the longest gap between
two), and the gateway's CPU and resident memory (the most above the user's page alone),
with the checks: at least 80 % of the play's rate alone, no gap over 500 ms, query p99
under 200 ms, notifications at most 1 s apart, memory within the hostile page's share
(256 MiB) plus 64 MiB.

Usage: /usr/bin/python3 bench/gateway/fair_turns.py --bin-dir build/rel/bin
       [--cases flood1 flood8 churn leave notify huge abandon trickle] [--seconds 15] [--cores 0,1]
"""
import argparse
import asyncio
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "bench", "plays"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "gateway"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "peers"))
from bench_live_plays import Reader, cpu_seconds, rss_mib  # noqa: E402
from cas.launch import Peer  # noqa: E402
from pagetest import clean_up, free_port, gateway_env, listening, read_answer, wait_until  # noqa: E402

FFMPEG = "/usr/bin/ffmpeg"
CAMERA = "151000000000000001"
USER, EVIL = "http://user.example", "http://evil.example"
USER_HOST, EVIL_HOST = "127.0.0.1", "127.0.0.2"
SCENARIO = os.path.join(SOURCE_DIR, "tests", "peers", "scenarios", "basic.json")
CASES = ("flood1", "flood8", "churn", "leave", "notify", "huge", "abandon", "trickle")
SHARE_MIB, OVERHEAD_MIB = 256, 64
PLAY_REPLY = re.compile(rb'\{"msg":"OK", "playID":"([0-9a-f]{32})", "type":1\}')
QUERY_LIMIT = 20.0  # a query of the user's unanswered this long counts as failed


# --- HTTP with the page's Origin --------------------------------------------------------

def request_bytes(target, origin):
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: %s\r\n\r\n" % (target, origin)).encode()


def api(gw_port, origin, uri, timeout=30.0, **params):
    with socket.create_connection(("127.0.0.1", gw_port), timeout=timeout) as s:
        s.sendall(request_bytes(uri + "?" + urllib.parse.urlencode(params), origin))
        return read_answer(s)[1]


def login(port, origin, host, as_port):
    body = api(port, origin, "/zenoth/login", address=host, port=as_port, user="alice", password="alice-pw")
    reply = json.loads(body)
    if reply.get("msg") != "OK":
        raise RuntimeError("login: %r" % body)
    return reply["token"]


def start_video(port, origin, token):
    body = api(port, origin, "/zenoth/video/startVideo2", token=token, puid=CAMERA, idx=0, stream=0)
    m = PLAY_REPLY.fullmatch(body)
    if not m:
        raise RuntimeError("startVideo2 reply: %r" % body)
    return m.group(1).decode()


def stop_video(port, origin, token, play):
    api(port, origin, "/zenoth/stopPlay2", token=token, playID=play)


def read_large_answer(s):
    """Reads one answer with a Content-Length into a buffer of its size: True when whole."""
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(65536)
        if not chunk:
            return False
        head += chunk
    head, _, body = head.partition(b"\r\n\r\n")
    m = re.search(rb"(?i)content-length:\s*(\d+)", head)
    if not m:
        return False
    left = int(m.group(1)) - len(body)
    buf = bytearray(1 << 20)
    while left > 0:
        n = s.recv_into(buf, min(left, len(buf)))
        if n == 0:
            return False
        left -= n
    return True


def alive(port, origin, token):
    """Whether the session still stands (an unknown URI with its token: 404, not -1101)."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(request_bytes("/zenoth/none?token=" + token, origin))
        return read_answer(s)[0].startswith("HTTP/1.1 404")


def raw_websocket(port, origin, token):
    """A session WebSocket that is opened and then never read (its receive buffer kept small)."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(("GET /?token=%s HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: %s\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n" % (token, origin)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            break
        head += chunk
    return s


# --- the user's page --------------------------------------------------------------------

class UserPage:
    """The user's page: its play read on /stream2.flv, its queries every 100 ms on one
    keep-alive connection, and its notifications (sent by its platform every 200 ms) on its
    WebSocket. Times are kept from the start; window() reads one span of them."""

    def __init__(self, port, access):
        self.port = port
        self.access = access
        self.token = login(port, USER, USER_HOST, access.port)
        self.notes = []  # arrival times of the platform's notifications
        self.queries = []  # (sent, seconds to the answer)
        self.asking_since = None  # when the query waiting for its answer was sent
        self.stopping = threading.Event()
        self.ws_open = threading.Event()
        self.threads = [threading.Thread(target=lambda: asyncio.run(self._ws()), daemon=True),
                        threading.Thread(target=self._ask, daemon=True),
                        threading.Thread(target=self._notify, daemon=True)]
        self.threads[0].start()
        if not self.ws_open.wait(30):
            raise RuntimeError("the user's WebSocket did not open")
        self.play = start_video(port, USER, self.token)
        self.reader = Reader(port, self.play)
        for t in self.threads[1:]:
            t.start()

    async def _ws(self):
        import websockets
        try:
            async with websockets.connect("ws://127.0.0.1:%d/?token=%s" % (self.port, self.token), origin=USER,
                                          max_size=None) as ws:
                self.ws_open.set()
                while not self.stopping.is_set():
                    try:
                        msg = await asyncio.wait_for(ws.recv(), 0.2)
                    except asyncio.TimeoutError:
                        continue
                    if "UserNote" in msg:
                        self.notes.append(time.monotonic())
        except (OSError, websockets.WebSocketException):
            return  # a gateway that stalls loses the page's WebSocket: no notification comes any more

    def _ask(self):
        target = "/zenoth/CAS/C_CAS_QueryDomainRoad?token=" + self.token
        next_at = time.monotonic()
        s = None
        while not self.stopping.is_set():
            t = time.monotonic()
            self.asking_since = t
            try:
                if s is None:
                    s = socket.create_connection(("127.0.0.1", self.port), timeout=QUERY_LIMIT)
                s.sendall(request_bytes(target, USER))
                status, _ = read_answer(s)
            except OSError:
                status = ""
            if not status:
                # Unanswered within the limit (or the connection went): counted as that long.
                self.queries.append((t, max(time.monotonic() - t, QUERY_LIMIT)))
                if s is not None:
                    s.close()
                s = None
                continue
            self.queries.append((t, time.monotonic() - t))
            self.asking_since = None
            next_at += 0.1
            time.sleep(max(0.0, next_at - time.monotonic()))
        if s is not None:
            s.close()

    def _notify(self):
        s = socket.create_connection(("127.0.0.1", self.access.control_port), timeout=60)
        n = 0
        next_at = time.monotonic()
        while not self.stopping.is_set():
            n += 1
            s.sendall(('NOTIFY last 0 <M Type="Event" UserNote="%d"/>\n' % n).encode())
            answer = b""
            while not answer.endswith(b"\n"):
                answer += s.recv(4096)
            next_at += 0.2
            time.sleep(max(0.0, next_at - time.monotonic()))
        s.close()

    def window(self, t0, t1):
        """What the page saw between t0 and t1."""
        tags = [t for _, t in self.reader.tags if t0 <= t <= t1]
        gaps = [b - a for a, b in zip([t0] + tags, tags + [t1])]
        notes = [t for t in self.notes if t0 <= t <= t1]
        note_gaps = [b - a for a, b in zip([t0] + notes, notes + [t1])]
        lat = [d for t, d in self.queries if t0 <= t <= t1]
        waiting = self.asking_since
        if waiting is not None and waiting < t1:
            lat.append(t1 - waiting)  # still unanswered: at least this long
        lat.sort()
        return {"fps": len(tags) / (t1 - t0), "gap": max(gaps), "queries": len(lat),
                "q50": pct(lat, 50), "q99": pct(lat, 99), "notes": len(notes), "note_gap": max(note_gaps)}

    def close(self):
        self.stopping.set()
        self.reader.close()
        for t in self.threads:
            t.join(10)


def pct(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


# --- hostile pages ----------------------------------------------------------------------

class Drain(Reader):
    """Reads a stream connection and throws the bytes away."""

    def _run(self):
        buf = bytearray(1 << 20)
        try:
            while self.sock.recv_into(buf):
                pass
        except OSError:
            pass


class Hostile:
    """One case of the hostile page, running on its own threads until stop()."""

    def __init__(self, case, port, tmp, clip):
        self.case, self.port, self.tmp, self.clip = case, port, tmp, clip
        self.peers, self.threads, self.drains, self.sockets = [], [], [], []
        self.stopping = threading.Event()
        self.counts = {"logins": 0, "answers": 0, "abandoned": 0, "plays": 0}

    def start(self):
        getattr(self, "_start_" + self.case.rstrip("0123456789"))()

    def _platform(self, relay_args=None, access_args=()):
        tokens = os.path.join(self.tmp, "evil-tokens-%s.jsonl" % self.case)
        relay_port = 0
        if relay_args is not None:
            relay = Peer("media_relay.py", "--host", EVIL_HOST, "--tokens", tokens, "--clip", self.clip, "--codec",
                         "h264", "--size", "128x72", *relay_args, quiet=True)
            self.peers.append(relay)
            relay_port = relay.port
        access = Peer("access_server.py", "--host", EVIL_HOST, "--scenario", SCENARIO, "--tokens", tokens, "--set",
                      "platform.relay.ip=%s" % EVIL_HOST, "--set", "platform.relay.port=%d" % relay_port,
                      *access_args, quiet=True)
        self.peers.append(access)
        return access

    def _login(self, access):
        """A session with its WebSocket open (never read), as a page keeps it."""
        self.counts["logins"] += 1
        token = login(self.port, EVIL, EVIL_HOST, access.port)
        self.sockets.append(raw_websocket(self.port, EVIL, token))
        return token

    def _spawn(self, fn):
        def run():
            try:
                fn()
            except (OSError, RuntimeError, ValueError):
                self.counts["errors"] = self.counts.get("errors", 0) + 1  # a stalled gateway
        t = threading.Thread(target=run, daemon=True)
        t.start()
        self.threads.append(t)

    def _plays(self, access, n, read=True):
        token = self._login(access)
        plays = []
        for _ in range(n):
            play = start_video(self.port, EVIL, token)
            plays.append(play)
            if read:
                self.drains.append(Drain(self.port, play))
        self.counts["plays"] += n
        return token, plays

    def _start_flood(self):
        n = int(self.case[5:])
        self._plays(self._platform(["--unpaced"]), n)

    def _start_churn(self):
        token, plays = self._plays(self._platform(["--unpaced"]), 8)

        def churn():
            while not self.stopping.wait(0.5):
                gone = plays.pop(0)
                stop_video(self.port, EVIL, token, gone)
                drain = self.drains.pop(0)
                drain.close()
                play = start_video(self.port, EVIL, token)
                plays.append(play)
                self.drains.append(Drain(self.port, play))
                self.counts["plays"] += 1
        self._spawn(churn)

    def _start_leave(self):
        access = self._platform(["--unpaced"])
        self._plays(access, 8)

        def leave():
            # The page goes (its WebSocket closes: its session and plays end) and comes back.
            while not self.stopping.wait(2.0):
                for d in self.drains:
                    d.close()
                self.drains = []
                for ws in self.sockets:
                    ws.close()
                self.sockets = []
                self.counts["left"] = self.counts.get("left", 0) + 1
                self._plays(access, 8)
        self._spawn(leave)

    def _start_trickle(self):
        self._plays(self._platform(["--trickle-ms", "10"]), 64, read=False)

    def _start_notify(self):
        access = self._platform(access_args=("--flood-notify", "200"))

        def session():
            while not self.stopping.is_set():
                token = self._login(access)
                while not self.stopping.wait(0.5) and alive(self.port, EVIL, token):
                    pass
        for _ in range(8):
            self._spawn(session)

    def _huge_platform(self):
        # 15 MB of XML: the query's answer holds that many devices.
        puids = "".join('<PUID ID="%015d" Name="camera %d" Online="1"></PUID>' % (i, i) for i in range(235000))
        raw = ('<?xml version="1.0" encoding="utf-8"?><M Type="ComRsp"><C Type="C" SPError="0">'
               '<PUIDSets>%s</PUIDSets></C></M>' % puids)
        with open(SCENARIO, encoding="utf-8") as f:
            sc = json.load(f)
        sc["answers"] = [{"optid": "C_CAS_QueryPUIDSets", "mode": "raw", "raw": raw, "crypt": 0}]
        path = os.path.join(self.tmp, "huge.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(sc, f)
        tokens = os.path.join(self.tmp, "evil-tokens-huge.jsonl")
        access = Peer("access_server.py", "--host", EVIL_HOST, "--scenario", path, "--tokens", tokens, quiet=True)
        self.peers.append(access)
        return access

    def _start_huge(self, abandon=False):
        token = self._login(self._huge_platform())
        target = "/zenoth/CAS/C_CAS_QueryPUIDSets?" + urllib.parse.urlencode(
            {"token": token, "offset": 0, "count": 1000})

        def ask(wait):
            while not self.stopping.is_set():
                with socket.create_connection(("127.0.0.1", self.port), timeout=120) as s:
                    s.sendall(request_bytes(target, EVIL))
                    if abandon:
                        # Spread over the answer's road: some leave before it has come,
                        # some while it is being converted.
                        self.stopping.wait(wait)
                        self.counts["abandoned"] += 1
                        continue
                    if read_large_answer(s):
                        self.counts["answers"] += 1
        for i in range(16):
            self._spawn(lambda wait=0.2 + (i % 8) * 0.15: ask(wait))

    def _start_abandon(self):
        self._start_huge(abandon=True)

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(30)
        for d in self.drains:
            d.close()
        for ws in self.sockets:
            ws.close()
        for p in reversed(self.peers):
            p.stop()


# --- the run ----------------------------------------------------------------------------

def make_clip(path, size, kbps, seconds, gop):
    subprocess.run([FFMPEG, "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=%s:rate=25:duration=%d" % (size, seconds),
                    "-vf", "noise=alls=8:allf=t", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast",
                    "-b:v", "%dk" % kbps, "-x264-params", "keyint=%d:min-keyint=%d:scenecut=0:bframes=0" % (gop, gop),
                    "-f", "h264", path], check=True, stdin=subprocess.DEVNULL)
    return path


def measure(gw, page, seconds, hostile=None):
    """The page's figures over `seconds`, with the gateway's CPU and its most resident memory."""
    rss = [rss_mib(gw.pid)]
    c0, t0 = cpu_seconds(gw.pid), time.monotonic()
    while time.monotonic() - t0 < seconds:
        time.sleep(0.25)
        rss.append(rss_mib(gw.pid))
    c1, t1 = cpu_seconds(gw.pid), time.monotonic()
    out = page.window(t0, t1)
    out.update(cpu=100.0 * (c1 - c0) / (t1 - t0), rss=max(rss))
    if hostile:
        out.update(hostile.counts)
    return out


def report(name, r, alone):
    checks = []
    if alone is not None:
        checks = [("rate", r["fps"] >= 0.8 * alone["fps"]), ("gap", r["gap"] <= 0.5), ("p99", r["q99"] < 0.2),
                  ("notes", r["note_gap"] <= 1.0), ("memory", r["rss"] - alone["rss"] <= SHARE_MIB + OVERHEAD_MIB)]
    failed = [c for c, ok in checks if not ok]
    extra = " ".join("%s %d" % (k, r[k]) for k in ("logins", "plays", "left", "answers", "abandoned", "errors")
                     if r.get(k))
    print("%-8s play %5.1f fps, gap %5.0f ms | query p50 %6.1f ms, p99 %7.1f ms (%d) | notes gap %5.0f ms (%d) | "
          "CPU %5.1f %% | RSS %6.1f MiB (%+.1f) | %s %s" % (
              name, r["fps"], 1000 * r["gap"], 1000 * r["q50"], 1000 * r["q99"], r["queries"], 1000 * r["note_gap"],
              r["notes"], r["cpu"], r["rss"], r["rss"] - (alone or r)["rss"],
              "-" if alone is None else ("ok" if not failed else "FAILED: " + ", ".join(failed)), extra), flush=True)
    return not failed


class Gateway:
    """A Release Tarnway on its cores, with the user's page on it."""

    def __init__(self, tmp, args, access):
        port = free_port()
        self.proc = subprocess.Popen(["taskset", "-c", args.cores, os.path.join(tmp, "Tarnway"), "-p", str(port)],
                                     cwd=tmp, env=gateway_env(bin_dir=os.path.abspath(args.bin_dir)),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.port = port
        self.page = None
        wait_until(lambda: self.proc.poll() is not None or listening(self.proc, port))
        if not listening(self.proc, port):
            raise RuntimeError("gateway not listening")
        self.page = UserPage(port, access)

    def close(self):
        # First, so that no client waits on a gateway that no longer answers.
        self.proc.kill()
        self.proc.wait()
        if self.page:
            self.page.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--cases", nargs="+", default=list(CASES), choices=CASES)
    ap.add_argument("--seconds", type=float, default=15.0)
    ap.add_argument("--warmup", type=float, default=3.0)
    ap.add_argument("--cores", default="0,1", help="the gateway's two cores; everything else runs on the others")
    args = ap.parse_args()

    gw_cores = {int(c) for c in args.cores.split(",")}
    others = set(os.sched_getaffinity(0)) - gw_cores
    if others:
        os.sched_setaffinity(0, others)  # the peers and clients inherit it
    tmp = tempfile.mkdtemp(prefix="tarnway_fair_turns_")
    peers = []
    ok = True
    try:
        clip = make_clip(os.path.join(tmp, "user.h264"), "640x360", 1000, 60, 50)
        tiny = make_clip(os.path.join(tmp, "tiny.h264"), "128x72", 100, 4, 25)
        tokens = os.path.join(tmp, "user-tokens.jsonl")
        relay = Peer("media_relay.py", "--tokens", tokens, "--clip", clip, "--codec", "h264", "--size", "640x360",
                     "--loop", "1000", quiet=True)
        peers.append(relay)
        access = Peer("access_server.py", "--scenario", SCENARIO, "--tokens", tokens, "--set",
                      "platform.relay.port=%d" % relay.port, "--control-port", "0", quiet=True)
        peers.append(access)
        shutil.copy2(os.path.join(args.bin_dir, "Tarnway"), tmp)
        print("gateway on cores %s, %d s per measure, a new gateway for each case; load average %s" % (
            args.cores, args.seconds, " ".join("%.1f" % x for x in os.getloadavg())), flush=True)
        # Each case on a gateway of its own, the user's page measured alone on it first: what
        # one case leaves behind (memory kept, a thread still held) weighs on no other.
        for case in args.cases:
            gw = Gateway(tmp, args, access)
            hostile = None
            try:
                time.sleep(args.warmup)
                alone = measure(gw.proc, gw.page, args.seconds)
                report("  alone", alone, None)
                hostile = Hostile(case, gw.port, tmp, tiny)
                hostile.start()
                time.sleep(args.warmup)
                ok = report(case, measure(gw.proc, gw.page, args.seconds, hostile), alone) and ok
            except (OSError, RuntimeError) as e:
                print("%-8s the hostile page could not start: %s" % (case, e), flush=True)
                ok = False
            finally:
                if hostile:
                    hostile.stopping.set()
                gw.close()
                if hostile:
                    hostile.stop()
        print("load average %s; %s" % (" ".join("%.1f" % x for x in os.getloadavg()),
                                        "every check held" if ok else "some checks FAILED"))
    finally:
        clean_up(tmp, [], peers)
    return 0


if __name__ == "__main__":
    sys.exit(main())
