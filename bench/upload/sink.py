#!/usr/bin/python3
"""The sink side of the upload benchmark for SRT and TCP: frames of upload_source, each
arrival written as "<no> <monotonic s> <bytes>" (a frame counts when its last byte is there).

  sink.py udp <port> <arrivals file>     datagrams (from srt-live-transmit's UDP output)
  sink.py tcp <ip> <port> <arrivals file>

Prints READY once its socket is bound (and listening, for TCP). Ends on SIGTERM.
"""
import signal
import socket
import struct
import sys
import time


def udp(port, out):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.bind(("127.0.0.1", port))
    print("READY", flush=True)
    pieces = {}
    while True:
        d = s.recv(65536)
        if len(d) < 12:
            continue
        no, i, n, size = struct.unpack_from(">IHHI", d)
        got = pieces.setdefault(no, set())
        got.add(i)
        if len(got) == n:
            out.write("%d %.6f %d\n" % (no, time.monotonic(), size))
            out.flush()
            del pieces[no]


def tcp(ip, port, out):
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((ip, port))
    ls.listen(1)
    print("READY", flush=True)
    c, _ = ls.accept()
    buf = b""
    while True:
        d = c.recv(1 << 20)
        if not d:
            return
        buf += d
        while len(buf) >= 12:
            no, _, _, size = struct.unpack_from(">IHHI", buf)
            if len(buf) < 12 + size:
                break
            out.write("%d %.6f %d\n" % (no, time.monotonic(), size))
            out.flush()
            buf = buf[12 + size:]


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with open(sys.argv[-1], "w") as out:
        if sys.argv[1] == "udp":
            udp(int(sys.argv[2]), out)
        else:
            tcp(sys.argv[2], int(sys.argv[3]), out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
