"""Writes seed inputs for the fuzz targets of the platform's wire formats, built with the
simulated peers' own writers (not ours): signalling packet streams under both header forms
and every cipher, registration answers (redirects, challenges with their extension and the
first packets), media channel packets and datagrams, and media frames of every kind.
Usage: wire_seeds.py <packets dir> <register dir> <wbt dir> <frames dir>"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
sys.path.insert(0, os.path.join(HERE, "..", "peers", "media"))
from cas import crypto, packet  # noqa: E402
import frames  # noqa: E402

KEY = bytes(range(16))
DOC = b'<?xml version="1.0" encoding="utf-8"?><M Type="ComRsp"><C SPError="0"><Res Error="0"/></C></M>\0'


def stream(long_form, cipher):
    """A few packets of every message type and cipher, and a keepalive between them."""
    out = b""
    for crypt in range(4):
        for msg_type in (1, 2, 3, 4, 5):
            out += packet.build_packet(cipher, long_form, crypt, msg_type, 0, DOC, peer_type=5, peer_id=b"P1")
        out += packet.keepalive(long_form)
    if not long_form:  # the 24-byte form's body offset (a device's destination block)
        out += packet.build_packet(cipher, False, 3, 3, 1, DOC, addr_block=packet.addr_block(201, b"PU-1"))
    return out


def write(folder, name, data):
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main():
    packets_dir, register_dir, wbt_dir, frames_dir = sys.argv[1:5]
    cipher = crypto.SessionCipher(KEY)
    for long_form in (False, True):
        # fuzz_nk_packets: the header form, the key, then the stream.
        write(packets_dir, "form%d" % long_form, bytes([long_form]) + KEY + stream(long_form, cipher))

    redirect = b'<Redirect Error="0"><Server Addr="127.0.0.1:7000"></Server></Redirect>'
    write(register_dir, "redirect", b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(redirect) + redirect)
    write(register_dir, "redirect_error", b"HTTP/1.0 200 OK\r\nContent-Length: 22\r\n\r\n<Redirect Error=\"5\"/>")
    pw_hash = crypto.password_hash("pw")
    challenge = bytes(32)
    session = crypto.SessionCipher(crypto.session_key(pw_hash, challenge))
    for platform in (0, 1):
        ext = struct.pack(">HHBBBBi", 10, 30, platform, 0, 0, 3, 7) + b"CU-0000000000000001".ljust(28, b"\0")
        answer = bytes([2, 0, 0, 0]) + struct.pack(">i", 0) + challenge + bytes(16)
        write(register_dir, "challenge%d" % platform, answer + struct.pack(">iI", 0, len(ext)) + ext +
              stream(bool(platform), session))
    write(register_dir, "refused", bytes([2, 0, 0, 0]) + struct.pack(">i", 0) + challenge + bytes(16) +
          struct.pack(">i", 2))

    video = frames.video_frame(b"\0\0\0\1\x67\x42\0\x1e\0\0\0\1\x68\xce\x3c\x80\0\0\0\1\x65\x88\x84" + bytes(40),
                               1, 40, True, 320, 240, 4)
    gps = frames.gps_frame(1, 2, 117.3, 31.7, 90, 36, 50, 1, 100)
    audio = frames.variable_audio_frame([bytes(range(20)), bytes(30)], 12)
    # fuzz_wbt_wire: byte 0 even: a TCP stream; odd: datagrams (bit 1: a device channel).
    tcp = b"".join(b"".join(frames.packetize(f, t, n)) for n, (f, t) in enumerate([(video, 1), (audio, 2), (gps, 4)]))
    write(wbt_dir, "tcp", b"\0" + tcp + frames.PACKET_HEAD.pack(2, 10, 1, 1, 0, 0))
    dgrams = [frames.udd1(7, video, 1, 0), frames.udd1(7, gps, 4, 1),
              b'<UCRsp Token="t" ErrorCode="0" SessionID="7" AliveInterval="5" TimeOutInterval="30"/>']
    write(wbt_dir, "udd1", b"\1" + b"".join(struct.pack("<H", len(d)) + d for d in dgrams))
    pieces, _ = frames.udd2(9, video + bytes(3000), 1, 0, 65534)
    write(wbt_dir, "udd2", b"\3" + b"".join(struct.pack("<H", len(d)) + d for d in pieces))
    # fuzz_frame_heads: one frame of each kind.
    for name, f in (("video", video), ("audio", audio), ("gps", gps)):
        write(frames_dir, name, f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
