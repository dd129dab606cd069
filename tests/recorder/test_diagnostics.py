"""The console of a recording into MP4 through libDremon.so: FFmpeg's lines (the AAC
encoder's, the AAC decoder's on broken input) never reach stderr; they come as the library's
own diagnostic lines on stdout, a repeated line counted rather than printed again, at most
20 lines a second.

  test_diagnostics.py DREMON_PUMP
"""

import math
import os
import random
import subprocess
import sys
import tempfile
import time

import recmedia as rm
from recmedia import check


def run(tool, out, records, tmp):
    script = os.path.join(tmp, "script.records")
    rm.frames.write_records(script, records)
    r = subprocess.run([tool, out, script], capture_output=True, text=True, timeout=240)
    if r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (tool, r.returncode, r.stderr[-3000:]))
    return r


def garbled(frames, seed=7):
    """The same AAC frames with every ADTS frame's coded bits (after its 7-byte header)
    replaced by noise of the same length."""
    rnd = random.Random(seed)
    out = []
    for f in frames:
        head, item = f[:28], f[28:]
        adts = item[8:]
        noise = bytes(rnd.randrange(256) for _ in range(len(adts) - 7))
        out.append(head + item[:8] + adts[:7] + noise)
    return out


def main():
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        aus = rm.access_units(rm.clips.make_h264(os.path.join(tmp, "v.h264"), width=160, height=120, seconds=1), "h264")
        vf = rm.video_frames(aus, 3, width=160, height=120)
        tone, _, _ = rm.audio_clips.make("aac8", 440, 1, rm.FIRST_TS, rm.FIRST_SECONDS)

        # A clean recording (as a download makes): nothing on stderr.
        r = run(tool, os.path.join(tmp, "clean.mp4"), rm.script(vf, tone), tmp)
        check("clean AAC into MP4: nothing on stderr", r.stderr == "", r.stderr[-500:])
        check("clean AAC into MP4: the file holds its audio",
              sorted(s["codec_type"] for s in rm.streams(os.path.join(tmp, "clean.mp4"))) == ["audio", "video"])

        # Broken AAC, a frame after another: the decoder's complaints come on stdout as the
        # library's lines, each distinct line once, and never on stderr.
        long_tone, _, _ = rm.audio_clips.make("aac8", 440, 12, rm.FIRST_TS, rm.FIRST_SECONDS)
        broken = garbled(long_tone)
        started = time.monotonic()
        r = run(tool, os.path.join(tmp, "broken.mp4"), rm.script(vf, broken), tmp)
        elapsed = time.monotonic() - started
        lines = [l for l in r.stdout.splitlines() if l.startswith("FFmpeg ")]
        check("broken AAC: nothing on stderr", r.stderr == "", r.stderr[-500:])
        check("broken AAC: FFmpeg's complaints are the library's lines",
              any(l.startswith(("FFmpeg error: [aac @", "FFmpeg warning: [aac @")) for l in lines), str(lines[:5]))
        check("broken AAC: no line printed twice in a row", all(a != b for a, b in zip(lines, lines[1:])),
              str(lines[:10]))
        # About 90 frames, most with a complaint or two, pumped in a second or so: at most 20
        # lines a second go out (the rest are counted, the count said with the next line).
        check("broken AAC: at most 20 lines a second",
              20 <= len(lines) <= 20 * (math.ceil(elapsed) + 1), "%d lines in %.1f s" % (len(lines), elapsed))
    rm.finish()


if __name__ == "__main__":
    main()
