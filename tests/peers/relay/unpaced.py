"""Relays that load their client instead of serving it: --unpaced sends the stream's frames
back to back in large writes (as fast as the client's socket takes them), --trickle-ms
sends the stream one byte at a time, a byte every N ms. Both loop the frames for as long as
the client stays."""
import asyncio
import time

from . import wire

# The frames' packets are written in pieces of about this size.
FLOOD_WRITE = 256 * 1024


def add_arguments(ap):
    ap.add_argument("--unpaced", action="store_true",
                    help="send the frames back to back without pacing, in large writes, looping")
    ap.add_argument("--trickle-ms", type=float, default=0,
                    help="send the stream one byte at a time, a byte every N ms, looping")


def wanted(args):
    return args.unpaced or args.trickle_ms > 0


def stream_bytes(relay, frames):
    """The packets of every frame once, numbered in order, as one blob (kept per relay)."""
    blob = getattr(relay, "unpaced_blob", None)
    if blob is None:
        blob = b"".join(p for n, (ftype, frame) in enumerate(frames) for p in wire.packets_of(frame, ftype, n))
        relay.unpaced_blob = blob
    return blob


async def serve(conn):
    """Streams to one connection until it goes."""
    a = conn.a
    blob = stream_bytes(conn.r, conn.frames)
    if not blob:
        return
    if a.unpaced:
        piece = blob * max(1, FLOOD_WRITE // len(blob))
        while True:
            conn.writer.write(piece)
            await conn.writer.drain()
            conn.last_send = time.monotonic()
    else:
        at = 0
        while True:
            conn.writer.write(blob[at:at + 1])
            await conn.writer.drain()
            conn.last_send = time.monotonic()
            at = (at + 1) % len(blob)
            await asyncio.sleep(a.trickle_ms / 1000.0)
