"""Writes seed inputs for the video picture target: short H.265 and H.264 clips made by
ffmpeg at run time, cut into access units and wrapped in the media and video frame heads as
a device sends them, a size change mid-stream among them.
Usage: video_seeds.py <seeds dir>

An input is a setup byte (its low two bits pick who takes the pictures: 0 and 3 the
records, 1 a picture callback, 2 a planes callback), then frames, each a control byte, its
length (u16, little-endian) and the frame: 40-byte head, then one Annex-B access unit."""
import os
import struct
import subprocess
import sys
import tempfile

H264 = 3
H265 = 6


def encode(tmp, codec, size, frames, source="testsrc"):
    out = os.path.join(tmp, "clip")
    rate = 30
    if codec == H265:
        enc = ["-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "aud=1:bframes=0:log-level=error"]
    else:
        enc = ["-c:v", "libx264", "-preset", "ultrafast", "-x264-params", "aud=1:bframes=0"]
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"{source}{':' if '=' in source else '='}size={size}:rate={rate}", "-frames:v", str(frames)] + enc +
                   ["-crf", "45", "-pix_fmt", "yuv420p", "-f", "hevc" if codec == H265 else "h264", out], check=True)
    return access_units(open(out, "rb").read(), codec)


def access_units(stream, codec):
    """Cuts the stream before each access unit delimiter."""
    def is_aud(at):
        nal = stream[at + 4]
        return (nal >> 1) & 0x3F == 35 if codec == H265 else nal & 0x1F == 9
    cuts = [i for i in range(len(stream) - 4) if stream[i:i + 4] == b"\0\0\0\1" and is_aud(i)]
    cuts.append(len(stream))
    return [stream[a:b] for a, b in zip(cuts, cuts[1:])]


def frame(au, codec, width, height, ts, ctl=0, flags=0, key=0):
    media = struct.pack("<IIB3x", 1700000000, ts, key)
    video = struct.pack("<HHHBxIIBBxxII", width, height, 1, 30, 0, 0, codec, flags, 0, 0)
    body = media + video + au
    return bytes([ctl]) + struct.pack("<H", len(body)) + body


def stream(setup, parts):
    return bytes([setup]) + b"".join(parts)


def wrap(aus, codec, width, height, ts0=0, ctl=0, flags=0):
    return [frame(au, codec, width, height, ts0 + 33 * i, ctl, flags, 1 if i == 0 else 0) for i, au in enumerate(aus)]


def main():
    out = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        h265_small = encode(tmp, H265, "64x48", 4)
        h265_other = encode(tmp, H265, "96x64", 3)
        h264_small = encode(tmp, H264, "64x48", 4)
        h264_other = encode(tmp, H264, "48x80", 3)
        h265_big = encode(tmp, H265, "2002x1090", 1, "color=c=gray")
    seeds = {
        # Records read after every picture; the size changes with the head.
        "h265_change": stream(0, wrap(h265_small, H265, 64, 48, ctl=1) + wrap(h265_other, H265, 96, 64, 200, ctl=1)),
        # The head keeps announcing the first size while the stream changes it.
        "h265_head_stale": stream(0, wrap(h265_small, H265, 64, 48, ctl=3) + wrap(h265_other, H265, 64, 48, 200, ctl=3)),
        # Records left to fill (the oldest gives way), drained at the end by a short buffer first.
        "h264_records": stream(3, wrap(h264_small, H264, 64, 48) + wrap(h264_other, H264, 48, 80, 200, ctl=2)),
        # Planes held across the next picture and a decoder made again; odd trims, upside down.
        "h265_planes_hold": stream(2, wrap(h265_small, H265, 64, 48, ctl=0x04 | 0x08) +
                                   wrap(h265_other, H265, 96, 64, 200, ctl=0x04 | 0x10, flags=1)),
        "h264_planes_turn": stream(2, wrap(h264_small, H264, 64, 48, ctl=0x18 | 0x20, flags=1) +
                                   wrap(h264_other, H264, 48, 80, 200, ctl=0x04)),
        # NV12 chroma as a decoder plug-in gives it, with odd sizes and turned.
        "nv12_odd": stream(2, wrap(h265_small, H265, 64, 48, ctl=0x80 | 0x08 | 0x10) +
                           wrap(h265_other, H265, 96, 64, 200, ctl=0x80 | 0x08, flags=1)),
        # The packed copy to a picture callback, and the engine's I420 copy as the picture.
        "h264_picture_cb": stream(1, wrap(h264_small, H264, 64, 48, ctl=0x40 | 0x20) +
                                  wrap(h264_other, H264, 48, 80, 200, ctl=0x08)),
        # Codec values 4 and 7, and a head far smaller than the stream (its pictures refused).
        "codec_aliases": stream(0, wrap(h264_small, 4, 64, 48, ctl=1) + wrap(h265_small, 7, 64, 48, 200, ctl=1) +
                                wrap(h265_other, H265, 16, 16, 400, ctl=1)),
        # A picture above the records' 1920 x 1080, then a small one into the grown record.
        "h265_big": stream(0, wrap(h265_big, H265, 2002, 1090, ctl=1) + wrap(h265_small, H265, 64, 48, 100, ctl=3)),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
