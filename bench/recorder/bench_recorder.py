"""Recording writer against the ffmpeg command line, on the same 1080p H.264 clip and A-law
tone, in the same run. Each repetition runs our side and the comparison one after the other;
the medians are printed.

  bench_recorder.py BENCH_RECORDER WORKDIR [REPEATS] [SECONDS]

Media (made once in WORKDIR by Debian's ffmpeg): SECONDS (60) of 1920x1080 testsrc2 at
25 fps in H.264 (libx264, a key frame every 50 pictures), a 440 Hz tone in A-law at 8 kHz.
Ours: bench_recorder pumps the frames from memory (load not timed) into .mp4 (video and
A-law), .mp4 (video alone) and .avi (video alone). Comparison: ffmpeg -c:v copy -c:a aac
-ar 8000 -ac 2, ffmpeg -c copy, ffmpeg -c copy out.avi (wall time of the whole command).
"""
import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "peers", "media"))
import audio_clips  # noqa: E402
import clips  # noqa: E402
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
    return clip, tone_wav, alaw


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


def scripts(work, clip, alaw):
    with open(clip, "rb") as f:
        aus = access_units(f.read())
    video = [frames.video_frame(d, 1700000000 + i // 25, i * 40, k, 1920, 1080, 3, rate=25)
             for i, (d, k) in enumerate(aus)]
    both = sorted([(i * 40, 0, b"V" + v) for i, v in enumerate(video)] +
                  [(j * 60, 1, b"A" + a) for j, a in enumerate(alaw)], key=lambda t: (t[0], t[1]))
    av, v_only = os.path.join(work, "av.records"), os.path.join(work, "v.records")
    frames.write_records(av, [t[2] for t in both])
    frames.write_records(v_only, [b"V" + v for v in video])
    return av, v_only, len(video), sum(len(d) for d, _ in aus)


def ours(tool, script, out):
    r = subprocess.run([tool, script, out], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(r.stdout + r.stderr)
    return float(re.search(r"ms ([0-9.]+)", r.stdout).group(1))


def theirs(args):
    t0 = time.monotonic()
    subprocess.run(FF + args, check=True)
    return (time.monotonic() - t0) * 1000


def main():
    tool, work = sys.argv[1], sys.argv[2]
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    seconds = int(sys.argv[4]) if len(sys.argv) > 4 else 60
    os.makedirs(work, exist_ok=True)
    clip, tone_wav, alaw = make_media(work, seconds)
    av, v_only, n, size = scripts(work, clip, alaw)
    print(f"clip: {n} pictures 1920x1080, {size / 1e6:.1f} MB of H.264; {len(alaw)} A-law frames")
    o = lambda name: os.path.join(work, name)
    cases = [
        ("MP4 video + A-law -> AAC 8 kHz stereo", lambda: ours(tool, av, o("ours_av.mp4")),
         lambda: theirs(["-i", clip, "-i", tone_wav, "-c:v", "copy", "-c:a", "aac", "-ar", "8000", "-ac", "2",
                         o("ffmpeg_av.mp4")])),
        ("MP4 video alone", lambda: ours(tool, v_only, o("ours_v.mp4")),
         lambda: theirs(["-i", clip, "-c", "copy", o("ffmpeg_v.mp4")])),
        ("AVI video alone", lambda: ours(tool, v_only, o("ours_v.avi")),
         lambda: theirs(["-i", clip, "-c", "copy", o("ffmpeg_v.avi")])),
    ]
    print("| case | ours (median ms) | ffmpeg (median ms) | ffmpeg / ours |")
    print("|---|---|---|---|")
    for name, a, b in cases:
        ta, tb = [], []
        for _ in range(repeats):
            ta.append(a())
            tb.append(b())
        ma, mb = statistics.median(ta), statistics.median(tb)
        print(f"| {name} | {ma:.0f} | {mb:.0f} | {mb / ma:.2f} |", flush=True)


if __name__ == "__main__":
    main()
