"""Sorvel end to end: libSorvel captures espeak-ng speech from the paced test sound card
(tests/alsa) while a caller reads as the gateway does, one frame each time the instance's
ready descriptor wakes it.

With the processing switched off, only webrtc's high-pass filter (which has no switch) is
left on the road: the reference is the input through that filter alone, made by the
module itself (capture_judge_tool hpf).
- "G711A": 516-byte frames stamped 0, 15, 30, ...; ffmpeg's A-law decode correlates with
  the reference at 0.99 or more. The reader woke once per frame, silence frames included
  (the descriptor is readable only while frames wait).
- Every codec name decodes to the speech, with the codec library's thresholds: G.711
  (ffmpeg) at least 30 dB SNR against the reference, DVI4 (spandsp) at least 20 dB, AMR and
  Opus judged by ffmpeg against the codec library's own decode (25 and 30 dB) and correlated
  with the reference; OPUS runs at 16 kHz.
- Nobody reading for 2 s: 20 frames wait (0 .. 285), later packets are dropped.
- A first read into 100 bytes gives -3 and loses that frame.
- Processing on: speech then digital silence gives silence frames (Sorvel_ReadFrame2's
  flag) from about 600 ms after the speech on.
- The WASAPI road: a default device that takes only 48000 Hz stereo makes the waveIn role
  fail; "G711A" then captures the left channel through the converter; "OPUS" cannot open
  (-4: no 48000 -> 16000 pair).
- No sound card: -4.
Every instance is closed while it captures (the programs run under the sanitizers).

check_sorvel_e2e.py SORVEL_CAPTURE CAPTURE_JUDGE_TOOL PACED_PLUGIN"""
import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(ROOT, "tests", "alsa"))
sys.path.insert(0, os.path.join(ROOT, "tests", "audio", "playback"))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers", "media"))
import audio_judge as aj  # noqa: E402
import frames as mf  # noqa: E402
from asoundrc import Asoundrc  # noqa: E402

SPEECH_S = 4.0
TEXT = ("The quick brown fox jumps over the lazy dog. Seven cameras watch the gate; "
        "the guard answers every call within a minute.")
# name: (rate, sub-frame size, sub-frames, ffmpeg format or judge)
CODECS = {
    "G711A": (8000, 488, 1, "alaw"), "G711U": (8000, 488, 1, "mulaw"), "ADPCM": (8000, 252, 1, "dvi4"),
    "AMR": (8000, 18, 3, "amr"), "G711A10": (8000, 88, 9, "alaw"), "G711U10": (8000, 88, 9, "mulaw"),
    "ADPCM10": (8000, 52, 9, "dvi4"), "OPUS": (16000, 0, 0, "opus"),
}


class Run:
    """One sorvel_capture process on its own sound card."""

    def __init__(self, tool, tmp, label, codec, seconds, rc, args=()):
        self.records = os.path.join(tmp, label + ".rec")
        env = rc.install(tmp)
        self.proc = subprocess.Popen([tool, codec, str(seconds), self.records] + list(args), env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def finish(self):
        out, err = self.proc.communicate(timeout=120)
        self.returncode = self.proc.returncode
        self.stderr = err
        self.values = {}
        for line in out.splitlines():
            words = line.split()
            if words and words[0] in ("open", "small", "frames", "version"):
                self.values[words[0]] = words[1]
                for k, v in zip(words[2::2], words[3::2]):
                    self.values[k] = v
        self.frames = mf.read_records(self.records) if os.path.exists(self.records) else []
        return self


def speech(tmp, rate, stereo_right=None):
    wav = os.path.join(tmp, "speech.wav")
    if not os.path.exists(wav):
        subprocess.run(["espeak-ng", "-s", "150", "-w", wav, TEXT], check=True)
    pcm = np.frombuffer(subprocess.run(["ffmpeg", "-v", "error", "-i", wav, "-ac", "1", "-ar", str(rate), "-f",
                                        "s16le", "-"], check=True, capture_output=True).stdout, "<i2")
    return pcm[:int(SPEECH_S * rate)]


def ffmpeg_decode(path, fmt, rate):
    cmd = ["ffmpeg", "-v", "error"] + (["-f", fmt, "-ar", str(rate), "-ac", "1"] if fmt in ("alaw", "mulaw") else []) \
        + ["-i", path, "-f", "s16le", "-ac", "1", "-ar", str(rate), "-"]
    return np.frombuffer(subprocess.run(cmd, check=True, capture_output=True).stdout, dtype="<i2")


def correlation(ref, got, lag):
    lo = max(0, -lag)
    n = min(len(ref) - lo, len(got) - lo - lag)
    return float(np.corrcoef(ref[lo:lo + n].astype(np.float64), got[lo + lag:lo + lag + n].astype(np.float64))[0, 1])


def payloads(frames, sub_size, count, skip):
    """The coded bytes of every sub-frame: after the 4-byte codec head and `skip` more bytes."""
    return [f[28 + i * sub_size + 4 + skip:28 + (i + 1) * sub_size] for f in frames if f for i in range(count)]


def decode(name, frames, judge, tmp, rate, sub_size, count):
    """(what a reference tool decodes, what the codec library decodes or None)"""
    path = os.path.join(tmp, name + ".coded")
    if judge in ("alaw", "mulaw"):
        open(path, "wb").write(b"".join(payloads(frames, sub_size, count, 4)))
        return ffmpeg_decode(path, judge, rate), None
    recs = os.path.join(tmp, name + ".frames")
    mf.write_records(recs, [f for f in frames if f])
    ours_path = os.path.join(tmp, name + ".ours")
    subprocess.run([JUDGE, "decode", recs, ours_path], check=True, capture_output=True)
    ours = np.fromfile(ours_path, "<i2")
    if judge == "dvi4":
        out = os.path.join(tmp, name + ".spandsp")
        subprocess.run([JUDGE, "dvi4", recs, out], check=True, capture_output=True)
        return np.fromfile(out, "<i2"), ours
    if judge == "amr":
        open(path, "wb").write(aj.amr_storage(payloads(frames, sub_size, count, 0)))
        return ffmpeg_decode(path, "amr", rate), ours
    open(path, "wb").write(aj.ogg_opus([f[36:] for f in frames if f]))
    return ffmpeg_decode(path, "ogg", rate), ours


def high_passed(pcm, rate, tmp):
    src, out = os.path.join(tmp, "hp_in%d.raw" % rate), os.path.join(tmp, "hp_out%d.raw" % rate)
    pcm.astype("<i2").tofile(src)
    subprocess.run([JUDGE, "hpf", str(rate), src, out], check=True)
    return np.fromfile(out, "<i2")


def timestamps(frames):
    return [int.from_bytes(f[4:8], "little") for f in frames if f]


def main():
    global JUDGE
    tool, JUDGE, plugin = sys.argv[1:4]
    failures = []

    def check(ok, what):
        print(("ok   " if ok else "FAIL ") + what, flush=True)
        if not ok:
            failures.append(what)

    with tempfile.TemporaryDirectory() as tmp:
        inputs, refs = {}, {}
        for rate in (8000, 16000, 48000):
            inputs[rate] = speech(tmp, rate)
            path = os.path.join(tmp, "mic%d.raw" % rate)
            inputs[rate].tofile(path)
        for rate in (8000, 16000):
            refs[rate] = high_passed(inputs[rate], rate, tmp)
        # Speech then 2 s of digital silence; a stereo card whose right channel is another signal.
        with_silence = os.path.join(tmp, "speech_silence.raw")
        np.concatenate([inputs[8000], np.zeros(16000, "<i2")]).tofile(with_silence)
        stereo = os.path.join(tmp, "stereo48.raw")
        right = (np.sin(2 * np.pi * 2500 * np.arange(len(inputs[48000])) / 48000) * 9000).astype("<i2")
        np.stack([inputs[48000], right], axis=1).reshape(-1).tofile(stereo)

        def card(name, capture_file, rate=0, channels=0, plug=True):
            rc = Asoundrc(plugin).paced_pcm(name, capture_file=capture_file, rate=rate, channels=channels)
            return rc.default_pcm(name) if plug else rc

        seconds = SPEECH_S + 1.0
        runs = {}
        for name, (rate, _, _, _) in CODECS.items():
            runs[name] = Run(tool, tmp, name, name, seconds, card("mic", os.path.join(tmp, "mic%d.raw" % rate)),
                             ["plain"])
        runs["hold"] = Run(tool, tmp, "hold", "G711A", 3.0, card("mic", os.path.join(tmp, "mic8000.raw")),
                           ["plain", "hold=2000"])
        runs["small"] = Run(tool, tmp, "small", "G711A", 2.0, card("mic", os.path.join(tmp, "mic8000.raw")),
                            ["plain", "small"])
        runs["vad"] = Run(tool, tmp, "vad", "G711A", SPEECH_S + 2.0, card("mic", with_silence))
        native = Asoundrc(plugin).paced_pcm("!default", capture_file=stereo, rate=48000, channels=2)
        runs["wasapi"] = Run(tool, tmp, "wasapi", "G711A", seconds, native, ["plain"])
        runs["wasapi_opus"] = Run(tool, tmp, "wasapi_opus", "OPUS", 1.0, native)
        runs["none"] = Run(tool, tmp, "none", "G711A", 1.0, Asoundrc().no_sound_card())
        for run in runs.values():
            run.finish()
            if run.returncode != 0:
                print(run.stderr[-3000:])
        check(all(r.returncode == 0 for r in runs.values()), "every capture program ended cleanly: %s"
              % {k: r.returncode for k, r in runs.items() if r.returncode != 0})
        check(runs["G711A"].values.get("version") == "v2.0.19.608", "version %s" % runs["G711A"].values.get("version"))

        g = runs["G711A"].frames
        ts = timestamps(g)
        check(len(g) >= 60 and all(len(f) == 516 for f in g) and ts == [15 * i for i in range(len(ts))],
              "G711A: %d frames of %s bytes stamped %s ... %s" % (len(g), sorted({len(f) for f in g}), ts[:4], ts[-1:]))
        for name in ("G711A", "vad"):
            v = runs[name].values
            check(v.get("wakes") is not None and v.get("wakes") == v.get("frames"),
                  "%s: the reader woke %s times for %s frames (%s silent)"
                  % (name, v.get("wakes"), v.get("frames"), v.get("silent")))

        for name, (rate, sub_size, count, judge) in CODECS.items():
            run = runs[name]
            if run.values.get("open") != "0" or not run.frames:
                check(False, "%s: open %s, %d frames" % (name, run.values.get("open"), len(run.frames)))
                continue
            heard, ours = decode(name, run.frames, judge, tmp, rate, sub_size, count)
            ref = refs[rate]
            lag = aj.align(ref, heard, 2000)
            corr = correlation(ref, heard, lag)
            snr = aj.snr_db(ref, heard, lag)
            covered = (len(heard) - max(0, lag)) / rate
            if judge in ("alaw", "mulaw", "dvi4"):
                least = 30 if judge != "dvi4" else 20
                ok = snr >= least and (judge != "dvi4" or np.array_equal(heard, ours))
                what = "%.1f dB SNR against the input (at least %d)" % (snr, least)
                if name == "G711A":
                    ok = ok and corr >= 0.99
                    what += ", correlation %.4f (at least 0.99)" % corr
                if judge == "dvi4":
                    what += ", spandsp and the codec library decode alike"
            else:
                least = 25 if judge == "amr" else 30
                n = min(len(heard), len(ours))
                versus = aj.snr_db(ours[:n], heard[:n], aj.align(ours[:n], heard[:n], 400))
                floor = 0.7 if judge == "amr" else 0.9
                ok = versus >= least and corr >= floor
                what = "ffmpeg against the codec library %.1f dB (at least %d), correlation with the input %.3f " \
                       "(at least %.1f)" % (versus, least, corr, floor)
            check(ok and covered >= SPEECH_S - 0.2, "%s at %d Hz: %d frames, %.2f s of speech, lag %d: %s"
                  % (name, rate, len(run.frames), covered, lag, what))

        h = runs["hold"].frames
        ts = timestamps(h)
        check(len(ts) > 25 and ts[:21] == [15 * i for i in range(21)] and len(set(len(f) for f in h)) == 1,
              "nobody reading for 2 s: the first 20 frames are %s ... %s, the next %s (later packets dropped)"
              % (ts[:2], ts[19:20], ts[20:21]))
        if len(h) >= 26:
            # The frames after the 20 hold audio captured once reading resumed, not the packets after the 20th.
            heard, _ = decode("hold", h, "alaw", tmp, 8000, 488, 1)
            at = locate(refs[8000], heard[20 * 480:26 * 480])
            check(at >= 30 * 480, "the 21st frame holds audio from %.2f s on, after the hold" % (at / 8000))

        s = runs["small"]
        check(s.values.get("small") == "-3" and timestamps(s.frames)[:1] == [15],
              "a first read into 100 bytes: %s, the next frame is stamped %s" % (s.values.get("small"),
                                                                                timestamps(s.frames)[:1]))

        v = runs["vad"].frames
        silent = [i for i, f in enumerate(v) if not f]
        end_of_speech = int(SPEECH_S / 0.06)
        last_sound = max([i for i, f in enumerate(v) if f], default=-1)
        tail_silent = silent and all(not f for f in v[last_sound + 1:]) and len(v) - last_sound > 10
        check(tail_silent and end_of_speech + 5 <= last_sound + 1 <= end_of_speech + 13,
              "processing on, speech then silence: %d frames, silence frames from frame %d on (speech ends at frame "
              "%d; about 10 frames of 60 ms later expected), %d silence frames before" %
              (len(v), last_sound + 1, end_of_speech, len([i for i in silent if i < last_sound])))

        w = runs["wasapi"]
        if w.values.get("open") == "0" and w.frames:
            heard, _ = decode("wasapi", w.frames, "alaw", tmp, 8000, 488, 1)
            # The converter's filter delays by (N - 1) / (2 M) = 1048 / 48 output samples.
            ref = high_passed(fractional_delay(resample(inputs[48000], tmp), 1048 / 48), 8000, tmp)
            lag = aj.align(ref, heard, 2000)
            corr, snr = correlation(ref, heard, lag), aj.snr_db(ref, heard, lag)
            check(corr >= 0.99 and snr >= 25 and all(len(f) == 516 for f in w.frames) and len(w.frames) >= 60,
                  "WASAPI road (48000 Hz stereo device): %d G711A frames of the left channel, lag %d, correlation "
                  "%.4f (at least 0.99), %.1f dB SNR (at least 25) against soxr's resampling"
                  % (len(w.frames), lag, corr, snr))
        else:
            check(False, "WASAPI road: open %s, %d frames" % (w.values.get("open"), len(w.frames)))
        check(runs["wasapi_opus"].values.get("open") == "-4", "WASAPI road, OPUS: open %s (no 48000 -> 16000 pair)"
              % runs["wasapi_opus"].values.get("open"))
        check(runs["none"].values.get("open") == "-4", "no sound card: open %s" % runs["none"].values.get("open"))
    return 1 if failures else 0


def locate(ref, segment):
    """Where `segment` lies in `ref` (the best normalised correlation)."""
    ref, segment = ref.astype(np.float64), segment.astype(np.float64)
    dots = np.correlate(ref, segment, "valid")
    energy = np.sqrt(np.convolve(ref ** 2, np.ones(len(segment)), "valid")) + 1e-9
    return int(np.argmax(dots / energy))


def fractional_delay(x, d):
    """x delayed by d samples (band-limited: a linear phase in the spectrum)."""
    n = len(x)
    spectrum = np.fft.rfft(x.astype(np.float64), 2 * n) * np.exp(-2j * np.pi * np.fft.rfftfreq(2 * n) * d)
    return np.clip(np.round(np.fft.irfft(spectrum, 2 * n)[:n]), -32768, 32767).astype("<i2")


def resample(pcm, tmp):
    """48 kHz to 8 kHz by libsoxr (through ffmpeg's soxr resampler)."""
    src = os.path.join(tmp, "left48.raw")
    pcm.tofile(src)
    return np.frombuffer(subprocess.run(["ffmpeg", "-v", "error", "-f", "s16le", "-ar", "48000", "-ac", "1", "-i", src,
                                         "-af", "aresample=resampler=soxr", "-ar", "8000", "-f", "s16le", "-"],
                                        check=True, capture_output=True).stdout, "<i2")


if __name__ == "__main__":
    sys.exit(main())
