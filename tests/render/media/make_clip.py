"""Makes a test clip for the render tests: its frames with their 40-byte heads (a records
file) and FFmpeg's own decode of it, picture by picture, as packed I420, plain and turned
by 180 degrees (hflip,vflip).

Usage: make_clip.py --out DIR --codec h264|h265 [--size WxH] [--seconds S] [--slices N]
                    [--codec-value V] [--head-size WxH] [--turn INDEX ...] [--source NAME]
                    [--params P] [--sps FIELD=VALUE]
Writes DIR/frames.rec, DIR/pictures.yuv and DIR/turned.yuv. The default clip (320x240,
2 s, one slice) is the shared one of tests/peers/media/clips.py. --params adds encoder
parameters (x264's or x265's, e.g. ref=16); --sps rewrites a field of every sequence
parameter set (as FFmpeg's trace_headers names it) after encoding.
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MEDIA = os.path.join(HERE, "..", "..", "peers", "media")
sys.path.insert(0, MEDIA)

import clips  # noqa: E402
import frames  # noqa: E402
import parameter_sets  # noqa: E402

FFMPEG = "/usr/bin/ffmpeg"


def ffmpeg(args):
    subprocess.run([FFMPEG, "-hide_banner", "-loglevel", "error", "-y"] + args, check=True,
                   stdin=subprocess.DEVNULL)


def encode(path, codec, width, height, seconds, slices, source="testsrc", extra=""):
    if (width, height, seconds, source, extra) == (clips.WIDTH, clips.HEIGHT, clips.SECONDS, "testsrc", ""):
        return clips.make_h264(path, slices) if codec == "h264" else clips.make_h265(path)
    params = f"keyint={clips.GOP}:min-keyint={clips.GOP}:scenecut=0:bframes=0" + (":" + extra if extra else "")
    if codec == "h264":
        enc = ["-c:v", "libx264", "-x264-params", params + (f":slices={slices}" if slices > 1 else ""),
               "-f", "h264"]
    else:
        enc = ["-c:v", "libx265", "-x265-params", params + ":log-level=error", "-f", "hevc"]
    ffmpeg(["-f", "lavfi", "-i", f"{source}=size={width}x{height}:rate={clips.FPS}:duration={seconds}",
            "-pix_fmt", "yuv420p"] + enc + [path])
    return path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--codec", choices=["h264", "h265"], required=True)
    ap.add_argument("--size", default=f"{clips.WIDTH}x{clips.HEIGHT}")
    ap.add_argument("--seconds", type=float, default=clips.SECONDS)
    ap.add_argument("--slices", type=int, default=1)
    ap.add_argument("--codec-value", type=int)
    ap.add_argument("--head-size")
    ap.add_argument("--turn", type=int, nargs="*", default=[])
    ap.add_argument("--source", default="testsrc", choices=["testsrc", "smptebars"])
    ap.add_argument("--params", default="")
    ap.add_argument("--sps")
    a = ap.parse_args()
    width, height = (int(v) for v in a.size.split("x"))
    head_w, head_h = (int(v) for v in (a.head_size or a.size).split("x"))
    value = a.codec_value or (3 if a.codec == "h264" else 6)
    os.makedirs(a.out, exist_ok=True)
    stream = encode(os.path.join(a.out, "clip." + a.codec), a.codec, width, height,
                    int(a.seconds) if a.seconds == int(a.seconds) else a.seconds, a.slices, a.source, a.params)
    if a.sps:
        field, field_value = a.sps.rsplit("=", 1)
        rewritten = parameter_sets.rewrite_sps(stream, a.codec, field, int(field_value))
        stream = os.path.join(a.out, "rewritten." + a.codec)
        with open(stream, "wb") as f:
            f.write(rewritten)
    aus = clips.access_units(open(stream, "rb").read(), a.codec)
    recs = [frames.video_frame(au["data"], 0, i * 1000 // clips.FPS, au["key"], head_w, head_h, value,
                               flags=1 if i in a.turn else 0) for i, au in enumerate(aus)]
    frames.write_records(os.path.join(a.out, "frames.rec"), recs)
    fmt = "h264" if a.codec == "h264" else "hevc"
    ffmpeg(["-f", fmt, "-i", stream, "-f", "rawvideo", "-pix_fmt", "yuv420p",
            os.path.join(a.out, "pictures.yuv")])
    ffmpeg(["-f", fmt, "-i", stream, "-vf", "hflip,vflip", "-f", "rawvideo", "-pix_fmt", "yuv420p",
            os.path.join(a.out, "turned.yuv")])
    return 0


if __name__ == "__main__":
    sys.exit(main())
