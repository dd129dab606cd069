"""UDP and callback channels end to end, judged by real tools and by the peers' records:

- a clip through a device channel (numbered from near 65535, so across the wrap) has the
  source's ffmpeg framemd5; talk frames arrive at the device byte for byte;
- through the relay's shared socket two channels each get their own whole stream; talk
  frames up to 1300-byte datagrams arrive byte for byte, one byte more gives -212;
- through udp_impair.py (seeded, 5 % loss and 5 % reordering towards us): every frame
  delivered equals its source, none twice, and every frame whose pieces all passed the
  proxy in order (judged from its log) is delivered;
- the relay's faults end the set-up or the channel with the expected codes;
- a callback channel over a socketpair carrying TCP packets delivers the clip with the
  same framemd5 and calls its close function once.

Usage: test_udp_clips.py <wbt_udp_tool>
"""
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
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
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


class Relay(Peer):
    """media_relay.py with its UDP ports read from its first line."""

    def __init__(self, *args):
        super().__init__("media_relay.py", *args)

    def _read_tagged(self, tag):
        line = self.proc.stdout.readline().split()
        self.ports = dict(zip(line[0::2], (int(x) for x in line[1::2])))
        return self.ports[tag]


def framemd5(path, fmt):
    out = subprocess.run(["/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-f", fmt, "-i", path,
                          "-f", "framemd5", "-"], check=True, capture_output=True, text=True).stdout
    return [line.split(",")[-1].strip() for line in out.splitlines() if line and not line.startswith("#")]


def run_tool(args, **kw):
    p = subprocess.run([TOOL] + args, capture_output=True, text=True, timeout=120, **kw)
    results = {}
    for line in p.stdout.splitlines():
        f = line.split()
        if f and f[0] == "RESULT":
            results[int(f[1])] = (int(f[2]), int(f[3]))
        elif f and f[0] == "CALLS":
            results["calls"] = f[1]
    if not results:
        print(p.stdout[-2000:], p.stderr[-4000:])
    return results


def read_numbered(path):
    """Records of the tool: {frame number: [frame, ...]}."""
    out = {}
    data = open(path, "rb").read() if os.path.exists(path) else b""
    at = 0
    while at + 4 <= len(data):
        (n,) = struct.unpack_from("<I", data, at)
        ftype, no = struct.unpack_from("<BH", data, at + 4)
        out.setdefault(no, []).append(data[at + 7: at + 4 + n])
        at += 4 + n
    return out


def write_records(path, recs):
    with open(path, "wb") as f:
        for t, fr in recs:
            f.write(struct.pack("<IB", len(fr) + 1, t) + fr)


def events(path):
    return [json.loads(l) for l in open(path)] if os.path.exists(path) else []


def talk_records(talk_dir):
    """The frames the relay recorded on its first talk session so far."""
    files = sorted(os.listdir(talk_dir)) if os.path.isdir(talk_dir) else []
    try:
        return frames.read_records(os.path.join(talk_dir, files[0])) if files else []
    except struct.error:  # a record's length half written
        return []


def wait_talk_records(talk_dir, expect, limit=30.0):
    """Waits until the relay has recorded what the tool sent: datagrams are taken after the
    tool has returned. The limit only guards a hang: what never comes shows in the check."""
    end = time.monotonic() + limit
    while talk_records(talk_dir) != expect and time.monotonic() < end:
        time.sleep(0.05)


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def device_clip(tmp, clip):
    out = os.path.join(tmp, "device.h264")
    ev = os.path.join(tmp, "device-events.jsonl")
    with Relay("--clip", clip, "--codec", "h264", "--mode", "recorded", "--device-port", "0",
               "--seq-start", "65500", "--events", ev) as relay:
        res = run_tool(["--kind", "device", "--port", str(relay.ports["DEVICE"]), "--token", "tok",
                        "--annexb", out])
        check(relay.stop() == 0, "relay exits 0")
    src = framemd5(clip, "h264")
    code, count = res.get(0, (None, 0))
    answers = [e for e in events(ev) if e["event"] == "udp_answer"]
    firsts = [e["first_seq"] for e in events(ev) if e["event"] == "frame_out"]
    check(firsts and firsts[0] == 65500 and firsts[-1] < 1000, "the pieces' numbers wrapped: %s .. %s"
          % (firsts[:1], firsts[-1:]))
    check(answers and answers[0]["from_port"] != relay.ports["DEVICE"], "the device answered from another port")
    check(code == 3 and count == len(src), "device: end of stream after %d frames (clip %d): %s"
          % (count, len(src), code))
    check(framemd5(out, "h264") == src, "device: framemd5 of %d pictures across the sequence wrap" % len(src))
    check(not [e for e in events(ev) if e["event"] in ("violation", "error")], "device: no violations")


def device_talk(tmp, clip):
    video = clips.video_frames(clip, "h264", 4)
    pcm, alaw = clips.make_alaw(os.path.join(tmp, "t.s16le"), os.path.join(tmp, "t.alaw"))
    audio = frames.g711a_frames(open(alaw, "rb").read(), clips.read_pcm(pcm))
    gps = frames.gps_frame(1700000000, 1700000001, -122.4194155, 37.7749, 90.5, 12.3, 15, 1, 3.5)
    sent = [(2, a) for a in audio[:10]] + [(1, v) for v in video[:20]] + [(4, gps)]
    rec = os.path.join(tmp, "talk.rec")
    write_records(rec, sent)
    talk_dir = os.path.join(tmp, "talk")
    ev = os.path.join(tmp, "talk-events.jsonl")
    expect = [fr[12:] if t == 4 else fr for t, fr in sent]
    with Relay("--token", "talk1:talk", "--device-port", "0", "--talk-dir", talk_dir, "--events", ev) as relay:
        res = run_tool(["--kind", "device", "--port", str(relay.ports["DEVICE"]), "--token", "talk1",
                        "--send", rec])
        wait_talk_records(talk_dir, expect)
        relay.stop()
    check(res.get(0) == (0, len(sent)), "device talk: %s" % (res.get(0),))
    got = talk_records(talk_dir)
    check(got == expect, "device talk: %d of %d frames arrived byte for byte" % (
        sum(1 for a, b in zip(got, expect) if a == b), len(expect)))
    check(not [e for e in events(ev) if e["event"] in ("violation", "error")], "device talk: pieces numbered in order")


def relay_channels(tmp):
    # Frames of 40 to 1276 bytes: with their 16 + 8 bytes of heads, up to 1300 per datagram.
    recs = os.path.join(tmp, "relay.rec")
    sizes = [40, 500, 1000, 1275, 1276] * 6
    sent = [(1, frames.video_frame(bytes((i * 7 + j) & 0xFF for j in range(n - 40)), 0, i * 40, i % 5 == 0,
                                   320, 240, 4)) for i, n in enumerate(sizes)]
    write_records(recs, sent)
    out = os.path.join(tmp, "relay-got")
    with Relay("--records", recs, "--udp-port", "0", "--mode", "recorded") as relay:
        res = run_tool(["--kind", "udp", "--port", str(relay.ports["UDP"]), "--token", "a", "--token", "b",
                        "--records", out])
        relay.stop()
    for i, path in enumerate((out, out + ".1")):
        got = read_numbered(path)
        check(res.get(i) == (3, len(sent)) and sorted(got) == list(range(len(sent))) and
              all(got[n] == [sent[n][1]] for n in got),
              "shared socket channel %d: its %d frames once each, byte for byte: %s" % (i, len(sent), res.get(i)))
    talk_dir = os.path.join(tmp, "rtalk")
    with Relay("--token", "t:talk", "--udp-port", "0", "--talk-dir", talk_dir) as relay:
        res = run_tool(["--kind", "udp", "--port", str(relay.ports["UDP"]), "--token", "t", "--send", recs])
        wait_talk_records(talk_dir, [f for _, f in sent])
        over = os.path.join(tmp, "over.rec")
        write_records(over, [(1, bytes(1277))])
        res_over = run_tool(["--kind", "udp", "--port", str(relay.ports["UDP"]), "--token", "t", "--send", over])
        relay.stop()
    got = talk_records(talk_dir)
    check(res.get(0) == (0, len(sent)) and got == [f for _, f in sent],
          "shared socket talk: %d frames up to 1300-byte datagrams arrive byte for byte" % len(got))
    check(res_over.get(0, (None,))[0] == -212, "a frame one byte over gives -212: %s" % (res_over.get(0),))


def unwrap(seqs, start):
    """Serial numbers (mod 65536) to a running count, taking each as the nearest to the last."""
    out, last = [], start
    for s in seqs:
        d = (s - last) & 0xFFFF
        last = last + d if d < 0x8000 else last + d - 0x10000
        out.append(last)
    return out


def impaired(tmp, clip):
    ev = os.path.join(tmp, "imp-events.jsonl")
    log = os.path.join(tmp, "imp.jsonl")
    out = os.path.join(tmp, "imp-got")
    proxy_port = free_udp_port()
    src_frames = clips.video_frames(clip, "h264", 4)
    with Relay("--clip", clip, "--codec", "h264", "--mode", "live", "--fps", "100", "--loop", "3",
               "--device-port", "0", "--seq-start", "65000", "--advertise-port", str(proxy_port),
               "--events", ev) as relay, \
            Peer("udp_impair.py", "--port", str(proxy_port), "--target", "127.0.0.1:%d" % relay.ports["DEVICE"],
                 "--seed", "26", "--down", "loss=0.05,reorder=0.05,gap=2", "--log", log) as proxy:
        res = run_tool(["--kind", "device", "--port", str(proxy.port), "--token", "tok", "--records", out,
                        "--idle-ms", "2000"])
        proxy.stop()
        relay.stop()
    code, count = res.get(0, (None, 0))
    check(code in (0, 3) and count > 0, "impaired: %s frames delivered (%s)" % (count, code))
    outs = [e for e in events(ev) if e["event"] == "frame_out"]
    # Pieces of frame k: unwrapped sequence numbers first .. first + pieces - 1.
    firsts = unwrap([e["first_seq"] for e in outs], 65000)
    pieces = {}
    for e, first in zip(outs, firsts):
        for s in range(first, first + e["pieces"]):
            pieces[s] = e["number"]
    down = [r for r in map(json.loads, open(log)) if r["dir"] == "down" and r["ev"] == "out"]
    seq_out = []
    for r in down:
        head = bytes.fromhex(r["head"])
        if head[:4] == b"UDD2" and len(head) >= 10:
            seq_out.append(struct.unpack_from("<H", head, 8)[0])
    seq_out = unwrap(seq_out, 65000)
    drops = sum(1 for r in map(json.loads, open(log)) if r["dir"] == "down" and r["ev"] == "drop")
    reordered = sum(1 for r in down if r.get("why") == "reordered")
    check(drops > 0 and reordered > 0, "the proxy lost %d and reordered %d datagrams" % (drops, reordered))
    # A frame must arrive when its pieces went out one after the other, in order, and
    # nothing numbered later went out before them.
    must = set()
    by_frame = {}
    for e, first in zip(outs, firsts):
        by_frame[e["number"]] = (first, e["pieces"])
    highest = -1
    at = 0
    while at < len(seq_out):
        s = seq_out[at]
        number = pieces.get(s)
        if number is not None and by_frame[number][0] == s:
            first, n = by_frame[number]
            if seq_out[at:at + n] == list(range(first, first + n)) and highest < first:
                must.add(number)
        highest = max(highest, s)
        at += 1
    got = read_numbered(out)
    # The relay numbers frames across both loops; its frame k is clip frame k % len.
    wrong = [n for n, fs in got.items() if fs != [src_frames[n % len(src_frames)]]]
    check(not wrong, "impaired: every delivered frame equals its source, none twice (%d delivered)" % len(got))
    missing = sorted(must - set(got))
    check(not missing and len(must) > 0, "impaired: all %d frames that passed whole and in order were delivered;"
          " missing %s" % (len(must), missing[:10]))


def faults():
    cases = [("relay", "error5", -5), ("relay", "wrong_token", -5), ("relay", "other_address", -5),
             ("device", "silence", -5), ("device", "no_dst_port", -5), ("device", "other_address", -5),
             ("relay", "udf1", -11), ("device", "udf1", -11), ("relay", "spoof", 3), ("device", "spoof", 3)]
    results = {}

    def one(role, case):
        with Relay("--synthetic", "6:600", "--mode", "recorded", "--udp-port" if role == "relay" else "--device-port",
                   "0", "--udp-fault", case, "--fault-at", "3") as relay:
            port = relay.ports["UDP" if role == "relay" else "DEVICE"]
            results[(role, case)] = run_tool(["--kind", "udp" if role == "relay" else "device", "--port", str(port),
                                              "--token", "tok", "--max-ms", "20000"]).get(0)
    threads = [threading.Thread(target=one, args=(r, c)) for r, c, _ in cases]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for role, case, code in cases:
        got = results.get((role, case))
        check(got is not None and got[0] == code and (code != 3 or got[1] == 6),
              "%s %s: %s (expected %d)" % (role, case, got, code))


def raw_over_socketpair(tmp, clip):
    mine, theirs = socket.socketpair()
    out = os.path.join(tmp, "raw.h264")
    stream = b"".join(p for i, f in enumerate(clips.video_frames(clip, "h264", 4)) for p in frames.packetize(f, 1, i))
    stream += struct.pack(">BBBBBxH", 2, 10, 1, 1, 1, 0)  # end of stream

    def feed():
        mine.sendall(stream)
    t = threading.Thread(target=feed)
    t.start()
    res = run_tool(["--kind", "raw", "--fd", str(theirs.fileno()), "--annexb", out], pass_fds=(theirs.fileno(),))
    t.join()
    mine.close()
    theirs.close()
    src = framemd5(clip, "h264")
    check(res.get(0) == (3, len(src)), "raw: end of stream after the clip's %d frames: %s" % (len(src), res.get(0)))
    check(framemd5(out, "h264") == src, "raw: framemd5 equal through the six callbacks")
    check(res.get("calls") == "close=1", "raw: close called once (%s)" % res.get("calls"))


def main():
    tmp = tempfile.mkdtemp(prefix="wbt-udp-")
    try:
        clip = clips.make_h264(os.path.join(tmp, "single.h264"))
        device_clip(tmp, clip)
        device_talk(tmp, clip)
        relay_channels(tmp)
        impaired(tmp, clip)
        raw_over_socketpair(tmp, clip)
        faults()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
