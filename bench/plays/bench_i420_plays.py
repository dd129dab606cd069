"""Live H.265 plays on the I420 road through the real gateway, beside the FLV road in the
same run: the Release Tarnway program, the simulated access server and two simulated media
relays, one streaming a generated 1080p H.265 clip and one the same picture as H.264, both
at 25 fps.

1. N concurrent 1080p plays of each road, each read by a client (/stream2.yuv or
   /stream2.flv): the gateway's CPU (% of one core) and resident memory per play; for the
   I420 road beside FFmpeg decoding the same H.265 clip at its rate with one thread. Then N
   I420 plays that nobody reads: their queues stay full, which bounds a play's memory.
2. The time from the startVideo2 reply to the first picture: the first I420 message on
   /stream2.yuv, and the first FLV video tag with a picture on /stream2.flv (median and p95
   over R runs, one play at a time).

Usage: /usr/bin/python3 bench/plays/bench_i420_plays.py --bin-dir build/rel/bin
       [--plays 4] [--seconds 20] [--runs 20] [--bitrate 4000]
"""
import argparse
import asyncio
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench_live_plays as flv  # noqa: E402
from bench_live_plays import e2e  # noqa: E402
from pagetest import clean_up, listening, start_gateway  # noqa: E402

import websockets  # noqa: E402

CAMERA_265 = "151000000000000002"
I420_REPLY = re.compile(rb'\{"msg":"OK", "playID":"([0-9a-f]{32})", "type":2\}')


def make_h265(path, seconds, kbps):
    subprocess.run([e2e.FFMPEG, "-v", "error", "-f", "lavfi", "-i",
                    "testsrc2=size=1920x1080:rate=%d:duration=%d" % (flv.FPS, seconds), "-vf", "noise=alls=8:allf=t",
                    "-pix_fmt", "yuv420p", "-c:v", "libx265", "-preset", "ultrafast", "-b:v", "%dk" % kbps,
                    "-x265-params", "keyint=50:min-keyint=50:scenecut=0:bframes=0:log-level=error",
                    "-f", "hevc", path], check=True, stdin=subprocess.DEVNULL)
    return path


def start_h265(port, token):
    body = e2e.api(port, "/zenoth/video/startVideo2", token=token, puid=CAMERA_265, idx=0, stream=0)
    m = I420_REPLY.fullmatch(body)
    if not m:
        raise RuntimeError("startVideo2 reply: %r" % body)
    return m.group(1).decode()


class YuvReader:
    """Reads a play's /stream2.yuv messages on its own thread and counts them."""

    def __init__(self, port, play):
        self.pictures = 0
        self.stop = threading.Event()
        self.url = "ws://127.0.0.1:%d/stream2.yuv?playID=%s" % (port, play)
        self.thread = threading.Thread(target=lambda: asyncio.run(self._run()), daemon=True)
        self.thread.start()

    async def _run(self):
        async with websockets.connect(self.url, max_size=None) as ws:
            while not self.stop.is_set():
                try:
                    await asyncio.wait_for(ws.recv(), 0.2)
                    self.pictures += 1
                except asyncio.TimeoutError:
                    pass
                except websockets.ConnectionClosed:
                    return

    def close(self):
        self.stop.set()
        self.thread.join(5)


def first_i420(port, play, limit=10.0):
    """Seconds from now to the first I420 message on /stream2.yuv."""
    async def go():
        t0 = time.monotonic()
        url = "ws://127.0.0.1:%d/stream2.yuv?playID=%s" % (port, play)
        async with websockets.connect(url, max_size=None) as ws:
            await asyncio.wait_for(ws.recv(), limit)
            return time.monotonic() - t0
    try:
        return asyncio.run(go())
    except (asyncio.TimeoutError, OSError, websockets.WebSocketException):
        return None


def measure(gw, readers, seconds, counter):
    c0, n0, t0 = flv.cpu_seconds(gw.pid), [counter(r) for r in readers], time.monotonic()
    time.sleep(seconds)
    c1, n1, t1 = flv.cpu_seconds(gw.pid), [counter(r) for r in readers], time.monotonic()
    span = t1 - t0
    return 100 * (c1 - c0) / span, [(b - a) / span for a, b in zip(n0, n1)], flv.rss_mib(gw.pid)


def ffmpeg_decode_cpu(clip, seconds):
    """CPU (% of one core) of FFmpeg decoding the clip at its own rate with one thread."""
    p = subprocess.Popen([e2e.FFMPEG, "-v", "quiet", "-re", "-threads", "1", "-stream_loop", "-1", "-i", clip,
                          "-f", "null", "-"], stdin=subprocess.DEVNULL)
    try:
        time.sleep(2.0)
        c0, t0 = flv.cpu_seconds(p.pid), time.monotonic()
        time.sleep(seconds)
        c1, t1 = flv.cpu_seconds(p.pid), time.monotonic()
    finally:
        p.terminate()
        p.wait(10)
    return 100 * (c1 - c0) / (t1 - t0)


def timed(runs, start, first):
    firsts, missing = [], 0
    for _ in range(runs):
        play, t = start()
        if t is None:
            t = first(play)
        if t is None:
            missing += 1
        else:
            firsts.append(t)
    return firsts, missing


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--plays", type=int, default=4)
    ap.add_argument("--seconds", type=float, default=20.0)
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--bitrate", type=int, default=4000, help="clip bitrate, kbit/s")
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="tarnway_i420_bench_")
    peers, gw = [], None
    try:
        clip_seconds = int(args.seconds) + 10
        h265 = make_h265(os.path.join(tmp, "clip.h265"), clip_seconds, args.bitrate)
        h264 = flv.make_clip(os.path.join(tmp, "clip.h264"), clip_seconds, args.bitrate)
        access_ports = {}
        for name, clip, codec in (("i420", h265, "h265"), ("flv", h264, "h264")):
            tokens = os.path.join(tmp, name + "-tokens.jsonl")
            relay = e2e.Peer("media_relay.py", "--tokens", tokens, "--clip", clip, "--codec", codec, "--size", "1920x1080",
                             "--loop", "100")
            peers.append(relay)
            access = e2e.Peer("access_server.py", "--scenario",
                              os.path.join(flv.SOURCE_DIR, "tests", "peers", "scenarios", "basic.json"),
                              "--tokens", tokens, "--set", "platform.relay.port=%d" % relay.port)
            peers.append(access)
            access_ports[name] = access.port
        shutil.copy2(os.path.join(args.bin_dir, "Tarnway"), tmp)
        port = e2e.free_port()
        gw = start_gateway(tmp, port, bin_dir=os.path.abspath(args.bin_dir), cwd=tmp, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        if not listening(gw, port):
            raise RuntimeError("gateway not listening")
        tokens = {name: e2e.login(port, p) for name, p in access_ports.items()}
        pages = [e2e.Page(port, t) for t in tokens.values()]
        time.sleep(1.0)
        idle_rss = flv.rss_mib(gw.pid)
        print("clips: 1920x1080 %d fps, H.265 %.0f kbit/s, H.264 %.0f kbit/s" % (
            flv.FPS, os.path.getsize(h265) * 8 / 1000.0 / clip_seconds, os.path.getsize(h264) * 8 / 1000.0 / clip_seconds))

        # 1. N plays of each road, one road at a time; then I420 plays nobody reads, whose
        # queues stay full (the pool's bound).
        for road in ("i420", "flv", "i420 unread"):
            token = tokens[road.split()[0]]
            if road == "i420 unread":
                plays = [start_h265(port, token) for _ in range(args.plays)]
                readers = []
                counter = None
            elif road == "i420":
                plays = [start_h265(port, token) for _ in range(args.plays)]
                readers = [YuvReader(port, p) for p in plays]
                counter = lambda r: r.pictures  # noqa: E731
            else:
                plays = [flv.start_video(port, token)[0] for _ in range(args.plays)]
                readers = [flv.Reader(port, p) for p in plays]
                counter = lambda r: r.bytes * 8 / 1000.0  # noqa: E731  kbit
            time.sleep(3.0)
            base_rss = flv.rss_mib(gw.pid)
            cpu, rates, rss = measure(gw, readers, args.seconds, counter)
            for p in plays:
                e2e.api(port, "/zenoth/stopPlay2", token=token, playID=p)
            for r in readers:
                r.close()
            unit = "pictures/s" if road == "i420" else "kbit/s"
            rates = rates or [0.0]
            print("%s: %d plays: gateway CPU %.1f %% of a core (%.1f %% per play), RSS %.1f MiB (idle %.1f, +%.2f MiB "
                  "per play, %.1f at the start of the window); each reader %.1f..%.1f %s" % (
                      road, args.plays, cpu, cpu / args.plays, rss, idle_rss, (rss - idle_rss) / args.plays,
                      base_rss, min(rates), max(rates), unit))
            time.sleep(2.0)
            idle_rss = flv.rss_mib(gw.pid)
        print("comparison: FFmpeg decoding the H.265 clip at its rate, one thread: %.1f %% of a core"
              % ffmpeg_decode_cpu(h265, min(args.seconds, 10.0)))

        # 2. Reply to the first picture, one play at a time.
        ms = lambda v: v * 1000.0  # noqa: E731
        for road in ("i420", "flv"):
            token = tokens[road]
            if road == "i420":
                firsts, missing = timed(args.runs, lambda: (start_h265(port, token), None),
                                        lambda play: first_i420(port, play))
            else:
                firsts, missing = timed(args.runs, lambda: (flv.start_video(port, token)[0], None),
                                        lambda play: flv.e2e_first_picture(port, play))
            # The plays of the runs end with their connections.
            time.sleep(0.5)
            if firsts:
                print("%s: reply to first picture over %d runs: median %.1f ms, p95 %.1f ms, min %.1f, max %.1f%s" % (
                    road, len(firsts), ms(statistics.median(firsts)), ms(flv.pct(firsts, 95)), ms(min(firsts)),
                    ms(max(firsts)), ", %d runs without a picture" % missing if missing else ""))
        for p in pages:
            p.close()
        gw.send_signal(signal.SIGINT)
        gw.wait(20)
    finally:
        clean_up(tmp, [gw], peers)
    return 0


if __name__ == "__main__":
    sys.exit(main())
