"""The built-in decoders against FFmpeg: each clip, cut into access units and decoded one unit
per call, gives one picture per unit from the first, and every picture's md5 equals FFmpeg's
framemd5 of the same clip (-pix_fmt yuv420p). Covers H.264 with one and four slices, H.265,
pictures cropped from their coded size, and formats the decoders refuse (4:4:4, 10-bit).
A decoder made for its first frame's head makes no larger picture: a stream coded beyond
the head's size (plus 16 each way) gives none, and its decoding allocates nothing of its
size; one within gives its pictures, with scaling lists, fields or sub-layers in its
parameter sets.

Usage: check_framemd5.py <video_decoder_tool>
"""
import hashlib
import itertools
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
MEDIA = os.path.join(HERE, "..", "..", "peers", "media")
sys.path.insert(0, MEDIA)

import clips  # noqa: E402
import frames  # noqa: E402

TOOL = sys.argv[1]
FFMPEG = "/usr/bin/ffmpeg"
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def framemd5(path, fmt):
    out = subprocess.run([FFMPEG, "-hide_banner", "-loglevel", "error", "-f", fmt, "-i", path,
                          "-pix_fmt", "yuv420p", "-f", "framemd5", "-"],
                         check=True, capture_output=True, text=True).stdout
    return [line.split(",")[-1].strip() for line in out.splitlines() if line and not line.startswith("#")]


def encode(path, codec, size, pix_fmt, extra="", frames_n=25):
    """`frames_n` pictures of testsrc at `size`, coded like the clips (key every 10, no
    B-frames), with `extra` encoder parameters; a single large picture at the encoder's
    fastest."""
    params = "keyint=10:min-keyint=10:scenecut=0:bframes=0" + (":" + extra if extra else "")
    preset = ["-preset", "ultrafast"] if frames_n == 1 else []
    if codec == "h264":
        enc = ["-c:v", "libx264"] + preset + ["-x264-params", params, "-f", "h264"]
    else:
        enc = ["-c:v", "libx265"] + preset + ["-x265-params", params + ":log-level=error", "-f", "hevc"]
    subprocess.run([FFMPEG, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc=size={size}:rate=25", "-frames:v", str(frames_n), "-pix_fmt", pix_fmt] + enc + [path],
                   check=True, stdin=subprocess.DEVNULL)
    return path


def run_tool(tmp, name, path, codec, codec_value, width, height):
    data = open(path, "rb").read()
    aus = clips.access_units(data, codec)
    recs = [frames.video_frame(a["data"], 0, i * 40, a["key"], width, height, codec_value)
            for i, a in enumerate(aus)]
    rec_path = os.path.join(tmp, name + ".rec")
    frames.write_records(rec_path, recs)
    out_path = os.path.join(tmp, name + ".yuv")
    r = subprocess.run([TOOL, rec_path, out_path], capture_output=True, text=True)
    return aus, r, out_path


def frame_lines(r):
    """The tool's line per frame, and its peak memory growth in KiB."""
    lines = r.stdout.splitlines()
    peak = [int(l.split()[1]) for l in lines if l.startswith("peak_growth_kb ")]
    return [l for l in lines if not l.startswith("peak_growth_kb ")], (peak[0] if peak else None)


def check_clip(tmp, name, path, codec, codec_value, width, height):
    aus, r, out_path = run_tool(tmp, name, path, codec, codec_value, width, height)
    check(r.returncode == 0, f"{name}: tool ran ({r.returncode}, {r.stderr.strip()[:200]})")
    lines, _ = frame_lines(r)
    pics = [l for l in lines if l.startswith("picture")]
    check(len(pics) == len(aus) and all(l == f"picture {width} {height}" for l in lines),
          f"{name}: one {width}x{height} picture for each of the {len(aus)} access units, from the first"
          f" (got {lines[:3]}...)")
    size = width * height * 3 // 2
    raw = open(out_path, "rb").read()
    ours = [hashlib.md5(raw[i:i + size]).hexdigest() for i in range(0, len(raw), size)]
    ref = framemd5(path, "h264" if codec == "h264" else "hevc")
    check(ours == ref, f"{name}: {len(ours)} picture md5 equal FFmpeg's framemd5 ({len(ref)} pictures)")


def check_refused(tmp, name, path, codec, codec_value, width, height):
    aus, r, _ = run_tool(tmp, name, path, codec, codec_value, width, height)
    lines, _ = frame_lines(r)
    check(r.returncode == 0 and len(lines) == len(aus) and set(lines) == {"none"},
          f"{name}: no picture handed out for any of the {len(aus)} units ({set(lines)})")


# A 4K picture alone is 12 MiB and its tables 4 MiB; refused before decoding, the decoder
# holds next to nothing.
REFUSED_PEAK_KB = 2 * 1024


def check_limit(tmp, name, size, codec, head, params="", frames_n=2):
    """A stream of `size` (WxH) whose heads announce `head`: pictures of its own size when it
    is coded within the head's size plus 16 each way, otherwise none, without its memory."""
    w, h = (int(v) for v in size.split("x"))
    hw, hh = (int(v) for v in head.split("x"))
    path = os.path.join(tmp, name.replace(" ", "_") + "." + codec)
    encode(path, codec, size, "yuv420p", params, frames_n)
    aus, r, _ = run_tool(tmp, name, path, codec, 3 if codec == "h264" else 6, hw, hh)
    lines, peak = frame_lines(r)
    coded_w, coded_h = -(-w // 16) * 16 if codec == "h264" else w, -(-h // 16) * 16 if codec == "h264" else h
    if coded_w <= hw + 16 and coded_h <= hh + 16:
        # B-frames hold the first pictures back for the decoder's reordering.
        delay = len(aus) - len(list(itertools.dropwhile(lambda l: l == "none", lines)))
        check(r.returncode == 0 and delay <= 2 and lines[delay:] == [f"picture {w} {h}"] * (len(aus) - delay) != [],
              f"{name}: {size} under a {head} head gives its pictures ({lines[:3]}... of {len(aus)})")
    else:
        check(r.returncode == 0 and lines == ["none"] * len(aus) and peak is not None and peak < REFUSED_PEAK_KB,
              f"{name}: {size} under a {head} head gives no picture, and its decoding grew the peak"
              f" memory by {peak} KiB (bound {REFUSED_PEAK_KB})")


def main():
    tmp = tempfile.mkdtemp(prefix="vdec-")
    try:
        check_clip(tmp, "h264 one slice", clips.make_h264(os.path.join(tmp, "single.h264")),
                   "h264", 4, clips.WIDTH, clips.HEIGHT)
        check_clip(tmp, "h264 four slices", clips.make_h264(os.path.join(tmp, "slices.h264"), slices=4),
                   "h264", 3, clips.WIDTH, clips.HEIGHT)
        check_clip(tmp, "h265", clips.make_h265(os.path.join(tmp, "clip.h265")),
                   "h265", 6, clips.WIDTH, clips.HEIGHT)
        # Coded in whole macroblocks (or coding units) and cropped back by the stream.
        check_clip(tmp, "h264 cropped 202x122", encode(os.path.join(tmp, "crop.h264"), "h264", "202x122",
                                                       "yuv420p"), "h264", 5, 202, 122)
        check_clip(tmp, "h265 cropped 202x122", encode(os.path.join(tmp, "crop.h265"), "h265", "202x122",
                                                       "yuv420p"), "h265", 7, 202, 122)
        check_refused(tmp, "h264 4:4:4", encode(os.path.join(tmp, "444.h264"), "h264", "160x96",
                                                "yuv444p"), "h264", 3, 160, 96)
        check_refused(tmp, "h265 10-bit", encode(os.path.join(tmp, "10bit.h265"), "h265", "160x96",
                                                 "yuv420p10le"), "h265", 6, 160, 96)
        # The limit at its edge from both sides, and streams far beyond it.
        for codec in ("h264", "h265"):
            check_limit(tmp, codec + " 16 beyond", "336x256", codec, "320x240")
            check_limit(tmp, codec + " 32 wider", "352x240", codec, "320x240")
            check_limit(tmp, codec + " 32 taller", "320x272", codec, "320x240")
            check_limit(tmp, codec + " 4K", "3840x2160", codec, "320x240", frames_n=1)
        # Parameter sets with scaling lists, fields, several sub-layers.
        check_limit(tmp, "h264 scaling lists", "320x240", "h264", "320x240", "cqm=jvt")
        check_limit(tmp, "h264 scaling lists 4K", "3840x2160", "h264", "320x240", "cqm=jvt", frames_n=1)
        check_limit(tmp, "h264 fields", "320x240", "h264", "320x240", "interlaced=1")
        check_limit(tmp, "h265 sub-layers", "320x240", "h265", "320x240", "bframes=3:temporal-layers=1", frames_n=10)
        check_limit(tmp, "h265 sub-layers 4K", "3840x2160", "h265", "320x240", "bframes=3:temporal-layers=1",
                    frames_n=1)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
