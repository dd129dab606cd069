"""Tulvar end to end: frames of every codec are pumped in real time into libTulvar, which
plays them on the paced test sound card; the speaker file must match ffmpeg's own decode of
the same payloads after the player's DC-offset removal (G.711 and AAC at least 40 dB SNR,
AMR and Opus at least 20 dB), and a tone must keep its frequency (within 1 Hz) and level
(within 0.5 dB; 1 dB for AMR-NB, whose lowest mode itself lowers a pure tone).

The codec library's frame encoder makes the G.711, AMR and Opus frames; ffmpeg makes ADTS
AAC, which the frame writers of tests/peers/media wrap.

check_tulvar_e2e.py ENCODE_TOOL PUMP_TOOL PACED_PLUGIN"""
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "alsa"))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers", "media"))
import audio_judge as aj  # noqa: E402
import frames as mf  # noqa: E402
from asoundrc import Asoundrc  # noqa: E402

TONE_HZ, TONE_S, MIX_S = 1000, 1.0, 2.0
TONE_AMP = 8000
DC = 300  # a small offset for the DC filter to take away
# AMR-NB at 5.15 kbit/s takes 0.7 dB off a pure tone in the codec itself (the decoder set's
# opencore decoder; ffmpeg's own AMR decoder takes 1.3 dB), before playback is involved.
LEVEL_TOLERANCE = {"amrnb": 1.0}


def test_signal(rate, seed):
    """A tone, then a speech-like mix (modulated tones and noise)."""
    rng = np.random.default_rng(seed)
    t1 = np.arange(int(TONE_S * rate)) / rate
    t2 = np.arange(int(MIX_S * rate)) / rate
    env = 0.4 + 0.6 * np.sin(2 * np.pi * 2.5 * t2) ** 2
    mix = env * (5000 * np.sin(2 * np.pi * 310 * t2) + 3000 * np.sin(2 * np.pi * 1230 * t2)
                 + 1500 * np.sin(2 * np.pi * 2650 * t2)) + rng.normal(0, 300, len(t2))
    x = np.concatenate([TONE_AMP * np.sin(2 * np.pi * TONE_HZ * t1), mix]) + DC
    return np.clip(np.round(x), -32768, 32767).astype("<i2")


def ffmpeg_decode(path, fmt, rate):
    cmd = ["ffmpeg", "-v", "error"] + (["-f", fmt, "-ar", str(rate), "-ac", "1"] if fmt in ("alaw", "mulaw") else []) \
        + ["-i", path, "-f", "s16le", "-ac", "1", "-ar", str(rate), "-"]
    return np.frombuffer(subprocess.run(cmd, check=True, capture_output=True).stdout, dtype="<i2")


def player_filter(pcm, block, rate):
    """The player's DC-offset removal over decoded frames. The player starts at 8000 Hz: the
    first frame at another rate is filtered, then reopens the device, which re-arms the
    average."""
    dc = aj.DcFilter()
    first = dc.block(pcm[:block])
    if rate != 8000:
        dc.rearm()
    return np.concatenate([first, dc.run(pcm[block:], block)])


def encoded_frames(tool, name, pcm, tmp):
    src, rec = os.path.join(tmp, name + ".s16le"), os.path.join(tmp, name + ".rec")
    pcm.tofile(src)
    subprocess.run([tool, name, src, rec], check=True, capture_output=True)
    return mf.read_records(rec)


def codec_cases(encode_tool, tmp):
    """(label, frames, reference path, ffmpeg format, rate, samples per frame, interval ms, min SNR)"""
    cases = []
    pcm8, pcm16 = test_signal(8000, 1), test_signal(16000, 2)

    for label, name, fmt in (("alaw", "G711A", "alaw"), ("mulaw", "G711U", "mulaw")):
        frames = encoded_frames(encode_tool, name, pcm8, tmp)
        coded = b"".join(f[36:36 + 480] for f in frames)       # after the 4-byte voice frame head
        ref = os.path.join(tmp, label + ".raw")
        open(ref, "wb").write(coded)
        cases.append((label, frames, ref, fmt, 8000, 480, 60, 40, pcm8))

    frames = encoded_frames(encode_tool, "AMR", pcm8, tmp)
    ref = os.path.join(tmp, "amrnb.amr")
    open(ref, "wb").write(aj.amr_storage([f[28 + 18 * i + 4:28 + 18 * (i + 1)] for f in frames for i in range(3)]))
    cases.append(("amrnb", frames, ref, "amr", 8000, 480, 60, 20, pcm8))

    frames = encoded_frames(encode_tool, "OPUS", pcm16, tmp)
    ref = os.path.join(tmp, "opus.ogg")
    open(ref, "wb").write(aj.ogg_opus([f[36:] for f in frames]))
    cases.append(("opus", frames, ref, "ogg", 16000, 320, 20, 20, pcm16))

    src, ref = os.path.join(tmp, "aac.s16le"), os.path.join(tmp, "aac.aac")
    pcm16.tofile(src)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "s16le", "-ar", "16000", "-ac", "1", "-i", src,
                    "-c:a", "aac", "-b:a", "48k", "-f", "adts", ref], check=True)
    frames = [mf.variable_audio_frame([a], 6, size_field=1536, pcm_bytes=2048, rate_div100=160)
              for a in aj.adts_frames(open(ref, "rb").read())]
    cases.append(("aac", frames, ref, "adts", 16000, 1024, 64, 40, pcm16))
    return cases


def main():
    encode_tool, pump_tool, plugin = sys.argv[1:4]
    failures = []

    def check(ok, what):
        print(("ok   " if ok else "FAIL ") + what, flush=True)
        if not ok:
            failures.append(what)

    with tempfile.TemporaryDirectory() as tmp:
        for label, frames, ref_path, fmt, rate, block, interval, min_snr, src in codec_cases(encode_tool, tmp):
            rec, out = os.path.join(tmp, label + ".pump"), os.path.join(tmp, label + ".out")
            mf.write_records(rec, frames)
            env = Asoundrc(plugin).paced_pcm("speaker", playback_file=out).default_pcm("speaker").install(tmp)
            p = subprocess.run([pump_tool, rec, str(interval), "600"], env=env, capture_output=True, text=True,
                               timeout=120)
            check(p.returncode == 0 and "open 0" in p.stdout, "%s: %d frames pumped in real time (%s)"
                  % (label, len(frames), " ".join(p.stdout.split()[-4:])))
            got = np.fromfile(out, dtype="<i2") if os.path.exists(out) else np.zeros(0, "<i2")
            ref = player_filter(ffmpeg_decode(ref_path, fmt, rate), block, rate)
            if len(got) < rate:
                check(False, "%s: only %d samples reached the speaker" % (label, len(got)))
                continue
            lag = aj.align(ref, got)
            snr = aj.snr_db(ref, got, lag)
            check(snr >= min_snr, "%s: %.1f dB SNR against ffmpeg's decode (at least %d), %d of %d samples played, "
                  "lag %d" % (label, snr, min_snr, len(got), len(ref), lag))
            # The tone, from 0.2 s to 0.9 s where every decoder has settled, against the source.
            lo, hi = int(0.2 * rate), int(0.9 * rate)
            f_in, l_in = aj.tone(src[lo:hi] - DC, rate)
            f_out, l_out = aj.tone(got[max(0, lo + lag):hi + lag], rate)
            tolerance = LEVEL_TOLERANCE.get(label, 0.5)
            check(abs(f_out - f_in) <= 1 and abs(l_out - l_in) <= tolerance,
                  "%s: tone %.2f Hz at %.2f dBFS plays as %.2f Hz at %.2f dBFS (level within %.1f dB)"
                  % (label, f_in, l_in, f_out, l_out, tolerance))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
