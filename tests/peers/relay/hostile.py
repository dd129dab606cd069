"""Streams of a hostile camera (--hostile): frames whose size is what hurts a receiver that
holds first and counts later. Made at the relay's start with Debian's ffmpeg.

  lying-8k   H.265 whose video heads announce 320x240 over 8K (7680x4320) pictures: one
             key frame (VPS, SPS, PPS and an IDR picture of a flat grey), sent again and
             again; a decoder made for the heads' size would decode 8K pictures.
  keys-8mib  H.264 at 320x240 whose key frames are grown to 8 MiB each (the data channel's
             largest frame) by a filler NAL unit, which decoders skip; the pictures between
             stay small.
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "media"))

import clips  # noqa: E402
import frames as fmt  # noqa: E402

MODES = ("lying-8k", "keys-8mib")
MiB = 1024 * 1024
KEY_FRAME_BYTES = 8 * MiB  # the whole media frame: 40-byte head and access unit


def _lying_8k(tmp):
    path = os.path.join(tmp, "8k.h265")
    subprocess.run([clips.FFMPEG, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "color=c=gray:size=7680x4320:rate=25", "-frames:v", "1", "-pix_fmt", "yuv420p",
                    "-c:v", "libx265", "-preset", "ultrafast",
                    "-x265-params", "log-level=error:pools=1:frame-threads=1", "-f", "hevc", path],
                   check=True, stdin=subprocess.DEVNULL)
    return [(1, f) for f in clips.video_frames(path, "h265", 6, width=320, height=240)]


def _keys_8mib(tmp):
    clip = clips.make_h264(os.path.join(tmp, "clip.h264"))
    out = []
    for f in clips.video_frames(clip, "h264", 4):
        if f[8]:  # key frame: filler NAL unit (type 12) up to the frame's size, then its stop bit
            pad = KEY_FRAME_BYTES - len(f) - 5
            f = f + b"\x00\x00\x01\x0c" + b"\xff" * pad + b"\x80"
            assert len(f) == KEY_FRAME_BYTES
        out.append((1, f))
    return out


def frames(mode):
    """[(frame type, frame)] of the mode."""
    with tempfile.TemporaryDirectory(prefix="hostile-") as tmp:
        return {"lying-8k": _lying_8k, "keys-8mib": _keys_8mib}[mode](tmp)


if __name__ == "__main__":
    for mode in MODES:
        got = frames(mode)
        heads = {fmt.parse_video_frame(f)["width"] for _, f in got}
        print(mode, len(got), "frames, largest", max(len(f) for _, f in got), "bytes, head widths", heads)
