"""Faulty packets for the online phase, each breaking one receive rule of the client.

build() returns (bytes to send, what to do next). "stall" means: send nothing more
on this connection (the client is expected to have given up on it), "close": close
it, "continue": carry on as usual. The cases in STREAMS go on sending: start_stream()
runs them as a task of the session.
"""
import struct
import time

from . import packet
from .packet import Header

NOTIFY_TEXT = b'<?xml version="1.0" encoding="utf-8"?><M Type="Event"><E ID="E_Test"/></M>\0'
SHORT_TEXT = b'<M Type="Event"/>\0'     # 18 bytes: one 24-byte DES body


def _hdr(sess, **kw):
    kw.setdefault("long_form", sess.long_form)
    kw.setdefault("msg_type", packet.MSG_NOTIFY)
    return Header(**kw)


def _good_notify(sess, crypt=0, text=NOTIFY_TEXT):
    return packet.build_packet(sess.cipher, sess.long_form, crypt, packet.MSG_NOTIFY, 0, text,
                               peer_type=5)


def build(case, sess, params=None):
    p = dict(params or {})
    cipher = sess.cipher
    long_form = sess.long_form

    def header_only(**kw):
        return _hdr(sess, **kw).encode()

    if case == "bad_sync":                      # -201
        return header_only(sync=int(p.get("sync", 0x58)), body_len=0), "stall"
    if case == "other_form_sync":               # -201: the sync byte of the other form
        return header_only(sync=packet.SYNC_SHORT if long_form else packet.SYNC_LONG), "stall"
    if case == "bad_version":                   # -202
        return header_only(version=int(p.get("version", 3))), "stall"
    if case == "bad_ctrlflag":                  # -203
        return header_only(crypt=int(p.get("crypt", 4)), body_len=16), "stall"
    if case == "bad_msg_type":                  # -204
        return header_only(msg_type=int(p.get("msg_type", 8)), body_len=16), "stall"
    if case == "length_top_bit":                # -205
        return header_only(body_len=0x80000000 | 16), "stall"
    if case == "bad_packet_type":               # -206
        return header_only(pkt_type=int(p.get("pkt_type", 3)), body_len=16), "stall"
    if case == "bad_block_len":                 # -207: a 24-byte body under AES (or XOR)
        crypt = int(p.get("crypt", 2))
        return header_only(crypt=crypt, body_len=24) + bytes(24), "stall"
    if case == "unpadded_body":                 # -207: XOR body not a multiple of 16
        return header_only(crypt=3, body_len=20) + bytes(20), "stall"
    if case == "des_24":                        # accepted: DES needs multiples of 8 only
        body = cipher.encrypt(1, SHORT_TEXT + bytes(24 - len(SHORT_TEXT)))
        return header_only(crypt=1, body_len=24) + body, "continue"
    if case == "huge_length":                   # below the top bit but far beyond any message
        n = int(p.get("length", 0x7FFFFFF0))
        return header_only(crypt=0, body_len=n) + bytes(int(p.get("send", 0))), "stall"
    if case == "short_header":                  # the connection ends inside a header
        n = int(p.get("bytes", 10))
        return _good_notify(sess)[:n], p.get("then", "close")
    if case == "short_body":                    # the connection ends inside a body
        pkt = _good_notify(sess)
        hl = packet.header_len(long_form)
        return pkt[:hl + int(p.get("bytes", 8))], p.get("then", "close")
    if case == "wrong_key":                     # decrypts to garbage on the client
        from .crypto import SessionCipher
        other = SessionCipher(bytes(range(16)))
        return packet.build_packet(other, long_form, int(p.get("crypt", 2)), packet.MSG_NOTIFY, 0,
                                   NOTIFY_TEXT, peer_type=5), "continue"
    if case == "no_nul":                        # a 32-byte body with no NUL anywhere
        head, tail = b'<M Type="Event"><E ID="N"/>', b"</M>"
        text = head + b" " * (32 - len(head) - len(tail)) + tail
        return header_only(crypt=0, body_len=32) + text, "continue"
    if case == "body_offset":                   # 24-byte form: the first N bytes are dropped
        n = int(p.get("offset", 4))
        body = packet.pad16(b"\xAA" * n + NOTIFY_TEXT)
        h = _hdr(sess, crypt=0, body_len=len(body))
        raw = bytearray(h.encode())
        struct.pack_into(">H", raw, 16, n)      # also written in the 76-byte form, where it is ignored
        return bytes(raw) + body, "continue"
    if case == "body_offset_beyond":            # offset at or past the end of the body
        body = packet.pad16(NOTIFY_TEXT)
        raw = bytearray(_hdr(sess, crypt=0, body_len=len(body)).encode())
        struct.pack_into(">H", raw, 16, len(body) + int(p.get("extra", 0)))
        return bytes(raw) + body, "continue"
    if case == "keepalive_with_length":         # a keepalive's length field is never read
        return header_only(pkt_type=packet.PKT_KEEPALIVE, msg_type=0, body_len=16), "continue"
    if case == "unsolicited_response":          # a response nobody asked for: dropped
        return packet.build_packet(cipher, long_form, 0, packet.MSG_RESPONSE,
                                   int(p.get("trans", 0x7FFFFFF0)), NOTIFY_TEXT), "continue"
    if case == "reports":                       # a burst of reports: a client keeps 2
        n = int(p.get("count", 3))
        out = b""
        for i in range(n):
            t = ('<?xml version="1.0" encoding="utf-8"?><M Type="ComRpt" Seq="%d"></M>\0' % i).encode()
            out += packet.build_packet(cipher, long_form, 0, packet.MSG_REPORT, 0, t, peer_type=5)
        return out, "continue"
    if case == "split_packet":                  # one good notify in two writes (see session)
        return _good_notify(sess, int(p.get("crypt", 3))), "continue"
    raise ValueError("unknown injection case %r" % case)


async def _request_flood(sess, p):
    """Platform requests of `size` bytes (1 MiB) each, sent as fast as the connection takes
    them, for `seconds` (20), `count` of them or until it closes; then a "flooded" record
    with the count."""
    size = max(int(p.get("size", 1 << 20)), 64)
    head = b'<?xml version="1.0" encoding="utf-8"?><M Type="ComReq"><C Type="C" OptID="C_Flood"/></M>'
    body = packet.pad16(head + b" " * max(size - len(head) - 1, 0) + b"\0")
    end = time.monotonic() + float(p.get("seconds", 20))
    count = p.get("count")
    sent = 0
    try:
        while not sess.closed and time.monotonic() < end and (count is None or sent < int(count)):
            trans = sess.server_trans
            sess.server_trans += 1
            # Header and body in one go (no await between): keepalives fall between requests.
            sess._send(Header(long_form=sess.long_form, msg_type=packet.MSG_REQUEST, trans_id=trans,
                              body_len=len(body), peer_type=5).encode())
            sess._send(body)
            sent += 1
            await sess.writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:    # the session's end cancels the task: the count is still written
        sess.record("flooded", requests=sent, size=len(body))


async def _held_body(sess, p):
    """A message of `length` bytes (16 MiB) announced whole and sent but for its last `hold`
    bytes (1), then nothing more on the connection; a "held" record once the client has
    taken what was sent."""
    n = int(p.get("length", 16 << 20))
    held = min(int(p.get("hold", 1)), n)
    sess.silent = True      # no keepalive may land inside the body
    sess._send(Header(long_form=sess.long_form, msg_type=int(p.get("msg_type", packet.MSG_NOTIFY)),
                      body_len=n, peer_type=5).encode())
    sess._send(bytes(n - held))
    try:
        await sess.writer.drain()
    except (ConnectionError, OSError):
        return
    sess.record("held", length=n, hold=held)


STREAMS = ["held_body", "request_flood"]


def start_stream(case, sess, params=None):
    """Starts a case of STREAMS as a task of the session: the caller (a control line, say)
    does not wait for the client to read what it sends."""
    run = {"held_body": _held_body, "request_flood": _request_flood}.get(case)
    if run is None:
        raise ValueError("unknown injection case %r" % case)
    sess.spawn(run(sess, dict(params or {})))


CASES = ["bad_sync", "other_form_sync", "bad_version", "bad_ctrlflag", "bad_msg_type",
         "length_top_bit", "bad_packet_type", "bad_block_len", "unpadded_body", "des_24",
         "huge_length", "short_header", "short_body", "wrong_key", "no_nul", "body_offset",
         "body_offset_beyond", "keepalive_with_length", "unsolicited_response", "reports",
         "split_packet"]
