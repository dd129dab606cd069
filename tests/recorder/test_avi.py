"""AVI files of the AVI recorder and of libDremon.so's AVI writer, judged by ffprobe, ffmpeg
and sox.

  test_avi.py AVIREC_PUMP recorder   the recorder: codecs, fillers, gaps, streams, refusals
  test_avi.py DREMON_PUMP adapter    Dremon's AVI files: split by time, video and tone kept
"""

import os
import subprocess
import sys
import tempfile

import recmedia as rm
from recmedia import check

FPS = rm.clips.FPS


def tag_of(path):
    s = [s for s in rm.streams(path) if s["codec_type"] == "video"]
    return s[0].get("codec_tag_string") if s else None


def video_md5(path, hevc):
    """Decoded pictures, one per real picture: filler samples give none."""
    return rm.framemd5(path, *(["-c:v", "hevc"] if hevc else []))


def source_md5(aus, tmp, hevc):
    src = os.path.join(tmp, "source." + ("hevc" if hevc else "h264"))
    with open(src, "wb") as f:
        f.write(b"".join(a["data"] for a in aus))
    return rm.framemd5(src)


def audio_streams(path):
    return [s for s in rm.streams(path) if s["codec_type"] == "audio"]


def extract_wav(path, stream, out):
    subprocess.run([rm.FFMPEG, "-v", "error", "-y", "-i", path, "-map", "0:a:%d" % stream, "-c", "copy", out],
                   check=True)
    return out


def sox_stat(path, *trim):
    r = subprocess.run(["sox", path, "-n"] + (["trim"] + [str(t) for t in trim] if trim else []) + ["stat"],
                       capture_output=True, text=True)
    out = {}
    for line in r.stderr.splitlines():
        if ":" in line:
            k, v = line.split(":", 1)
            try:
                out[k.strip()] = float(v.split()[0])
            except (ValueError, IndexError):
                pass
    return out


def recorder(tool, tmp):
    p = lambda n: os.path.join(tmp, n)
    h264 = rm.access_units(rm.clips.make_h264(p("a.h264")), "h264")
    h265 = rm.access_units(rm.clips.make_h265(p("a.h265")), "h265")

    # Video of every codec: the handler FOURCC, key flags, the source's pictures; pumping
    # starts with inter frames, which wait for the first key frame (-3).
    for name, aus, codec, fourcc in (("h264", h264, 3, "H264"), ("s265", h265, 6, "S265"), ("k265", h265, 7, "K265")):
        hevc = fourcc != "H264"
        vf = rm.video_frames(aus[3:], codec, first_ts=rm.FIRST_TS + 120, rate=FPS)
        res = rm.pump(tool, p(name + ".avi"), rm.script(vf), tmp)
        v = [rc for _, rc in res["rc"]]
        check(f"{name}: inter frames before the first key frame -3, then 0", v == [-3] * 7 + [0] * (len(vf) - 7), str(v[:9]))
        check(f"{name}: handler {fourcc}", tag_of(p(name + ".avi")) == fourcc, str(tag_of(p(name + ".avi"))))
        pk = rm.packets(p(name + ".avi"), "v")
        check(f"{name}: key flags on the key frames", ["K" in x["flags"] for x in pk] == [a["key"] for a in aus[10:]])
        check(f"{name}: decoded pictures equal the source's", video_md5(p(name + ".avi"), hevc) ==
              source_md5(aus[10:], tmp, hevc))
        if not hevc:
            errors = rm.decode_errors(p(name + ".avi"))
            check(f"{name}: decodes without a message", errors == "", errors[:300])

    # An 80-ms gap at 25 fps: one 4-byte filler before the frame; larger gaps more.
    vf = rm.video_frames(h264[:6], 3, rate=FPS)
    ts = [0, 40, 120, 160, 320, 360]
    vf = [rm.frames.video_frame(a["data"], rm.FIRST_SECONDS, rm.FIRST_TS + t, a["key"], 320, 240, 3, rate=FPS)
          for a, t in zip(h264[:6], ts)]
    rm.pump(tool, p("gap.avi"), rm.script(vf), tmp)
    sizes = [int(x["size"]) for x in rm.packets(p("gap.avi"), "v")]
    fillers = [s == 4 for s in sizes]
    check("80 ms at 25 fps: one filler; 160 ms: three", fillers == [False, False, True, False, False, True, True, True,
                                                                   False, False], str(sizes))
    check("fillers leave the pictures as they were", video_md5(p("gap.avi"), False) == source_md5(h264[:6], tmp, False))

    # Audio of every codec with talk audio: 8000 Hz... mono PCM streams made after video
    # data, the tone kept, the talk in its own stream.
    vf = rm.video_frames(h264, 3, rate=FPS)
    talk, _, _ = rm.audio_clips.make("g711u", 1000, 2, rm.FIRST_TS + 500, rm.FIRST_SECONDS)
    for codec in ("g711a", "g711u", "amr", "aac8", "aac16", "aac48", "opus"):
        af, rate, _ = rm.audio_clips.make(codec, 440, 2, rm.FIRST_TS + 200, rm.FIRST_SECONDS)
        out = p(codec + ".avi")
        res = rm.pump(tool, out, rm.script(vf, af, talk), tmp)
        a_rc = [rc for k, rc in res["rc"] if k in "AC"]
        st = audio_streams(out)
        check(f"{codec}: every audio frame written", a_rc == [0] * len(a_rc) and res["close"] == 0, str(set(a_rc)))
        check(f"{codec}: two pcm_s16le mono streams at {rate} and 8000 Hz",
              [(s["codec_name"], s["sample_rate"], s["channels"]) for s in st] ==
              [("pcm_s16le", str(rate), 1), ("pcm_s16le", "8000", 1)], str([(s["codec_name"], s["sample_rate"]) for s in st]))
        pos = rm.probe(out, "-show_entries", "packet=stream_index,pos")["packets"]
        first = {i: min(int(x["pos"]) for x in pos if x["stream_index"] == i) for i in (0, 1, 2)}
        check(f"{codec}: audio streams made after video data (stream 0 video, its data first)",
              first[0] < first[1] and first[0] < first[2], str(first))
        for i, hz, r in ((0, 440, rate), (1, 1000, 8000)):
            left = rm.pcm_of(out, "0:a:%d" % i)[0]
            ok, f = rm.is_tone(left, r, hz)
            check(f"{codec}: stream {i} holds {hz} Hz", ok, "%.1f" % f)

    # Gaps in the audio are filled with silence of their length: 300 ms missing.
    af, _, _ = rm.audio_clips.make("g711a", 440, 2, rm.FIRST_TS, rm.FIRST_SECONDS)
    holed = af[:10] + af[15:]
    out = p("holed.avi")
    rm.pump(tool, out, rm.script(vf, holed), tmp)
    wav = extract_wav(out, 0, p("holed.wav"))
    length = float(subprocess.run(["soxi", "-D", wav], capture_output=True, text=True).stdout)
    check("audio gap: the stream lasts as long as the frames' times", abs(length - len(af) * 0.06) < 0.001,
          "%.3f s" % length)
    gap = sox_stat(wav, 0.61, 0.28)
    tone = sox_stat(wav, 0.0, 0.55)
    check("audio gap: silence where frames were missing, the tone around it",
          gap.get("Maximum amplitude", 1) == 0 and tone.get("Rough   frequency", 0) > 420
          and tone.get("Rough   frequency", 0) < 460, f"{gap.get('Maximum amplitude')} {tone.get('Rough   frequency')}")

    # Audio before the video has started is skipped; an audio-only recorder takes audio
    # at once and refuses video (-1).
    res = rm.pump(tool, p("early.avi"), rm.script(vf[10:], af), tmp)
    first_v = next(i for i, (k, _) in enumerate(res["rc"]) if k == "V")
    before = [rc for k, rc in res["rc"][:first_v] if k == "A"]
    after = [rc for k, rc in res["rc"][first_v:] if k == "A"]
    check("audio before the first key frame is dropped with 1 (not written), then written",
          before and all(rc == 1 for rc in before) and after and all(rc == 0 for rc in after),
          "%r %r" % (set(before), set(after)))
    res = rm.pump(tool, p("only.avi"), rm.script(vf[:3], af), tmp, "--audio-only")
    by = {k: [rc for kk, rc in res["rc"] if kk == k] for k in "VA"}
    st = audio_streams(p("only.avi"))
    check("audio-only: video -1, the audio stream alone", by["V"] == [-1] * 3 and all(rc == 0 for rc in by["A"])
          and len(st) == 1 and len(rm.streams(p("only.avi"))) == 1, str(by["V"]))

    # Refusals: another size or rate (-2), producer 2, codec 8 and frame rate 0 (-3).
    other_size = rm.frames.video_frame(h264[1]["data"], 0, rm.FIRST_TS + 40, False, 160, 120, 3, rate=FPS)
    other_rate = rm.frames.video_frame(h264[1]["data"], 0, rm.FIRST_TS + 40, False, 320, 240, 3, rate=30)
    res = rm.pump(tool, p("refuse.avi"), [b"V" + vf[0], b"V" + other_size, b"V" + other_rate], tmp)
    check("another picture size or frame rate -2", [rc for _, rc in res["rc"]] == [0, -2, -2])
    res = rm.pump(tool, p("inter.avi"), [b"V" + other_size, b"V" + vf[0]], tmp)
    check("a picture before the first key frame makes no stream: the key frame's size is the stream's",
          [rc for _, rc in res["rc"]] == [-3, 0], str(res["rc"]))
    for what, frame in (("producer 2", rm.frames.video_frame(h264[0]["data"], 0, 0, True, 320, 240, 3, producer=2)),
                        ("codec 8", rm.frames.video_frame(h264[0]["data"], 0, 0, True, 320, 240, 8)),
                        ("frame rate 0", rm.frames.video_frame(h264[0]["data"], 0, 0, True, 320, 240, 3, rate=0))):
        res = rm.pump(tool, p("none.avi"), [b"V" + frame], tmp)
        check(f"{what}: no video stream (-3)", [rc for _, rc in res["rc"]] == [-3] and
              not any(s["codec_type"] == "video" for s in rm.streams(p("none.avi"))))
    zero_rate = bytearray(af[0])
    zero_rate[16:18] = b"\0\0"
    zero_bits = bytearray(af[0])
    zero_bits[15] = 0
    res = rm.pump(tool, p("zero.avi"), [b"A" + bytes(zero_rate), b"A" + bytes(zero_bits)], tmp, "--audio-only")
    check("audio of rate 0 or bits 0: -3", [rc for _, rc in res["rc"]] == [-3, -3], str(res["rc"]))


def adapter(tool, tmp):
    p = lambda n: os.path.join(tmp, n)
    for name, codec in (("h264", 3), ("h265", 7)):
        hevc = name == "h265"
        aus = rm.access_units(rm.clips.make_h264(p("a.h264")) if not hevc else rm.clips.make_h265(p("a.h265")), name)
        # Wall clock 10 s a frame: 300 s are passed at the 31st frame; clip.avi goes on until
        # the next key frame (the 41st), which begins clip_1.avi.
        vf = [rm.frames.video_frame(a["data"], rm.FIRST_SECONDS + 10 * i, rm.FIRST_TS + 40 * i, a["key"], 320, 240,
                                    codec, rate=FPS) for i, a in enumerate(aus)]
        af, _, _ = rm.audio_clips.make("g711a", 440, 2, rm.FIRST_TS, rm.FIRST_SECONDS)
        d = p(name)
        os.makedirs(d)
        res = rm.pump(tool, os.path.join(d, "clip.avi"), rm.script(vf, af), tmp, "--split", 300)
        names = sorted(os.listdir(d))
        check(f"{name}: split at 300 s gives clip.avi and clip_1.avi", names == ["clip.avi", "clip_1.avi"] and
              res["close"] == 0, str(names))
        v = [rc for k, rc in res["rc"] if k == "V"]
        check(f"{name}: every frame taken", v == [0] * len(vf), str(v[28:42]))
        parts = [(os.path.join(d, "clip.avi"), aus[:40]), (os.path.join(d, "clip_1.avi"), aus[40:])]
        for path, expect in parts:
            base = os.path.basename(path)
            check(f"{name} {base}: read by ffprobe with the source's pictures",
                  video_md5(path, hevc) == source_md5(expect, tmp, hevc))
            st = audio_streams(path)
            ok, f = rm.is_tone(rm.pcm_of(path)[0], 8000, 440) if st else (False, 0)
            check(f"{name} {base}: the PCM stream carries the tone", len(st) == 1 and ok, "%.1f" % f)


def main():
    tool, mode = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as tmp:
        recorder(tool, tmp) if mode == "recorder" else adapter(tool, tmp)
    rm.finish()


if __name__ == "__main__":
    main()
