"""The gateway's CPU per page request at one request in flight, split into user and system
time and by thread, for two builds alternated per repeat (the one-in-flight part of
bench_session_requests.py alone, quicker, so that more repeats fit between the machine's
swings).

Usage: /usr/bin/python3 bench/gateway/bench_session_cpu.py BIN_DIR OTHER_BIN_DIR
           [--repeats 6] [--requests 3000] [--sessions 50] [--core N] [--peer-cores CPUS]
Each BIN_DIR holds a release build of Tarnway and its libraries. The gateway is pinned to
--core (by default the highest-numbered core of this process's affinity set, not core 0,
which a 2-core CI machine or another run is likely to use); --peer-cores pins the simulated
access server (a taskset list) so that it can be kept off the gateway's core. Printed per
repeat and as medians: user and system µs per request, requests per second, and the two
busiest threads' CPU ticks."""
import argparse
import contextlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_device_sessions import KeepAlive, Page, Peer, start_pinned_gateway, stop_gateway  # noqa: E402
from bench_session_requests import SCENARIO, ask, log_in  # noqa: E402


def ticks(path):
    fields = open(path).read().rsplit(")", 1)[1].split()
    return int(fields[11]), int(fields[12])


def thread_ticks(pid):
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        with contextlib.suppress(OSError):
            out[tid] = sum(ticks("/proc/%d/task/%s/stat" % (pid, tid)))
    return out


def one_run(bin_dir, peer, args):
    tmp = tempfile.mkdtemp(prefix="tarnway_sesscpu_")
    gw = page = conn = None
    try:
        gw, port = start_pinned_gateway(bin_dir, tmp, args.core)
        page = Page(port)
        conn = KeepAlive(port)
        tokens = [log_in(conn, page, peer.port) for _ in range(args.sessions)]
        ask(conn, tokens[0], 300)  # warm
        t0, (u0, s0), began = thread_ticks(gw.pid), ticks("/proc/%d/stat" % gw.pid), time.monotonic()
        ask(conn, tokens[0], args.requests)
        elapsed = time.monotonic() - began
        t1, (u1, s1) = thread_ticks(gw.pid), ticks("/proc/%d/stat" % gw.pid)
        per = 1e6 / os.sysconf("SC_CLK_TCK") / args.requests
        busiest = sorted((t1[t] - t0.get(t, 0) for t in t1), reverse=True)[:2]
        return (u1 - u0) * per, (s1 - s0) * per, args.requests / elapsed, busiest
    finally:
        if conn is not None:
            conn.close()
        if page is not None:
            page.stop()
        stop_gateway(gw)
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin_dir")
    ap.add_argument("other_bin_dir")
    ap.add_argument("--repeats", type=int, default=6)
    ap.add_argument("--requests", type=int, default=3000)
    ap.add_argument("--sessions", type=int, default=50)
    ap.add_argument("--core", type=int, default=max(os.sched_getaffinity(0)))
    ap.add_argument("--peer-cores")
    args = ap.parse_args()
    builds = [("this build", args.bin_dir), ("other", args.other_bin_dir)]
    results = {}
    with contextlib.ExitStack() as stack:
        peer = stack.enter_context(Peer("access_server.py", "--scenario", SCENARIO, quiet=True))
        if args.peer_cores:
            subprocess.run(["taskset", "-a", "-p", "-c", args.peer_cores, str(peer.proc.pid)],
                           stdout=subprocess.DEVNULL, check=True)
        for r in range(args.repeats):
            for name, bin_dir in (builds if r % 2 == 0 else list(reversed(builds))):
                res = one_run(bin_dir, peer, args)
                results.setdefault(name, []).append(res)
                print("# repeat %d, %s: user %.1f us, system %.1f us per request, %.0f req/s, busiest threads %s ticks"
                      % (r + 1, name, *res), flush=True)
    for name, _ in builds:
        rs = results[name]
        print("%s: user %.1f us, system %.1f us per request, %.0f req/s (medians of %d)" % (
            name, statistics.median(x[0] for x in rs), statistics.median(x[1] for x in rs),
            statistics.median(x[2] for x in rs), len(rs)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
