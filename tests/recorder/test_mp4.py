"""MP4 files of libDremon.so judged by ffprobe and ffmpeg.

  test_mp4.py DREMON_PUMP codecs h264|h264_slices|h265   video against every audio codec
  test_mp4.py DREMON_PUMP splits                         size change, split by time, naming

Video: one packet per frame from the first key frame, K flags on exactly the key frames
(and the file's own sync-sample table naming exactly them), the source's decoded pictures
after copying out to Annex-B, no decoding error; a timestamp that stands still is moved on
(every frame kept, times strictly increasing). Audio: AAC
at 8000 Hz in 2 channels, the pumped tone on both channels (or device audio left and talk
audio right), its pitch kept from 16 and 48 kHz input, its length that of what was
pumped within one block, starting within 150 ms of the video.
"""

import math
import os
import struct
import sys
import tempfile

import recmedia as rm
from recmedia import check

AUDIO = ["g711a", "g711u", "amr", "aac8", "aac16", "aac48", "opus"]
VIDEO = {"h264": ("h264", 3, dict(slices=1)), "h264_slices": ("h264", 4, dict(slices=4)), "h265": ("h265", 6, {})}
BLOCK_S = 1024 / 8000
SKIP = 3     # pumped from the clip's fourth picture: the file starts at the next key frame
KEY_AT = 10


def make_clip(tmp, name, **kw):
    codec = VIDEO[name][0]
    path = os.path.join(tmp, name + "." + codec)
    if codec == "h264":
        return rm.clips.make_h264(path, **VIDEO[name][2], **kw)
    return rm.clips.make_h265(path, **kw)


def audio_duration(codec, count):
    per = {"aac8": 1024 / 8000, "aac16": 1024 / 16000, "aac48": 1024 / 48000, "opus": 0.02}.get(codec, 0.06)
    return count * per


def check_video(tag, out, aus, hevc, tmp, width=rm.clips.WIDTH, height=rm.clips.HEIGHT):
    """The file's video against the access units it should hold."""
    st = [s for s in rm.streams(out) if s["codec_type"] == "video"]
    check(f"{tag}: video {'hevc' if hevc else 'h264'} {width}x{height}",
          len(st) == 1 and st[0]["codec_name"] == ("hevc" if hevc else "h264") and st[0]["width"] == width
          and st[0]["height"] == height, str(st and (st[0]["codec_name"], st[0]["width"], st[0]["height"])))
    pk = rm.packets(out, "v")
    check(f"{tag}: one packet per frame from the first key frame", len(pk) == len(aus), "%d != %d" % (len(pk), len(aus)))
    flags = ["K" in p["flags"] for p in pk]
    check(f"{tag}: K flags on exactly the key frames", flags == [a["key"] for a in aus])
    sync = rm.mp4_sync_samples(out)
    want = [i + 1 for i, a in enumerate(aus) if a["key"]]
    check(f"{tag}: the sync-sample table names exactly the key frames", sync == want, "%s for %s" % (sync, want))
    errors = rm.decode_errors(out)
    check(f"{tag}: decodes without a message", errors == "", errors[:300])
    src = os.path.join(tmp, "src." + ("hevc" if hevc else "h264"))
    with open(src, "wb") as f:
        f.write(b"".join(a["data"] for a in aus))
    copied = rm.copied_video(out, os.path.join(tmp, "copied." + ("hevc" if hevc else "h264")), hevc)
    a, b = rm.framemd5(copied), rm.framemd5(src)
    check(f"{tag}: copied-out video has the source's framemd5", a == b and len(a) == len(aus),
          "%d vs %d pictures" % (len(a), len(b)))


def check_audio(tag, out, left_hz, right_hz, pumped_s, source_rate):
    st = {s["codec_type"]: s for s in rm.streams(out)}
    a = st.get("audio", {})
    check(f"{tag}: aac at 8000 Hz in 2 channels",
          a.get("codec_name") == "aac" and a.get("sample_rate") == "8000" and a.get("channels") == 2,
          str((a.get("codec_name"), a.get("sample_rate"), a.get("channels"))))
    left, right = rm.pcm_of(out)
    for side, samples, hz in (("left", left, left_hz), ("right", right, right_hz)):
        ok, f = rm.is_tone(samples, 8000, hz)
        check(f"{tag}: {hz} Hz on the {side} channel (from {source_rate} Hz)", ok, "%.1f Hz" % f)
    if left_hz == right_hz:
        check(f"{tag}: both channels carry the same samples", left == right)
    got = len(left) / 8000
    check(f"{tag}: audio lasts as long as pumped within one block", abs(got - pumped_s) <= BLOCK_S + 0.01,
          "%.3f s for %.3f s" % (got, pumped_s))
    onset = audio_onset(out, left)
    check(f"{tag}: audio and video start within 150 ms", abs(onset - float(st["video"]["start_time"])) <= 0.15,
          "audio heard from %.3f s" % onset)
    return onset


def audio_onset(out, samples):
    """When the tone is first heard: the stream's start plus the first loud sample."""
    start = float([s for s in rm.streams(out) if s["codec_type"] == "audio"][0]["start_time"])
    loud = next((i for i, x in enumerate(samples) if abs(x) > 1000), len(samples))
    return start + loud / 8000


def tone_snr(samples, hz, rate=8000):
    """dB of the best-fitting sine of the tone's frequency against everything else."""
    c = [math.cos(2 * math.pi * hz * i / rate) for i in range(len(samples))]
    s = [math.sin(2 * math.pi * hz * i / rate) for i in range(len(samples))]
    cc, ss, cs = sum(x * x for x in c), sum(x * x for x in s), sum(x * y for x, y in zip(c, s))
    yc, ys = sum(x * y for x, y in zip(samples, c)), sum(x * y for x, y in zip(samples, s))
    det = cc * ss - cs * cs
    a, b = (yc * ss - ys * cs) / det, (ys * cc - yc * cs) / det
    fit = [a * x + b * y for x, y in zip(c, s)]
    noise = sum((y - f) ** 2 for y, f in zip(samples, fit))
    return 10 * math.log10(sum(f * f for f in fit) / max(noise, 1e-9))


def codecs(tool, video, tmp):
    codec_name, codec_value, _ = VIDEO[video]
    hevc = codec_name == "h265"
    aus = rm.access_units(make_clip(tmp, video), codec_name)
    vframes = rm.video_frames(aus[SKIP:], codec_value, first_ts=rm.FIRST_TS + SKIP * 40)
    key_ts = rm.FIRST_TS + KEY_AT * 40
    for audio in AUDIO:
        tag = f"{video}+{audio}"
        aframes, rate, _ = rm.audio_clips.make(audio, 440, 2, rm.FIRST_TS, rm.FIRST_SECONDS)
        out = os.path.join(tmp, tag + ".mp4")
        res = rm.pump(tool, out, rm.script(vframes, aframes), tmp)
        v_rc = [rc for k, rc in res["rc"] if k == "V"]
        a_rc = [rc for k, rc in res["rc"] if k == "A"]
        early = sum(1 for f in aframes if rm.ts_of(f) < key_ts)
        inter = sum(1 for f in vframes if rm.ts_of(f) < key_ts)
        check(f"{tag}: open, pictures before the key frame dropped with 1, every frame after taken, close",
              res["open"] == 0 and res["close"] == 0 and inter > 0 and
              v_rc == [1] * inter + [0] * (len(vframes) - inter) and
              a_rc == [-9] * early + [0] * (len(aframes) - early),
              "open %s close %s video %s audio %s" % (res["open"], res["close"], sorted(set(v_rc)), a_rc[:early + 2]))
        # The encoder is asked for a rate it can give: libavcodec says nothing of clamping it.
        clamped = [l for l in (res["stdout"] + res["stderr"]).splitlines() if "Too many bits" in l]
        check(f"{tag}: no bit rate clamped by the encoder", not clamped, clamped[:1])
        check_video(tag, out, aus[KEY_AT:], hevc, tmp)
        check_audio(tag, out, 440, 440, audio_duration(audio, len(aframes) - early), rate)

    # A timestamp that stands still: the muxer would refuse it; it is moved on, so every frame
    # is kept with strictly increasing times.
    tag = f"{video}+still"
    still = list(vframes)
    at = KEY_AT - SKIP + 5
    still[at] = still[at][:4] + struct.pack("<I", rm.ts_of(still[at - 1])) + still[at][8:]
    out = os.path.join(tmp, "still.mp4")
    res = rm.pump(tool, out, rm.script(still), tmp)
    pts = [p.get("pts") for p in rm.probe(out, "-select_streams", "v", "-show_entries", "packet=pts")["packets"]]
    check(f"{tag}: every frame kept, times strictly increasing",
          res["close"] == 0 and len(pts) == len(aus) - KEY_AT and all(b > a for a, b in zip(pts, pts[1:])),
          "%d packets, pts %s" % (len(pts), pts[3:9]))

    # Audio that starts 700 ms after the first picture (300 ms after the file's first key
    # frame) is heard 300 ms into the file.
    tag = f"{video}+late audio"
    late, _, _ = rm.audio_clips.make("g711a", 440, 1, rm.FIRST_TS + 700, rm.FIRST_SECONDS)
    out = os.path.join(tmp, "late.mp4")
    res = rm.pump(tool, out, rm.script(vframes, late), tmp)
    left, _ = rm.pcm_of(out)
    onset = audio_onset(out, left)
    check(f"{tag}: heard from 0.3 s", abs(onset - 0.3) <= 0.02, "%.3f s" % onset)

    # Talk audio: the device on the left, the talk on the right.
    tag = f"{video}+talk"
    dev, _, _ = rm.audio_clips.make("g711a", 440, 2, rm.FIRST_TS, rm.FIRST_SECONDS)
    talk, _, _ = rm.audio_clips.make("g711u", 1000, 2, rm.FIRST_TS, rm.FIRST_SECONDS)
    out = os.path.join(tmp, tag + ".mp4")
    res = rm.pump(tool, out, rm.script(vframes, dev, talk), tmp)
    c_rc = [rc for k, rc in res["rc"] if k == "C"]
    early = sum(1 for f in talk if rm.ts_of(f) < key_ts)
    check(f"{tag}: talk audio refused (-1) before the file exists, then taken",
          c_rc == [-1] * early + [0] * (len(talk) - early), str(c_rc[:early + 2]))
    check_audio(tag, out, 440, 1000, audio_duration("g711a", len(dev) - early), 8000)

    # Clicks in silence: short windows, grouped, which the one-channel frames carry on both
    # sides like the long ones.
    if video == "h264":
        tag = f"{video}+clicks"
        x, pcm = 12345, []
        for i in range(2 * 8000):
            x = (x * 1103515245 + 12345) & 0x7FFFFFFF
            pcm.append(((x >> 16) % 40001 - 20000) if i % 2000 < 160 else 0)
        clicks = rm.audio_clips.g711_frames(struct.pack("<%dh" % len(pcm), *pcm), "a", rm.FIRST_TS, rm.FIRST_SECONDS)
        out = os.path.join(tmp, "clicks.mp4")
        res = rm.pump(tool, out, rm.script(vframes, clicks), tmp)
        errors = rm.decode_errors(out)
        left, right = rm.pcm_of(out) if errors == "" else ([0], [1])
        check(f"{tag}: decoded without a complaint, the same samples on both sides",
              res["close"] == 0 and errors == "" and left == right and max(left) > 10000, errors)

    # Talk that joins a second in: the device's audio, alone until then, goes on without a
    # seam on the left, and the right follows the talk from there.
    if video == "h264":
        tag = f"{video}+talk joining"
        dev, _, _ = rm.audio_clips.make("g711a", 440, 3, rm.FIRST_TS, rm.FIRST_SECONDS)
        talk, _, _ = rm.audio_clips.make("g711u", 1000, 1, key_ts + 1000, rm.FIRST_SECONDS + 1)
        out = os.path.join(tmp, "joining.mp4")
        res = rm.pump(tool, out, rm.script(vframes, dev, talk), tmp)
        errors = rm.decode_errors(out)
        check(f"{tag}: written and decoded without a complaint", res["close"] == 0 and errors == "", errors)
        left, right = rm.pcm_of(out) if errors == "" else ([0] * 16000, [0] * 16000)
        snr = [tone_snr(left[a:a + 1600], 440) for a in range(4000, 12000, 800)]
        check(f"{tag}: the left stays a clean tone across the join", min(snr) > 25, "SNR %s dB" %
              ["%.0f" % x for x in snr])
        ok_before, f_before = rm.is_tone(right[2000:6400], 8000, 440)
        ok_after, f_after = rm.is_tone(right[9600:14400], 8000, 1000)
        check(f"{tag}: the right is the device's tone, then the talk", ok_before and ok_after,
              "%.0f Hz, then %.0f Hz" % (f_before, f_after))


def splits(tool, tmp):
    big = rm.access_units(make_clip(tmp, "h264"), "h264")
    small = rm.access_units(make_clip(tmp, "h264", width=160, height=120), "h264")
    # A size change in the middle: the next file starts at the second clip's first key frame.
    first = rm.video_frames(big, 3)
    second = rm.video_frames(small[SKIP:], 3, first_ts=rm.FIRST_TS + (len(big) + SKIP) * 40, width=160, height=120)
    audio, _, _ = rm.audio_clips.make("g711a", 440, 4, rm.FIRST_TS, rm.FIRST_SECONDS)
    out = os.path.join(tmp, "rec.mp4")
    res = rm.pump(tool, out, rm.script(first + second, audio), tmp)
    check("size change: open and close", res["open"] == 0 and res["close"] == 0)
    names = sorted(n for n in os.listdir(tmp) if n.startswith("rec") and n.endswith(".mp4"))
    check("size change: rec.mp4 then rec_1.mp4", names == ["rec.mp4", "rec_1.mp4"], str(names))
    check_video("size change rec.mp4", out, big, False, tmp)
    check_video("size change rec_1.mp4", os.path.join(tmp, "rec_1.mp4"), small[KEY_AT:], False, tmp, 160, 120)
    for n in names:
        st = [s["codec_type"] for s in rm.streams(os.path.join(tmp, n))]
        left, _ = rm.pcm_of(os.path.join(tmp, n))
        check(f"size change: {n} plays alone with its audio", sorted(st) == ["audio", "video"] and
              rm.is_tone(left, 8000, 440)[0])

    # The per-frame console line only with the verbosity setting.
    quiet = rm.pump(tool, os.path.join(tmp, "quiet.mp4"), rm.script(first[:3]), tmp)
    os.environ["DREMON_VERBOSE"] = "1"
    loud = rm.pump(tool, os.path.join(tmp, "loud.mp4"), rm.script(first[:3]), tmp)
    del os.environ["DREMON_VERBOSE"]
    line = "DremonImpl_ffmpeg::pumpVideoFrame width:320 , height:240 "
    check("per-frame lines only when DREMON_VERBOSE=1", line not in quiet["stdout"] and
          loud["stdout"].count(line) == 3)

    # Split by time: one key frame a second, seconds 1000 to 1130, split length 60.
    for naming in ("built-in", "callback"):
        d = os.path.join(tmp, naming)
        os.makedirs(d)
        key = big[0]
        vf = [rm.frames.video_frame(key["data"], 1000 + i, rm.FIRST_TS + 1000 * i, True, 320, 240, 3)
              for i in range(131)]
        args = ["--split", 60] + (["--callback", os.path.join(d, "cb_%d.mp4")] if naming == "callback" else [])
        res = rm.pump(tool, os.path.join(d, "rec.mp4"), rm.script(vf), tmp, *args)
        expect = ["rec.mp4", "rec_1.mp4", "rec_2.mp4"] if naming == "built-in" else ["rec.mp4", "cb_1.mp4", "cb_2.mp4"]
        counts = [len(rm.packets(os.path.join(d, n), "v")) if os.path.exists(os.path.join(d, n)) else None
                  for n in expect]
        check(f"split by time ({naming} names): {expect} hold seconds 1000-1060, 1061-1121, 1122-1130",
              res["close"] == 0 and counts == [61, 61, 9] and sorted(os.listdir(d)) == sorted(expect),
              "%s %s" % (sorted(os.listdir(d)), counts))
        for n in expect:
            p = os.path.join(d, n)
            if os.path.exists(p):
                check(f"split by time ({naming}): {n} decodes alone", rm.decode_errors(p) == "")


def main():
    tool, mode = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as tmp:
        if mode == "codecs":
            codecs(tool, sys.argv[3], tmp)
        else:
            splits(tool, tmp)
    rm.finish()


if __name__ == "__main__":
    main()
