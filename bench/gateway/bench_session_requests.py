"""Page requests through client sessions of the real gateway: what one request costs the
gateway with one request in flight, and how many a second it answers over many sessions with
the gateway held to one core. Two builds are measured in one run, alternated per repeat, so
that the machine's other work falls on both alike.

Usage: /usr/bin/python3 bench/gateway/bench_session_requests.py BIN_DIR [BEFORE_BIN_DIR]
           [--repeats 5] [--seconds 5] [--sessions 50] [--peers 5] [--core N]
           [--client-processes 4] [--conns-per-session 2] [--no-strace]
Each BIN_DIR holds a release build of Tarnway and its libraries (sanitizers off). The
platform is tests/peers/access_server.py (one Python process per --peers, the sessions
spread over them); pages ask /zenoth/PTZ/C_PTZ_Turn, which the platform acknowledges.

Printed per build, medians over the repeats (every repeat in brackets):
  - one in flight: one keep-alive connection, one session, one request at a time: the
    gateway's CPU per request, its threads' context switches per request (voluntary and
    not, from /proc/PID/task/*/status), and, in a separate window under `strace -c -f`, its
    system calls per request and the receive calls among them that found nothing (EAGAIN);
  - many sessions: --sessions sessions with --conns-per-session connections each, the
    gateway pinned to --core with taskset: requests per second, the gateway's CPU, and the
    busiest access server's CPU (the platform's own limit shows there), in % of one core.
--core defaults to the highest-numbered core this process may run on (its affinity set), not
core 0, which a 2-core CI machine or another run is likely to use."""
import argparse
import contextlib
import multiprocessing
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_device_sessions import (KeepAlive, Page, Peer, SOURCE_DIR, cpu_seconds,  # noqa: E402
                                   start_pinned_gateway, stop_gateway)

import json  # noqa: E402
import urllib.parse  # noqa: E402

SCENARIO = os.path.join(SOURCE_DIR, "tests", "peers", "scenarios", "basic.json")


def target(token):
    return "/zenoth/PTZ/C_PTZ_Turn?" + urllib.parse.urlencode(
        dict(puid="151000000000000001", idx=0, motion="up", token=token))


def switches(pid):
    """Voluntary and involuntary context switches of every thread of the process so far."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def log_in(conn, page, peer_port):
    body = conn.get("/zenoth/login?" + urllib.parse.urlencode(
        dict(address="127.0.0.1", port=peer_port, user="alice", password="alice-pw")))
    reply = json.loads(body)
    if reply.get("msg") != "OK":
        raise RuntimeError("login refused: %r" % body)
    page.attach(reply["token"])
    return reply["token"]


def ask(conn, tok, count):
    t = target(tok)
    for _ in range(count):
        body = conn.get(t)
        if body != b"[]":
            raise RuntimeError("unexpected reply %r" % body)


def one_in_flight(gw, gw_port, tok, seconds, use_strace):
    """(CPU us per request, context switches per request, syscalls per request, EAGAIN
    receives per request, {syscall: calls per request})."""
    conn = KeepAlive(gw_port)
    ask(conn, tok, 200)  # warm
    n = 0
    c0, s0, t0 = cpu_seconds(gw.pid), switches(gw.pid), time.monotonic()
    while time.monotonic() - t0 < seconds:
        ask(conn, tok, 50)
        n += 50
    cpu = (cpu_seconds(gw.pid) - c0) / n * 1e6
    sw = (switches(gw.pid) - s0) / n
    calls = eagain = None
    per = {}
    if use_strace:
        out = tempfile.mktemp(prefix="tarnway_strace_")
        st = subprocess.Popen(["strace", "-c", "-f", "-q", "-o", out, "-p", str(gw.pid)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)  # attached to every thread
        m = 2000
        ask(conn, tok, m)
        time.sleep(0.2)
        st.send_signal(2)
        st.wait(30)
        total_calls = total_errors = 0
        with open(out) as f:
            for line in f:
                fields = line.split()
                if len(fields) >= 5 and re.match(r"^[0-9.]+$", fields[0]) and fields[-1] != "total":
                    name = fields[-1]
                    c = int(fields[3])
                    e = int(fields[4]) if len(fields) == 6 else 0
                    per[name] = c / m
                    total_calls += c
                    if name in ("recvfrom", "read", "recvmsg"):
                        total_errors += e
        os.unlink(out)
        calls, eagain = total_calls / m, total_errors / m
    conn.close()
    return cpu, sw, calls, eagain, per


def client_process(port, tokens, conns_per_session, stop_at, out):
    counts = [0]
    lock = threading.Lock()

    def worker(tok):
        c = KeepAlive(port)
        t = target(tok)
        n = 0
        while time.monotonic() < stop_at:
            if c.get(t) != b"[]":
                break
            n += 1
        c.close()
        with lock:
            counts[0] += n

    threads = [threading.Thread(target=worker, args=(tok,)) for tok in tokens for _ in range(conns_per_session)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    out.put(counts[0])


def many_sessions(gw, gw_port, tokens, peers, args):
    """(requests per second, gateway CPU %, busiest access server CPU %)."""
    procs_n = max(1, min(args.client_processes, len(tokens)))
    out = multiprocessing.Queue()
    pids = [gw.pid] + [p.proc.pid for p in peers]
    c0 = [cpu_seconds(p) for p in pids]
    began = time.monotonic()
    stop_at = began + args.seconds
    procs = [multiprocessing.Process(target=client_process,
                                     args=(gw_port, tokens[i::procs_n], args.conns_per_session, stop_at, out))
             for i in range(procs_n)]
    for p in procs:
        p.start()
    total = sum(out.get() for _ in procs)
    for p in procs:
        p.join()
    elapsed = time.monotonic() - began
    cpu = [(cpu_seconds(p) - c) / elapsed * 100 for p, c in zip(pids, c0)]
    return total / elapsed, cpu[0], max(cpu[1:])


def one_build(bin_dir, peers, args):
    tmp = tempfile.mkdtemp(prefix="tarnway_sessreq_")
    gw = page = None
    try:
        gw, gw_port = start_pinned_gateway(bin_dir, tmp, args.core)
        page = Page(gw_port)
        conn = KeepAlive(gw_port)
        tokens = [log_in(conn, page, peers[i % len(peers)].port) for i in range(args.sessions)]
        conn.close()
        one = one_in_flight(gw, gw_port, tokens[0], args.seconds, not args.no_strace)
        many = many_sessions(gw, gw_port, tokens, peers, args)
        return one, many
    finally:
        if page is not None:
            page.stop()
        stop_gateway(gw)
        shutil.rmtree(tmp, ignore_errors=True)


def med(values, fmt):
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    return (fmt % statistics.median(values)) + " (" + ", ".join(fmt % v for v in values) + ")"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin_dir")
    ap.add_argument("before_bin_dir", nargs="?")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--sessions", type=int, default=50)
    ap.add_argument("--peers", type=int, default=5)
    ap.add_argument("--core", type=int, default=max(os.sched_getaffinity(0)))
    ap.add_argument("--client-processes", type=int, default=4)
    ap.add_argument("--conns-per-session", type=int, default=2)
    ap.add_argument("--no-strace", action="store_true")
    args = ap.parse_args()
    builds = [("this build", args.bin_dir)] + ([("before", args.before_bin_dir)] if args.before_bin_dir else [])
    results = {}
    with contextlib.ExitStack() as stack:
        peers = [stack.enter_context(Peer("access_server.py", "--scenario", SCENARIO, quiet=True))
                 for _ in range(args.peers)]
        for r in range(args.repeats):
            for name, bin_dir in (builds if r % 2 == 0 else list(reversed(builds))):
                one, many = one_build(bin_dir, peers, args)
                results.setdefault(name, []).append((one, many))
                print("# repeat %d, %s: one in flight %.0f us CPU, %.2f switches, %s syscalls (%s EAGAIN) per "
                      "request %s; %d sessions %.0f req/s, gateway %.0f %%, busiest peer %.0f %%"
                      % (r + 1, name, one[0], one[1], one[2], one[3],
                         {k: round(v, 2) for k, v in sorted(one[4].items()) if v >= 0.05},
                         args.sessions, *many), flush=True)
    print("| build | one in flight: CPU us / request | switches / request | syscalls / request | EAGAIN receives "
          "/ request | %d sessions: req/s | gateway CPU %% | busiest peer CPU %% |" % args.sessions)
    print("|---|---|---|---|---|---|---|---|")
    for name, _ in builds:
        rs = results[name]
        print("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
            name, med([x[0][0] for x in rs], "%.0f"), med([x[0][1] for x in rs], "%.2f"),
            med([x[0][2] for x in rs], "%.1f"), med([x[0][3] for x in rs], "%.1f"),
            med([x[1][0] for x in rs], "%.0f"), med([x[1][1] for x in rs], "%.0f"), med([x[1][2] for x in rs], "%.0f")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
