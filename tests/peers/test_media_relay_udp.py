"""Self-test of the simulated media relay's UDP roles, from a plain UDP client: the set-up
answer and where it comes from, whole-frame "UDD1" datagrams, numbered "UDD2" pieces
across the sequence wrap, the client's frames recorded, and the injected faults."""
import json
import os
import socket
import struct
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "cas"))
sys.path.insert(0, os.path.join(HERE, "media"))

import frames  # noqa: E402
from launch import Peer  # noqa: E402
from relay import wire  # noqa: E402
import media_relay  # noqa: E402

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


class Relay(Peer):
    """The relay with its UDP ports read from its first line."""

    def __init__(self, *args):
        super().__init__("media_relay.py", *args)

    def _read_tagged(self, tag):
        line = self.proc.stdout.readline().split()
        self.ports = dict(zip(line[0::2], (int(x) for x in line[1::2])))
        return self.ports[tag]


def client():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(2)
    return s


def setup(s, port, token, chid=None):
    req = '<UCReq Token="%s"%s><ChData KeepAlive="7"/></UCReq>' % (token, ' ChID="%s"' % chid if chid else "")
    s.sendto(req.encode() + b"\0", ("127.0.0.1", port))
    data, src = s.recvfrom(2000)
    return ET.fromstring(data), data, src


def receive(s, until_eos=True, limit=400, skip_keepalives=True):
    out = []
    try:
        while len(out) < limit:
            d, src = s.recvfrom(2000)
            p = frames.parse_datagram(d)
            if skip_keepalives and p["tag"] == "UDA1":
                continue
            out.append((p, d, src))
            if until_eos and p["header"] and p["header"][5] == 0:
                break
    except socket.timeout:
        pass
    return out


def wait_disconnect(ev, sid, limit=30.0):
    """Waits until the relay has taken a session's disconnect, the last datagram a client
    sends: what came before it is recorded by then (the limit only guards a hang)."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if os.path.exists(ev) and any(e["event"] == "disconnect_in" and e.get("session") == sid
                                      for e in map(json.loads, open(ev))):
            return
        time.sleep(0.02)


def relay_role(tmp):
    ev = os.path.join(tmp, "relay.jsonl")
    talk = os.path.join(tmp, "talk")
    sent = media_relay.synthetic_frames("3:1000")
    with Relay("--token", "a" * 32, "--token", "t1:talk", "--synthetic", "3:1000", "--mode", "recorded",
               "--udp-port", "0", "--keepalive-s", "0.2", "--events", ev, "--talk-dir", talk) as r:
        port = r.ports["UDP"]
        s = client()
        rsp, raw, src = setup(s, port, "a" * 32, chid="5")
        check(src == ("127.0.0.1", port), "answer from the port asked")
        check(rsp.tag == "UCRsp" and rsp.get("ErrorCode") == "0" and rsp.get("Token") == "a" * 32,
              "known token answered with ErrorCode 0")
        check(not raw.endswith(b"\0") and rsp.get("DstPort") is None, "relay answer: no NUL, no DstPort")
        sid = int(rsp.get("SessionID"))
        got = receive(s)
        data = [g for g in got if g[0]["tag"] == "UDD1" and g[0]["header"][5]]
        check([g[1] for g in data] == [frames.udd1(sid, f, t, i) for i, (t, f) in enumerate(sent)],
              "three whole-frame UDD1 datagrams")
        check(got and got[-1][1] == b"UDD1" + struct.pack(">I", sid) + wire.END_OF_STREAM, "end of stream last")
        # A resent request gets the same session.
        rsp2, _, _ = setup(s, port, "a" * 32)
        check(int(rsp2.get("SessionID")) == sid, "a resent request keeps its session")
        # Keepalives come every 0.2 s.
        s.settimeout(1)
        d, _ = s.recvfrom(2000)
        while d.startswith(b"UDD1"):
            d, _ = s.recvfrom(2000)
        check(d == b"UDA1" + struct.pack(">I", sid), "keepalives with the session id")
        # Unknown token: ErrorCode 1, no session.
        s2 = client()
        rsp, _, _ = setup(s2, port, "c" * 32)
        check(rsp.get("ErrorCode") == "1" and rsp.get("SessionID") is None, "unknown token refused")
        # A talk channel: the client's frames recorded byte for byte, nothing streamed.
        s3 = client()
        rsp, _, _ = setup(s3, port, "t1")
        tsid = int(rsp.get("SessionID"))
        f1 = frames.video_frame(b"\x00\x00\x01\x65" + bytes(500), 0, 40, 1, 320, 240, 4)
        s3.sendto(frames.udd1(tsid, f1, 1, 0), ("127.0.0.1", port))
        s3.sendto(b"UDD1" + struct.pack(">I", tsid) + wire.END_OF_STREAM, ("127.0.0.1", port))
        s3.sendto(b"UDF1" + struct.pack(">I", tsid), ("127.0.0.1", port))
        s3.settimeout(0.3)
        check(not [g for g in receive(s3) if g[0]["tag"] != "UDA1"], "talk token: nothing streamed")
        wait_disconnect(ev, tsid)
        check(r.stop() == 0, "relay exits 0 on SIGTERM")
    evs = [json.loads(l) for l in open(ev)]
    rec = open(os.path.join(talk, "relay-%d.frames" % tsid), "rb").read()
    check(rec == struct.pack("<I", len(f1)) + f1, "talk frame recorded")
    check(any(e["event"] == "eos_in" for e in evs) and any(e["event"] == "disconnect_in" for e in evs),
          "end of stream and disconnect seen")
    req = [e for e in evs if e["event"] == "udp_request"]
    check(req[0]["chid"] == "5" and req[0]["chdata"] == {"KeepAlive": "7"}, "request fields recorded")
    check(all("a" * 32 not in json.dumps(e) for e in evs), "tokens never recorded")
    check(not [e for e in evs if e["event"] in ("violation", "error")], "no violations from right datagrams")


def device_role(tmp):
    ev = os.path.join(tmp, "device.jsonl")
    talk = os.path.join(tmp, "dtalk")
    sent = media_relay.synthetic_frames("3:3000")
    with Relay("--synthetic", "3:3000", "--mode", "recorded", "--device-port", "0", "--seq-start", "65534",
               "--events", ev, "--talk-dir", talk) as r:
        port = r.ports["DEVICE"]
        s = client()
        rsp, raw, src = setup(s, port, "any")
        check(src[0] == "127.0.0.1" and src[1] != port and int(rsp.get("DstPort")) == src[1],
              "device answers from another port and names it")
        sid = int(rsp.get("SessionID"))
        got = receive(s)
        seq = 65534
        want = []
        for i, (t, f) in enumerate(sent):
            grams, seq = frames.udd2(sid, f, t, i, seq)
            want += grams
        want.append(b"UDD2" + struct.pack(">I", sid) + struct.pack("<Hxx", seq) + wire.END_OF_STREAM)
        check([g[1] for g in got] == want, "pieces numbered from 65534 across the wrap, then the end")
        check({g[2] for g in got} == {src}, "all from the data port")
        # The client's pieces, sent to the data port, recorded as frames.
        f1 = frames.video_frame(bytes(range(256)) * 12, 0, 0, 1, 320, 240, 4)
        grams, _ = frames.udd2(sid, f1, 1, 0, 0)
        for g in grams:
            s.sendto(g, src)
        s.sendto(b"UDF1" + struct.pack(">I", sid), src)
        s.settimeout(0.3)
        receive(s)
        wait_disconnect(ev, sid)
        r.stop()
    rec = open(os.path.join(talk, "device-%d.frames" % sid), "rb").read()
    check(rec == struct.pack("<I", len(f1)) + f1, "device: client frame recorded from %d pieces" % len(grams))
    check(not [e for e in map(json.loads, open(ev)) if e["event"] in ("violation", "error")], "device: no violations")


def faults():
    for role, flag in (("relay", "--udp-port"), ("device", "--device-port")):
        for case in ("error5", "wrong_token", "other_address", "silence", "no_dst_port", "spoof", "udf1"):
            if case == "no_dst_port" and role == "relay":
                continue
            with Relay("--synthetic", "4:800", "--mode", "recorded", flag, "0", "--udp-fault", case,
                       "--fault-at", "2", "--keepalive-s", "0") as r:
                s = client()
                s.settimeout(0.5)
                port = r.ports["UDP" if role == "relay" else "DEVICE"]
                try:
                    rsp, _, src = setup(s, port, "tok")
                except socket.timeout:
                    rsp, src = None, None
                what = "%s %s" % (role, case)
                if case == "silence":
                    check(rsp is None, what + ": no answer")
                    continue
                if case == "error5":
                    check(rsp.get("ErrorCode") == "5", what)
                elif case == "wrong_token":
                    check(rsp.get("Token") != "tok" and rsp.get("ErrorCode") == "0", what)
                elif case == "other_address":
                    check(src[0] == "127.0.0.2", what)
                elif case == "no_dst_port":
                    check(rsp.get("DstPort") is None and rsp.get("SessionID"), what)
                else:
                    sid = int(rsp.get("SessionID"))
                    got = receive(s, until_eos=True)
                    bye = [g for g in got if g[0]["tag"] == "UDF1"]
                    check(len(bye) == 1 and bye[0][0]["session"] == sid, what + ": a disconnect")
                    if case == "spoof":
                        check(bye[0][2][0] == "127.0.0.2" and got[-1][0]["header"][5] == 0,
                              what + ": from another address, and the stream goes on")
                    else:
                        check(bye[0][2][0] == "127.0.0.1" and got[-1] is bye[0], what + ": the stream ends there")


def main():
    tmp = tempfile.mkdtemp(prefix="relay-udp-test-")
    relay_role(tmp)
    device_role(tmp)
    faults()
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
