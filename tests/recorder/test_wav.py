"""WAV files of libDremon.so judged by struct, soxi, sox and ffprobe.

  test_wav.py DREMON_PUMP
"""

import os
import re
import struct
import subprocess
import sys
import tempfile

import recmedia as rm
from recmedia import check


def header(path):
    with open(path, "rb") as f:
        data = f.read()
    fields = struct.unpack_from("<4sI4s4sIHHIIHH4sI", data, 0) if len(data) >= 44 else None
    return data, fields


def soxi(path):
    out = {}
    for flag, key in (("-r", "rate"), ("-c", "channels"), ("-b", "bits"), ("-s", "samples")):
        r = subprocess.run(["soxi", flag, path], capture_output=True, text=True)
        out[key] = int(r.stdout.strip()) if r.returncode == 0 and r.stdout.strip().isdigit() else None
    return out


def sox_peak_frequency(path):
    """The strongest bin of `sox stat -freq` (lines 'frequency  magnitude')."""
    r = subprocess.run(["sox", path, "-n", "stat", "-freq"], capture_output=True, text=True)
    best, best_f = -1.0, None
    for line in r.stderr.splitlines():
        m = re.match(r"^\s*([0-9.]+)\s+([0-9.eE+-]+)\s*$", line)
        if m and float(m.group(2)) > best:
            best, best_f = float(m.group(2)), float(m.group(1))
    return best_f


def alaw_decoded(frames):
    """The PCM of A-law voice frames as ffmpeg's own G.711 decoder gives it."""
    coded = b"".join(f[36:36 + 480] for f in frames)
    return subprocess.run([rm.FFMPEG, "-v", "error", "-f", "alaw", "-ar", "8000", "-ac", "1", "-i", "-", "-f", "s16le",
                           "-"], input=coded, capture_output=True, check=True).stdout


def main():
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        p = lambda n: os.path.join(tmp, n)
        g711, _, _ = rm.audio_clips.make("g711a", 440, 2, rm.FIRST_TS, rm.FIRST_SECONDS)

        # Two 60-ms A-law frames: 1964 bytes, the header describing what was written.
        res = rm.pump(tool, p("two.wav"), rm.script(audio=g711[:2]), tmp)
        data, h = header(p("two.wav"))
        check("two frames: opened, both appended, closed", res["open"] == 0 and res["rc"] == [("A", 0)] * 2
              and res["close"] == 0, str(res["rc"]))
        check("two frames: 1964 bytes", len(data) == 1964, str(len(data)))
        check("two frames: header RIFF 1956 WAVE fmt 16 PCM 1 ch 8000 Hz 16000 B/s block 2 16 bits data 1920",
              h == (b"RIFF", 1956, b"WAVE", b"fmt ", 16, 1, 1, 8000, 16000, 2, 16, b"data", 1920), str(h))
        check("two frames: the data is the A-law decoded by ffmpeg", data[44:] == alaw_decoded(g711[:2]))

        # A longer file read by sox.
        res = rm.pump(tool, p("tone.wav"), rm.script(audio=g711), tmp)
        info = soxi(p("tone.wav"))
        check("soxi: 8000 Hz, 1 channel, 16 bits, every sample", info == dict(rate=8000, channels=1, bits=16,
                                                                             samples=480 * len(g711)), str(info))
        f = sox_peak_frequency(p("tone.wav"))
        check("sox stat -freq finds 440 Hz", f is not None and abs(f - 440) < 15, str(f))

        # Other rates are kept, not resampled.
        for codec, rate in (("aac16", 16000), ("opus", 16000), ("aac48", 48000)):
            fr, _, _ = rm.audio_clips.make(codec, 440, 1, rm.FIRST_TS, rm.FIRST_SECONDS)
            res = rm.pump(tool, p(codec + ".wav"), rm.script(audio=fr), tmp)
            info = soxi(p(codec + ".wav"))
            f = sox_peak_frequency(p(codec + ".wav"))
            check(f"{codec}: {rate} Hz mono with the tone", info["rate"] == rate and info["channels"] == 1
                  and f is not None and abs(f - 440) < 15 and all(rc == 0 for _, rc in res["rc"]), f"{info} {f}")

        # No decodable frame: a valid empty WAV that players accept.
        res = rm.pump(tool, p("empty.wav"), [], tmp)
        data, h = header(p("empty.wav"))
        check("empty: 44 bytes, 1 channel at 8000 Hz, data 0",
              len(data) == 44 and h[6] == 1 and h[7] == 8000 and h[8] == 16000 and h[12] == 0, str(h))
        check("empty: soxi accepts it", soxi(p("empty.wav"))["rate"] == 8000)
        check("empty: ffprobe accepts it", rm.streams(p("empty.wav"))[0]["codec_name"] == "pcm_s16le")

        # Video and talk audio are refused and leave the file as it was; so is a change of rate.
        aus = rm.access_units(rm.clips.make_h264(p("v.h264")), "h264")
        video = rm.video_frames(aus[:5], 3)
        talk, _, _ = rm.audio_clips.make("g711u", 1000, 1, rm.FIRST_TS, rm.FIRST_SECONDS)
        aac, _, _ = rm.audio_clips.make("aac16", 440, 1, rm.FIRST_TS + 5000, rm.FIRST_SECONDS)
        res = rm.pump(tool, p("refuse.wav"), rm.script(video, g711[:3], talk[:3]) + rm.script(audio=aac[:3]), tmp)
        by = {k: [rc for kk, rc in res["rc"] if kk == k] for k in "VAC"}
        check("video and talk audio refused (-1)", by["V"] == [-1] * 5 and by["C"] == [-1] * 3, str(by))
        check("a later frame of another rate refused (-1)", by["A"] == [0] * 3 + [-1] * 3, str(by["A"]))
        data, h = header(p("refuse.wav"))
        check("refused frames left nothing in the file", len(data) == 44 + 3 * 960 and h[7] == 8000)

        # Set-up calls of the WAV writer.
        res = rm.pump(tool, p("set.wav"), [], tmp, "--split", 10, "--audio-only")
        check("audio-only answers 0", "audio-only 0" in res["stdout"])
    rm.finish()


if __name__ == "__main__":
    main()
