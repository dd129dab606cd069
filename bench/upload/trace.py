#!/usr/bin/python3
"""Records the reliable-UDP upload as it leaves and reaches the sender's interface, for the
tail analysis of run_bench.py --trace (tail.py reads it).

  trace.py <interface> <receiver UDP port> <trace file>

Runs in the sender's namespace. Every KD2 the sender puts out and every KA2 and KV2 echo that
reaches its interface (before the benchmark's loss rule drops some of them) becomes one line
"<monotonic s> <tag> <fields>":

  KD2 out: pn sn flags frame-no (frame-no -1 unless the piece is a frame's first)
  KA2 in:  sn en map (hex)
  KV2 in:  sn en

Prints READY once its socket is open; ends on SIGTERM.
"""
import signal
import socket
import struct
import sys
import time

ETH_P_ALL = 3
PACKET_OUTGOING = 4


def main():
    ifname, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.bind((ifname, 0))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with open(path, "w") as out:
        print("READY", flush=True)
        while True:
            frame, addr = s.recvfrom(2048)
            t = time.monotonic()
            if len(frame) < 14 + 20 + 8 or frame[12:14] != b"\x08\x00" or frame[14 + 9] != 17:
                continue
            ip = 14
            udp = ip + (frame[ip] & 0x0F) * 4
            sport, dport = struct.unpack_from(">HH", frame, udp)
            d = frame[udp + 8:]
            if addr[2] == PACKET_OUTGOING and dport == port and d[:3] == b"KD2" and len(d) >= 16:
                sn, pn = struct.unpack_from(">HH", d, 8)
                no = struct.unpack_from("<H", d, 18)[0] if d[12] & 1 and len(d) >= 24 and d[16:18] == b"\xff\xff" else -1
                out.write("%.6f KD2 %d %d %d %d\n" % (t, pn, sn, d[12], no))
            elif addr[2] != PACKET_OUTGOING and sport == port and d[:3] == b"KA2" and len(d) >= 20:
                sn, _, bits, en = struct.unpack_from(">HHIH", d, 8)
                out.write("%.6f KA2 %d %d %08x\n" % (t, sn, en, bits))
            elif addr[2] != PACKET_OUTGOING and sport == port and d[:3] == b"KV2" and len(d) >= 20:
                sn, en = struct.unpack_from(">HH", d, 8)
                out.write("%.6f KV2 %d %d\n" % (t, sn, en))
    return 0


if __name__ == "__main__":
    sys.exit(main())
