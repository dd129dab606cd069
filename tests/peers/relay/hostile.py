"""Streams of a hostile camera (--hostile): frames whose size is what hurts a receiver that
holds first and counts later. Made at the relay's start with Debian's ffmpeg.

  lying-8k   H.265 whose video heads announce 320x240 over 8K (7680x4320) pictures: one
             key frame (VPS, SPS, PPS and an IDR picture of a flat grey), sent again and
             again; a decoder made for the heads' size would decode 8K pictures.
  keys-8mib  H.264 at 320x240 whose key frames are grown to 8 MiB each (the data channel's
             largest frame) by a filler NAL unit, which decoders skip; the pictures between
             stay small.
  deep-16    1080p H.265 (heads saying so) whose P pictures each refer to the 15 before
             them, and whose parameter sets say so: a decoder keeps 16 pictures and more.
  deep-16-as-1  the same stream whose parameter sets announce a buffer of one picture.
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "media"))

import clips  # noqa: E402
import frames as fmt  # noqa: E402
import parameter_sets  # noqa: E402

MODES = ("lying-8k", "keys-8mib", "deep-16", "deep-16-as-1")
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


def _deep(tmp, announced=None):
    path = os.path.join(tmp, "deep.h265")
    subprocess.run([clips.FFMPEG, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=size=1920x1080:rate=25", "-frames:v", "25", "-pix_fmt", "yuv420p",
                    "-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                    "ref=16:keyint=25:bframes=0:allow-non-conformance=1:log-level=error:pools=1:frame-threads=1",
                    "-f", "hevc", path], check=True, stdin=subprocess.DEVNULL)
    if announced is not None:
        data = parameter_sets.rewrite_sps(path, "h265", "sps_max_dec_pic_buffering_minus1[0]", announced - 1)
        with open(path, "wb") as f:
            f.write(data)
    return [(1, f) for f in clips.video_frames(path, "h265", 6, width=1920, height=1080)]


def frames(mode):
    """[(frame type, frame)] of the mode."""
    with tempfile.TemporaryDirectory(prefix="hostile-") as tmp:
        return {"lying-8k": _lying_8k, "keys-8mib": _keys_8mib, "deep-16": _deep,
                "deep-16-as-1": lambda t: _deep(t, 1)}[mode](tmp)


if __name__ == "__main__":
    for mode in MODES:
        got = frames(mode)
        heads = {fmt.parse_video_frame(f)["width"] for _, f in got}
        print(mode, len(got), "frames, largest", max(len(f) for _, f in got), "bytes, head widths", heads)
