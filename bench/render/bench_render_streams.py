"""Live streams through libBelmar.so beside FFmpeg decoding the same clips, on the same cores
in the same run.

1. Pump-to-picture latency of one live stream (720p H.265, then 1080p H.264): p50 and p99.
2. N live streams at once (1080p H.264, then 720p H.265), each pumped every 40 ms, in one
   process pinned to the given cores (taskset): its CPU time, and the pictures delivered
   more than 40 ms after their frame was pumped; the callback holds each picture and hands
   it to a sender thread that releases it without touching its bytes (the gateway's
   hand-over, no copy; a discard rather than a socket, as FFmpeg's null output), a second
   run packs each picture from the decoder's planes (one copy), a third copies nothing (the
   library alone); with --two-copies a fourth takes packed pictures and copies them again;
   with --before-bin-dir an earlier build's tool runs too (its own default hand-over).
   Then N `ffmpeg -re
   -threads 1 -i CLIP -f null -` on the same cores: their CPU time. Each repeat starts one
   run further into this turn (FFmpeg's runs included), so that no run always goes first. The ratios are ours
   over FFmpeg's, loop against loop: our pumping loop's CPU (the program's start-up left
   out) against the sum of FFmpeg's -benchmark figures (its loop, without its start-up and
   its probing of the input); the whole processes' CPU is printed beside them. Repeated
   (our runs, then FFmpeg, in turn) and the medians
   printed; the load average is printed with each repeat. A repeat in which Belmar dropped
   pictures (fewer delivered than pumped) gives no ratio: it did less work. Beside it, for
   every repeat, the ratio per picture: CPU per delivered picture over FFmpeg's per frame.

--cores defaults to the two highest-numbered cores this process may run on (its affinity
set), not cores 0 and 1, which a 2-core CI machine or another run is likely to use.

Clips: testsrc2 with moving noise, 25 fps, a key picture every 2 s, no B-frames, at a
camera's bitrates (default 2 Mbit/s for 1080p H.264, 1 Mbit/s for 720p H.265).

Usage: /usr/bin/python3 bench/render/bench_render_streams.py --bin-dir build/rel/bin
       [--streams 16] [--seconds 10] [--cores LIST] [--h264-kbps 2000] [--h265-kbps 1000] [--repeats 5]
       [--two-copies] [--before-bin-dir DIR] [--only 1080p|720p]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
MEDIA = os.path.join(HERE, "..", "..", "tests", "peers", "media")
sys.path.insert(0, MEDIA)
import clips  # noqa: E402
import frames  # noqa: E402

FFMPEG = "/usr/bin/ffmpeg"


def make_clip(path, codec, size, seconds, kbps):
    # Noise keeps the encoders near the asked bitrate, as a camera's picture would.
    params = "keyint=50:min-keyint=50:scenecut=0:bframes=0"
    enc = (["-c:v", "libx264", "-preset", "veryfast", "-x264-params", params, "-f", "h264"] if codec == "h264"
           else ["-c:v", "libx265", "-preset", "veryfast", "-x265-params", params + ":log-level=error",
                 "-f", "hevc"])
    subprocess.run([FFMPEG, "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=%s:rate=25:duration=%d" % (size, seconds), "-vf", "noise=alls=8:allf=t",
                    "-pix_fmt", "yuv420p", "-b:v", "%dk" % kbps, "-maxrate", "%dk" % kbps,
                    "-bufsize", "%dk" % (2 * kbps)] + enc + [path], check=True, stdin=subprocess.DEVNULL)
    data = open(path, "rb").read()
    w, h = (int(v) for v in size.split("x"))
    recs = [frames.video_frame(a["data"], 0, i * 40, a["key"], w, h, 4 if codec == "h264" else 6)
            for i, a in enumerate(clips.access_units(data, codec))]
    frames.write_records(path + ".rec", recs)
    return path


def run_cpu(cmd):
    """Runs a command; (its CPU seconds from wait4, its output)."""
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    out = p.stdout.read().decode()
    _, status, ru = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return ru.ru_utime + ru.ru_stime, out, p.returncode


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def parse(out):
    return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)


def ffmpeg_cpu(cores, clip, fmt, n):
    """(CPU seconds of the n loops from -benchmark, CPU seconds of the n processes)."""
    procs = [subprocess.Popen(["taskset", "-c", cores, FFMPEG, "-nostdin", "-nostats", "-v", "info", "-benchmark",
                               "-re", "-threads", "1", "-f", fmt, "-i", clip, "-f", "null", "-"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
             for _ in range(n)]
    loops = total = 0.0
    for p in procs:
        err = p.stderr.read()
        _, status, ru = os.wait4(p.pid, 0)
        total += ru.ru_utime + ru.ru_stime
        m = re.search(r"bench: utime=([0-9.]+)s stime=([0-9.]+)s", err)
        if not m:
            raise RuntimeError("ffmpeg printed no -benchmark line: " + err[-500:])
        loops += float(m.group(1)) + float(m.group(2))
    return loops, total


def default_cores(n=2):
    """The n highest-numbered cores of this process's affinity set, as taskset takes them."""
    return ",".join(str(c) for c in sorted(os.sched_getaffinity(0))[-n:])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--streams", type=int, default=16)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--cores", default=default_cores())
    ap.add_argument("--h264-kbps", type=int, default=2000)
    ap.add_argument("--h265-kbps", type=int, default=1000)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--two-copies", action="store_true", help="also the two-copy run (type 2 copied again)")
    ap.add_argument("--before-bin-dir", help="a build of an earlier tree whose bench_belmar runs in each repeat too")
    ap.add_argument("--only", choices=("1080p", "720p"), help="the streams of one clip alone (both by default)")
    a = ap.parse_args()
    tool = os.path.join(a.bin_dir, "bench_belmar")
    tmp = tempfile.mkdtemp(prefix="belmar-bench-")
    try:
        h264 = make_clip(os.path.join(tmp, "1080p.h264"), "h264", "1920x1080", a.seconds, a.h264_kbps)
        h265 = make_clip(os.path.join(tmp, "720p.h265"), "h265", "1280x720", a.seconds, a.h265_kbps)
        for name, clip in (("720p H.265", h265), ("1080p H.264", h264)):
            _, out, rc = run_cpu([tool, "latency", clip + ".rec", "1"])
            r = parse(out)
            print("latency %s: p50 %s ms, p99 %s ms, max %s ms over %s pictures (exit %d)"
                  % (name, r.get("latency_p50_ms"), r.get("latency_p99_ms"), r.get("latency_max_ms"),
                     r.get("pictures"), rc), flush=True)
        for name, clip, fmt, kbps in (("1080p H.264", h264, "h264", a.h264_kbps),
                                      ("720p H.265", h265, "hevc", a.h265_kbps)):
            if a.only and not name.startswith(a.only):
                continue
            cmd = ["taskset", "-c", a.cores, tool, "streams", clip + ".rec", str(a.streams), str(a.seconds)]
            # Ours as the gateway now hands pictures over (held, no copy), then the variants;
            # each run's ratio is against the FFmpeg run of the same repeat.
            runs = [("held", cmd), ("one copy", cmd + ["pack"]), ("library alone", cmd + ["nocopy"])]
            if a.two_copies:
                runs.append(("two copies", cmd + ["twocopies"]))
            if a.before_bin_dir:
                runs.append(("before", ["taskset", "-c", a.cores, os.path.join(a.before_bin_dir, "bench_belmar"),
                                        "streams", clip + ".rec", str(a.streams), str(a.seconds)]))
            ratios = {label: [] for label, _ in runs}
            # Per picture: each run's CPU per delivered picture over FFmpeg's per frame. On
            # cores shared with other work a run may fall so far behind that pictures are
            # still queued at its end (decoded or not); this ratio still compares the work
            # done, where the ratio above gives none.
            per_picture = {label: [] for label, _ in runs}
            for rep in range(a.repeats):
                # Each repeat starts one run later in the turn (FFmpeg's included), so that
                # no run always comes first or follows the same one.
                turn = runs + [("FFmpeg", None)]
                turn = turn[rep % len(turn):] + turn[:rep % len(turn)]
                results = {}
                for label, c in turn:
                    if c is None:
                        theirs, theirs_whole = ffmpeg_cpu(a.cores, clip, fmt, a.streams)
                        continue
                    whole, out, rc = run_cpu(c)
                    results[label] = (whole, parse(out), rc)
                results = {label: results[label] for label, _ in runs}
                # A helper that failed (a non-zero exit) or dropped pictures gives no ratio.
                complete = all(rc == 0 and r.get("pictures") == r.get("frames") for _, r, rc in results.values())
                parts = []
                frames_total = a.streams * a.seconds * 25
                for label, (whole, r, rc) in results.items():
                    ours = float(r.get("cpu_seconds", 0))
                    if complete and theirs:
                        ratios[label].append(ours / theirs)
                    if rc in (0, 1) and theirs and int(r.get("pictures", 0)) > 0:
                        per_picture[label].append(ours / int(r["pictures"]) / (theirs / frames_total))
                    parts.append("%s %.1f CPU-s (whole %.1f, %s of %s pictures, exit %d%s%s)" % (
                        label, ours, whole, r.get("pictures"), r.get("frames"), rc,
                        ", %s not held" % r["not_held"] if "not_held" in r else "",
                        ", sending thread %s CPU-s" % r["sender_cpu_seconds"] if "sender_cpu_seconds" in r else ""))
                held = results["held"][1]
                print("repeat %d: %d x %s (%d kbit/s) on cores %s for %d s, load %s: Belmar's loop: %s; FFmpeg's "
                      "loops %.1f CPU-s (whole processes %.1f); %s; held: later than 40 ms %s, latency p50 %s ms "
                      "p99 %s ms, max RSS %s MiB"
                      % (rep + 1, a.streams, name, kbps, a.cores, a.seconds, load(), "; ".join(parts), theirs,
                         theirs_whole,
                         ("ratios " + ", ".join("%s %.2f" % (k, v[-1]) for k, v in ratios.items())
                          if complete and theirs else "no ratio: a run failed or dropped pictures") +
                         "; per picture " + ", ".join("%s %.2f" % (k, v[-1]) for k, v in per_picture.items() if v),
                         held.get("late_over_40ms"), held.get("latency_p50_ms"), held.get("latency_p99_ms"),
                         held.get("max_rss_mib")), flush=True)
            if ratios["held"]:
                print("%s: median ratios %s; held max %.2f; over %d of %d repeats"
                      % (name, ", ".join("%s %.2f" % (k, statistics.median(v)) for k, v in ratios.items()),
                         max(ratios["held"]), len(ratios["held"]), a.repeats), flush=True)
            else:
                print("%s: no repeat delivered every picture: no ratio" % name, flush=True)
            if per_picture["held"]:
                print("%s: median ratios per picture %s; held max %.2f; over %d of %d repeats"
                      % (name, ", ".join("%s %.2f" % (k, statistics.median(v)) for k, v in per_picture.items() if v),
                         max(per_picture["held"]), len(per_picture["held"]), a.repeats), flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
