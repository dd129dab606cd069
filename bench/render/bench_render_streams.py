"""Live streams through libBelmar.so beside FFmpeg decoding the same clips, on the same cores
in the same run.

1. Pump-to-picture latency of one live stream (720p H.265, then 1080p H.264): p50 and p99.
2. N live streams at once (1080p H.264, then 720p H.265), each pumped every 40 ms, in one
   process pinned to the given cores (taskset): its CPU time, and the pictures delivered
   more than 40 ms after their frame was pumped; the callback packs each picture from the
   decoder's planes as the gateway does (one copy), a second run copies nothing (the
   library alone), and a third takes packed pictures and copies them again (two copies, as
   the gateway did before). Then N `ffmpeg -re
   -threads 1 -i CLIP -f null -` on the same cores: their CPU time. The ratios are ours
   over FFmpeg's, loop against loop: our pumping loop's CPU (the program's start-up left
   out) against the sum of FFmpeg's -benchmark figures (its loop, without its start-up and
   its probing of the input); the whole processes' CPU is printed beside them. Repeated
   (ours, ours without the copy, ours with two copies, FFmpeg, in turn) and the medians
   printed. A repeat in which Belmar dropped pictures (fewer delivered than pumped) gives no
   ratio: it did less work.

Clips: testsrc2 with moving noise, 25 fps, a key picture every 2 s, no B-frames, at a
camera's bitrates (default 2 Mbit/s for 1080p H.264, 1 Mbit/s for 720p H.265).

Usage: /usr/bin/python3 bench/render/bench_render_streams.py --bin-dir build/rel/bin
       [--streams 16] [--seconds 10] [--cores 0,1] [--h264-kbps 2000] [--h265-kbps 1000] [--repeats 5]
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--streams", type=int, default=16)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--cores", default="0,1")
    ap.add_argument("--h264-kbps", type=int, default=2000)
    ap.add_argument("--h265-kbps", type=int, default=1000)
    ap.add_argument("--repeats", type=int, default=5)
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
            cmd = ["taskset", "-c", a.cores, tool, "streams", clip + ".rec", str(a.streams), str(a.seconds)]
            ratios, alone_ratios, twice_ratios = [], [], []
            for rep in range(a.repeats):
                whole, out, rc = run_cpu(cmd)
                _, out_alone, rc_alone = run_cpu(cmd + ["nocopy"])
                _, out_twice, rc_twice = run_cpu(cmd + ["twocopies"])
                r, r_alone, r_twice = parse(out), parse(out_alone), parse(out_twice)
                theirs, theirs_whole = ffmpeg_cpu(a.cores, clip, fmt, a.streams)
                ours, alone, twice = (float(x.get("cpu_seconds", 0)) for x in (r, r_alone, r_twice))
                # A helper that failed (a non-zero exit) or dropped pictures gives no ratio.
                complete = all(code == 0 and x.get("pictures") == x.get("frames")
                               for code, x in ((rc, r), (rc_alone, r_alone), (rc_twice, r_twice)))
                if complete and theirs:
                    ratios.append(ours / theirs)
                    alone_ratios.append(alone / theirs)
                    twice_ratios.append(twice / theirs)
                    ratio = "ratio %.2f (%.2f without the copy, %.2f with two)" % (
                        ratios[-1], alone_ratios[-1], twice_ratios[-1])
                else:
                    ratio = ("no ratio: Belmar delivered %s of %s pictures (%s of %s without the copy, %s of %s with "
                             "two), exit %d (%d, %d)" % (
                                 r.get("pictures"), r.get("frames"), r_alone.get("pictures"), r_alone.get("frames"),
                                 r_twice.get("pictures"), r_twice.get("frames"), rc, rc_alone, rc_twice))
                print("repeat %d: %d x %s (%d kbit/s) on cores %s for %d s: Belmar's loop %.1f CPU-s (%.1f without "
                      "the callback's copy, %.1f with two copies; whole process %.1f), FFmpeg's loops %.1f CPU-s "
                      "(whole processes %.1f), %s; later than 40 ms %s, latency p50 %s ms p99 %s ms, max RSS %s MiB"
                      % (rep + 1, a.streams, name, kbps, a.cores, a.seconds, ours, alone, twice, whole, theirs,
                         theirs_whole, ratio, r.get("late_over_40ms"), r.get("latency_p50_ms"),
                         r.get("latency_p99_ms"), r.get("max_rss_mib")), flush=True)
            if ratios:
                print("%s: median ratio %.2f (%.2f without the copy, %.2f with two copies), max %.2f, over %d of %d "
                      "repeats" % (name, statistics.median(ratios), statistics.median(alone_ratios),
                                   statistics.median(twice_ratios), max(ratios), len(ratios), a.repeats), flush=True)
            else:
                print("%s: no repeat delivered every picture: no ratio" % name, flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
