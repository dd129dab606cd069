"""Self-test of the simulated media relay, from a plain socket client: the opening
request and answer byte, tokens from the access server's tokens file, the stream with
keepalives and end of stream, talk recording, the talk audio of a client's talk channel,
a clip carrying sound between its pictures, and the injected faults' bytes."""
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
from relay import wire  # noqa: E402

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def request(token, chid=None, chdata="", host=None):
    xml = '<Root Token="%s"%s>%s</Root>' % (token, ' ChID="%s"' % chid if chid else "", chdata)
    head = ("POST /VTDU HTTP/1.0\r\nAccept: */*\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            "Connection: Keep-Alive\r\n" + ("Host: %s\r\n" % host if host else "")
            + "Content-Length: %d\r\n\r\n" % (len(xml) + 1))
    return head.encode() + xml.encode() + b"\0"


def open_channel(port, token, **kw):
    s = socket.create_connection(("127.0.0.1", port), 5)
    s.settimeout(5)
    s.sendall(request(token, **kw))
    return s


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise ConnectionError("closed after %d of %d bytes" % (len(out), n))
        out += chunk
    return out


def read_packets(s, until_eos=True, limit=100000):
    """[(version, type, first, last, key, payload)] until an end of stream or a close."""
    out = []
    try:
        while len(out) < limit:
            h = wire.PACKET_HEAD.unpack(recv_exact(s, 8))
            out.append(h[:5] + (recv_exact(s, h[5]) if h[5] else b"",))
            if until_eos and h[1] == 10 and h[5] == 0:
                break
    except (ConnectionError, socket.timeout):
        out.append(None)
    return out


def events(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(l) for l in f if l.strip()]


def wait_until(cond, limit=30.0):
    """Waits for what the relay records (the limit only guards a hang); tells whether it came."""
    end = time.monotonic() + limit
    while not cond():
        if time.monotonic() > end:
            return False
        time.sleep(0.02)
    return True


def main():
    tmp = tempfile.mkdtemp(prefix="relay-test-")
    ev = os.path.join(tmp, "events.jsonl")
    tokens = os.path.join(tmp, "tokens.jsonl")
    with open(tokens, "w") as f:
        f.write(json.dumps({"token": "a" * 32, "kind": "stream"}) + "\n")
        f.write(json.dumps({"token": "b" * 32, "kind": "talk"}) + "\n")

    # Stream: 3 synthetic frames of 3000 bytes, keepalives every 0.2 s, end of stream.
    with Peer("media_relay.py", "--tokens", tokens, "--synthetic", "3:3000", "--mode", "live", "--fps", "5",
              "--keepalive-s", "0.1", "--events", ev) as relay:
        s = open_channel(relay.port, "a" * 32, chid="1", chdata='<ChData KeepAlive="9"/>', host="h:1")
        check(recv_exact(s, 1) == b"\0", "known token answered 0")
        pk = read_packets(s)
        frames = [p for p in pk if p and p[1] == 10 and p[5]]
        check(len(frames) == 9 and all(len(p[5]) <= 1392 for p in frames), "3 frames in 9 packets of at most 1392")
        check(any(p and p[1] == 0 for p in pk), "keepalives between frames")
        check(pk[-1] == (2, 10, 1, 1, 1, b""), "end of stream last")
        s.close()
        # Unknown token and the answer byte.
        s = open_channel(relay.port, "c" * 32)
        check(recv_exact(s, 1) == b"\x01", "unknown token refused with 1")
        s.close()
        # A token issued after the relay started is found too.
        with open(tokens, "a") as f:
            f.write(json.dumps({"token": "d" * 32, "kind": "stream"}) + "\n")
        s = open_channel(relay.port, "d" * 32)
        check(recv_exact(s, 1) == b"\0", "token issued later accepted")
        s.close()
        time.sleep(0.2)
        check(relay.stop() == 0, "exit 0 on SIGTERM")
    evs = events(ev)
    req = [e for e in evs if e["event"] == "request"]
    check(req[0]["chid"] == "1" and req[0]["chdata"] == {"KeepAlive": "9"} and req[0]["host"] == "h:1",
          "request fields recorded")
    check(all("a" * 32 not in json.dumps(e) for e in evs), "tokens never recorded")
    check(not [e for e in evs if e["event"] == "violation"], "no violations from a right request")

    # Talk: frames from the client recorded byte for byte, a raw GPS payload too.
    talk_dir = os.path.join(tmp, "talk")
    with Peer("media_relay.py", "--tokens", tokens, "--talk-dir", talk_dir, "--events", ev) as relay:
        s = open_channel(relay.port, "b" * 32)
        check(recv_exact(s, 1) == b"\0", "talk token accepted")
        f1 = struct.pack("<IIB3x", 1, 2, 1) + bytes(range(256)) * 12
        gps = struct.pack("<IIB3x", 5, 0, 1) + bytes(32)
        for p in wire.packets_of(f1, 2, 0) + wire.packets_of(gps, 4, 1) + [wire.KEEPALIVE, wire.END_OF_STREAM]:
            s.sendall(p)
        # The end of stream comes last: once it is seen, the frames before it are recorded.
        wait_until(lambda: any(e["event"] == "eos_in" for e in events(ev)))
        s.close()
    got = open(os.path.join(talk_dir, "conn-1.frames"), "rb").read()
    check(got == struct.pack("<I", len(f1)) + f1 + struct.pack("<I", 32) + bytes(32), "talk frames recorded")
    evs = events(ev)
    check(any(e["event"] == "eos_in" for e in evs) and any(e["event"] == "keepalive_in" for e in evs),
          "client keepalive and end of stream seen")

    # Faults: the bytes each one puts on the wire after two frames.
    cases = {"bad_version": lambda p: p[-2][0] == 3, "oversize_packet": lambda p: len(p[-2][5]) == 1401,
             "last_without_first": lambda p: p[-2][2:4] == (0, 1), "close_mid": lambda p: p[-2][3] == 0,
             "eos_mid_frame": lambda p: p[-1] == (2, 10, 1, 1, 1, b"")}
    for case, test in cases.items():
        with Peer("media_relay.py", "--synthetic", "4:3000", "--mode", "recorded", "--fault", case,
                  "--fault-at", "2") as relay:
            s = open_channel(relay.port, "any")
            recv_exact(s, 1)
            s.settimeout(1)
            pk = read_packets(s, until_eos=case == "eos_mid_frame")
            s.close()
            check(len(pk) >= 2 and test(pk), "fault %s" % case)
    # Answer 2: the answer is the first packet's version byte.
    with Peer("media_relay.py", "--synthetic", "1:100", "--mode", "recorded", "--answer", "2") as relay:
        s = open_channel(relay.port, "any")
        first = recv_exact(s, 8)
        check(first[:2] == b"\x02\x0a" and first[2] == 1, "answer 2 opens the first packet header")
        s.close()
    recorded_checks()
    sound_checks()
    print("%d failures" % len(failures))
    return 1 if failures else 0


def read_stream(s):
    """The raw packet stream until the end of stream."""
    out = b""
    for p in read_packets(s):
        if p is None:
            break
        out += wire.PACKET_HEAD.pack(*p[:5], len(p[5])) + p[5]
    return out


def recorded_checks():
    """Recorded files and pictures as the storage pushes them: from the requested second,
    or from the requested offset, as the tokens file says."""
    import frames as mf
    with tempfile.TemporaryDirectory() as tmp:
        rec = [bytes([1]) + mf.MEDIA_HEAD.pack(0, 5000 + 40 * i, i % 10 == 0) + bytes(60) for i in range(75)]
        mf.write_records(os.path.join(tmp, "rec"), rec)
        picture = bytes((i * 7) & 0xFF for i in range(9000))
        with open(os.path.join(tmp, "pic"), "wb") as f:
            f.write(picture)
        lines = [{"token": "c1", "kind": "pair_client"}, {"token": "p1", "kind": "pair_pusher", "peer": "c1"},
                 {"kind": "push", "token": "p1", "optid": "C_CSS_VODFile", "start": "1"},
                 {"token": "d1", "kind": "channel", "inner": "C_SG_DownLoadFile_PushMode",
                  "params": {"Length": "-1", "Offset": "5000"}}]
        with open(os.path.join(tmp, "tokens"), "w") as f:
            f.write("".join(json.dumps(l) + "\n" for l in lines))
        ev = os.path.join(tmp, "ev")
        with Peer("media_relay.py", "--mode", "recorded", "--tokens", os.path.join(tmp, "tokens"), "--file",
                  os.path.join(tmp, "rec"), "--picture", os.path.join(tmp, "pic"), "--events", ev) as relay:
            s = open_channel(relay.port, "c1")
            recv_exact(s, 1)
            got = mf.reassemble(read_stream(s))
            s.close()
            stamps = [mf.MEDIA_HEAD.unpack_from(f, 0)[1] for t, _, _, f in got[:-1]]
            check(got[-1] is None and stamps == [5000 + 40 * i for i in range(25, 75)],
                  "a cloud recording streams from the second asked for (%d frames)" % len(stamps))
            s = open_channel(relay.port, "d1")
            recv_exact(s, 1)
            got = mf.reassemble(read_stream(s))
            s.close()
            check(all(t == 3 for t, _, _, _ in got[:-1]) and b"".join(f[12:] for _, _, _, f in got[:-1]) ==
                  picture[5000:], "a device picture streams from the offset asked for")
            time.sleep(0.2)
        out = [e for e in events(ev) if e["event"] in ("serve", "frame_out")]
        check([(e["command"], e["start"], e["frames"]) for e in out if e["event"] == "serve"] ==
              [("C_CSS_VODFile", 1, 50), ("C_SG_DownLoadFile_PushMode", 5000, 1)] and
              sum(e["event"] == "frame_out" for e in out) == 51, "serve and frame_out events")


def sound_checks():
    """A client's talk channel gets the talk audio at its pace while what the client sends
    is recorded; a live clip with --clip-audio carries its sound between the pictures in
    timestamp order, paced by the pictures alone."""
    import audio_clips
    import clips
    import frames as mf
    with tempfile.TemporaryDirectory() as tmp:
        tone, _, _ = audio_clips.make("g711a", 440, 1.2)
        talk = os.path.join(tmp, "tone.rec")
        mf.write_records(talk, tone)
        tokens = os.path.join(tmp, "tokens")
        with open(tokens, "w") as f:
            f.write(json.dumps({"token": "t" * 32, "kind": "talk"}) + "\n")
        talk_dir = os.path.join(tmp, "talk")
        with Peer("media_relay.py", "--tokens", tokens, "--talk-audio", talk, "--talk-dir", talk_dir) as relay:
            s = open_channel(relay.port, "t" * 32)
            check(recv_exact(s, 1) == b"\0", "client talk token accepted")
            t0 = time.monotonic()
            mine = mf.MEDIA_HEAD.pack(1, 0, 1) + bytes(504)
            for p in wire.packets_of(mine, 2, 1):
                s.sendall(p)
            stream = b"".join(wire.PACKET_HEAD.pack(*p[:5], len(p[5])) + p[5]
                              for p in read_packets(s, until_eos=False, limit=len(tone)) if p)
            took = time.monotonic() - t0
            got = mf.reassemble(stream)
            mine_path = os.path.join(talk_dir, "conn-1.frames")
            wait_until(lambda: os.path.exists(mine_path) and os.path.getsize(mine_path) >= 4 + len(mine))
            s.close()
        check([f for t, _, _, f in got if t == 2] == tone and 0.06 * (len(tone) - 1) - 0.05 <= took,
              "the talk audio goes out at its pace (%d frames in %.2f s)" % (len(got), took))
        recorded = mf.read_records(os.path.join(talk_dir, "conn-1.frames"))
        check(recorded == [mine], "what the client sends on its talk channel is recorded")

        clip = clips.make_h264(os.path.join(tmp, "clip.h264"), seconds=1)
        with Peer("media_relay.py", "--clip", clip, "--clip-audio", talk, "--fps", "25") as relay:
            s = open_channel(relay.port, "any")
            recv_exact(s, 1)
            t0 = time.monotonic()
            got = mf.reassemble(read_stream(s))
            took = time.monotonic() - t0
            s.close()
        got = [g for g in got if g]
        stamps = [mf.MEDIA_HEAD.unpack_from(f, 0)[1] for _, _, _, f in got]
        kinds = [t for t, _, _, _ in got]
        check(kinds.count(1) == 25 and [f for t, _, _, f in got if t == 2] == tone and stamps == sorted(stamps),
              "the clip's sound lies between its pictures in timestamp order")
        check(0.9 <= took < 1.4, "pictures alone set the pace (%.2f s for 25 pictures and %d sound frames)"
              % (took, len(tone)))


if __name__ == "__main__":
    sys.exit(main())
