"""The seams of a recording split by time, through libDremon.so, judged by ffprobe and
ffmpeg: on real groups of pictures (a key frame every 25, audio between), every frame lands
in exactly one file, each file begins with a key frame and holds the source's pictures of
its span, and the audio of the files together is the audio pumped.

  test_seams.py DREMON_PUMP mp4|avi
"""

import os
import sys
import tempfile

import recmedia as rm
from recmedia import check

GOP, FRAMES, W, H = 25, 75, 160, 120
BLOCK = 480            # PCM samples of one G.711 frame (60 ms)
AAC_BLOCK = 1024       # samples of one AAC block at 8000 Hz


def source_md5(aus, tmp):
    src = os.path.join(tmp, "segment.h264")
    with open(src, "wb") as f:
        f.write(b"".join(a["data"] for a in aus))
    return rm.framemd5(src)


def main():
    tool, kind = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as tmp:
        aus = rm.access_units(rm.clips.make_h264(os.path.join(tmp, "gop.h264"), width=W, height=H,
                                                 seconds=FRAMES / rm.clips.FPS, gop=GOP), "h264")
        check("source: %d pictures, key frames every %d" % (FRAMES, GOP),
              len(aus) == FRAMES and [i for i, a in enumerate(aus) if a["key"]] == list(range(0, FRAMES, GOP)))
        # The wall clock runs five times too fast: with a split length of 1 s the limit is
        # passed at pictures 10 and 35, 15 pictures before the key frames at 25 and 50.
        vf = [rm.frames.video_frame(a["data"], rm.FIRST_SECONDS + i // 5, rm.FIRST_TS + 40 * i, a["key"], W, H, 3,
                                    rate=rm.clips.FPS) for i, a in enumerate(aus)]
        af, _, _ = rm.audio_clips.make("g711a", 440, FRAMES / rm.clips.FPS, rm.FIRST_TS, rm.FIRST_SECONDS)
        d = os.path.join(tmp, "out")
        os.makedirs(d)
        res = rm.pump(tool, os.path.join(d, "rec." + kind), rm.script(vf, af), tmp, "--split", 1)
        check(f"{kind}: every frame taken (0), the files finished",
              res["close"] == 0 and [rc for _, rc in res["rc"]] == [0] * (len(vf) + len(af)),
              str(sorted(set(res["rc"]))))
        names = ["rec.%s" % kind, "rec_1.%s" % kind, "rec_2.%s" % kind]
        check(f"{kind}: split into {names}", sorted(os.listdir(d)) == sorted(names), str(sorted(os.listdir(d))))
        pumped = len(af) * BLOCK
        samples = 0
        for k, n in enumerate(names):
            path = os.path.join(d, n)
            if not os.path.exists(path):
                continue
            span = aus[k * GOP:(k + 1) * GOP]
            if kind == "mp4":
                pk = rm.packets(path, "v")
                check(f"{n}: {GOP} packets, the first a key frame", len(pk) == GOP and "K" in pk[0]["flags"],
                      "%d packets" % len(pk))
                copied = rm.copied_video(path, os.path.join(tmp, "copied.h264"), False)
                check(f"{n}: pictures {k * GOP}-{(k + 1) * GOP - 1} of the source", rm.framemd5(copied) ==
                      source_md5(span, tmp))
            else:
                check(f"{n}: pictures {k * GOP}-{(k + 1) * GOP - 1} of the source", rm.framemd5(path) ==
                      source_md5(span, tmp))
            left = rm.pcm_of(path)[0]
            ok, f = rm.is_tone(left, 8000, 440)
            check(f"{n}: its audio is the tone", ok, "%.1f Hz" % f)
            samples += len(left)
        # AVI: each later file may begin with up to one silence block (its first audio frame
        # is placed at its time after the key frame). MP4: each file's AAC ends padded to a
        # whole block.
        slack = (len(names) - 1) * BLOCK if kind == "avi" else len(names) * AAC_BLOCK
        check(f"{kind}: the files' audio together is the audio pumped", pumped <= samples <= pumped + slack,
              "%d samples for %d pumped" % (samples, pumped))
    rm.finish()


if __name__ == "__main__":
    main()
