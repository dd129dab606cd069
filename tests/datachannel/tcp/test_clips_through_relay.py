"""Clips through the data channel library and the simulated media relay, directly and
through real proxies (tinyproxy, microsocks): the pictures the client receives, written
back out as an Annex-B stream, decode to the same frames (ffmpeg framemd5) as the source
clip; talk frames arrive at the relay byte for byte.

Usage: test_clips_through_relay.py <wbt_client_tool> [--no-proxy]
(--no-proxy: the library was built without the outbound proxy client.)
"""
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(HERE, "..", "..", "peers")
sys.path.insert(0, PEERS)
sys.path.insert(0, os.path.join(PEERS, "media"))
sys.path.insert(0, os.path.join(PEERS, "cas"))

import clips  # noqa: E402
import frames  # noqa: E402
from launch import Peer  # noqa: E402

TOOL = sys.argv[1]
WITH_PROXY = "--no-proxy" not in sys.argv[2:]
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def framemd5(path, fmt):
    out = subprocess.run(["/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-f", fmt, "-i", path,
                          "-f", "framemd5", "-"], check=True, capture_output=True, text=True).stdout
    return [line.split(",")[-1].strip() for line in out.splitlines() if line and not line.startswith("#")]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, proc, seconds=5):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def run_tool(args, env=None):
    p = subprocess.run([TOOL] + args, capture_output=True, text=True, timeout=120,
                       env=dict(os.environ, **(env or {})))
    result = [l for l in p.stdout.splitlines() if l.startswith("RESULT")]
    if not result:
        print(p.stdout[-2000:], p.stderr[-4000:])
        return None, 0
    _, code, count = result[-1].split()
    return int(code), int(count)


class Proxy:
    """A real proxy on a free loopback port: tinyproxy (HTTP CONNECT) or microsocks (SOCKS5)."""

    def __init__(self, kind, tmp):
        self.port = free_port()
        if kind == "tinyproxy":
            conf = os.path.join(tmp, "tinyproxy.conf")
            with open(conf, "w") as f:
                f.write("Port %d\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nMaxClients 10\n"
                        "LogLevel Error\n" % self.port)
            cmd = ["/usr/bin/tinyproxy", "-d", "-c", conf]
        else:
            cmd = ["/usr/bin/microsocks", "-i", "127.0.0.1", "-p", str(self.port)]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_port(self.port, self.proc):
            self.stop()
            raise RuntimeError("%s did not start" % kind)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def receive_clip(tmp, name, path, codec, mode, proxy=None):
    out = os.path.join(tmp, "%s-%s-%s.out" % (name, mode, proxy[0] if proxy else "direct"))
    with Peer("media_relay.py", "--token", "tok", "--clip", path, "--codec", codec, "--mode", mode,
              "--fps", "50") as relay:
        args = ["--port", str(relay.port), "--token", "tok", "--annexb", out]
        env = {}
        if proxy:
            args += ["--proxy", proxy[0], "--proxy-addr", "127.0.0.1", "--proxy-port", str(proxy[1])]
            if len(proxy) > 2:
                args += ["--proxy-user", proxy[2]]
                env["WBT_PROXY_PASSWORD"] = proxy[3]
        code, count = run_tool(args, env)
        check(relay.stop() == 0, "relay exits 0 on SIGTERM")
    fmt = "h264" if codec == "h264" else "hevc"
    src, got = framemd5(path, fmt), framemd5(out, fmt)
    check(code == 3 and count == len(src), "%s %s %s: end of stream after %s frames (clip %d): %s"
          % (name, mode, proxy[0] if proxy else "direct", count, len(src), code))
    check(src == got and len(src) > 0, "%s %s %s: framemd5 of %d pictures equal the source"
          % (name, mode, proxy[0] if proxy else "direct", len(src)))


def talk(tmp, clip_path):
    video = clips.video_frames(clip_path, "h264", 4)
    pcm, alaw = clips.make_alaw(os.path.join(tmp, "t.s16le"), os.path.join(tmp, "t.alaw"))
    audio = frames.g711a_frames(open(alaw, "rb").read(), clips.read_pcm(pcm))
    gps = frames.gps_frame(1700000000, 1700000001, -122.4194155, 37.7749, 90.5, 12.3, 15, 1, 3.5)
    sent = [(2, a) for a in audio[:10]] + [(1, v) for v in video[:20]] + [(4, gps)]
    rec = os.path.join(tmp, "talk.rec")
    with open(rec, "wb") as f:
        for t, fr in sent:
            f.write(struct.pack("<IB", len(fr) + 1, t) + fr)
    talk_dir = os.path.join(tmp, "talk")
    path = os.path.join(talk_dir, "conn-1.frames")
    expect = [fr[12:] if t == 4 else fr for t, fr in sent]

    def recorded():
        try:
            return frames.read_records(path) if os.path.exists(path) else []
        except struct.error:  # a record's length half written
            return []

    with Peer("media_relay.py", "--token", "talk1:talk", "--talk-dir", talk_dir) as relay:
        code, count = run_tool(["--port", str(relay.port), "--token", "talk1", "--send", rec])
        # The tool has sent them all; the relay may still be recording the last. The wait
        # only guards a hang: a frame that never comes shows in the check below.
        end = time.monotonic() + 30
        while recorded() != expect and time.monotonic() < end:
            time.sleep(0.05)
        relay.stop()
    check(code in (0, -9) and count == len(sent), "talk: %d frames sent: %s" % (count, code))
    got = recorded()
    check(got == expect, "talk: %d of %d frames arrived byte for byte" % (
        sum(1 for a, b in zip(got, expect) if a == b), len(expect)))


def refused_by_proxy():
    """A proxy that refuses the tunnel fails the connect (-6) and never sees the token."""
    rec = tempfile.mktemp(prefix="wbt-proxy-", suffix=".jsonl")
    with Peer("media_relay.py", "--token", "tok") as relay, \
            Peer("proxy_fake.py", "--mode", "socks4_deny", "--record", rec) as proxy:
        code, _ = run_tool(["--port", str(relay.port), "--token", "tok", "--proxy", "SOCKET4",
                            "--proxy-addr", "127.0.0.1", "--proxy-port", str(proxy.port)])
    check(code == -6, "proxy refusing the tunnel: %s" % code)
    text = open(rec).read() if os.path.exists(rec) else ""
    check("tok" not in text.replace("token", ""), "proxy record holds no token")
    if os.path.exists(rec):
        os.unlink(rec)


def main():
    tmp = tempfile.mkdtemp(prefix="wbt-clips-")
    try:
        made = {"h264": clips.make_h264(os.path.join(tmp, "single.h264")),
                "h264_slices": clips.make_h264(os.path.join(tmp, "slices.h264"), slices=4),
                "h265": clips.make_h265(os.path.join(tmp, "clip.h265"))}
        for name, path in made.items():
            codec = "h265" if name == "h265" else "h264"
            receive_clip(tmp, name, path, codec, "recorded")
        receive_clip(tmp, "h264", made["h264"], "h264", "live")
        if WITH_PROXY:
            for kind, ptype in (("tinyproxy", "HTTP"), ("microsocks", "SOCKET5")):
                proxy = Proxy(kind, tmp)
                try:
                    receive_clip(tmp, "h264_slices", made["h264_slices"], "h264", "recorded", (ptype, proxy.port))
                finally:
                    proxy.stop()
            refused_by_proxy()
            # The scripted proxy checks the user and password the client sends.
            os.environ["PROXY_FAKE_PASSWORD"] = "pw:secret"
            for mode, ptype in (("http", "HTTP"), ("socks5", "SOCKET5"), ("socks4", "SOCKET4")):
                rec = os.path.join(tmp, "proxy-%s.jsonl" % mode)
                with Peer("proxy_fake.py", "--mode", mode, "--user", "alice", "--record", rec) as fake:
                    receive_clip(tmp, "h265", made["h265"], "h265", "recorded",
                                 (ptype, fake.port, "alice", "pw:secret"))
                text = open(rec).read()
                check('"auth_ok": false' not in text and "secret" not in text,
                      "%s proxy: credentials accepted, password never recorded" % mode)
        else:
            print("skip proxies: built without the outbound proxy client")
        talk(tmp, made["h264"])
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("%d failures" % len(failures))
    # 77: CTest's skip (SKIP_RETURN_CODE) when the proxy cases could not run.
    return 1 if failures else (0 if WITH_PROXY else 77)


if __name__ == "__main__":
    sys.exit(main())
