"""Self-test of the relay's side of a device's pushed media and talk (relay/push.py), from a
plain socket client standing for the device: its checks of video heads, audio layouts and
frame numbers, the GPS payload and the echo timestamps; the talk audio it sends, with an
oversized frame, a frame of type 1 and the close at the end."""
import json
import os
import socket
import struct
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "cas"))
sys.path.insert(0, os.path.join(HERE, "media"))

from launch import Peer  # noqa: E402
import frames as fmt  # noqa: E402
from relay import push, wire  # noqa: E402
from test_media_relay import check, failures, open_channel, read_packets, recv_exact  # noqa: E402


def events(path, name=None):
    with open(path, encoding="utf-8") as f:
        evs = [json.loads(line) for line in f]
    return [e for e in evs if name is None or e["event"] == name]


def wait_for(path, name, count, timeout=30):
    end = time.time() + timeout
    while time.time() < end:
        if os.path.exists(path) and len(events(path, name)) >= count:
            break
        time.sleep(0.05)
    return events(path, name) if os.path.exists(path) else []


def audio(count, size, codec=3, ts=0):
    body = b"".join(struct.pack("<B3x", codec) + bytes(size - 4) for _ in range(count))
    return fmt.MEDIA_HEAD.pack(0, ts, 1) + fmt.AUDIO_HEAD.pack(size, 1, 16, 80, count, 1, 320, 0) + body


def main():
    tmp = tempfile.mkdtemp()
    ev = os.path.join(tmp, "ev.jsonl")
    talk = os.path.join(tmp, "talk.rec")
    fmt.write_records(talk, [audio(1, 488, ts=i) for i in range(4)])
    with Peer("media_relay.py", "--token", "m:pushmedia", "--token", "t:ptalk", "--events", ev, "--push-dir",
              os.path.join(tmp, "push"), "--talk-audio", talk, "--talk-pace-ms", "10", "--talk-oversize-at", "1",
              "--talk-type1-at", "2", "--talk-close-after", "6") as relay:
        s = open_channel(relay.port, "m")
        check(recv_exact(s, 1) == b"\0", "pushed media accepted")
        good_video = fmt.video_frame(b"\0\0\0\1\x65" + bytes(50), 0, 40, 1, 320, 240, 4)
        bad_video = fmt.video_frame(b"\0\0\0\1\x41", 0, 80, 0, 320, 240, 9)
        gps = fmt.gps_frame(0, 5, -122.4194155, 37.7749, 45.5, 12.3, 50.7, 1, 2.5)
        frames_out = [(1, good_video, 0), (1, bad_video, 1), (2, audio(3, 18, codec=5), 0),
                      (2, audio(3, 18, codec=5)[:70], 2), (9, audio(1, 488, ts=1234), 7), (4, gps, 0)]
        for ftype, frame, number in frames_out:
            for p in fmt.packetize(frame, ftype, number):
                s.sendall(p)
        vi = wait_for(ev, "video_in", 2)
        check([e["number"] for e in vi] == [0, 1], "video frames taken with their numbers")
        what = [e["what"] for e in wait_for(ev, "violation", 2)]
        check(any("codec 9" in w for w in what), "a video head with codec 9 is a violation")
        check(any("sub-frames" in w for w in what), "audio sub-frames past the frame's end are a violation")
        gaps = events(ev, "number_gap")
        check([(g["type"], g["number"], g["expected"]) for g in gaps] == [(2, 2, 1)],
              "audio numbered on its own; an echo's number is not checked")
        echo = wait_for(ev, "echo_in", 1)
        check(echo and echo[0]["ts"] == 1234 and echo[0]["number"] == 7, "echo: number and bytes 4-7")
        g = wait_for(ev, "gps_in", 1)
        check(g and (g[0]["lon"], g[0]["lat"], g[0]["speed"], g[0]["type"]) == (-1224194155, 377749000, 123, 1),
              "GPS payload read")
        opened = events(ev, "push_open")
        check(opened and opened[0]["kind"] == "pushmedia", "push_open names the kind")
        # A frame is recorded just after its event: the last may not be there yet.
        path = os.path.join(tmp, "push", opened[0]["file"])
        end = time.time() + 30
        while len(push.read_push_records(path)) < len(frames_out) and time.time() < end:
            time.sleep(0.05)
        s.close()
        recs = push.read_push_records(path)
        check([(r["type"], r["number"]) for r in recs] == [(1, 0), (1, 1), (2, 0), (2, 2), (9, 7), (4, 0)],
              "everything recorded with type and number")

        t = open_channel(relay.port, "t")
        check(recv_exact(t, 1) == b"\0", "talk accepted")
        packets = read_packets(t, until_eos=False)
        got = wire_frames([p for p in packets if p is not None])
        check([(f[0], f[1], len(f[3])) for f in got] == [(2, 0, 516), (2, 1, 1200), (1, 2, 516), (2, 3, 516),
                                                        (2, 4, 516), (2, 5, 516)],
              "talk audio with an oversized frame and a type-1 frame")
        check(packets[-1] is None, "closed after 6 frames")
        t.close()

    # With --talk-close-conns only the first talk channels are ended.
    ev_once = os.path.join(tmp, "ev-once.jsonl")
    with Peer("media_relay.py", "--token", "t:ptalk", "--events", ev_once, "--talk-audio", talk,
              "--talk-pace-ms", "10", "--talk-close-after", "2", "--talk-close-conns", "1") as relay:
        first = open_channel(relay.port, "t")
        check(recv_exact(first, 1) == b"\0", "first talk channel accepted")
        packets = read_packets(first, until_eos=False)
        check(len(packets) == 3 and packets[-1] is None, "the first channel is closed after 2 frames")
        first.close()
        second = open_channel(relay.port, "t")
        check(recv_exact(second, 1) == b"\0", "second talk channel accepted")
        got = wire_frames([p for p in read_packets(second, until_eos=False, limit=4) if p is not None])
        check([f[1] for f in got] == [0, 1, 2, 3], "the second gets the whole talk audio")
        outs = [e["conn"] for e in wait_for(ev_once, "talk_out", 6)]  # a close follows its last
        closes = [e["conn"] for e in events(ev_once, "talk_close")]
        check(len(set(outs)) == 2 and closes == outs[:1], "and stays open (closed: %s)" % closes)
        second.close()
    for f in os.listdir(os.path.join(tmp, "push")):
        os.remove(os.path.join(tmp, "push", f))
    os.rmdir(os.path.join(tmp, "push"))
    for f in (ev, ev_once, talk):
        os.remove(f)
    os.rmdir(tmp)
    return 1 if failures else 0


def wire_frames(packets):
    """(type, number, key, frame) of the frames in a packet list."""
    stream = b"".join(wire.PACKET_HEAD.pack(v, t, f, l, k, len(p)) + p for v, t, f, l, k, p in packets)
    return [f for f in fmt.reassemble(stream) if f is not None]


if __name__ == "__main__":
    sys.exit(main())
