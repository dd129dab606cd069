"""Downloads through the real gateway: the Release Tarnway program, the simulated access
server and media relay serving a generated 60 s 1080p H.264 recording (4 Mbit/s) with its
A-law audio as fast as the client takes it.

1. One download to MP4: wall time from the downloadCloudFile2 request to Status 3 and the
   rate in MB/s of the recording's frames, against bench_wbt_drain, a media channel client
   that only receives and drops the same file from the same relay, in the same run; and the
   same download into AVI, whose audio is stored as PCM (the download's road without the
   MP4 writer's AAC encoding). The three cases are interleaved, their order turning from one
   repeat to the next; the ratio to the drop client is given both as the ratio of the
   medians and as the median of each repeat's own ratio (a repeat takes about 0.1 s, so the
   machine's load moves single repeats a lot).
   Beside each time, the CPU it cost: the gateway's (from /proc/PID/stat) for a download,
   the client's own for the drop client, and the relay's (from the scheduler's nanosecond
   count) for either, since the Python relay needs about as much CPU per file as the drop
   client and bounds its rate; and the receiving thread's wake-ups (voluntary context
   switches), each of which the relay's send pays for over loopback. The gateway's CPU is
   split by thread (/proc/PID/task): the busiest thread that outlives the download (the
   download thread, which receives and writes), the other lasting threads, and the threads
   that ended meanwhile (the MP4 writer's audio encoder thread).
2. N concurrent downloads to MP4: wall time until all are complete and the gateway's CPU
   time per download (from /proc/PID/stat), beside the relay's CPU feeding them.

Usage: /usr/bin/python3 bench/downloads/bench_downloads.py --bin-dir build/rel/bin
       [--runs 11] [--concurrent 8] [--seconds 60] [--bitrate 4000]
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "gateway", "download"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "bench", "plays"))
import test_download_e2e as e2e  # noqa: E402
from bench_live_plays import cpu_seconds, make_clip  # noqa: E402

DRAIN_TOKEN = "0123456789abcdef0123456789abcdef"
# The recording's frames carry the wall-clock seconds from 1700000000 on; a download asks for
# the window they fill (a recording ends once its frames pass the end asked for).
FIRST_UTC = 1700000000
END_UTC = FIRST_UTC + 60


def make_recording(tmp, seconds, kbps):
    clip = make_clip(os.path.join(tmp, "clip1080.h264"), seconds, kbps)
    e2e.clips.WIDTH, e2e.clips.HEIGHT = 1920, 1080
    video = e2e.clips.video_frames(clip, "h264", 4, first_ts=100000, seconds=FIRST_UTC)
    audio, _, _ = e2e.audio_clips.make("g711a", 440, seconds, first_ts=100000, first_seconds=FIRST_UTC)
    timed = sorted([(e2e.mframes.MEDIA_HEAD.unpack_from(f, 0)[1], 1, f) for f in video] +
                   [(e2e.mframes.MEDIA_HEAD.unpack_from(f, 0)[1], 2, f) for f in audio], key=lambda x: (x[0], x[1]))
    records = os.path.join(tmp, "recording.rec")
    e2e.mframes.write_records(records, [bytes([t]) + f for _, t, f in timed])
    jpeg = os.path.join(tmp, "unused.jpg")
    with open(jpeg, "wb") as f:
        f.write(b"\xff\xd8\xff\xd9")
    return {"records": records, "jpeg": jpeg, "bytes": sum(len(f) for _, _, f in timed), "frames": len(timed)}


def drain(drain_bin, relay_port):
    """(bytes, seconds, the client's CPU seconds, its wake-ups: voluntary context switches)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    r = subprocess.run([drain_bin, "127.0.0.1", str(relay_port), DRAIN_TOKEN], capture_output=True, text=True,
                       timeout=600)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    lines = [l for l in r.stdout.splitlines() if l.startswith("frames ")]
    parts = lines[-1].split() if lines else []
    if r.returncode != 0 or len(parts) != 6:
        raise RuntimeError("drain failed: %r %r" % (r.stdout, r.stderr))
    cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
    return int(parts[3]), float(parts[5]), cpu, after.ru_nvcsw - before.ru_nvcsw


def thread_stats(pid):
    """(CPU seconds, wake-ups: voluntary context switches) of each living thread of the process,
    the CPU from the scheduler's nanosecond count."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                ns = int(f.read().split()[0])
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                vol = next(int(l.split()[1]) for l in f if l.startswith("voluntary_ctxt_switches"))
            out[tid] = (ns / 1e9, vol)
        except (OSError, StopIteration):
            pass
    return out


def threads_cpu(pid):
    """CPU seconds of the living threads of the process so far (the relay's all last as long as it)."""
    return sum(c for c, _ in thread_stats(pid).values())


def download(gw, token, page, name, split=None):
    """(seconds, the gateway's CPU seconds, the download thread's wake-ups); split, when
    given, gets the CPU of the busiest lasting thread (the download thread), the other
    lasting threads and the threads that ended."""
    threads0 = thread_stats(gw.proc.pid)
    cpu0 = cpu_seconds(gw.proc.pid)
    t0 = time.monotonic()
    did, body = e2e.start_download(gw, token, name, endUTC=END_UTC)
    if not did:
        raise RuntimeError("download refused: %r" % body)
    if page.ended(did, 600) != 3:
        raise RuntimeError("download failed: %r" % page.events(did))
    done = next(t for t, s, _, _ in page.events(did) if s == 3)
    cpu = cpu_seconds(gw.proc.pid) - cpu0
    threads1 = thread_stats(gw.proc.pid)
    lasting = sorted(((threads1[t][0] - threads0[t][0], threads1[t][1] - threads0[t][1])
                      for t in threads1 if t in threads0), reverse=True)
    busiest, wakes = lasting[0] if lasting else (0.0, 0)
    if split is not None:
        others = sum(c for c, _ in lasting) - busiest
        split.append((busiest, others, max(0.0, cpu - busiest - others)))
    return done - t0, cpu, wakes


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--runs", type=int, default=11)
    ap.add_argument("--concurrent", type=int, default=8)
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--bitrate", type=int, default=4000)
    args = ap.parse_args()
    global END_UTC
    END_UTC = FIRST_UTC + args.seconds
    e2e.BIN_DIR = os.path.abspath(args.bin_dir)
    drain_bin = os.path.join(e2e.BIN_DIR, "bench_wbt_drain")
    tmp = tempfile.mkdtemp(prefix="tarnway_bench_dl_")
    platform = gw = None
    try:
        media = make_recording(tmp, args.seconds, args.bitrate)
        mb = media["bytes"] / 1e6
        print("recording: %d frames, %.1f MB (%.0f kbit/s)" % (media["frames"], mb, media["bytes"] * 8 / 1000 /
                                                               args.seconds), flush=True)
        platform = e2e.Platform(tmp, "bench", media, "--mode", "recorded", "--token", DRAIN_TOKEN + ":stream")
        root = os.path.join(tmp, "root")
        gw = e2e.Gateway(tmp, "gw", conf="download_root = %s\n" % root, log_level="error")
        token = gw.login(platform)
        page = e2e.Page(gw.port, token)

        relay = platform.relay.proc.pid
        # Per case: (seconds, CPU s of the receiver, its wake-ups, CPU s of the relay).
        runs = {"drain": [], "mp4": [], "avi": []}
        split = {"mp4": [], "avi": []}  # gateway CPU s: download thread, other lasting threads, ended threads
        load = [os.getloadavg()[0]]

        def one(case, i):
            r0 = threads_cpu(relay)
            if case == "drain":
                n, secs, cpu, wakes = drain(drain_bin, platform.relay.port)
                if n != media["bytes"]:
                    raise RuntimeError("drain got %d of %d bytes" % (n, media["bytes"]))
            else:
                # AVI stores the audio as PCM: the download's road without the MP4 writer's
                # AAC encoding.
                name = "one-%d.%s" % (i, case)
                secs, cpu, wakes = download(gw, token, page, name, split[case])
                os.unlink(os.path.join(root, name))
            runs[case].append((secs, cpu, wakes, threads_cpu(relay) - r0))

        cases = list(runs)
        for i in range(args.runs):
            # The three cases interleaved, their order turning from one repeat to the next, so
            # that none always follows the same other.
            for k in range(len(cases)):
                one(cases[(i + k) % len(cases)], i)
            print("run %d: " % (i + 1) + ", ".join("%s %.3f s (CPU %.3f s, %d wake-ups, relay %.3f s)" % (k, *v[-1])
                                                    for k, v in runs.items()), flush=True)
        load.append(os.getloadavg()[0])
        med = {k: [statistics.median(x[j] for x in v) for j in range(4)] for k, v in runs.items()}
        d = med["drain"][0]
        print("load average (1 min) %.1f before the runs, %.1f after; medians of %d repeats" %
              (load[0], load[1], args.runs))
        print("| case | time | rate | drop client / case: ratio of medians | median of the repeats' ratios "
              "(lowest, highest) | receiver CPU | receiver wake-ups | relay CPU |")
        print("|---|---|---|---|---|---|---|---|")
        for k, name in (("drain", "receive-and-drop client"), ("mp4", "download into MP4"),
                        ("avi", "download into AVI")):
            t, c, w, rc = med[k]
            ratios = sorted(a[0] / b[0] for a, b in zip(runs["drain"], runs[k]))
            print("| %s | %.3f s | %.1f MB/s | %.2f | %.2f (%.2f, %.2f) | %.3f s | %d | %.3f s |"
                  % (name, t, mb / t, d / t, statistics.median(ratios), ratios[0], ratios[-1], c, w, rc),
                  flush=True)
        for k in ("mp4", "avi"):
            dl, other, ended = (statistics.median(x[j] for x in split[k]) for j in range(3))
            print("gateway CPU of a download into %s by thread (medians): download thread %.3f s, other lasting "
                  "threads %.3f s, threads that ended (audio encoder) %.3f s" % (k.upper(), dl, other, ended), flush=True)

        # N at once.
        relay_cpu0 = cpu_seconds(platform.relay.proc.pid)
        cpu0 = cpu_seconds(gw.proc.pid)
        t0 = time.monotonic()
        ids = []
        for i in range(args.concurrent):
            did, body = e2e.start_download(gw, token, "many-%d.mp4" % i, endUTC=END_UTC)
            if not did:
                raise RuntimeError(body)
            ids.append(did)
        for did in ids:
            if page.ended(did, 900) != 3:
                raise RuntimeError("download failed: %r" % page.events(did))
        wall = time.monotonic() - t0
        cpu = cpu_seconds(gw.proc.pid) - cpu0
        relay_cpu = cpu_seconds(platform.relay.proc.pid) - relay_cpu0
        print("%d downloads at once: %.2f s wall (%.1f MB/s in all); gateway CPU %.2f s, %.3f s per download "
              "(%.1f ms per MB, %.0f %% of one core); relay CPU %.2f s"
              % (args.concurrent, wall, mb * args.concurrent / wall, cpu, cpu / args.concurrent,
                 1000 * cpu / (mb * args.concurrent), 100 * cpu / wall, relay_cpu), flush=True)
        page.close()
        gw.finish("gateway")
    finally:
        if gw is not None and gw.proc.poll() is None:
            gw.proc.kill()
        if platform:
            platform.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    return e2e.report()


if __name__ == "__main__":
    sys.exit(main())
