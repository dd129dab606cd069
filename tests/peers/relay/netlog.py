"""The relay's network log role (--netlog): a producer's log console reached through the
relay. A connection whose opening document comes WITHOUT the NUL that media channels send
is a network log channel: it is answered with byte 0, the console texts that come in type-10
packets are put together and recorded, and the command lines of --netlog-send are sent
back, each (ending in CR LF) once the console has shown its prompt "YST:>" since the last.

Checks (violation events): the opening head as a media channel's (Content-Length without a
NUL), the document exactly '<Root Token="..." />'; packets of version 2, type 0 (an all-zero
8-byte heartbeat) or 10, key flag 1, at most 1024 bytes; the 20-byte frame head on each
text's first piece (FF FF 00 00 00 00 00 03, then twelve bytes 0 but the key flag 1); no
piece without a first; each text ending in its NUL.

Events: netlog_request (token_ok, token_len, exact, attrs; never the token), netlog_packet
(type, first, last, key, length, text_bytes), netlog_heartbeat, netlog_text (text),
netlog_sent (line), violation, closed.
"""
import asyncio
import re
import time

from . import wire

FRAME_HEAD = bytes.fromhex("ffff000000000003" "000000000000000001000000")
MAX_PACKET = 1024
PROMPT = b"YST:>"


def command_packet(line):
    """One command line as the platform sends it: a single type-10 piece with both flags."""
    payload = FRAME_HEAD + line
    return wire.packet(wire.T_FRAME, 1, 1, 1, payload)


async def serve(conn, body):
    """Serves a network log channel on an accepted connection whose body is `body`."""
    ev, a = conn.ev, conn.a
    text = body.decode("utf-8", "replace")
    m = re.fullmatch(r'<Root Token="([^"]*)" />', text)
    token = m.group(1) if m else None
    if token is None:
        ev.write("violation", conn=conn.no, what="net log document %r" % re.sub(r'Token="[^"]*"', 'Token="*"', text))
        m2 = re.search(r'Token="([^"]*)"', text)
        token = m2.group(1) if m2 else None
    kind = conn.r.tokens.kind_of(token)
    ev.write("netlog_request", conn=conn.no, token_ok=kind is not None, token_len=len(token or ""),
             exact=m is not None, body_len=len(body))
    if kind is None:
        await conn.send(bytes([a.refuse_byte]))
        ev.write("refused", conn=conn.no, answer=a.refuse_byte)
        await asyncio.sleep(0.2)
        return
    await conn.send(b"\0")
    to_send = list(a.netlog_send)
    transcript = b""  # console output since the last command sent
    pieces = None     # the text being put together
    try:
        while True:
            head = await conn.reader.readexactly(8)
            version, ptype, first, last, key, length = wire.PACKET_HEAD.unpack(head)
            payload = await conn.reader.readexactly(length) if length else b""
            if ptype == wire.T_KEEPALIVE:
                if head != bytes(8):
                    ev.write("violation", conn=conn.no, what="heartbeat %s" % head.hex())
                ev.write("netlog_heartbeat", conn=conn.no)
                continue
            if version != 2 or ptype != wire.T_FRAME or key != 1 or len(head) + length > MAX_PACKET:
                ev.write("violation", conn=conn.no, what="packet %s" % head.hex())
            textpart = payload
            if first:
                if payload[:20] != FRAME_HEAD:
                    ev.write("violation", conn=conn.no, what="frame head %s" % payload[:20].hex())
                textpart = payload[20:]
                if pieces is not None:
                    ev.write("violation", conn=conn.no, what="text without its last piece")
                pieces = b""
            elif pieces is None:
                ev.write("violation", conn=conn.no, what="piece without a first")
                pieces = b""
            pieces += textpart
            ev.write("netlog_packet", conn=conn.no, type=ptype, first=first, last=last, key=key, length=length,
                     text_bytes=len(textpart))
            if not last:
                continue
            if not pieces.endswith(b"\0"):
                ev.write("violation", conn=conn.no, what="text without its NUL")
            done = pieces.rstrip(b"\0")
            pieces = None
            ev.write("netlog_text", conn=conn.no, text=done.decode("latin-1"))
            transcript += done
            if to_send and PROMPT in transcript:
                line = to_send.pop(0)
                transcript = b""
                await conn.send(command_packet(line.encode("latin-1") + b"\r\n"))
                ev.write("netlog_sent", conn=conn.no, line=line, t_sent=round(time.time(), 3))
    except (asyncio.IncompleteReadError, ConnectionError):
        ev.write("closed", conn=conn.no, by="client")


def is_netlog(args, body):
    return getattr(args, "netlog", False) and not body.endswith(b"\0")


def add_arguments(ap):
    ap.add_argument("--netlog", action="store_true",
                    help="serve openings without a NUL as network log channels")
    ap.add_argument("--netlog-send", action="append", default=[], metavar="LINE",
                    help="a command line for the console, sent after its prompt (repeatable)")

