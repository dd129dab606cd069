"""Live plays through the real gateway: the Release Tarnway program, the simulated access
server and media relay (streaming a generated 1080p H.264 clip at its own rate, 25 fps).

1. N concurrent live 1080p plays, each read by a client on /stream2.flv: the gateway's CPU
   (% of one core) and resident memory, in all and per play, beside the relay's CPU feeding
   them and the clip's bitrate against what each reader received.
2. The time from the startVideo2 reply to the first FLV video tag carrying a picture on
   /stream2.flv (median and p95 over R runs, one play at a time).

Usage: /usr/bin/python3 bench/plays/bench_live_plays.py --bin-dir build-rel/bin
       [--plays 16] [--seconds 20] [--runs 30] [--bitrate 4000]
"""
import argparse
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
import test_video_e2e as e2e  # noqa: E402

FPS = 25
PLAY_REPLY = re.compile(rb'\{"msg":"OK", "playID":"([0-9a-f]{32})", "type":1\}')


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
    """Reads a play's stream and counts its bytes, on its own thread."""

    def __init__(self, port, play):
        self.bytes = 0
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.sendall(b"GET /stream2.flv?playID=" + play.encode() + b" HTTP/1.1\r\nHost: b\r\n\r\n")
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                chunk = self.sock.recv(1 << 18)
            except OSError:
                return
            if not chunk:
                return
            self.bytes += len(chunk)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(5)


def first_picture(port, play, limit=10.0):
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


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--plays", type=int, default=16)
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
        relay = e2e.Peer("media_relay.py", "--tokens", tokens, "--clip", clip, "--codec", "h264", "--loop", "100")
        peers.append(relay)
        access = e2e.Peer("access_server.py", "--scenario",
                          os.path.join(SOURCE_DIR, "tests", "peers", "scenarios", "basic.json"),
                          "--tokens", tokens, "--set", "platform.relay.port=%d" % relay.port)
        peers.append(access)
        shutil.copy2(os.path.join(args.bin_dir, "Tarnway"), tmp)
        port = e2e.free_port()
        env = dict(os.environ)
        env["LD_LIBRARY_PATH"] = os.path.abspath(args.bin_dir)
        gw = subprocess.Popen([os.path.join(tmp, "Tarnway"), "-p", str(port)], env=env, cwd=tmp,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not e2e.wait_until(lambda: socket.socket().connect_ex(("127.0.0.1", port)) == 0, 15):
            raise RuntimeError("gateway not listening")
        token = e2e.login(port, access.port)
        page = e2e.Page(port, token)
        time.sleep(1.0)
        idle_rss = rss_mib(gw.pid)

        # 1. N plays at once.
        plays = [start_video(port, token)[0] for _ in range(args.plays)]
        readers = [Reader(port, p) for p in plays]
        time.sleep(3.0)  # every channel up and streaming
        g0, r0, b0, t0 = cpu_seconds(gw.pid), cpu_seconds(relay.proc.pid), [r.bytes for r in readers], time.monotonic()
        time.sleep(args.seconds)
        g1, r1, b1, t1 = cpu_seconds(gw.pid), cpu_seconds(relay.proc.pid), [r.bytes for r in readers], time.monotonic()
        rss = rss_mib(gw.pid)
        span = t1 - t0
        gw_cpu, relay_cpu = 100 * (g1 - g0) / span, 100 * (r1 - r0) / span
        rates = [(b - a) * 8 / 1000.0 / span for a, b in zip(b0, b1)]
        for p in plays:
            e2e.api(port, "/zenoth/stopPlay2", token=token, playID=p)
        for r in readers:
            r.close()
        print("clip: 1920x1080 %d fps, %.0f kbit/s" % (FPS, clip_kbps))
        print("%d plays: gateway CPU %.1f %% of a core (%.2f %% per play), RSS %.1f MiB (idle %.1f, +%.2f MiB per play)"
              % (args.plays, gw_cpu, gw_cpu / args.plays, rss, idle_rss, (rss - idle_rss) / args.plays))
        print("relay CPU feeding them: %.1f %% of a core; each reader got %.0f..%.0f kbit/s (clip %.0f)"
              % (relay_cpu, min(rates), max(rates), clip_kbps))

        # 2. startVideo2 reply to the first picture on the stream.
        time.sleep(1.0)
        replies, firsts, missing = [], [], 0
        for _ in range(args.runs):
            play, reply = start_video(port, token)
            t = first_picture(port, play)
            replies.append(reply)
            if t is None:
                missing += 1
            else:
                firsts.append(t)
            e2e.api(port, "/zenoth/stopPlay2", token=token, playID=play)
        ms = lambda v: v * 1000.0
        print("startVideo2 request to reply: median %.1f ms, p95 %.1f ms" %
              (ms(statistics.median(replies)), ms(pct(replies, 95))))
        if firsts:
            print("reply to first FLV picture over %d runs: median %.1f ms, p95 %.1f ms, min %.1f, max %.1f%s" %
                  (len(firsts), ms(statistics.median(firsts)), ms(pct(firsts, 95)), ms(min(firsts)), ms(max(firsts)),
                   ", %d runs without a picture" % missing if missing else ""))
        page.close()
        gw.send_signal(signal.SIGINT)
        gw.wait(20)
    finally:
        if gw is not None and gw.poll() is None:
            gw.kill()
            gw.wait()
        for p in reversed(peers):
            p.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
