"""Helpers of the recorder checks: pump scripts of frames made by tests/peers/media, run the
pump tools, and judge the files with ffprobe, ffmpeg and sox (never with our own code)."""

import json
import math
import os
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peers", "media"))
import audio_clips  # noqa: E402,F401
import clips  # noqa: E402
import frames  # noqa: E402

FFMPEG, FFPROBE = "/usr/bin/ffmpeg", "/usr/bin/ffprobe"
FIRST_TS = 200000          # ms of the senders' clocks at the start
FIRST_SECONDS = 1700000000

failures = []
skipped = []


def skip(what):
    """A case this machine cannot run: reported, and the test ends as CTest's skip."""
    print("skip " + what)
    skipped.append(what)


def check(what, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + what + ("" if ok or not detail else "  [%s]" % detail))
    if not ok:
        failures.append(what)
    return ok


def finish():
    print("%d failure(s)" % len(failures) + ("; %d case(s) skipped" % len(skipped) if skipped else ""))
    # 77: CTest's skip (SKIP_RETURN_CODE) when nothing failed but a case could not run.
    sys.exit(1 if failures else (77 if skipped else 0))


# --- frames and scripts -----------------------------------------------------------------

def access_units(path, codec):
    with open(path, "rb") as f:
        return clips.access_units(f.read(), codec)


def video_frames(aus, codec_value, first_ts=FIRST_TS, first_seconds=FIRST_SECONDS, width=clips.WIDTH,
                 height=clips.HEIGHT, producer=1, rate=clips.FPS):
    """Video frames of access units, 1000 / FPS ms apart, wall clock following."""
    out = []
    for i, a in enumerate(aus):
        ts = first_ts + i * 1000 // clips.FPS
        secs = first_seconds + (ts - first_ts) // 1000
        out.append(frames.video_frame(a["data"], secs, ts, a["key"], width, height, codec_value, producer=producer,
                                      rate=rate))
    return out


def ts_of(frame):
    return struct.unpack_from("<I", frame, 4)[0]


def script(video=(), audio=(), call=()):
    """Records of one pump run: every frame tagged V, A or C, in timestamp order (video
    first at equal times)."""
    tagged = [(ts_of(f), 0, b"V" + f) for f in video] + [(ts_of(f), 1, b"A" + f) for f in audio] + \
             [(ts_of(f), 2, b"C" + f) for f in call]
    tagged.sort(key=lambda t: (t[0], t[1]))
    return [t[2] for t in tagged]


def pump(tool, out, records, tmp, *args, prefix=()):
    """Runs a pump tool (behind the prefix command, if any); returns {'open': rc, 'close':
    rc, 'rc': [(kind, rc)], 'stdout': text, 'stderr': text}."""
    rec = os.path.join(tmp, "script.%d.records" % os.getpid())
    frames.write_records(rec, records)
    r = subprocess.run(list(prefix) + [tool, out, rec] + [str(a) for a in args], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (tool, r.returncode, r.stderr[-3000:]))
    res = {"open": None, "close": None, "rc": [], "stdout": r.stdout, "stderr": r.stderr}
    for line in r.stdout.splitlines():
        parts = line.split()
        if len(parts) != 2 or not parts[1].lstrip("-").isdigit():
            continue
        if parts[0] in ("open", "close"):
            res[parts[0]] = int(parts[1])
        elif parts[0] in ("V", "A", "C"):
            res["rc"].append((parts[0], int(parts[1])))
    return res


# --- judging ----------------------------------------------------------------------------

_probed = {}


def probe(path, *args):
    # The checks ask about the same file many times: one ffprobe per question and file as it
    # stands (a rewritten file is asked again).
    st = os.stat(path)
    key = (path, args, st.st_ino, st.st_size, st.st_mtime_ns)
    if key not in _probed:
        r = subprocess.run([FFPROBE, "-v", "error", "-of", "json"] + list(args) + [path], capture_output=True,
                           text=True)
        if r.returncode != 0:
            raise RuntimeError("ffprobe %s: %s" % (path, r.stderr))
        _probed[key] = r.stdout
    return json.loads(_probed[key])


def streams(path):
    return probe(path, "-show_streams")["streams"]


def packets(path, stream):
    return probe(path, "-select_streams", stream, "-show_entries", "packet=flags,size,pts_time,dts_time")["packets"]


def _boxes(data, start, end):
    """(type, body start, end) of the ISO boxes between start and end."""
    at = start
    while at + 8 <= end:
        size, kind = struct.unpack_from(">I4s", data, at)
        head = 8
        if size == 1:
            size, head = struct.unpack_from(">Q", data, at + 8)[0], 16
        elif size == 0:
            size = end - at
        if size < head or at + size > end:
            return
        yield kind.decode("latin-1"), at + head, at + size
        at += size


def _child(data, span, kind):
    return next(((s, e) for k, s, e in _boxes(data, *span) if k == kind), None)


def mp4_sync_samples(path):
    """The 1-based numbers the video track's sync-sample table (stss) names, read from the
    file's boxes as the ISO format lays them out (ffprobe may take key frames from the
    pictures themselves); "all" when the track has no table (every sample is a sync
    sample), None when there is no video track."""
    with open(path, "rb") as f:
        data = f.read()
    moov = _child(data, (0, len(data)), "moov")
    for kind, s, e in _boxes(data, *moov) if moov else ():
        mdia = _child(data, (s, e), "mdia") if kind == "trak" else None
        hdlr = _child(data, mdia, "hdlr") if mdia else None
        if not hdlr or data[hdlr[0] + 8:hdlr[0] + 12] != b"vide":
            continue
        minf = _child(data, mdia, "minf")
        stbl = _child(data, minf, "stbl") if minf else None
        stss = _child(data, stbl, "stss") if stbl else None
        if not stss:
            return "all"
        count = struct.unpack_from(">I", data, stss[0] + 4)[0]
        return [struct.unpack_from(">I", data, stss[0] + 8 + 4 * i)[0] for i in range(count)]
    return None


def decode_errors(path, *input_args):
    r = subprocess.run([FFMPEG, "-hide_banner", "-v", "error"] + list(input_args) + ["-i", path, "-f", "null", "-"],
                       capture_output=True, text=True)
    return (r.stdout + r.stderr).strip() + ("" if r.returncode == 0 else " (exit %d)" % r.returncode)


def framemd5(path, *input_args):
    """The hashes of the decoded pictures, in order."""
    r = subprocess.run([FFMPEG, "-hide_banner", "-v", "error"] + list(input_args) +
                       ["-i", path, "-map", "0:v", "-f", "framemd5", "-"], capture_output=True, text=True, check=True)
    return [line.split(",")[-1].strip() for line in r.stdout.splitlines() if line and not line.startswith("#")]


def copied_video(path, out, hevc):
    """The video stream copied out as Annex-B."""
    bsf = "hevc_mp4toannexb" if hevc else "h264_mp4toannexb"
    subprocess.run([FFMPEG, "-hide_banner", "-v", "error", "-y", "-i", path, "-map", "0:v", "-c", "copy", "-bsf:v", bsf,
                    "-f", "hevc" if hevc else "h264", out], check=True)
    return out


def pcm_of(path, stream="0:a:0", channels=None, rate=None):
    """Decoded audio as 16-bit samples, one list per channel."""
    args = [FFMPEG, "-hide_banner", "-v", "error", "-i", path, "-map", stream]
    if channels:
        args += ["-ac", str(channels)]
    if rate:
        args += ["-ar", str(rate)]
    raw = subprocess.run(args + ["-f", "s16le", "-"], capture_output=True, check=True).stdout
    info = [s for s in streams(path) if s["codec_type"] == "audio"]
    n = channels or int(info[0]["channels"])
    samples = struct.unpack("<%dh" % (len(raw) // 2), raw[: len(raw) // 2 * 2])
    return [list(samples[c::n]) for c in range(n)]


def zero_crossing_frequency(samples, rate):
    """Frequency of a clean tone from its rising zero crossings over the middle half."""
    a, b = len(samples) // 4, 3 * len(samples) // 4
    part = samples[a:b]
    if len(part) < 2:
        return 0.0
    rises = [i for i in range(1, len(part)) if part[i - 1] < 0 <= part[i]]
    if len(rises) < 2:
        return 0.0
    return (len(rises) - 1) * rate / (rises[-1] - rises[0])


def tone_share(samples, rate, frequency):
    """Share of the signal's energy at the frequency (Goertzel over the middle half)."""
    a, b = len(samples) // 4, 3 * len(samples) // 4
    part = samples[a:b]
    if not part:
        return 0.0
    w = 2 * math.pi * frequency / rate
    c = 2 * math.cos(w)
    s1 = s2 = 0.0
    for x in part:
        s1, s2 = x + c * s1 - s2, s1
    power = s1 * s1 + s2 * s2 - c * s1 * s2
    total = sum(x * x for x in part)
    return 2 * power / (len(part) * total) if total else 0.0


def is_tone(samples, rate, frequency, tolerance=0.03):
    f = zero_crossing_frequency(samples, rate)
    return abs(f - frequency) <= frequency * tolerance and tone_share(samples, rate, frequency) > 0.8, f
