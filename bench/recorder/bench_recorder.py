"""Recording writer against ffmpeg's own mux loop, on the same 1080p H.264 clip and A-law
tone, in the same run. Each repetition runs our side and the comparison one after the other;
the medians are printed.

  /usr/bin/python3 bench_recorder.py BENCH_RECORDER WORKDIR [REPEATS] [SECONDS]

Media (made once in WORKDIR by Debian's ffmpeg): SECONDS (60) of 1920x1080 testsrc2 at
25 fps in H.264 (libx264, a key frame every 50 pictures), a 440 Hz tone in A-law at 8 kHz,
and espeak-ng speech in A-law at 8 kHz.
Ours: bench_recorder pumps the frames from memory (load not timed) into .mp4 (video and
A-law), .mp4 (video alone) and .avi (video alone): CPU and wall time from Dremon_Open to
Dremon_Close. Comparison: ffmpeg -c:v copy -c:a aac -ar 8000 -ac 2, ffmpeg -c copy,
ffmpeg -c copy out.avi, with its -benchmark figures (user + system CPU and wall time of its
loop: not its start-up, nor its opening and probing of the input). Every output is removed
before its run, so no run pays for truncating the last one's file.

Then what a listener gets: the SNR of the tone (against a fitted 440 Hz sine) and of the
speech (against the A-law samples the writer was given) in our MP4 files, beside ffmpeg's
AAC encoder on the same samples at its defaults (128 kbit/s asked, clamped) and at our
settings, with that encoder's CPU for the clip.
"""
import os
import re
import statistics
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "peers", "media"))
import audio_clips  # noqa: E402
import frames  # noqa: E402

FF = ["/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y"]


def make_media(work, seconds):
    clip, tone_wav = os.path.join(work, "clip.h264"), os.path.join(work, "tone.wav")
    if not os.path.exists(clip):
        subprocess.run(FF + ["-f", "lavfi", "-i", f"testsrc2=size=1920x1080:rate=25:duration={seconds}",
                             "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "4M",
                             "-x264-params", "keyint=50:min-keyint=50:scenecut=0:bframes=0", "-f", "h264", clip],
                       check=True)
    pcm = audio_clips.tone(440, 8000, seconds)
    alaw = audio_clips.g711_frames(pcm, "a", 0, 1700000000)
    if not os.path.exists(tone_wav):
        # The tone as the A-law frames carry it, for ffmpeg's side.
        coded = b"".join(f[36:36 + 480] for f in alaw)
        subprocess.run(FF + ["-f", "alaw", "-ar", "8000", "-ac", "1", "-i", "-", tone_wav], input=coded, check=True)
    speech_wav = os.path.join(work, "speech.wav")
    speech_pcm = os.path.join(work, "speech.s16")
    if not os.path.exists(speech_pcm):
        said = os.path.join(work, "said.wav")
        subprocess.run(["espeak-ng", "-s", "150", "-w", said, SPEECH], check=True)
        # Said again and again to the clip's length, at 8 kHz.
        with open(speech_pcm, "wb") as f:
            f.write(subprocess.run(FF + ["-stream_loop", "-1", "-i", said, "-t", str(seconds), "-ar", "8000", "-ac", "1",
                                         "-f", "s16le", "-"], capture_output=True, check=True).stdout)
    with open(speech_pcm, "rb") as f:
        speech = audio_clips.g711_frames(f.read(), "a", 0, 1700000000)
    if not os.path.exists(speech_wav):
        coded = b"".join(f[36:36 + 480] for f in speech)
        subprocess.run(FF + ["-f", "alaw", "-ar", "8000", "-ac", "1", "-i", "-", speech_wav], input=coded, check=True)
    return clip, tone_wav, alaw, speech_wav, speech


SPEECH = ("The recording writer keeps what the camera heard. A listener should understand every word of it, "
          "the quiet ones as well as the loud ones, from the first minute to the last.")


def access_units(data):
    """Access units of an H.264 stream, start codes found with bytes.find (fast enough for
    60 s of 1080p)."""
    starts = [m.start() for m in re.finditer(b"\x00\x00\x01", data)]
    aus, cur_begin, cur_key, cur_vcl = [], 0, False, False
    for k, s in enumerate(starts):
        unit_at = s + 3
        t = data[unit_at] & 0x1F
        first_slice = t in (1, 5) and data[unit_at + 1] & 0x80
        code_at = s - 1 if s > 0 and data[s - 1] == 0 else s
        if cur_vcl and (t in (6, 7, 8, 9) or first_slice):
            aus.append((data[cur_begin:code_at], cur_key))
            cur_begin, cur_key, cur_vcl = code_at, False, False
        cur_vcl |= t in (1, 5)
        cur_key |= t == 5
    aus.append((data[cur_begin:], cur_key))
    return aus


def scripts(work, clip, alaw, speech):
    with open(clip, "rb") as f:
        aus = access_units(f.read())
    video = [frames.video_frame(d, 1700000000 + i // 25, i * 40, k, 1920, 1080, 3, rate=25)
             for i, (d, k) in enumerate(aus)]

    def with_audio(name, audio):
        both = sorted([(i * 40, 0, b"V" + v) for i, v in enumerate(video)] +
                      [(j * 60, 1, b"A" + a) for j, a in enumerate(audio)], key=lambda t: (t[0], t[1]))
        path = os.path.join(work, name)
        frames.write_records(path, [t[2] for t in both])
        return path

    av, sp = with_audio("av.records", alaw), with_audio("speech.records", speech)
    v_only = os.path.join(work, "v.records")
    frames.write_records(v_only, [b"V" + v for v in video])
    return av, v_only, sp, len(video), sum(len(d) for d, _ in aus)


def fresh(out):
    if os.path.exists(out):
        os.remove(out)
    return out


def ours(tool, script, out):
    """(CPU ms, wall ms) of Dremon_Open to Dremon_Close."""
    r = subprocess.run([tool, script, fresh(out)], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(r.stdout + r.stderr)
    return float(re.search(r"cpu_ms ([0-9.]+)", r.stdout).group(1)), float(re.search(r"ms ([0-9.]+)", r.stdout).group(1))


def theirs(args):
    """(CPU ms, wall ms) of ffmpeg's loop, from its -benchmark line."""
    out = fresh(args[-1])
    r = subprocess.run(["/usr/bin/ffmpeg", "-hide_banner", "-nostats", "-loglevel", "info", "-benchmark", "-y"]
                       + args[:-1] + [out], capture_output=True, text=True, check=True)
    m = re.search(r"bench: utime=([0-9.]+)s stime=([0-9.]+)s rtime=([0-9.]+)s", r.stderr)
    return (float(m.group(1)) + float(m.group(2))) * 1000, float(m.group(3)) * 1000


def pcm(path, channel=0):
    raw = subprocess.run(FF + ["-i", path, "-map", "0:a:0", "-f", "s16le", "-"], capture_output=True, check=True).stdout
    info = subprocess.run(["/usr/bin/ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                           "stream=channels", "-of", "csv=p=0", path], capture_output=True, text=True).stdout
    return np.frombuffer(raw, "<i2").reshape(-1, int(info.strip() or 1))[:, channel].astype(float)


def tone_snr(y, hz=440, rate=8000):
    """Everything beside the best-fitting sine of the tone's frequency counts as noise (the
    first and last 0.2 s left out)."""
    y = y[1600:-1600]
    t = np.arange(len(y)) * 2 * np.pi * hz / rate
    basis = np.stack([np.cos(t), np.sin(t)], axis=1)
    fit = basis @ np.linalg.lstsq(basis, y, rcond=None)[0]
    return 10 * np.log10(np.sum(fit ** 2) / np.sum((y - fit) ** 2))


def speech_snr(ref, y, max_lag=64):
    """Against the samples the encoder was given, gain and a delay of up to max_lag samples
    fitted (the first and last 0.2 s left out)."""
    n = min(len(ref), len(y)) - 1600
    best = -1e9
    for lag in range(-max_lag, max_lag + 1):
        a = ref[1600 + max_lag:n - max_lag]
        b = y[1600 + max_lag + lag:n - max_lag + lag]
        g = np.dot(a, b) / np.dot(a, a)
        best = max(best, 10 * np.log10(np.sum((g * a) ** 2) / np.sum((b - g * a) ** 2)))
    return best


def listener(tool, work, av_script, speech_script, tone_wav, speech_wav, repeats):
    speech_ref = pcm(speech_wav)
    rows = []
    ours(tool, av_script, os.path.join(work, "q_tone.mp4"))
    ours(tool, speech_script, os.path.join(work, "q_speech.mp4"))
    rows.append(("ours (32 kbit/s, fast coder, 4 kHz band; one source: one channel written as a pair)",
                 tone_snr(pcm(os.path.join(work, "q_tone.mp4"))),
                 speech_snr(speech_ref, pcm(os.path.join(work, "q_speech.mp4"))), None))
    for name, opts in (("ffmpeg's AAC at its defaults (128 kbit/s asked, two-loop coder)", []),
                       ("ffmpeg's AAC at our settings", ["-b:a", "32k", "-aac_coder", "fast", "-cutoff", "4000"])):
        cpu = []
        for _ in range(repeats):
            cpu.append(theirs(["-i", tone_wav, "-c:a", "aac", "-ar", "8000", "-ac", "2"] + opts
                              + [os.path.join(work, "q_ff_tone.m4a")])[0])
            cpu.append(theirs(["-i", speech_wav, "-c:a", "aac", "-ar", "8000", "-ac", "2"] + opts
                              + [os.path.join(work, "q_ff_speech.m4a")])[0])
        rows.append((name, tone_snr(pcm(os.path.join(work, "q_ff_tone.m4a"))),
                     speech_snr(speech_ref, pcm(os.path.join(work, "q_ff_speech.m4a"))), statistics.median(cpu)))
    same = all(np.array_equal(pcm(os.path.join(work, n), 0), pcm(os.path.join(work, n), 1))
               for n in ("q_tone.mp4", "q_speech.mp4"))
    print("ours: left and right decode to the same samples: %s" % same)
    print("| AAC encoding | tone SNR | speech SNR | encoder CPU per clip (median) |")
    print("|---|---|---|---|")
    for name, t, sp, cpu in rows:
        print(f"| {name} | {t:.1f} dB | {sp:.1f} dB | {'-' if cpu is None else '%.0f ms' % cpu} |", flush=True)


def main():
    tool, work = sys.argv[1], sys.argv[2]
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    seconds = int(sys.argv[4]) if len(sys.argv) > 4 else 60
    os.makedirs(work, exist_ok=True)
    clip, tone_wav, alaw, speech_wav, speech = make_media(work, seconds)
    av, v_only, sp, n, size = scripts(work, clip, alaw, speech)
    print(f"clip: {n} pictures 1920x1080, {size / 1e6:.1f} MB of H.264; {len(alaw)} A-law frames")
    o = lambda name: os.path.join(work, name)
    cases = [
        ("MP4 video + A-law -> AAC 8 kHz stereo", lambda: ours(tool, av, o("ours_av.mp4")),
         lambda: theirs(["-i", clip, "-i", tone_wav, "-c:v", "copy", "-c:a", "aac", "-ar", "8000", "-ac", "2",
                         "-b:a", "32k", "-aac_coder", "fast", "-cutoff", "4000", o("ffmpeg_av.mp4")])),
        ("MP4 video alone", lambda: ours(tool, v_only, o("ours_v.mp4")),
         lambda: theirs(["-i", clip, "-c", "copy", o("ffmpeg_v.mp4")])),
        ("AVI video alone", lambda: ours(tool, v_only, o("ours_v.avi")),
         lambda: theirs(["-i", clip, "-c", "copy", o("ffmpeg_v.avi")])),
    ]
    print("| case | ours: CPU ms (wall ms) | ffmpeg's loop: CPU ms (wall ms) | ffmpeg / ours, CPU (wall) |")
    print("|---|---|---|---|")
    for name, a, b in cases:
        ta, tb = [], []
        for _ in range(repeats):
            ta.append(a())
            tb.append(b())
        ca, wa = (statistics.median(x[i] for x in ta) for i in (0, 1))
        cb, wb = (statistics.median(x[i] for x in tb) for i in (0, 1))
        print(f"| {name} | {ca:.0f} ({wa:.0f}) | {cb:.0f} ({wb:.0f}) | {cb / ca:.2f} ({wb / wa:.2f}) |", flush=True)
    print()
    listener(tool, work, av, sp, tone_wav, speech_wav, repeats)


if __name__ == "__main__":
    main()
