"""A relay that never ends: on every channel it streams video frames without end, as fast
as the client takes them, all with one wall-clock seconds field (--flood-seconds) and
timestamps a millisecond apart that start again every block, so that they stay inside any
window the client asked for. The first frame of a block is a key frame carrying H.264
parameter sets (a recording's file can begin with it), the others tiny key frames of
--flood-bytes bytes of picture. No end of stream is ever sent.

    --flood [--flood-seconds 1700000002] [--flood-bytes 2] [--flood-audio]

--flood-audio puts an A-law sound frame (60 ms) after every picture."""
import asyncio
import struct

from . import wire

MEDIA_HEAD = struct.Struct("<IIB3x")
VIDEO_HEAD = struct.Struct("<HHHBx4x4xBB2x4x4x")
AUDIO_HEAD = struct.Struct("<HBBHHHHB3x")
BLOCK = 2000  # frames built once and sent again and again
# Sequence and picture parameter sets of a baseline 320x240 stream, then an IDR slice.
PARAMETER_SETS = bytes([0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1e, 0xab, 0xcd, 0, 0, 0, 1, 0x68, 0xce, 0x38, 0x80])
SLICE = bytes([0, 0, 0, 1, 0x65])


def add_arguments(ap):
    ap.add_argument("--flood", action="store_true", help="stream tiny frames without end (relay/flood.py)")
    ap.add_argument("--flood-seconds", type=int, default=1700000002)
    ap.add_argument("--flood-bytes", type=int, default=2, help="picture bytes after the slice start")
    ap.add_argument("--flood-audio", action="store_true")


def _video(seconds, ts, picture):
    return MEDIA_HEAD.pack(seconds, ts, 1) + VIDEO_HEAD.pack(320, 240, 1, 25, 4, 0) + picture


def _audio(seconds, ts):
    # One G.711 A-law sub-frame of 480 bytes (60 ms at 8 kHz) behind its 4-byte head.
    sub = struct.pack("<B3x", 3) + struct.pack("<HH", 0x0100, 240) + b"\xd5" * 480
    return MEDIA_HEAD.pack(seconds, ts, 1) + AUDIO_HEAD.pack(len(sub), 1, 16, 80, 1, 1, 960, 0) + sub


def block(args):
    """The packets of one block of frames, as one string of bytes."""
    out = []
    for i in range(BLOCK):
        picture = (PARAMETER_SETS if i == 0 else b"") + SLICE + bytes([0x88]) * max(args.flood_bytes, 1)
        out += wire.packets_of(_video(args.flood_seconds, i, picture), 1, 2 * i)
        if args.flood_audio:
            out += wire.packets_of(_audio(args.flood_seconds, i), 2, 2 * i + 1)
    return b"".join(out)


async def stream(conn):
    """Sends blocks until the client goes; counts them in the events."""
    data = block(conn.a)
    sent = 0
    conn.ev.write("flood", conn=conn.no, block_bytes=len(data), frames_per_block=BLOCK)
    while not conn.closed and not (conn.reader_task and conn.reader_task.done()):
        conn.sending_frame = True
        await conn.write_packet(data)
        conn.sending_frame = False
        sent += 1
        if sent % 50 == 0:
            conn.ev.write("flood_blocks", conn=conn.no, blocks=sent)
        await asyncio.sleep(0)
