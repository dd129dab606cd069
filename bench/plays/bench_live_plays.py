"""Live plays through the real gateway: the Release Tarnway program, the simulated access
server and media relay (streaming a generated 1080p H.264 clip at its own rate, 25 fps).

1. For each count N of --plays: N concurrent live 1080p plays, each read by a client on
   /stream2.flv: the gateway's CPU (% of one core) and resident memory, in all and per
   play, beside the relay's CPU feeding them and the clip's bitrate against what each
   reader received; and the latency of each picture from the relay's send of the frame's
   last packet to the arrival of its whole FLV tag at the reader (p50, p99), beside the
   floor of the same run: a channel of this script's own, straight to the relay, timing
   the same frames to its own receipt of their last packet.
2. The time from the startVideo2 reply to the first FLV video tag carrying a picture on
   /stream2.flv (median and p95 over R runs, one play at a time), beside the peers' own
   time for the same steps in the same run: a client of this script's own asks the access
   server for a stream (C_SCHEDULER_StartStream), opens the relay's channel with the token
   of the answer and takes the first frame.

Usage: /usr/bin/python3 bench/plays/bench_live_plays.py --bin-dir build/rel/bin
       [--plays 1 16] [--seconds 20] [--runs 30] [--bitrate 4000]
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "gateway", "video"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "peers"))
import test_video_e2e as e2e  # noqa: E402
from pagetest import clean_up, listening, start_gateway  # noqa: E402
from test_access_server import MiniClient, request  # noqa: E402

FPS = 25
PLAY_REPLY = re.compile(rb'\{"msg":"OK", "playID":"([0-9a-f]{32})", "type":1\}')
FLOOR_TOKEN = "bench-floor"


def make_clip(path, seconds, kbps):
    # Noise keeps the encoder near the asked bitrate, as a camera's picture would.
    subprocess.run([e2e.FFMPEG, "-v", "error", "-f", "lavfi", "-i",
                    "testsrc2=size=1920x1080:rate=%d:duration=%d" % (FPS, seconds), "-vf", "noise=alls=8:allf=t",
                    "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast",
                    "-b:v", "%dk" % kbps, "-maxrate", "%dk" % kbps, "-bufsize", "%dk" % (2 * kbps),
                    "-x264-params", "keyint=50:min-keyint=50:scenecut=0:bframes=0", "-f", "h264", path],
                   check=True, stdin=subprocess.DEVNULL)
    return path


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def start_video(port, token):
    t = time.monotonic()
    body = e2e.api(port, "/zenoth/video/startVideo2", token=token, puid=e2e.CAMERA, idx=0, stream=0)
    m = PLAY_REPLY.fullmatch(body)
    if not m:
        raise RuntimeError("startVideo2 reply: %r" % body)
    return m.group(1).decode(), time.monotonic() - t


class Reader:
    """Reads a play's FLV stream on its own thread: its bytes, and for every video tag that
    holds a picture, its timestamp and the time its last byte arrived."""

    def __init__(self, port, play):
        self.bytes = 0
        self.tags = []  # (timestamp ms, arrival)
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.sendall(b"GET /stream2.flv?playID=" + play.encode() + b" HTTP/1.1\r\nHost: b\r\n\r\n")
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        buf = bytearray()
        at = None  # where the next tag starts, once the HTTP head and FLV header are past
        while True:
            try:
                chunk = self.sock.recv(1 << 18)
            except OSError:
                return
            if not chunk:
                return
            now = time.monotonic()
            self.bytes += len(chunk)
            buf += chunk
            if at is None:
                head = buf.find(b"\r\n\r\n")
                if head < 0 or len(buf) < head + 4 + 13:
                    continue
                at = head + 4 + 13  # HTTP head, FLV header, first previous-tag size
            while len(buf) >= at + 11:
                size = int.from_bytes(buf[at + 1:at + 4], "big")
                end = at + 11 + size + 4
                if len(buf) < end:
                    break
                if buf[at] & 0x1F == 9 and size >= 2 and buf[at + 12] == 1:
                    ts = int.from_bytes(buf[at + 4:at + 7], "big") | buf[at + 7] << 24
                    self.tags.append((ts, now))
                at = end
            del buf[:at]
            at = 0

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(5)


def recvn(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise EOFError("closed")
        out += chunk
    return out


class DirectChannel:
    """A media channel of this script's own, straight to the relay: the floor of the road
    relay to reader. Records each frame's timestamp and the arrival of its last packet."""

    def __init__(self, port, token, host="127.0.0.1", thread=True):
        body = b'<Root Token="%s"/>\0' % token.encode()
        head = ("POST /VTDU HTTP/1.0\r\nAccept: */*\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                "Connection: Keep-Alive\r\nContent-Length: %d\r\n\r\n" % len(body)).encode()
        self.frames = []  # (timestamp ms, arrival of the last packet)
        self.sock = socket.create_connection((host, port), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.sendall(head + body)
        answer = recvn(self.sock, 1)
        if answer[0] not in (0, 2):
            raise RuntimeError("relay refused the channel: %d" % answer[0])
        self.pending = answer if answer[0] == 2 else b""
        self.thread = threading.Thread(target=self._run, daemon=True) if thread else None
        if self.thread:
            self.thread.start()

    def next_frame(self):
        """Reads packets until a frame's last packet: (timestamp, arrival)."""
        ts = None
        while True:
            head = self.pending + recvn(self.sock, 8 - len(self.pending))
            self.pending = b""
            _, ptype, first, last, _, length = struct.unpack(">BBBBBxH", head)
            payload = recvn(self.sock, length) if length else b""
            if ptype == 10 and length and first and len(payload) >= 16:
                ts = struct.unpack_from("<I", payload, 12)[0]  # frame header, then MediaFrameHead
            if ptype == 10 and length and last and ts is not None:
                return ts, time.monotonic()

    def _run(self):
        try:
            while True:
                self.frames.append(self.next_frame())
        except (OSError, EOFError):
            return

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        if self.thread:
            self.thread.join(5)


def frame_sends(events_path):
    """conn -> {timestamp: [monotonic send times of that frame's last packet]}."""
    sends = {}
    with open(events_path, encoding="utf-8") as f:
        for line in f:
            if '"frame_out"' not in line:
                continue
            ev = json.loads(line)
            if "mono" in ev:
                sends.setdefault(ev["conn"], {}).setdefault(ev["ts"], []).append(ev["mono"])
    return sends


def latencies(received, sends, t0, t1):
    """Each received (timestamp, arrival) within [t0, t1] against the relay connection that
    sent it (the relay numbers connections, the reader does not know which is its own):
    seconds from the send of the frame's last packet to the arrival. Its own connection
    sent every frame before it arrived; of the connections that did (those started
    earlier did too), it is the one that sent them last. One started later sent many of
    them only after they had arrived here."""
    window = [(ts, t) for ts, t in received if t0 <= t <= t1]
    found = []
    for table in sends.values():
        d = []
        for ts, t in window:
            before = [s for s in table.get(ts, ()) if s <= t]
            if before:
                d.append(t - max(before))
        if d:
            found.append(d)
    if not found:
        return []
    most = max(len(d) for d in found)
    return min((d for d in found if len(d) >= 0.95 * most), key=statistics.median)


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


def peers_own_first_frame(client, relay_port):
    """The peers' own time for what a play does after the startVideo2 reply: the access
    server's answer to C_SCHEDULER_StartStream, then the relay's channel up to its first
    whole frame. Seconds."""
    osets = ' <OSets>\r\n  <Res OType="201" OID="%s" Type="IV" Idx="0"></Res>\r\n </OSets>\r\n' % e2e.CAMERA
    t0 = time.monotonic()
    trans = client.send(1, request("C_SCHEDULER_StartStream", stream=0, param=' TransMode="AUTO"', osets=osets))
    while True:
        f, text = client.recv()
        if f["trans"] == trans and f["mtype"] == 2:
            break
    token = re.search(rb'Token="([^"]+)"', text).group(1).decode()
    port = int(re.search(rb'Port="(\d+)"', text).group(1))
    ch = DirectChannel(port if port else relay_port, token, thread=False)
    try:
        ch.next_frame()
    finally:
        ch.close()
    return time.monotonic() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--plays", type=int, nargs="+", default=[1, 16])
    ap.add_argument("--seconds", type=float, default=20.0)
    ap.add_argument("--runs", type=int, default=30)
    ap.add_argument("--bitrate", type=int, default=4000, help="clip bitrate, kbit/s")
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="tarnway_plays_bench_")
    peers, gw = [], None
    try:
        clip_seconds = int(args.seconds) + 10
        clip = make_clip(os.path.join(tmp, "clip.h264"), clip_seconds, args.bitrate)
        clip_kbps = os.path.getsize(clip) * 8 / 1000.0 / clip_seconds
        tokens = os.path.join(tmp, "tokens.jsonl")
        events = os.path.join(tmp, "relay-events.jsonl")
        relay = e2e.Peer("media_relay.py", "--tokens", tokens, "--token", FLOOR_TOKEN, "--clip", clip, "--codec",
                         "h264", "--loop", "100", "--events", events, "--frame-times")
        peers.append(relay)
        access = e2e.Peer("access_server.py", "--scenario",
                          os.path.join(SOURCE_DIR, "tests", "peers", "scenarios", "basic.json"),
                          "--tokens", tokens, "--set", "platform.relay.port=%d" % relay.port)
        peers.append(access)
        shutil.copy2(os.path.join(args.bin_dir, "Tarnway"), tmp)
        port = e2e.free_port()
        gw = start_gateway(tmp, port, bin_dir=os.path.abspath(args.bin_dir), cwd=tmp, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        if not listening(gw, port):
            raise RuntimeError("gateway not listening")
        token = e2e.login(port, access.port)
        page = e2e.Page(port, token)
        time.sleep(1.0)
        idle_rss = rss_mib(gw.pid)
        print("clip: 1920x1080 %d fps, %.0f kbit/s" % (FPS, clip_kbps))
        ms = lambda v: v * 1000.0

        # 1. N plays at once, and the floor channel beside them.
        for n in args.plays:
            plays = [start_video(port, token)[0] for _ in range(n)]
            readers = [Reader(port, p) for p in plays]
            floor = DirectChannel(relay.port, FLOOR_TOKEN)
            time.sleep(3.0)  # every channel up and streaming
            g0, r0, b0, t0 = cpu_seconds(gw.pid), cpu_seconds(relay.proc.pid), [r.bytes for r in readers], \
                time.monotonic()
            time.sleep(args.seconds)
            g1, r1, b1, t1 = cpu_seconds(gw.pid), cpu_seconds(relay.proc.pid), [r.bytes for r in readers], \
                time.monotonic()
            rss = rss_mib(gw.pid)
            span = t1 - t0
            gw_cpu, relay_cpu = 100 * (g1 - g0) / span, 100 * (r1 - r0) / span
            rates = [(b - a) * 8 / 1000.0 / span for a, b in zip(b0, b1)]
            for p in plays:
                e2e.api(port, "/zenoth/stopPlay2", token=token, playID=p)
            for r in readers:
                r.close()
            floor.close()
            sends = frame_sends(events)
            lat = [x for r in readers for x in latencies(r.tags, sends, t0, t1)]
            base = latencies(floor.frames, sends, t0, t1)
            print("%d plays: gateway CPU %.1f %% of a core (%.2f %% per play), RSS %.1f MiB (idle %.1f, +%.2f MiB per play)"
                  % (n, gw_cpu, gw_cpu / n, rss, idle_rss, (rss - idle_rss) / n))
            print("  relay CPU feeding them: %.1f %% of a core; each reader got %.0f..%.0f kbit/s (clip %.0f)"
                  % (relay_cpu, min(rates), max(rates), clip_kbps))
            if lat and base:
                print("  relay's send of a frame's last packet to its FLV tag at the reader: p50 %.2f ms, p99 %.2f ms "
                      "over %d pictures; floor (straight from the relay) p50 %.2f ms, p99 %.2f ms over %d"
                      % (ms(pct(lat, 50)), ms(pct(lat, 99)), len(lat), ms(pct(base, 50)), ms(pct(base, 99)),
                         len(base)))
            time.sleep(1.0)

        # 2. startVideo2 reply to the first picture on the stream, beside the peers' own time.
        client = MiniClient(access.port, user="alice", password="alice-pw")
        if client.register()[0] != "ok":
            raise RuntimeError("the script's own client could not log in")
        replies, firsts, own, missing = [], [], [], 0
        for _ in range(args.runs):
            play, reply = start_video(port, token)
            t = e2e_first_picture(port, play)
            replies.append(reply)
            if t is None:
                missing += 1
            else:
                firsts.append(t)
            e2e.api(port, "/zenoth/stopPlay2", token=token, playID=play)
            own.append(peers_own_first_frame(client, relay.port))
        client.close()
        print("startVideo2 request to reply: median %.1f ms, p95 %.1f ms" %
              (ms(statistics.median(replies)), ms(pct(replies, 95))))
        if firsts:
            print("reply to first FLV picture over %d runs: median %.1f ms, p95 %.1f ms, min %.1f, max %.1f%s" %
                  (len(firsts), ms(statistics.median(firsts)), ms(pct(firsts, 95)), ms(min(firsts)), ms(max(firsts)),
                   ", %d runs without a picture" % missing if missing else ""))
        print("peers' own time for the same steps (StartStream answer, relay channel to its first frame): "
              "median %.1f ms, p95 %.1f ms" % (ms(statistics.median(own)), ms(pct(own, 95))))
        page.close()
        gw.send_signal(signal.SIGINT)
        gw.wait(20)
    finally:
        clean_up(tmp, [gw], peers)
    return 0


def e2e_first_picture(port, play, limit=10.0):
    """Seconds from now to the first FLV video tag holding a coded picture (AVC packet type 1)."""
    t0 = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=limit) as s:
        s.sendall(b"GET /stream2.flv?playID=" + play.encode() + b" HTTP/1.1\r\nHost: b\r\n\r\n")
        data = b""
        at = None
        while time.monotonic() - t0 < limit:
            chunk = s.recv(1 << 16)
            if not chunk:
                return None
            data += chunk
            if at is None:
                head = data.find(b"\r\n\r\n")
                if head < 0:
                    continue
                at = head + 4 + 9 + 4  # HTTP head, FLV header, first previous-tag size
            while len(data) >= at + 11:
                kind = data[at] & 0x1F
                size = struct.unpack(">I", b"\0" + data[at + 1:at + 4])[0]
                if kind == 9 and len(data) >= at + 13 and data[at + 12] == 1:
                    return time.monotonic() - t0
                if len(data) < at + 11 + size + 4:
                    break
                at += 11 + size + 4
    return None


if __name__ == "__main__":
    sys.exit(main())
