#!/usr/bin/python3
"""Makes one camera's media for bench_zrp_media: a 1080p H.264 clip at 4 Mbit/s (ffmpeg,
libx264, 25 fps, a key frame every 25) cut into access units, and a 440 Hz tone as G.711
A-law voice frames of 60 ms, both as records files (u32 LE length, then the record):
video records are a key-flag byte and the access unit, audio records one voice frame.

/usr/bin/python3 bench/producer/make_camera.py VIDEO.rec AUDIO.rec [SECONDS]
"""
import os
import struct
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "peers", "media"))
import clips  # noqa: E402
import tones  # noqa: E402

video_out, audio_out = sys.argv[1], sys.argv[2]
seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 10
with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "clip.h264")
    clips._ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=%d" % seconds,
                   "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "4M", "-maxrate", "4M",
                   "-bufsize", "4M", "-x264-params", "keyint=25:min-keyint=25:scenecut=0:bframes=0", "-f", "h264",
                   path])
    with open(path, "rb") as f:
        aus = clips.access_units(f.read(), "h264")
with open(video_out, "wb") as f:
    for a in aus:
        rec = bytes([1 if a["key"] else 0]) + a["data"]
        f.write(struct.pack("<I", len(rec)) + rec)
voice = tones.voice_frames(tones.g711(tones.sine_pcm(440, seconds), "alaw"))
with open(audio_out, "wb") as f:
    for v in voice:
        f.write(struct.pack("<I", len(v)) + v)
print("%d pictures, %d bytes; %d audio frames" % (len(aus), sum(len(a["data"]) for a in aus), len(voice)))
