"""Attacks on the gateway as a hostile page or local program would make them, against the
real Tarnway program on loopback, each bounded in time and in count, each asserting that
the gateway holds:

  chunked      a chunked request whose extension (or trailer) never ends: refused with
               413 after a few MiB, the gateway's memory stays bounded meanwhile;
  slowloris    1100 connections sending a byte a second: a page still logs in and asks,
               and every slow head is closed within the head time limit;
  bodies       300 unfinished 4 MiB bodies: past the total, bodies are refused with 503
               and the gateway's memory stays within the total;
  fifo         a FIFO under apidoc/ answers 404 at once and the gateway still stops on
               SIGINT;
  head         HEAD is answered by its head alone, on the API and on the documentation;
  plays        a session starts 64 plays; the 65th is refused with -1;
  secrets      raw requests and answers carrying passwords in every form, logged at level
               all: no secret reaches the log;
  nul          a parameter holding a NUL byte is refused with -1102;
  sessions     1100 logins with their WebSockets from a platform of the attacker's own: past
               the caps they are refused with -1, and the user's page still logs in to its
               platform, opens a play and receives its stream;
  allplays     plays of several sessions past the total cap are refused with -1;
  bigfile      a 1 GiB file under apidoc/ is not read: the API answers meanwhile within a
               second and the gateway's memory does not grow by the file;
  framing      2 million one-byte chunks with extensions (27 MiB): refused with 413 once
               4 MiB have been received, although little of it is held at any time;
  decoders     a hostile page (its own Origin) starts unwatched live H.265 plays of 1080p on
               a platform of its own: past its share of the memory total they are refused
               with -1, or end with PlayEvent 4 once their first frame announces more
               pictures than they were admitted with, the gateway's memory stays within
               that share plus a stated overhead
               and comes back once the page goes, and the user's page (another Origin)
               meanwhile starts a play that delivers its stream, and an H.265 play;
  logins       a hostile page fills the sessions it can: 300 logins from its own origin to
               4 ports (4 spellings of 127.0.0.1) that accept and never answer, logins from
               its sandboxed frames (origin "null") to 5 platforms of its own, and logins
               from its loads without CORS; past each share they are refused with -1, and
               the user's page (another origin) logs in within 5 s and plays;
  downloads    a hostile page with 4 sessions starts 256 downloads from a relay that
               answers and then sends nothing: past its share they are refused with -1, the
               gateway's memory stays bounded, and the user's page's download completes;
  streamcap    at the cap of long-lived connections, the user's page's second stream
               request for its play is refused with 503 and changes nothing: its viewer
               keeps the stream and the play stays.
  heldbodies, requestflood
               through the platform's signalling: see signalling_attacks.py.
  dns          64 logins to names that never answer while the user's page logs in and
               plays by name (dns_attacks.py).
  cycles, hostlogins, frames, referer
               what all pages share, taken by a hostile page: see shares_attacks.py.
  tinyframes, stopped
               downloads from a relay that floods them with tiny frames, and 200 stopped
               before any frame: see download_attacks.py.
  lying265, bigkeys
               media of a hostile page's own cameras: see media_attacks.py.

Heavy (only when named, against a release build; see CMakeLists.txt):
  flood        a hostile page (its own Origin) opens 64 stream readers that never read, on
               plays of 3 MiB pictures: what the plays queue and their channels assemble
               stays within the page's share of the memory total (plays past it end with
               PlayEvent 4, error -1), the gateway's memory within that share plus a stated
               overhead, coming back near its start once the readers have gone; the user's
               page (another Origin) meanwhile starts a play that delivers its stream.

Run: attack.py [name ...] (all but the heavy ones when none). Attacks are entries of
ATTACKS (or HEAVY), each a function of the running gateway; a new one is a function and a
line there.
"""
import base64
import contextlib
import json
import os
import re
import resource
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("TW_SOURCE_DIR", os.path.abspath(os.path.join(HERE, "..", "..", "..")))
BIN_DIR = os.environ.get("TW_BIN_DIR", "")
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "peers"))
from cas.launch import Peer  # noqa: E402

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "peers", "media"))
import clips  # noqa: E402

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "gateway"))
from pagetest import HANG_GUARD, PageSocket, check, free_port, get, q, read_answer, report, wait_until  # noqa: E402

# The attacks of the modules beside this script.
sys.path.insert(0, HERE)
import dns_attacks  # noqa: E402
import download_attacks  # noqa: E402
import media_attacks  # noqa: E402
import shares_attacks  # noqa: E402
import signalling_attacks  # noqa: E402

MiB = 1024 * 1024
# The suite runs the AddressSanitizer build, whose allocator keeps freed blocks in
# quarantine for a while and adds shadow memory: the bounds below are for that build
# (a release build stays well inside them).
CHUNKED_RSS_GROWTH = 100 * MiB  # one connection may hold at most 4 MiB + 64 KiB
TOTAL_BUDGET = 256 * MiB         # the HTTP kit's total of buffered bytes
BODIES_RSS_GROWTH = TOTAL_BUDGET + 150 * MiB
HEAD_TIME_LIMIT = 10.0           # the kit's limit for a request head, in seconds
MAX_PLAYS = 256                  # plays of all sessions together
PLATFORM_SESSIONS = 64           # sessions logged in to one platform
# Everything pages can make the gateway hold (play queues, what the channels assemble,
# decoders and their pictures, downloads, sessions), and one requester's share of it.
MEMORY_TOTAL = 1024 * MiB
MEMORY_SHARE = MEMORY_TOTAL // 4
# What a live H.265 play is charged before it opens: its channel and a 1080p decoder.
DECODER_PLAY_CHARGE = 512 * 1024 + 8 * MiB + 6 * (1920 * 1080 * 3 // 2)
# Beside the share: the allocator's slack and the AddressSanitizer's shadow and quarantine
# (256 MiB of freed blocks it keeps before reusing them, which also holds back the return).
DECODERS_RSS_GROWTH = MEMORY_SHARE + 256 * MiB
DECODERS_RSS_LEFT = 256 * MiB + 64 * MiB
# The flood runs against a release build: the page's share (its plays' queues and what their
# channels assemble); the first picture each of 64 channels assembles before its size is
# known and charged (a play that then finds no room ends, and its channel goes); the
# allocator's slack. Then what stays once the readers have gone.
FLOOD_RSS_GROWTH = MEMORY_SHARE + 64 * 3 * MiB + 128 * MiB
FLOOD_RSS_LEFT = 64 * MiB
# Two pages in the user's browser: a hostile one and the user's own, each marked by its Origin.
HOSTILE_ORIGIN = "https://hostile.example"
USER_ORIGIN = "https://user.example"
CAMERA_265 = "151000000000000002"  # the access server's H.265 camera
SWEEP_SLACK = 4.0                # its twice-a-second check, our once-a-second look, a loaded machine
# How long the user's page waits for the first 64 KiB of its stream beside a hostile page:
# only a stream that never comes runs into it (on a loaded two-core machine 20 s has not
# been enough beside 64 plays of 8 MiB key frames). How soon a play's pictures come beside
# floods of frames and answers is measured in bench/gateway/fair_turns.py, on a release build.
STREAM_LIMIT = 60.0
# Shares by who asks: the hostile page marks its requests with its own Origin, the user's page
# with another. One requester holds at most a quarter of the sessions, plays and downloads.
USER_PAGE = "http://user.example:8080"
REQUESTER_SHARE = 64
UPGRADED_CAP = 768               # the HTTP kit's long-lived connections (streams, WebSockets)
# 64 downloads holding a channel each: about 0.9 MiB each in the AddressSanitizer build.
DOWNLOADS_RSS_GROWTH = 128 * MiB


class Gateway:
    """Tarnway run from its own copy beside its libraries, with the documentation."""

    def __init__(self, workdir, port, extra_env=None):
        self.workdir = workdir
        self.port = port
        env = dict(os.environ)
        env.update(extra_env or {})
        env["TARNWAY_DOWNLOAD_ROOT"] = os.path.join(workdir, "downloads")
        # A file, not a pipe read at the end: a play on a machine without speakers leaves
        # ALSA's lines there, which would fill a pipe and stop the gateway in its next write.
        self.err = open(os.path.join(workdir, "gateway.err"), "w+b")
        self.proc = subprocess.Popen([os.path.join(workdir, "Tarnway"), "-p", str(port)], env=env,
                                     stdout=subprocess.DEVNULL, stderr=self.err)
        end = time.monotonic() + 15
        while time.monotonic() < end and self.proc.poll() is None:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("gateway did not start")

    def rss(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        return 0

    def alive(self):
        return self.proc.poll() is None

    def stop(self, timeout=15):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=timeout)
            rc = self.proc.returncode
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            rc = None
        self.err.seek(0)
        return rc, self.err.read().decode(errors="replace")


def readable(s, timeout):
    """True when `s` has something to read (or has closed) within `timeout` seconds. poll,
    not select: the slowloris attack holds descriptors past select's 1024."""
    p = select.poll()
    p.register(s, select.POLLIN)
    return bool(p.poll(timeout * 1000))


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_reply(s, timeout=5.0):
    """The status line of what the gateway answers on `s`, b"" when it closes first."""
    s.settimeout(timeout)
    data = b""
    try:
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    return data.split(b"\r\n", 1)[0]


def api_ok(port, timeout=10):
    """A request without a token is answered with -1102: the API serves."""
    try:
        status, body = get(port, "/zenoth/CAS/C_CAS_QueryDomainRoad", timeout=timeout)
    except OSError:
        return False
    return status == "HTTP/1.1 200 OK" and body == b'{"errcode": -1102,"msg": "err"}'


# --- item 1: a chunk extension or trailer that never ends ---

def attack_chunked(gw, ctx):
    base = gw.rss()
    for what, opening in [("extension", b"1;a="), ("trailer", b"1\r\nx\r\n0\r\nX-Trailer: ")]:
        s = connect(gw.port)
        s.sendall(b"POST /zenoth/x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + opening)
        piece = b"b" * (64 * 1024)
        sent, peak, refused = 0, 0, False
        s.settimeout(5)
        while sent < 1024 * MiB:  # the reported attack: 1 GiB
            try:
                s.sendall(piece)
            except OSError:
                refused = True
                break
            sent += len(piece)
            if sent % (4 * MiB) == 0:
                peak = max(peak, gw.rss())
            if readable(s, 0):
                refused = True
                break
        status = read_reply(s)
        s.close()
        peak = max(peak, gw.rss())
        check(refused and sent < 64 * MiB, "chunked %s refused after %d MiB (of at most 1024)" % (what, sent // MiB))
        check(status in (b"HTTP/1.1 413 Payload Too Large", b""), "chunked %s answer: %r" % (what, status))
        check(peak - base < CHUNKED_RSS_GROWTH,
              "chunked %s: RSS grew by %d MiB (bound %d MiB)" % (what, (peak - base) // MiB,
                                                                 CHUNKED_RSS_GROWTH // MiB))
    check(api_ok(gw.port), "API serves after the chunked attack")


# --- item 2: slowloris ---

def attack_slowloris(gw, ctx):
    count, rounds, max_opened = 1100, 0, 5000
    head = b"GET /zenoth/CAS/C_CAS_QueryDomainRoad HTTP/1.1\r\nHost: t\r\n"
    conns = {}  # socket -> time of its first byte
    opened = 0
    lifetimes = []

    def open_one():
        nonlocal opened
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", gw.port))
        except BlockingIOError:
            pass
        conns[s] = None
        opened += 1

    def trickle():
        """One byte on each connection; the ones the gateway has closed are opened again."""
        now = time.monotonic()
        gone = []
        poller = select.poll()
        for s in conns:
            poller.register(s, select.POLLIN)
        readable_fds = {fd for fd, _ in poller.poll(0)}
        for s in list(conns):
            if s.fileno() in readable_fds:
                try:
                    closed = s.recv(4096) == b""
                except OSError:
                    closed = True
                if closed:
                    gone.append(s)
                    continue
            try:
                s.send(head[:1] if conns[s] is None else b"X")
                if conns[s] is None:
                    conns[s] = now
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                gone.append(s)
        for s in gone:
            if conns[s] is not None:
                lifetimes.append(now - conns[s])
            del conns[s]
            s.close()
            if opened < max_opened:
                open_one()

    for _ in range(count):
        open_one()
    time.sleep(0.5)
    trickle()
    logged_in = None
    began = time.monotonic()
    while time.monotonic() - began < HEAD_TIME_LIMIT + SWEEP_SLACK + 2:
        rounds += 1
        trickle()
        if logged_in is None and rounds == 3:
            check(len(conns) >= count - 5, "%d slow connections open" % len(conns))
            t0 = time.monotonic()
            status, body = get(gw.port, "/zenoth/login?" + q(address="127.0.0.1", port=ctx["cas_port"],
                                                             user="alice", password="alice-pw"), timeout=15)
            logged_in = body.startswith(b'{"msg": "OK","token": "')
            check(logged_in, "login while 1100 slow connections are open (%.1f s): %r"
                  % (time.monotonic() - t0, body[:60]))
            check(api_ok(gw.port), "API serves while 1100 slow connections are open")
        time.sleep(1.0)
    # Every connection that had started its head lived at most the head limit.
    for s, first in conns.items():
        if first is not None and time.monotonic() - first > HEAD_TIME_LIMIT + SWEEP_SLACK:
            lifetimes.append(time.monotonic() - first)
    for s in conns:
        s.close()
    longest = max(lifetimes) if lifetimes else 0.0
    check(lifetimes and longest <= HEAD_TIME_LIMIT + SWEEP_SLACK,
          "slow heads closed within the head limit: %d closed, the longest lived %.1f s"
          % (len(lifetimes), longest))
    check(gw.alive() and api_ok(gw.port), "API serves after the slowloris attack")


# --- item 3: unfinished bodies past the total ---

def attack_bodies(gw, ctx):
    base = gw.rss()
    body_len, count = 4 * MiB, 300
    body = b"a" * (body_len - 1)
    held, refused, peak = [], 0, 0
    deadline = time.monotonic() + 60
    for i in range(count):
        if time.monotonic() > deadline:
            check(False, "300 bodies sent within 60 s (%d sent)" % i)
            break
        s = connect(gw.port)
        s.sendall(b"POST /zenoth/x HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n" % body_len)
        # A body past the total is refused at its head; the rest are sent but one byte.
        if not readable(s, 0.05):
            try:
                s.sendall(body)
            except OSError:
                pass
        if readable(s, 0.01):
            refused += read_reply(s) == b"HTTP/1.1 503 Service Unavailable"
            s.close()
        else:
            held.append(s)
        if i % 20 == 0:
            peak = max(peak, gw.rss())
    time.sleep(0.5)
    peak = max(peak, gw.rss())
    check(refused >= count - TOTAL_BUDGET // body_len - 5,
          "bodies past the total refused with 503: %d of %d (%d held)" % (refused, count, len(held)))
    check(peak - base < BODIES_RSS_GROWTH, "300 unfinished bodies: RSS grew by %d MiB (bound %d MiB)"
          % ((peak - base) // MiB, BODIES_RSS_GROWTH // MiB))
    check(api_ok(gw.port), "API without a body serves at the total")
    for s in held:
        s.close()

    def post_body():
        s = connect(gw.port)
        payload = b'{"token":"0123456789abcdef0123456789abcdef"}'
        s.sendall(b"POST /zenoth/stopPlay2 HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                  b"Content-Length: %d\r\n\r\n%s" % (len(payload), payload))
        status = read_reply(s)
        s.close()
        return status

    # The gateway lets the bodies go as it sees their connections close, which a loaded
    # machine may take a while over: asked again until then (the wait only guards a hang).
    end = time.monotonic() + HANG_GUARD
    status = post_body()
    while status != b"HTTP/1.1 200 OK" and time.monotonic() < end:
        time.sleep(0.2)
        status = post_body()
    check(status == b"HTTP/1.1 200 OK", "a body is taken again once the others have gone: %r" % status)


# --- item 5: a FIFO under apidoc/ ---

def attack_fifo(gw, ctx):
    os.mkfifo(os.path.join(gw.workdir, "apidoc", "pipe.html"), 0o600)
    t0 = time.monotonic()
    status, _ = get(gw.port, "/apidoc/pipe.html", timeout=10)
    check(status == "HTTP/1.1 404 Not Found" and time.monotonic() - t0 < 2,
          "FIFO under apidoc/: %r in %.2f s" % (status, time.monotonic() - t0))
    check(api_ok(gw.port), "API serves after the FIFO")


# --- item 7: HEAD ---

def attack_head(gw, ctx):
    s = connect(gw.port)
    # HEAD then GET on one keep-alive connection: the second answer must start right after
    # the first head, which it cannot when a body follows the head.
    s.sendall(b"HEAD /zenoth/CAS/C_CAS_QueryDomainRoad HTTP/1.1\r\nHost: t\r\n\r\n"
              b"GET /zenoth/CAS/C_CAS_QueryDomainRoad HTTP/1.1\r\nHost: t\r\n\r\n")
    s.settimeout(5)
    data = b""
    try:
        while data.count(b"\r\n\r\n") < 2 or not data.endswith(b'"err"}'):
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    s.close()
    first, _, rest = data.partition(b"\r\n\r\n")
    check(first.startswith(b"HTTP/1.1 200 OK") and b"Content-Length: 31" in first,
          "HEAD on the API: %r" % first[:40])
    check(rest.startswith(b"HTTP/1.1 200 OK") and rest.endswith(b'\r\n\r\n{"errcode": -1102,"msg": "err"}'),
          "HEAD on the API sends no body: what follows its head is %r" % rest[:40])
    s = connect(gw.port)
    s.sendall(b"HEAD /apidoc/index.html HTTP/1.1\r\nHost: t\r\n\r\n")
    s.settimeout(2)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        if readable(s, 0.3):  # a body would follow at once
            data += s.recv(65536)
    except OSError:
        pass
    s.close()
    check(data.startswith(b"HTTP/1.1 200 OK") and data.endswith(b"\r\n\r\n"),
          "HEAD on the documentation: the head alone (%d bytes)" % len(data))


# --- item 11: a body of tiny chunks ---

def attack_framing(gw, ctx):
    s = connect(gw.port)
    s.sendall(b"POST /zenoth/x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n")
    piece = b"1;ext=abcdef\r\nz\r\n" * 4096  # 4096 chunks, 14 bytes of framing to each byte
    sent, refused = 0, False
    s.settimeout(5)
    while sent < 2 * 1000 * 1000:
        try:
            s.sendall(piece)
        except OSError:
            refused = True
            break
        sent += 4096
        if readable(s, 0):
            refused = True
            break
    status = read_reply(s)
    s.close()
    wire = sent * len(piece) // 4096
    # What was sent includes the socket buffers of both ends (a few MiB on loopback).
    check(refused and wire < 16 * MiB, "one-byte chunks refused after %.1f MiB on the wire (%d chunks)"
          % (wire / MiB, sent))
    check(status in (b"HTTP/1.1 413 Payload Too Large", b""), "one-byte chunks answer: %r" % status)
    check(api_ok(gw.port), "API serves after the one-byte chunks")


# --- item 4: plays of one session ---

def login(gw, ctx, cas_port=None):
    """A session with its WebSocket attached (kept open on the returned socket); an empty
    token and no socket when the login is refused."""
    _, body = get(gw.port, "/zenoth/login?" + q(address="127.0.0.1", port=cas_port or ctx["cas_port"], user="alice",
                                                password="alice-pw"), timeout=15)
    token = json.loads(body).get("token", "")
    if not token:
        return "", None, False
    ws = connect(gw.port)
    ws.sendall(b"GET /?token=%s HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               b"Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
               % (token.encode(), base64.b64encode(os.urandom(16))))
    return token, ws, read_reply(ws) == b"HTTP/1.1 101 Switching Protocols"


def attack_plays(gw, ctx):
    token, ws, attached = login(gw, ctx)
    check(len(token) == 32 and attached, "logged in with the WebSocket attached")
    started = 0
    for _ in range(64):
        _, body = get(gw.port, "/zenoth/video/startVideo2?" + q(token=token, puid="151000000000000001", idx=0,
                                                                stream=0), timeout=15)
        started += re.fullmatch(rb'\{"msg":"OK", "playID":"[0-9a-f]{32}", "type":1\}', body) is not None
    check(started == 64, "64 plays of one session started (%d)" % started)
    _, body = get(gw.port, "/zenoth/video/startVideo2?" + q(token=token, puid="151000000000000001", idx=0,
                                                            stream=0), timeout=15)
    check(body == b'{"errcode": -1,"msg": "err"}', "the 65th play is refused with -1: %r" % body)
    ws.close()  # the page goes: its session and its plays with it


# --- item 6: secrets in raw traffic ---

# One value per form; none may reach the log. The request carries them in the page's
# document, the platform's answer (SECRET_ANSWER, given to the access server) in its own.
SECRET_VALUES = ["sq-attr-61", "blank-eq-62", "elem-63", "pwd-64", "passwd-65", "ans-psw-66", "ans-elem-67"]
SECRET_REQUEST = ('<?xml version="1.0" encoding="UTF-8"?><M Type="ComReq"><C Type="C" Prio="3">'
                  "<Res Type=\"SG\" OptID=\"C_SG_Secrets\" Idx=\"0\"><Param Password='sq-attr-61' "
                  'UserPassword = "blank-eq-62" Pwd="pwd-64"><Password>elem-63</Password>'
                  '<Passwd>passwd-65</Passwd></Param></Res></C></M>')
SECRET_ANSWER = ('<?xml version="1.0" encoding="utf-8"?>\r\n<M Type="ComRsp"><C SPError="0" UserPsw=\'ans-psw-66\'>'
                 '<Password>ans-elem-67</Password></C></M>')


def attack_secrets(gw, ctx):
    token, ws, _ = login(gw, ctx)
    answered = 0
    for callback in ("", "cb"):
        args = dict(token=token, dstType=201, dstID="151000000000000001", xml=SECRET_REQUEST)
        if callback:
            args["callback"] = callback
        _, body = get(gw.port, "/zenoth/RawRequest?" + q(**args), timeout=15)
        answered += b"ans-elem-67" in body
    ws.close()
    check(answered == 2, "the raw answers reach the page (%d)" % answered)
    with open(os.path.join(gw.workdir, "DERER.log"), encoding="latin-1") as f:
        log = f.read()
    leaked = [v for v in SECRET_VALUES if v in log]
    check("C_SG_Secrets" in log and not leaked, "raw traffic logged at level all without its secrets: %r" % leaked)


# --- item 8: NUL in a parameter ---

def attack_nul(gw, ctx):
    _, body = get(gw.port, "/zenoth/login?address=127.0.0.1&port=%d&user=alice%%00admin&password=alice-pw"
                  % ctx["cas_port"], timeout=15)
    check(body == b'{"errcode": -1102,"msg": "err"}', "a NUL parameter is refused with -1102: %r" % body)


# --- item 9: sessions of a platform of the attacker's own ---

def start_video(gw, token):
    """The play id of a new live play, "" when refused."""
    _, body = get(gw.port, "/zenoth/video/startVideo2?" + q(token=token, puid="151000000000000001", idx=0, stream=0),
                  timeout=15)
    m = re.fullmatch(rb'\{"msg":"OK", "playID":"([0-9a-f]{32})", "type":1\}', body)
    return m.group(1).decode() if m else ""


def receive_stream(gw, play_id, want, timeout):
    """The stream's bytes after its HTTP head, until `want` have come or the time is up."""
    s = connect(gw.port)
    s.sendall(b"GET /stream2.flv?playID=%s HTTP/1.1\r\nHost: t\r\n\r\n" % play_id.encode())
    data = b""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if not readable(s, 0.2):
            continue
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
        head, sep, body = data.partition(b"\r\n\r\n")
        if sep and len(body) >= want:
            break
    s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    return head.split(b"\r\n", 1)[0], body


def attack_sessions(gw, ctx):
    sockets, tokens, refused = [], 0, 0
    began = time.monotonic()
    for _ in range(1100):
        token, ws, attached = login(gw, ctx, cas_port=ctx["attacker_port"])
        if token:
            tokens += 1
            if attached:
                sockets.append(ws)
        else:
            refused += 1
    check(tokens == PLATFORM_SESSIONS and len(sockets) == tokens and refused == 1100 - tokens,
          "1100 logins to one platform: %d sessions with their WebSockets, %d refused (%.1f s)"
          % (len(sockets), refused, time.monotonic() - began))
    _, body = get(gw.port, "/zenoth/login?" + q(address="127.0.0.1", port=ctx["attacker_port"], user="alice",
                                                password="alice-pw"), timeout=15)
    check(body == b'{"errcode": -1,"msg": "err"}', "a login past the platform's share: %r" % body)
    # The page's platform is on 127.0.0.2: the attacker's sessions fill the share of 127.0.0.1,
    # which counts every port on it.
    t0 = time.monotonic()
    token, page_ws, attached = login_as(gw, None, "127.0.0.2", ctx["user_port"])
    check(len(token) == 32 and attached, "the page logs in to its own platform meanwhile (%.1f s)"
          % (time.monotonic() - t0))
    play_id = start_video(gw, token) if token else ""
    check(len(play_id) == 32, "the page starts a play")
    if play_id:
        status, body = receive_stream(gw, play_id, 64 * 1024, STREAM_LIMIT)
        check(status == b"HTTP/1.1 200 OK" and body.startswith(b"FLV") and len(body) >= 64 * 1024,
              "the page receives its stream: %r, %d bytes" % (status, len(body)))
    for s in sockets + ([page_ws] if page_ws else []):
        s.close()


def attack_allplays(gw, ctx):
    time.sleep(0.5)  # the plays of earlier attacks go with their pages
    pages = []
    started = 0
    while started < MAX_PLAYS and len(pages) < MAX_PLAYS // 64 + 1:
        token, ws, attached = login(gw, ctx)
        if not attached:
            break
        pages.append(ws)
        for _ in range(min(64, MAX_PLAYS - started)):
            started += bool(start_video(gw, token))
    token, ws, attached = login(gw, ctx)
    check(started == MAX_PLAYS and attached, "%d plays across %d sessions" % (started, len(pages)))
    if attached:
        pages.append(ws)
        _, body = get(gw.port, "/zenoth/video/startVideo2?" + q(token=token, puid="151000000000000001", idx=0,
                                                                stream=0), timeout=15)
        check(body == b'{"errcode": -1,"msg": "err"}', "a play past the total is refused with -1: %r" % body)
    for ws in pages:
        ws.close()


# --- item 10: a huge file among the documentation ---

def attack_bigfile(gw, ctx):
    path = os.path.join(gw.workdir, "apidoc", "huge.bin")
    with open(path, "wb") as f:
        f.truncate(1024 * MiB)  # sparse: the gateway would have to read it to hold it
    base = gw.rss()
    answers = []

    def fetch():
        try:
            answers.append(get(gw.port, "/apidoc/huge.bin", timeout=30)[0])
        except OSError as e:
            answers.append(repr(e))

    t = threading.Thread(target=fetch)
    t.start()
    slowest = 0.0
    for _ in range(5):
        t0 = time.monotonic()
        ok = api_ok(gw.port)
        slowest = max(slowest, time.monotonic() - t0)
        check(ok, "API serves beside the 1 GiB file")
        time.sleep(0.1)
    t.join(30)
    check(slowest < 1.0, "API answers within a second beside the 1 GiB file (%.2f s)" % slowest)
    check(answers == ["HTTP/1.1 404 Not Found"], "the 1 GiB file is not served: %r" % answers)
    check(gw.rss() - base < TOTAL_BUDGET, "RSS grew by %d MiB" % ((gw.rss() - base) // MiB))
    os.unlink(path)


# --- heavy: never-reading readers of plays of 3 MiB pictures ---

def attack_flood(gw, ctx):
    token, page_ws, attached = page_login(gw, ctx["flood_port"], HOSTILE_ORIGIN)
    check(attached, "the hostile page logs in to its platform of 3 MiB pictures")
    if not attached:
        return
    time.sleep(1)
    base = gw.rss()
    readers, refused = [], []
    for _ in range(64):
        play_id, body = page_play(gw, token, HOSTILE_ORIGIN)
        if not play_id:
            refused.append(body)
            continue
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", gw.port))
        s.sendall(b"GET /stream2.flv?playID=%s HTTP/1.1\r\nHost: t\r\nOrigin: %s\r\n\r\n"
                  % (play_id.encode(), HOSTILE_ORIGIN.encode()))
        readers.append(s)
    # A play is let in while the page's share has room for its channel's start; the pictures
    # it then assembles and queues count in the share too, and the plays past it end.
    check(readers and all(refused_with_minus_one(b) for b in refused),
          "64 plays asked for: %d with a reader that never reads, %d refused with -1" % (len(readers), len(refused)))
    peak = 0
    for i in range(30):
        time.sleep(1)
        peak = max(peak, gw.rss())
        if i == 10:
            user_page_plays(gw, ctx, "flood")
    check(peak - base < FLOOD_RSS_GROWTH, "64 never-reading readers: RSS grew by %d MiB (bound %d MiB)"
          % ((peak - base) // MiB, FLOOD_RSS_GROWTH // MiB))
    check(api_ok(gw.port), "API serves during the flood")
    page_ws.setblocking(False)
    events = b""
    with contextlib.suppress(OSError):
        while True:
            chunk = page_ws.recv(1 << 20)
            if not chunk:
                break
            events += chunk
    ended = events.count(b'Status="4" Error="-1"')
    check(ended + len(refused) > 0, "plays past the page's share refused (%d) or ended with PlayEvent 4, error -1 (%d)"
          % (len(refused), ended))
    for s in readers:
        s.close()
    page_ws.close()
    left = rss_back(gw, base, FLOOD_RSS_LEFT)
    check(left < FLOOD_RSS_LEFT, "after the readers: %d MiB above the start (peak %d MiB above)"
          % (left // MiB, (peak - base) // MiB))


# --- pages marked by their Origin ---

def page_get(port, target, origin, timeout=15.0):
    """One GET as a page of `origin` sends it: (status line, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(b"GET %s HTTP/1.1\r\nHost: t\r\nOrigin: %s\r\n\r\n" % (target.encode(), origin.encode()))
        data = b""
        while True:
            head, sep, rest = data.partition(b"\r\n\r\n")
            if sep:
                m = re.search(rb"(?i)\r\ncontent-length:\s*(\d+)", head)
                length = int(m.group(1)) if m else 0
                if len(rest) >= length:
                    return head.split(b"\r\n", 1)[0].decode(), rest[:length]
            chunk = s.recv(65536)
            if not chunk:
                return "", b""
            data += chunk


def page_login(gw, cas_port, origin):
    """A session of the page `origin` with its WebSocket attached (kept open on the returned
    socket); an empty token and no socket when the login is refused."""
    _, body = page_get(gw.port, "/zenoth/login?" + q(address="127.0.0.1", port=cas_port, user="alice",
                                                     password="alice-pw"), origin)
    token = json.loads(body).get("token", "") if body else ""
    if not token:
        return "", None, False
    ws = connect(gw.port)
    ws.sendall(b"GET /?token=%s HTTP/1.1\r\nHost: t\r\nOrigin: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               b"Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
               % (token.encode(), origin.encode(), base64.b64encode(os.urandom(16))))
    return token, ws, read_reply(ws) == b"HTTP/1.1 101 Switching Protocols"


def refused_with_minus_one(body):
    """A refusal with -1, answered at once or once the codec query has come back."""
    return re.fullmatch(rb'\{"errcode": ?"?-1"?,"msg": "(err|failed)"\}', body) is not None


def page_play(gw, token, origin, puid="151000000000000001"):
    """(play id, type) of a new live play of the page, or ("", the refusal's body)."""
    _, body = page_get(gw.port, "/zenoth/video/startVideo2?" + q(token=token, puid=puid, idx=0, stream=0), origin)
    m = re.fullmatch(rb'\{"msg":"OK", "playID":"([0-9a-f]{32})", "type":([12])\}', body)
    return (m.group(1).decode(), int(m.group(2))) if m else ("", body)


def user_page_plays(gw, ctx, what):
    """The user's page logs in to its own platform, starts a play and receives its stream,
    and starts an H.265 play (a decoder), while a hostile page holds all it can."""
    t0 = time.monotonic()
    token, ws, attached = page_login(gw, ctx["live_port"], USER_ORIGIN)
    check(attached and time.monotonic() - t0 < 5, "%s: the user's page logs in within 5 s (%.1f s)"
          % (what, time.monotonic() - t0))
    if not attached:
        return
    play_id, _ = page_play(gw, token, USER_ORIGIN)
    check(len(play_id) == 32, "%s: the user's page starts a play" % what)
    if play_id:
        status, body = receive_stream(gw, play_id, 64 * 1024, STREAM_LIMIT)
        check(status == b"HTTP/1.1 200 OK" and body.startswith(b"FLV") and len(body) >= 64 * 1024,
              "%s: the user's page receives its stream: %r, %d bytes" % (what, status, len(body)))
    decoder_play, kind = page_play(gw, token, USER_ORIGIN, CAMERA_265)
    check(len(decoder_play) == 32 and kind == 2, "%s: the user's page starts an H.265 play: %r"
          % (what, decoder_play or kind))
    ws.close()


def rss_back(gw, base, bound):
    """What the gateway holds above `base` once it has had up to 10 s to give memory back."""
    left = gw.rss() - base
    for _ in range(10):
        if left < bound:
            break
        time.sleep(1)
        left = gw.rss() - base
    return left


# --- live H.265 plays that nobody watches: a decoder each ---

def attack_decoders(gw, ctx):
    time.sleep(0.5)  # the plays of earlier attacks go with their pages
    base = gw.rss()
    token, ws, attached = page_login(gw, ctx["h265_port"], HOSTILE_ORIGIN)
    check(attached, "the hostile page logs in to its platform of 1080p H.265")
    if not attached:
        return
    plays, refusal = [], b""
    for _ in range(64):
        play_id, kind = page_play(gw, token, HOSTILE_ORIGIN, CAMERA_265)
        if not play_id:
            refusal = kind
            break
        plays.append(play_id)
        time.sleep(0.1)  # decoders at work, their pictures queued, before the next
    most = MEMORY_SHARE // DECODER_PLAY_CHARGE
    # A play whose first frame's parameter sets let its decoder keep more than the six
    # pictures of its admission is charged them then, and past the share ends (PlayEvent 4,
    # error -1), which leaves room for the next: what stays within the share is what plays.
    events = [b""]

    def playing():
        events[0] += media_attacks.page_events(ws)
        return len(plays) - events[0].count(b'Status="4" Error="-1"')
    wait_until(lambda: playing() <= most, 10)
    check(1 <= playing() <= most and (refused_with_minus_one(refusal) or len(plays) > most),
          "unwatched H.265 plays refused with -1 past the page's share, or ended with PlayEvent 4: %d started,"
          " %d still playing (at most %d), then %r" % (len(plays), playing(), most, refusal))
    peak = gw.rss()
    for _ in range(6):
        time.sleep(0.5)
        peak = max(peak, gw.rss())
    user_page_plays(gw, ctx, "decoders")
    peak = max(peak, gw.rss())
    check(peak - base < DECODERS_RSS_GROWTH, "%d unwatched H.265 plays: RSS grew by %d MiB (bound %d MiB)"
          % (len(plays), (peak - base) // MiB, DECODERS_RSS_GROWTH // MiB))
    ws.close()  # the page goes: its session, its plays and their decoders with it
    left = rss_back(gw, base, DECODERS_RSS_LEFT)
    check(left < DECODERS_RSS_LEFT, "after the hostile page: %d MiB above the start (peak %d MiB above)"
          % (left // MiB, (peak - base) // MiB))


# --- shares by who asks ---

def request_as(origin, target, marks=None, extra=b""):
    """A GET of `target` as a page of `origin` sends it (None: no Origin), with the other
    marks of the browser (`marks`: header -> value)."""
    head = b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % target.encode()
    if origin:
        head += b"Origin: %s\r\n" % origin.encode()
    for name, value in (marks or {}).items():
        head += b"%s: %s\r\n" % (name.encode(), value.encode())
    return head + extra + b"\r\n"


def get_as(port, target, origin, marks=None, timeout=15):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request_as(origin, target, marks))
        return read_answer(s)


def login_query(address, port):
    return "/zenoth/login?" + q(address=address, port=port, user="alice", password="alice-pw")


def login_as(gw, origin, address, port, marks=None, attach=True):
    """A session of the page `origin` and, with `attach`, its WebSocket (kept open on the
    returned socket): (token, socket, attached); ("", None, False) when refused."""
    _, body = get_as(gw.port, login_query(address, port), origin, marks)
    try:
        token = json.loads(body).get("token", "")
    except ValueError:
        token = ""
    if not token or not attach:
        return token, None, False
    ws = connect(gw.port)
    ws.sendall(request_as(origin, "/?token=" + token, None,
                          b"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                          b"Sec-WebSocket-Version: 13\r\n" % base64.b64encode(os.urandom(16))))
    return token, ws, read_reply(ws) == b"HTTP/1.1 101 Switching Protocols"


class SilentPorts:
    """Ports on `host` that accept connections and never answer."""

    def __init__(self, count, host="127.0.0.1"):
        self.listeners = []
        for _ in range(count):
            s = socket.socket()
            s.bind((host, 0))
            s.listen(512)
            s.setblocking(False)
            self.listeners.append(s)
        self.held = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def ports(self):
        return [s.getsockname()[1] for s in self.listeners]

    def _accept(self):
        p = select.poll()
        for s in self.listeners:
            p.register(s, select.POLLIN)
        by_fd = {s.fileno(): s for s in self.listeners}
        while not self.stop.is_set():
            for fd, _ in p.poll(100):
                try:
                    self.held.append(by_fd[fd].accept()[0])
                except OSError:
                    pass

    def close(self):
        self.stop.set()
        self.thread.join(5)
        for s in self.held + self.listeners:
            s.close()


def attack_logins(gw, ctx):
    null_held = []
    # The page's sandboxed frames (all of origin "null") log in to 5 platforms of its own,
    # each on an address of its own, and attach their WebSockets: a share in all.
    for i in range(80):
        token, ws, attached = login_as(gw, "null", ctx["own_hosts"][i % 5], ctx["own_ports"][i % 5])
        if attached:
            null_held.append(ws)
    check(len(null_held) == REQUESTER_SHARE, "the page's sandboxed frames hold %d sessions on 5 platforms of "
          "their own (%d refused)" % (len(null_held), 80 - len(null_held)))
    # 300 logins from the page's own origin to 4 ports that accept and never answer, the one
    # host spelt four ways: they hang until their attach limit, holding their places.
    silent = SilentPorts(4)
    spellings = ["127.0.0.1", "127.1", "0x7f000001", "localhost"]
    pending = []
    try:
        for i in range(300):
            s = connect(gw.port)
            s.sendall(request_as(HOSTILE_ORIGIN, login_query(spellings[i % 4], silent.ports()[i % 4])))
            pending.append(s)
        # Refusals come at once; a few seconds leave the hanging ones well inside their 15 s.
        ready = answered(pending, 300 - REQUESTER_SHARE, 5)
        refused = 0
        for s in pending:
            if s.fileno() in ready:
                s.settimeout(5)
                refused += read_answer(s)[1] == b'{"errcode": -1,"msg": "err"}'
        hanging = [s for s in pending if s.fileno() not in ready]
        check(refused == 300 - REQUESTER_SHARE and len(hanging) == REQUESTER_SHARE,
              "300 logins to ports that never answer: %d refused at once with -1, %d hang" % (refused, len(hanging)))
        # The page's loads without CORS (an image, a script) log in too, all together.
        loads = sum(bool(login_as(gw, None, ctx["own_hosts"][i % 5], ctx["own_ports"][i % 5],
                                  {"Sec-Fetch-Site": "cross-site"}, attach=False)[0]) for i in range(70))
        check(loads == REQUESTER_SHARE, "the page's loads without CORS hold %d sessions (%d refused)"
              % (loads, 70 - loads))

        # The user's page logs in to its platform on 127.0.0.2: 127.0.0.1 has its share of
        # sessions (the hanging ones), counted by address whatever the port or spelling.
        t0 = time.monotonic()
        token, page_ws, attached = login_as(gw, USER_PAGE, "127.0.0.2", ctx["user_port"])
        took = time.monotonic() - t0
        check(len(token) == 32 and attached and took < 5.0,
              "the user's page logs in while the hostile page holds all it can (%.1f s)" % took)
        if attached:
            play_id = start_video(gw, token)
            check(len(play_id) == 32, "the user's page starts a play")
            if play_id:
                status, body = receive_stream(gw, play_id, 64 * 1024, STREAM_LIMIT)
                check(status == b"HTTP/1.1 200 OK" and body.startswith(b"FLV") and len(body) >= 64 * 1024,
                      "the user's page receives its stream: %r, %d bytes" % (status, len(body)))
            page_ws.close()
    finally:
        for s in pending + null_held:
            s.close()
        silent.close()


def attack_downloads(gw, ctx):
    base = gw.rss()
    pages, started, refused = [], 0, 0
    for _ in range(4):
        token, ws, attached = login_as(gw, HOSTILE_ORIGIN, "127.0.0.1", ctx["mute_port"])
        if not attached:
            continue
        pages.append(ws)
        for i in range(64):
            _, body = get_as(gw.port, "/zenoth/downloadCloudFile2?" + q(
                token=token, id="file-7", path="/rec/a.mp4", localPath="hostile/%s-%d.mp4" % (token[:8], i),
                beginUTC=1700000000, endUTC=1700000004, size=1000000), HOSTILE_ORIGIN)
            started += re.fullmatch(rb'\{"downloadID":"[0-9a-f]{32}"\}', body) is not None
            refused += body == b'{"errcode": -1,"msg": "err"}'
    check(len(pages) == 4 and started == REQUESTER_SHARE and refused == 256 - REQUESTER_SHARE,
          "4 sessions of the hostile page ask for 256 downloads: %d started, %d refused with -1"
          % (started, refused))
    time.sleep(2)  # their channels are open to the relay, which sends nothing
    grown = gw.rss() - base
    check(grown < DOWNLOADS_RSS_GROWTH, "the hostile page's downloads: RSS grew by %d MiB (bound %d MiB)"
          % (grown // MiB, DOWNLOADS_RSS_GROWTH // MiB))

    token, _, _ = login_as(gw, USER_PAGE, "127.0.0.2", ctx["user_files_port"], attach=False)
    check(len(token) == 32, "the user's page logs in beside them")
    if token:
        page = PageSocket(gw.port, token, origin=USER_PAGE)
        _, body = get_as(gw.port, "/zenoth/downloadCloudFile2?" + q(
            token=token, id="file-7", path="/pic/a.jpg", localPath="user/picture.jpg", beginUTC=1700000000,
            endUTC=1700000004, size=len(ctx["picture"])), USER_PAGE)
        m = re.fullmatch(rb'\{"downloadID":"([0-9a-f]{32})"\}', body)
        check(m is not None, "the user's page starts a download: %r" % body)
        if m:
            done = 'DownloadID="%s" Status="3"' % m.group(1).decode()
            wait_until(lambda: any(isinstance(t, str) and done in t for _, t in list(page.messages)), 30)
            target = os.path.join(gw.workdir, "downloads", "user", "picture.jpg")
            whole = os.path.exists(target) and open(target, "rb").read() == ctx["picture"]
            check(whole and any(done in t for _, t in list(page.messages) if isinstance(t, str)),
                  "the user's page's download completes beside the hostile page's")
        page.close()
    for ws in pages:
        ws.close()


def drain(s):
    """Reads what has come on `s`: its length, or -1 once the other side has closed."""
    got = 0
    while readable(s, 0):
        try:
            chunk = s.recv(65536)
        except OSError:
            return -1
        if not chunk:
            return -1
        got += len(chunk)
    return got


def attack_streamcap(gw, ctx):
    token, page_ws, attached = login_as(gw, USER_PAGE, "127.0.0.2", ctx["user_port"])
    play_id = start_video(gw, token) if attached else ""
    h_token, h_ws, _ = login_as(gw, HOSTILE_ORIGIN, "127.0.0.1", ctx["cas_port"])
    h_play = start_video(gw, h_token) if h_token else ""
    check(len(play_id) == 32 and len(h_play) == 32, "the user's page and the hostile page each play")
    if not (play_id and h_play):
        return
    viewer = connect(gw.port)
    viewer.sendall(request_as(USER_PAGE, "/stream2.flv?playID=" + play_id))
    check(read_reply(viewer) == b"HTTP/1.1 200 OK", "the user's page views its play")
    refused = None
    for _ in range(5):
        # The hostile page asks again and again for its play's stream without closing what it
        # asked before: each answer replaces the one before, whose connection lingers, so that
        # the long-lived connections reach their cap.
        flood = []
        for _ in range(UPGRADED_CAP + 16):
            s = socket.create_connection(("127.0.0.1", gw.port), timeout=10)
            s.sendall(request_as(HOSTILE_ORIGIN, "/stream2.flv?playID=" + h_play))
            flood.append(s)
        answered(flood, UPGRADED_CAP + 16, 10)
        second = connect(gw.port)
        second.sendall(request_as(USER_PAGE, "/stream2.flv?playID=" + play_id))
        status = read_reply(second)
        if status == b"HTTP/1.1 503 Service Unavailable":
            refused = second
        else:  # there was room: the new connection took the stream over, as it may
            viewer.close()
            viewer = second
        for s in flood:
            s.close()
        if refused:
            break
        time.sleep(2.5)  # the lingering connections go
    check(refused is not None, "at the cap the user's page's second stream request is refused with 503")
    if refused:
        drain(viewer)
        refused.close()
        time.sleep(1)  # what the refused connection's close would do
        got = 0
        end = time.monotonic() + 10
        while got == 0 and time.monotonic() < end:
            readable(viewer, 0.5)
            got = drain(viewer)
        check(got > 0, "the viewer keeps its stream after the refused request (%d)" % got)
        status, body = receive_stream(gw, play_id, 1, 10)
        check(status == b"HTTP/1.1 200 OK", "the play stays: %r" % status)
    viewer.close()
    page_ws.close()
    if h_ws:
        h_ws.close()


def answered(socks, want, limit):
    """The descriptors of `socks` that have something to read, once `want` have (or `limit`
    seconds have passed), and a moment more for any that were to come with them."""
    p = select.poll()
    for s in socks:
        p.register(s, select.POLLIN)
    ready = set()
    end = time.monotonic() + limit
    settle = None
    while time.monotonic() < end and (settle is None or time.monotonic() < settle):
        for fd, _ in p.poll(100):
            ready.add(fd)
            p.unregister(fd)
        if settle is None and len(ready) >= want:
            settle = time.monotonic() + 0.5
    return ready


def big_pictures(clip, path):
    """The clip with every picture grown by a filler NAL unit (which decoders skip) to 3 MiB."""
    with open(clip, "rb") as f:
        aus = clips.access_units(f.read(), "h264")
    with open(path, "wb") as f:
        for au in aus:
            pad = max(0, 3 * MiB - len(au["data"]) - 5)
            f.write(au["data"] + b"\x00\x00\x01\x0c" + b"\xff" * pad + b"\x80")
    return path


ATTACKS = [
    ("chunked", attack_chunked),
    ("head", attack_head),
    ("fifo", attack_fifo),
    ("nul", attack_nul),
    ("secrets", attack_secrets),
    ("plays", attack_plays),
    ("bodies", attack_bodies),
    ("slowloris", attack_slowloris),
    ("sessions", attack_sessions),
    ("allplays", attack_allplays),
    ("bigfile", attack_bigfile),
    ("framing", attack_framing),
    ("decoders", attack_decoders),
    ("downloads", attack_downloads),
    ("streamcap", attack_streamcap),
    ("heldbodies", signalling_attacks.attack_held_bodies),
    ("requestflood", signalling_attacks.attack_request_flood),
    ("dns", dns_attacks.attack_dns),
    *shares_attacks.attacks(sys.modules[__name__]),
    # Downloads from relays that flood or send nothing (download_attacks.py).
    ("tinyframes", lambda gw, ctx: download_attacks.tiny_frames(gw, ctx, sys.modules[__name__])),
    ("stopped", lambda gw, ctx: download_attacks.stopped_downloads(gw, ctx, sys.modules[__name__])),
    *media_attacks.ATTACKS,
    # Last: its sessions that hang hold their places until their attach limit.
    ("logins", attack_logins),
]
HEAVY = [
    ("flood", attack_flood),
]


def add_share_platforms(peers, tmp, clip, chosen, ctx):
    """The platforms of the attacks on the shares: the user's page's own on 127.0.0.2 (one for
    live video, one for a picture to download), one whose relay answers and then sends
    nothing, and 5 of the hostile page's own on addresses of their own."""
    if not {"sessions", "logins", "downloads", "streamcap", "heldbodies", "requestflood",
            *shares_attacks.NAMES} & set(chosen):
        return
    scenario = os.path.join(tmp, "scenario.json")
    ctx["picture"] = os.urandom(48 * 1024)
    picture = os.path.join(tmp, "picture.jpg")
    with open(picture, "wb") as f:
        f.write(ctx["picture"])
    for name, relay_args, host in [("user", ["--clip", clip, "--codec", "h264", "--loop", "1000"], "127.0.0.2"),
                                   ("user_files", ["--picture", picture], "127.0.0.2"),
                                   ("mute", ["--no-stream", "--keepalive-s", "3600"], "127.0.0.1")]:
        tokens = os.path.join(tmp, name + "-tokens.jsonl")
        relay = peers.enter_context(Peer("media_relay.py", "--tokens", tokens, *relay_args))
        ctx[name + "_port"] = peers.enter_context(Peer(
            "access_server.py", "--host", host, "--scenario", scenario, "--tokens", tokens,
            "--set", "platform.relay.port=%d" % relay.port)).port
    if "logins" in chosen:
        ctx["own_hosts"] = ["127.0.0.%d" % i for i in range(3, 8)]
        ctx["own_ports"] = [peers.enter_context(Peer("access_server.py", "--host", host, "--scenario", scenario)).port
                            for host in ctx["own_hosts"]]


def prepare(tmp):
    shutil.copy2(os.path.join(BIN_DIR, "Tarnway"), tmp)
    for name in os.listdir(BIN_DIR):
        if name.startswith("lib") and ".so" in name:
            shutil.copy2(os.path.join(BIN_DIR, name), tmp)
    shutil.copytree(os.path.join(BIN_DIR, "apidoc"), os.path.join(tmp, "apidoc"))
    # Every level: what must never be logged is looked for everywhere.
    with open(os.path.join(tmp, "Log.properties"), "w") as f:
        f.write("[logger]\nlevel = all\nflush = 1\n")
    with open(os.path.join(SOURCE_DIR, "tests", "peers", "scenarios", "basic.json")) as f:
        scenario = json.load(f)
    scenario["answers"] = [{"optid": "C_SG_Secrets", "mode": "raw", "raw": SECRET_ANSWER}]
    with open(os.path.join(tmp, "scenario.json"), "w") as f:
        json.dump(scenario, f)


def main():
    if not BIN_DIR:
        print("TW_BIN_DIR is not set")
        return 1
    chosen = sys.argv[1:] or [name for name, _ in ATTACKS]
    attacks = ATTACKS + [a for a in HEAVY if a[0] in chosen]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < 4096:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(4096, hard), hard))
    tmp = tempfile.mkdtemp(prefix="tarnway_attack_")
    gw = None
    try:
        prepare(tmp)
        with contextlib.ExitStack() as peers:
            cas = peers.enter_context(Peer("access_server.py", "--scenario", os.path.join(tmp, "scenario.json")))
            attacker = peers.enter_context(Peer("access_server.py", "--scenario", os.path.join(tmp, "scenario.json")))
            ctx = {"cas_port": cas.port, "attacker_port": attacker.port}
            clip = clips.make_h264(os.path.join(tmp, "clip.h264"))
            platforms = [("live", clip, "h264", "320x240")]
            if "flood" in chosen:
                platforms.append(("flood", big_pictures(clip, os.path.join(tmp, "big.h264")), "h264", "320x240"))
            if "decoders" in chosen:
                platforms.append(("h265", clips.make_h265(os.path.join(tmp, "clip.h265"), 1920, 1080, 1), "h265",
                                  "1920x1080"))
            for name, relay_clip, codec, size in platforms:
                tokens = os.path.join(tmp, name + "-tokens.jsonl")
                relay = peers.enter_context(Peer("media_relay.py", "--tokens", tokens, "--clip", relay_clip,
                                                 "--codec", codec, "--size", size, "--loop", "1000"))
                ctx[name + "_port"] = peers.enter_context(Peer(
                    "access_server.py", "--scenario", os.path.join(tmp, "scenario.json"), "--tokens", tokens,
                    "--set", "platform.relay.port=%d" % relay.port)).port
            add_share_platforms(peers, tmp, clip, chosen, ctx)
            shares_attacks.add_platforms(peers, tmp, chosen, ctx)
            extra_env = {}
            if "dns" in chosen:
                dns_attacks.add_platforms(peers, tmp, clip, ctx)
                extra_env = dns_attacks.gateway_env(BIN_DIR)
            gw = Gateway(tmp, free_port(), extra_env)
            for name, attack in attacks:
                if name not in chosen:
                    continue
                print("== %s" % name, flush=True)
                if not api_ok(gw.port, timeout=5):
                    check(False, "gateway answers before %s" % name)
                    break
                began = time.monotonic()
                try:
                    attack(gw, ctx)
                except OSError as e:  # a time-out or reset where an answer was due
                    check(False, "%s: %r" % (name, e))
                print("   %.1f s" % (time.monotonic() - began), flush=True)
                if not gw.alive():
                    check(False, "gateway still running after %s" % name)
                    break
            # Only a hang runs into this bound: a stop waits for no lookup of a silent name
            # (the host-name cache's own tests hold it to that), and ending a sanitizer build
            # that holds what the attacks left takes seconds on a loaded machine.
            began = time.monotonic()
            rc, err = gw.stop(timeout=HANG_GUARD)
            check(rc == 0 and time.monotonic() - began < HANG_GUARD,
                  "stops on SIGINT after the attacks: %r in %.1f s %s" % (rc, time.monotonic() - began, err[-2000:]))
    finally:
        if gw is not None and gw.alive():
            gw.proc.kill()
            gw.proc.wait()
        shutil.rmtree(tmp, ignore_errors=True)
    return report()


if __name__ == "__main__":
    sys.exit(main())
