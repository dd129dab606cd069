"""The built-in decoders against FFmpeg: each clip, cut into access units and decoded one unit
per call, gives one picture per unit from the first, and every picture's md5 equals FFmpeg's
framemd5 of the same clip (-pix_fmt yuv420p). Covers H.264 with one and four slices, H.265,
pictures cropped from their coded size, and formats the decoders refuse (4:4:4, 10-bit).
A decoder made for its first frame's head makes no larger picture: a stream coded beyond
the head's size (plus 16 each way) gives none, and its decoding allocates nothing of its
size; one within gives its pictures, with scaling lists, fields or sub-layers in its
parameter sets. A decoder keeps no more pictures than its parameter sets announce: 1080p
streams of 16 reference pictures grow its memory past a 1080p decoder's six pictures but
within what the gateway charges for the buffer their parameter sets announce (as FFmpeg
reads them), and the same H.265 stream whose parameter sets announce a buffer of one
picture stays within the six.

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
import parameter_sets  # noqa: E402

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


def run_tool(tmp, name, path, codec, codec_value, width, height, env=None):
    data = open(path, "rb").read()
    aus = clips.access_units(data, codec)
    recs = [frames.video_frame(a["data"], 0, i * 40, a["key"], width, height, codec_value)
            for i, a in enumerate(aus)]
    rec_path = os.path.join(tmp, name.replace(" ", "_") + ".rec")
    frames.write_records(rec_path, recs)
    out_path = os.path.join(tmp, name.replace(" ", "_") + ".yuv")
    r = subprocess.run([TOOL, rec_path, out_path], capture_output=True, text=True, env=env)
    return aus, r, out_path


def tool_figures(r):
    """The tool's figures after its frame lines: {name: value}."""
    return {l.split()[0]: int(l.split()[1]) for l in r.stdout.splitlines()
            if l.startswith(("peak_growth_kb ", "dpb ", "pictures ", "shadow_eighths "))}


def frame_lines(r):
    """The tool's line per frame, and its peak memory growth in KiB."""
    lines = [l for l in r.stdout.splitlines() if l == "none" or l.startswith("picture ")]
    return lines, tool_figures(r).get("peak_growth_kb")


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


# What the gateway charges a decoder (MemoryBudget::decoder_bytes): 8 MiB and six pictures
# of the head's size, or when that is more 4 MiB and, for the pictures the decoder may keep
# (the announced buffer and two) and the stream's tables, a picture and nine sixteenths each.
def charged_kb(width, height, dpb):
    picture = width * height * 3 // 2
    return max(8 * 1024 * 1024 + 6 * picture, 4 * 1024 * 1024 + (dpb + 3) * (picture + picture * 9 // 16)) // 1024


def check_depth(tmp, name, codec, params, rewrite=None):
    """A 1080p stream of `params` (its SPS field rewritten when `rewrite` is (field, value)),
    decoded with the sanitizer's quarantine off, so that freed memory is not counted: the
    buffer its parameter sets announce read as FFmpeg reads it, no more pictures than that
    and two, and the memory within the gateway's charge for them. Returns the peak growth
    and the pictures given."""
    path = encode(os.path.join(tmp, name.replace(" ", "_") + "." + codec), codec, "1920x1080", "yuv420p",
                  params, frames_n=20)
    if rewrite:
        data = parameter_sets.rewrite_sps(path, codec, *rewrite)
        with open(path, "wb") as f:
            f.write(data)
    field = "max_dec_frame_buffering" if codec == "h264" else "sps_max_dec_pic_buffering_minus1[0]"
    dpb = parameter_sets.sps_field(path, codec, field) + (codec == "h265")
    options = os.environ.get("ASAN_OPTIONS")
    env = dict(os.environ, ASAN_OPTIONS=(options + ":" if options else "") + "quarantine_size_mb=0")
    aus, r, _ = run_tool(tmp, name, path, codec, 3 if codec == "h264" else 6, 1920, 1080, env)
    lines, _ = frame_lines(r)
    got = tool_figures(r)
    # Under the sanitizer, its shadow of the memory watched (an eighth) comes on top.
    peak, bound = got.get("peak_growth_kb", -1), charged_kb(1920, 1080, dpb) * (8 + got.get("shadow_eighths", 0)) // 8
    check(r.returncode == 0 and got.get("dpb") == dpb and 0 < got.get("pictures", 0) <= dpb + 2,
          f"{name}: a buffer of {got.get('dpb')} read (FFmpeg reads {dpb}), {got.get('pictures')} pictures kept"
          f" at most (bound {dpb + 2})")
    check(0 < peak <= bound, f"{name}: decoding grew the peak memory by {peak // 1024} MiB, within the"
          f" {bound // 1024} MiB charged for a buffer of {dpb} (with the sanitizer's shadow)")
    return peak, lines.count("picture 1920 1080"), len(aus)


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
        # The pictures a decoder keeps, against what the gateway charges for them.
        six = charged_kb(1920, 1080, 0)
        for codec, params in (("h264", "ref=16:keyint=40"), ("h265", "ref=16:keyint=40:allow-non-conformance=1")):
            peak, given, units = check_depth(tmp, codec + " 16 references", codec, params)
            check(peak > six and given == units, f"{codec} 16 references: all {units} pictures given, the memory"
                  f" past a 1080p decoder's six pictures ({six // 1024} MiB)")
        _, given, units = check_depth(tmp, "h265 16 references announced as 1", "h265",
                                      "ref=16:keyint=40:allow-non-conformance=1",
                                      ("sps_max_dec_pic_buffering_minus1[0]", 0))
        check(0 < given < units, f"h265 16 references announced as 1: {given} of {units} pictures given, none"
              f" whose slices name more than the buffer announced")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
