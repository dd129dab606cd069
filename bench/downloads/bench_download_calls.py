"""System calls and CPU of single downloads, two or more builds of the program compared on the
same relay and recording (that of bench_downloads.py): one gateway of each build, downloads
into MP4 and AVI alternating between them, `perf stat -e task-clock,syscalls:sys_enter_*` on
the gateway around each download, the gateway's CPU split by thread from the scheduler's
nanosecond count. Prints per build and file type the medians and the counts of every
download, and the md5 of the files (the same recording gives the same files in every build
that writes them byte for byte alike). With --at-once N, then N downloads into MP4 at once,
the builds by turns as many times: the wall time of each round and the gateway's CPU per
download (/proc/PID/stat).

Needs perf with the syscalls tracepoints readable (root, or perf_event_paranoid -1).

Usage: /usr/bin/python3 bench/downloads/bench_download_calls.py [--runs 9] [--at-once 8] BIN_DIR [BIN_DIR ...]
"""
import argparse
import hashlib
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench_downloads as bd  # noqa: E402

e2e = bd.e2e
CALLS = ["futex", "pwritev", "write", "recvfrom"]


def md5(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


def counted(gw, token, page, name):
    """(seconds, CPU split as bench_downloads gives it, {call: count, "ms": task-clock})."""
    out = os.path.join(os.path.dirname(gw.dir), "perf-%d.txt" % gw.proc.pid)
    perf = subprocess.Popen(["perf", "stat", "-x,", "-o", out, "-p", str(gw.proc.pid), "-e",
                             "task-clock," + ",".join("syscalls:sys_enter_" + c for c in CALLS)],
                            stderr=subprocess.DEVNULL)
    time.sleep(0.5)  # perf attached before the request
    split = []
    secs, _, _ = bd.download(gw, token, page, name, split)
    time.sleep(0.1)
    perf.send_signal(signal.SIGINT)
    perf.wait()
    counts = {}
    with open(out) as f:
        for line in f:
            p = line.strip().split(",")
            if len(p) > 3 and p[2] == "task-clock":
                counts["ms"] = float(p[0])
            elif len(p) > 3 and p[2].startswith("syscalls:sys_enter_"):
                counts[p[2][len("syscalls:sys_enter_"):]] = int(p[0]) if p[0].isdigit() else -1
    return secs, split[0], counts


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--at-once", type=int, default=0)
    ap.add_argument("bin_dirs", nargs="+")
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="tarnway_bench_calls_")
    platform = None
    gws = []
    try:
        media = bd.make_recording(tmp, 60, 4000)
        platform = e2e.Platform(tmp, "bench", media, "--mode", "recorded", "--token", bd.DRAIN_TOKEN + ":stream")
        for k, bin_dir in enumerate(args.bin_dirs):
            e2e.BIN_DIR = os.path.abspath(bin_dir)
            root = os.path.join(tmp, "root%d" % k)
            gw = e2e.Gateway(tmp, "gw%d" % k, conf="download_root = %s\n" % root, log_level="error")
            token = gw.login(platform)
            gws.append((bin_dir, gw, token, e2e.Page(gw.port, token), root))
        load = [os.getloadavg()[0]]
        res = {}
        for i in range(args.runs):
            for ext in ("mp4", "avi"):
                # The builds by turns, the first one turning from one repeat to the next.
                for bin_dir, gw, token, page, root in gws[i % len(gws):] + gws[:i % len(gws)]:
                    name = "r%d.%s" % (i, ext)
                    secs, split, counts = counted(gw, token, page, name)
                    res.setdefault((bin_dir, ext), []).append((secs, split, counts, md5(os.path.join(root, name))))
                    os.unlink(os.path.join(root, name))
        load.append(os.getloadavg()[0])
        print("load average (1 min) %.1f before, %.1f after; medians of %d downloads" % (load[0], load[1], args.runs))
        for (bin_dir, ext), rs in sorted(res.items()):
            def med(f):
                return statistics.median(f(r) for r in rs)
            print("%s %s: %.3f s, task-clock %.1f ms (download thread %.3f s, ended threads %.3f s); %s; md5 %s" % (
                bin_dir, ext.upper(), med(lambda r: r[0]), med(lambda r: r[2].get("ms", -1)), med(lambda r: r[1][0]),
                med(lambda r: r[1][2]), ", ".join("%s %s" % (c, sorted(r[2].get(c, -1) for r in rs)) for c in CALLS),
                " ".join(sorted(set(r[3] for r in rs)))), flush=True)
        if args.at_once:
            rounds = {bin_dir: [] for bin_dir, _, _, _, _ in gws}
            load = [os.getloadavg()[0]]
            for i in range(args.runs):
                for bin_dir, gw, token, page, _ in gws[i % len(gws):] + gws[:i % len(gws)]:
                    cpu0 = bd.cpu_seconds(gw.proc.pid)
                    t0 = time.monotonic()
                    ids = [e2e.start_download(gw, token, "many-%d-%d.mp4" % (i, k), endUTC=bd.END_UTC)[0]
                           for k in range(args.at_once)]
                    if not all(ids) or any(page.ended(did, 900) != 3 for did in ids):
                        raise RuntimeError("a download at once failed")
                    rounds[bin_dir].append((time.monotonic() - t0, (bd.cpu_seconds(gw.proc.pid) - cpu0) / args.at_once))
            load.append(os.getloadavg()[0])
            print("%d downloads into MP4 at once, load average %.1f before, %.1f after" % (args.at_once, *load))
            for bin_dir, rs in rounds.items():
                print("%s: wall %s s, median %.2f s; gateway CPU per download, median %.3f s" % (
                    bin_dir, " ".join("%.2f" % w for w, _ in rs), statistics.median(w for w, _ in rs),
                    statistics.median(c for _, c in rs)), flush=True)
        for _, gw, _, page, _ in gws:
            page.close()
            gw.finish("gateway of %s" % gw.dir)
    finally:
        for _, gw, _, _, _ in gws:
            if gw.proc.poll() is None:
                gw.proc.kill()
        if platform:
            platform.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    return e2e.report()


if __name__ == "__main__":
    sys.exit(main())
