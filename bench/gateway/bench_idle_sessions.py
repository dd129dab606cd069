"""Idle CPU of the gateway with many real client sessions: each session logged in through
the signalling library to the simulated access server (keepalives every 10 s, no
notifications), its WebSocket attached, nothing asked. Two builds are measured in one run,
alternated, so that the machine's other work falls on both alike.

Usage: /usr/bin/python3 bench/gateway/bench_idle_sessions.py BIN_DIR [BEFORE_BIN_DIR]
           [--sessions 100,250] [--repeats 5] [--seconds 30]
Each BIN_DIR holds a release build of Tarnway and its libraries (sanitizers off). Printed:
per build and session count, the median over the repeats (and every repeat) of the gateway
process's CPU in % of one core, and its threads' wake-ups per second (voluntary context
switches, as the kernel counts them in /proc/PID/task/*/status).
The access servers' own CPU is not counted (one simulated access server per 60 sessions,
since the gateway admits only so many sessions to one platform)."""
import argparse
import concurrent.futures
import contextlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_device_sessions import (KeepAlive, Page, Peer, copy_program, cpu_seconds, free_port, listening,  # noqa: E402
                                   log_in, stop_gateway, wait_until)

PAGE_PASSWORD = "bench-pw"
PER_PLATFORM = 60  # sessions per simulated access server, under the gateway's cap per platform


def wakeups(pid):
    """Voluntary context switches of every thread of the process so far: each is a sleep
    that ended in a wake-up."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def one_point(bin_dir, peer_addresses, sessions, seconds):
    """(CPU % of one core, wake-ups per second) of a gateway holding `sessions`
    idle client sessions."""
    tmp = tempfile.mkdtemp(prefix="tarnway_idlebench_")
    gw = page = None
    try:
        copy_program(bin_dir, tmp)
        gw_port = free_port()
        gw = subprocess.Popen([os.path.join(tmp, "Tarnway"), "-p", str(gw_port)], cwd=tmp,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_until(lambda: listening(gw, gw_port)):
            raise RuntimeError("the gateway did not start")
        page = Page(gw_port)

        def log_in_some(addresses):
            conn = KeepAlive(gw_port)
            for host, port in addresses:
                log_in(conn, page, port, 1, address=host)
            conn.close()

        # The gateway admits a limited number of sessions to one platform host: the sessions
        # are spread over the access servers, each on a loopback address of its own, in turn.
        # Sixteen pages log in side by side, since a login waits for the platform's answer.
        addresses = [peer_addresses[i % len(peer_addresses)] for i in range(sessions)]
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            for f in [pool.submit(log_in_some, addresses[i::16]) for i in range(16)]:
                f.result()
        # Past the first keepalive of every session, so that the window sees the steady state.
        time.sleep(11)
        c0, s0, t0 = cpu_seconds(gw.pid), wakeups(gw.pid), time.monotonic()
        time.sleep(seconds)
        elapsed = time.monotonic() - t0
        return ((cpu_seconds(gw.pid) - c0) / elapsed * 100, (wakeups(gw.pid) - s0) / elapsed)
    finally:
        if page is not None:
            page.stop()
        stop_gateway(gw)
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin_dir")
    ap.add_argument("before_bin_dir", nargs="?")
    ap.add_argument("--sessions", default="100,250")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--seconds", type=int, default=30)
    args = ap.parse_args()
    builds = [("this build", args.bin_dir)] + ([("before", args.before_bin_dir)] if args.before_bin_dir else [])
    counts = [int(x) for x in args.sessions.split(",")]
    tmp = tempfile.mkdtemp(prefix="tarnway_idlepeer_")
    try:
        scenario = {
            "users": {"alice": {"password": PAGE_PASSWORD}},
            "register": {"extension": {"keepalive_s": 10, "timeout_s": 30, "platform": 1, "compress": 0,
                                       "priority": 3, "user_index": 7, "cuid": "CU-1"}},
        }
        sc_path = os.path.join(tmp, "scenario.json")
        with open(sc_path, "w") as f:
            json.dump(scenario, f)
        results = {}
        with contextlib.ExitStack() as stack:
            hosts = ["127.0.0.%d" % (2 + i) for i in range((max(counts) + PER_PLATFORM - 1) // PER_PLATFORM)]
            peers = [(host, stack.enter_context(Peer("access_server.py", "--host", host, "--scenario", sc_path,
                                                     quiet=True))) for host in hosts]
            for r in range(args.repeats):
                for sessions in counts:
                    order = builds if r % 2 == 0 else list(reversed(builds))
                    for name, bin_dir in order:
                        point = one_point(bin_dir, [(host, p.port) for host, p in peers], sessions, args.seconds)
                        results.setdefault((name, sessions), []).append(point)
                        print("# repeat %d, %s, %d sessions: %.2f %%, %.0f wake-ups/s, load %.1f"
                              % (r + 1, name, sessions, *point, os.getloadavg()[0]),
                              flush=True)
        print("| build | sessions | process CPU, % of one core (median; repeats) | wake-ups per s (median) |")
        print("|---|---:|---|---:|")
        for sessions in counts:
            for name, _ in builds:
                points = results[(name, sessions)]
                print("| %s | %d | %.2f (%s) | %.0f |" % (
                    name, sessions, statistics.median(p[0] for p in points), ", ".join("%.2f" % p[0] for p in points),
                    statistics.median(p[1] for p in points)))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
