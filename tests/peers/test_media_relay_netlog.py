"""Self-test of the relay's network log role from a plain socket client standing for a
producer: the opening without a NUL, texts in pieces put together, the command lines sent
after each prompt, and what is recorded (never the token)."""
import json
import os
import socket
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "cas"))

from launch import Peer  # noqa: E402
from relay import netlog, wire  # noqa: E402

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def opening(token, nul=False):
    body = ('<Root Token="%s" />' % token).encode() + (b"\0" if nul else b"")
    head = ("POST /VTDU HTTP/1.0\r\nAccept: */*\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            "Connection: Keep-Alive\r\nContent-Length: %d\r\n\r\n" % len(body)).encode()
    return head + body


def text_packets(text):
    data = text.encode() + b"\0"
    out, at, first = [], 0, True
    while at < len(data):
        n = min(len(data) - at, 996 if first else 1016)
        payload = (netlog.FRAME_HEAD if first else b"") + data[at:at + n]
        out.append(wire.packet(10, 1 if first else 0, 1 if at + n == len(data) else 0, 1, payload))
        at, first = at + n, False
    return out


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise ConnectionError("closed")
        out += chunk
    return out


def main():
    tmp = tempfile.mkdtemp(prefix="relay-netlog-")
    ev = os.path.join(tmp, "events.jsonl")
    token = "e" * 32
    with Peer("media_relay.py", "--netlog", "--token", token + ":netlog", "--netlog-send", "r zrp",
              "--netlog-send", "spl 0", "--events", ev) as relay:
        s = socket.create_connection(("127.0.0.1", relay.port), 5)
        s.settimeout(5)
        s.sendall(opening(token))
        check(recv_exact(s, 1) == b"\0", "net log opening answered 0")
        s.sendall(bytes(8))
        for p in text_packets("x" * 2000) + text_packets("greeting\r\nYST:>"):
            s.sendall(p)
        h = wire.PACKET_HEAD.unpack(recv_exact(s, 8))
        payload = recv_exact(s, h[5])
        check(h[:5] == (2, 10, 1, 1, 1) and payload == netlog.FRAME_HEAD + b"r zrp\r\n",
              "first command line after the prompt, in one piece with the frame head")
        s.sendall(text_packets("report...\r\nYST:>")[0])
        h = wire.PACKET_HEAD.unpack(recv_exact(s, 8))
        check(recv_exact(s, h[5])[20:] == b"spl 0\r\n", "second command line after the next prompt")
        s.close()
        # A media channel (with its NUL) is still a media channel.
        s = socket.create_connection(("127.0.0.1", relay.port), 5)
        s.sendall(opening("f" * 32, nul=True))
        check(recv_exact(s, 1) == b"\x01", "an unknown media token is refused as before")
        s.close()
        time.sleep(0.3)
    evs = [json.loads(line) for line in open(ev)]
    req = [e for e in evs if e["event"] == "netlog_request"]
    check(len(req) == 1 and req[0]["exact"] and req[0]["token_ok"], "request recorded as exact and known")
    pk = [(e["first"], e["last"], e["length"], e["text_bytes"]) for e in evs if e["event"] == "netlog_packet"]
    check(pk[:2] == [(1, 0, 1016, 996), (0, 1, 1005, 1005)], "2000 characters: 996 and 1005 text bytes")
    texts = [e["text"] for e in evs if e["event"] == "netlog_text"]
    check(texts[:2] == ["x" * 2000, "greeting\r\nYST:>"], "texts put together")
    check(sum(e["event"] == "netlog_heartbeat" for e in evs) == 1, "heartbeat recorded")
    check(not [e for e in evs if e["event"] == "violation"], "no violations")
    check(all(token not in json.dumps(e) for e in evs), "token never recorded")
    print("FAILED: %s" % failures if failures else "all ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
