#!/usr/bin/python3
"""Makes a 1080p H.264 clip with ffmpeg and writes its access units, each behind its
40-byte video head, as records (u32 LE length, frame type byte 1, frame) for bench_wbt.

/usr/bin/python3 bench/datachannel/make_clip_records.py OUT.rec [SECONDS]
"""
import os
import struct
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "peers", "media"))
import clips  # noqa: E402

out = sys.argv[1]
clips.WIDTH, clips.HEIGHT, clips.SECONDS, clips.GOP = 1920, 1080, int(sys.argv[2]) if len(sys.argv) > 2 else 10, 25
with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "clip.h264")
    # testsrc2 at a high rate gives frames of the sizes a 1080p camera sends (~8 Mbit/s and up).
    clips._ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=%d" % clips.SECONDS,
                   "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "8M",
                   "-x264-params", "keyint=25:min-keyint=25:scenecut=0:bframes=0", "-f", "h264", path])
    frames = clips.video_frames(path, "h264", 4)
with open(out, "wb") as f:
    for fr in frames:
        f.write(struct.pack("<IB", len(fr) + 1, 1) + fr)
print("%d frames, %d bytes" % (len(frames), sum(len(x) for x in frames)))
