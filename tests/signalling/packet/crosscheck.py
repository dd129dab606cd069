#!/usr/bin/python3
"""Packets built by our code decode in the access server's codec, and the other way round.

The peer's codec (tests/peers/cas) shares no code with ours: it uses pycryptodome and
its own header writer, so agreement here checks our reading of the wire format.
Usage: crosscheck.py <path of nkpacket_tool>
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.environ.get("TW_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../../..")),
                                "tests", "peers"))
from cas import crypto, packet  # noqa: E402

TOOL = sys.argv[1]
KEY = bytes(range(0x31, 0x41))
MESSAGES = [b"<M/>\0", b"x" * 15 + b"\0", b"<?xml version=\"1.0\"?><M Type=\"ComReq\"><C Type=\"G\"/></M>\0",
            "<M N=\"\u4e2d\u6587\"/>".encode("utf-8") + b"\0", b"a" * 300 + b"\0"]
failures = []


PROC = subprocess.Popen([TOOL], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def tool(*args):
    PROC.stdin.write(" ".join(map(str, args)) + "\n")
    PROC.stdin.flush()
    out = PROC.stdout.readline().strip()
    if out.startswith("ERR"):
        raise RuntimeError("tool failed on %r: %s" % (args, out))
    return out


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL", what)


cipher = crypto.SessionCipher(KEY)
for form in (24, 76):
    long_form = form == 76
    for crypt in range(4):
        for msg_type in (1, 2, 3, 4, 5, 6, 7):
            for msg in MESSAGES:
                trans = 0xFFFFFFFE if msg_type == 1 else 17
                peer_id = "PU-00112233" if long_form else "-"
                # Ours -> peer.
                wire = bytes.fromhex(tool("build", form, crypt, KEY.hex(), msg_type, trans, 201, peer_id, msg.hex()))
                what = "ours->peer form=%d crypt=%d type=%d len=%d" % (form, crypt, msg_type, len(msg))
                h = packet.decode_header(wire[:form], long_form)
                check(h.crypt == crypt and h.msg_type == msg_type and h.trans_id == trans, what + " header")
                check(h.body_len == len(wire) - form and h.body_len % 16 == 0, what + " length")
                check(not h.reserved, what + " reserved bytes %r" % h.reserved)
                if long_form:
                    check(h.peer_type == 201 and h.peer_id == b"PU-00112233", what + " peer")
                plain = packet.open_body(cipher, h, wire[form:])
                check(plain == packet.pad16(msg), what + " body")
                # Peer -> ours.
                pkt = packet.build_packet(cipher, long_form, crypt, msg_type, trans, msg, peer_type=5,
                                          peer_id=b"CAS-1" if long_form else b"")
                fields = tool("parse", form, KEY.hex(), pkt.hex()).split()
                what = "peer->ours form=%d crypt=%d type=%d len=%d" % (form, crypt, msg_type, len(msg))
                check(fields[:4] == ["0", str(crypt), str(msg_type), str(trans)], what + " header %r" % fields[:4])
                if long_form:
                    check(fields[4:6] == ["5", "CAS-1"], what + " peer %r" % fields[4:6])
                check(bytes.fromhex(fields[7]) == packet.pad16(msg), what + " body")
    # Keepalive from the peer and an addressing block (24-byte form only drops it).
    fields = tool("parse", form, KEY.hex(), packet.keepalive(long_form).hex()).split()
    check(fields[0] == "0" and fields[6] == "0", "keepalive form=%d %r" % (form, fields))
    block = packet.addr_block(201, b"PU-1") if not long_form else b""
    pkt = packet.build_packet(cipher, long_form, 2, 3, 0, b"<E/>\0", addr_block=block)
    fields = tool("parse", form, KEY.hex(), pkt.hex()).split()
    check(bytes.fromhex(fields[7]).rstrip(b"\0") == b"<E/>", "addressing block form=%d %r" % (form, fields))

# Receive checks: the peer's faulty headers give our codes.
for form in (24, 76):
    good = packet.Header(long_form=form == 76, msg_type=3, body_len=16).encode()
    for off, val, code in [(0, 0x58, -201), (1, 3, -202), (4, 4, -203), (5, 3, -206), (6, 8, -204), (12, 0x80, -205)]:
        bad = bytearray(good)
        bad[off] = val
        fields = tool("parse", form, KEY.hex(), (bytes(bad) + bytes(16)).hex() if code != -205 else bytes(bad).hex())
        check(fields.split()[0] == str(code), "check form=%d offset=%d: %s" % (form, off, fields))

PROC.stdin.close()
check(PROC.wait() == 0, "tool exit code")
if failures:
    print("%d failures" % len(failures))
    sys.exit(1)
print("ok")
