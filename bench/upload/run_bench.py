#!/usr/bin/python3
"""The reliable-UDP upload against SRT live mode and plain TCP over the same impaired path.

  sudo bench/upload/run_bench.py --bin build/rel/bin [--seconds 30] [--repeats 3]
                                 [--losses 0,1,5,10] [--kbps 4000] [--delay-ms 20] [--out results.jsonl]
                                 [--protos xru,srt,tcp] [--trace DIR]

Path: three network namespaces, sender (h28a, 10.28.1.1) - middle (h28m) - receiver
(h28b, 10.28.2.1), joined by veth pairs. The middle routes both directions through a TUN
delay box (tun_delay, --delay-ms each way, default 20: 40 ms round trip) and shapes each way with tbf
at 10 Mbit/s; nftables drops packets at random at the input hook of sender and receiver
(the loss rate each way). Every protocol carries the same 25 fps source (upload_source),
and each frame's write and arrival times (CLOCK_MONOTONIC, shared by the namespaces) give
its latency. Frames that never arrive count as infinitely late. Prints a markdown table of
medians over the repeats (p99 over the whole run, and over the frames written after the
first 8 s). Ends by itself; the namespaces are removed at the end.
"""
import argparse
import json
import os
import re
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PY = "/usr/bin/python3"
NS_A, NS_M, NS_B = "h28a", "h28m", "h28b"
A_IP, B_IP = "10.28.1.1", "10.28.2.1"
DELAY_MS = 20
RATE = "10mbit"
# SRT live mode's latency: 4 round trips, as its documentation advises for lossy links.
SRT_LATENCY = 4 * 2 * DELAY_MS


def sh(*cmd, ns=None, check=True):
    full = (["ip", "netns", "exec", ns] if ns else []) + list(cmd)
    r = subprocess.run(full, capture_output=True, text=True)
    if check and r.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(full), r.stderr.strip()))
    return r.stdout


def spawn(*cmd, ns=None, out=subprocess.DEVNULL):
    full = (["ip", "netns", "exec", ns] if ns else []) + list(cmd)
    return subprocess.Popen(full, stdout=out, stderr=subprocess.DEVNULL, text=True)


def wait_ready(p, what, timeout=10.0):
    """Waits for the READY line a process prints once its socket is there."""
    ready, _, _ = select.select([p.stdout], [], [], timeout)
    line = p.stdout.readline() if ready else ""
    if not line.startswith("READY"):
        raise RuntimeError("%s did not get ready: %r" % (what, line))


def wait_udp_port(ns, port, timeout=10.0):
    """Waits until a UDP socket is bound to port in the namespace (for processes that print nothing)."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if re.search(r":%d\s" % port, sh("ss", "-Hlun", ns=ns, check=False)):
            return
        time.sleep(0.05)
    raise RuntimeError("nothing bound to UDP port %d in %s" % (port, ns))


def stop(p):
    if p and p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


class Path:
    def __init__(self, bin_dir):
        self.bin = bin_dir
        self.delay = None

    def up(self):
        self.down()
        for ns in (NS_A, NS_M, NS_B):
            sh("ip", "netns", "add", ns)
            sh("ip", "link", "set", "lo", "up", ns=ns)
        sh("ip", "link", "add", "h28-a", "type", "veth", "peer", "name", "h28-ma")
        sh("ip", "link", "add", "h28-b", "type", "veth", "peer", "name", "h28-mb")
        sh("ip", "link", "set", "h28-a", "netns", NS_A)
        sh("ip", "link", "set", "h28-b", "netns", NS_B)
        sh("ip", "link", "set", "h28-ma", "netns", NS_M)
        sh("ip", "link", "set", "h28-mb", "netns", NS_M)
        for ns, dev, addr, gw in ((NS_A, "h28-a", A_IP, "10.28.1.2"), (NS_B, "h28-b", B_IP, "10.28.2.2")):
            sh("ip", "addr", "add", addr + "/24", "dev", dev, ns=ns)
            sh("ip", "link", "set", dev, "up", ns=ns)
            sh("ip", "route", "add", "default", "via", gw, ns=ns)
        sh("ip", "addr", "add", "10.28.1.2/24", "dev", "h28-ma", ns=NS_M)
        sh("ip", "addr", "add", "10.28.2.2/24", "dev", "h28-mb", ns=NS_M)
        for dev in ("h28-ma", "h28-mb"):
            sh("ip", "link", "set", dev, "up", ns=NS_M)
            # tbf on each way out of the middle: the path's capacity.
            sh("tc", "qdisc", "add", "dev", dev, "root", "tbf", "rate", RATE, "burst", "64kb", "latency", "200ms",
               ns=NS_M)
        sh("sysctl", "-qw", "net.ipv4.ip_forward=1", ns=NS_M)
        sh("sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0", ns=NS_M)
        sh("sysctl", "-qw", "net.ipv4.conf.default.rp_filter=0", ns=NS_M)
        self.delay = subprocess.Popen(["ip", "netns", "exec", NS_M, os.path.join(self.bin, "tun_delay"), "h28-dly",
                                       str(DELAY_MS)], stdout=subprocess.PIPE, text=True)
        if not self.delay.stdout.readline().startswith("READY"):
            raise RuntimeError("tun_delay did not start")
        sh("sysctl", "-qw", "net.ipv4.conf.h28-dly.rp_filter=0", ns=NS_M)
        sh("ip", "link", "set", "h28-dly", "up", ns=NS_M)
        # What comes in on either veth goes through the delay box; what comes back out of it
        # follows the ordinary routes to the other side.
        sh("ip", "route", "add", "default", "dev", "h28-dly", "table", "100", ns=NS_M)
        for dev in ("h28-ma", "h28-mb"):
            sh("ip", "rule", "add", "iif", dev, "lookup", "100", ns=NS_M)

    def loss(self, percent):
        for ns in (NS_A, NS_B):
            sh("nft", "delete", "table", "inet", "h28loss", ns=ns, check=False)
            if percent <= 0:
                continue
            sh("nft", "add", "table", "inet", "h28loss", ns=ns)
            sh("nft", "add", "chain", "inet", "h28loss", "input",
               "{ type filter hook input priority 0; policy accept; }", ns=ns)
            sh("nft", "add", "rule", "inet", "h28loss", "input", "iifname", "!=", "lo", "numgen", "random", "mod",
               "10000", "<", str(int(percent * 100)), "drop", ns=ns)

    def down(self):
        stop(self.delay)
        self.delay = None
        for ns in (NS_A, NS_M, NS_B):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def read_lines(path):
    with open(path) as f:
        return [l.split() for l in f if l.strip()]


# s: the start of each stream, which "p99 after 8 s" leaves out. The upload's rate controller
# grows its pacing from the acknowledged rate over the first seconds (5% times a doubling
# multiplier each second); SRT's and TCP's own start-ups are left out alike.
WARM_UP = 8.0


def figures(writes_path, arrivals, seconds):
    """goodput (Mbit/s), p50 and p99 latency (ms; inf when not reached), delivered share,
    and the p99 of the frames written after the first WARM_UP seconds."""
    writes = read_lines(writes_path)
    lat, late, delivered_bytes = [], [], 0
    first = float(writes[0][1]) if writes else 0
    for w in writes:
        no, t, size = int(w[0]), float(w[1]), int(w[2])
        skipped = len(w) > 3 and w[3] == "1"
        a = arrivals.get(no)
        if a is None or skipped:
            lat.append(float("inf"))
        else:
            lat.append((a - t) * 1000)
            delivered_bytes += size
        if t - first >= WARM_UP:
            late.append(lat[-1])
    lat.sort()
    late.sort()
    n = len(lat)

    def pct(v, q):
        return v[min(len(v) - 1, int(q * len(v)))] if v else float("inf")
    return {"goodput": delivered_bytes * 8 / seconds / 1e6, "p50": pct(lat, 0.50), "p99": pct(lat, 0.99),
            "p99_after_warmup": pct(late, 0.99), "delivered": sum(1 for x in lat if x != float("inf")) / n if n else 0,
            "frames": n}


def run_xru(path, tmp, seconds, kbps, trace=False):
    rec = os.path.join(tmp, "rx.jsonl")
    sc = os.path.join(tmp, "rx.json")
    with open(sc, "w") as f:
        json.dump({"tokens": {"tk": {}}, "ka2_coalesce_ms": 5}, f)
    open(rec, "w").close()
    rx = spawn(PY, os.path.join(ROOT, "tests/peers/upload_receiver.py"), "--host", B_IP, "--port", "9300",
               "--record", rec, "--scenario", sc, ns=NS_B, out=subprocess.PIPE)
    tracer = None
    try:
        rx.stdout.readline()
        if trace:
            tracer = spawn(PY, os.path.join(HERE, "trace.py"), "h28-a", "9300", os.path.join(tmp, "trace.txt"),
                           ns=NS_A, out=subprocess.PIPE)
            wait_ready(tracer, "the tracer")
        writes = os.path.join(tmp, "writes.txt")
        sh(os.path.join(path.bin, "upload_source"), "xru", B_IP, "9300", str(seconds), str(kbps), writes, ns=NS_A)
    finally:
        stop(tracer)
        stop(rx)
    arrivals = {}
    with open(rec) as f:
        for line in f:
            r = json.loads(line)
            if r["ev"] == "frame" and r["no"] not in arrivals:
                arrivals[r["no"]] = r["t"]
    return figures(writes, arrivals, seconds)


def run_pair(path, tmp, seconds, kbps, proto):
    arr = os.path.join(tmp, "arrivals.txt")
    procs = []
    try:
        return pair(path, tmp, seconds, kbps, proto, procs, arr)
    finally:
        for p in reversed(procs):
            stop(p)


def pair(path, tmp, seconds, kbps, proto, procs, arr):
    if proto == "srt":
        procs.append(spawn(PY, os.path.join(HERE, "sink.py"), "udp", "9001", arr, ns=NS_B, out=subprocess.PIPE))
        wait_ready(procs[-1], "the UDP sink")
        procs.append(spawn("srt-live-transmit", "-q", "srt://:9000?mode=listener&latency=%d" % SRT_LATENCY,
                           "udp://127.0.0.1:9001", ns=NS_B))
        wait_udp_port(NS_B, 9000)
        procs.append(spawn("srt-live-transmit", "-q", "udp://:9100",
                           "srt://%s:9000?latency=%d" % (B_IP, SRT_LATENCY), ns=NS_A))
        wait_udp_port(NS_A, 9100)
        # The caller's handshake with the listener: nothing outside shows when it is done.
        time.sleep(1.0)
        target = ("127.0.0.1", "9100", "udp")
    else:
        procs.append(spawn(PY, os.path.join(HERE, "sink.py"), "tcp", B_IP, "9200", arr, ns=NS_B, out=subprocess.PIPE))
        wait_ready(procs[-1], "the TCP sink")
        target = (B_IP, "9200", "tcp")
    writes = os.path.join(tmp, "writes.txt")
    sh(os.path.join(path.bin, "upload_source"), target[2], target[0], target[1], str(seconds), str(kbps), writes,
       ns=NS_A)
    for p in reversed(procs):
        stop(p)
    arrivals = {}
    for no, t, _ in read_lines(arr):
        arrivals.setdefault(int(no), float(t))
    return figures(writes, arrivals, seconds)


def fmt_ms(v):
    return "lost" if v == float("inf") else "%.0f" % v


def main():
    global DELAY_MS, SRT_LATENCY
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=os.path.join(ROOT, "build/rel/bin"))
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--losses", default="0,1,5,10")
    ap.add_argument("--kbps", type=int, default=4000)
    ap.add_argument("--protos", default="xru,srt,tcp")
    ap.add_argument("--delay-ms", type=int, default=20, help="one-way delay of the path")
    ap.add_argument("--out")
    ap.add_argument("--trace", help="keep each upload run's files with a packet trace in this directory "
                                    "(for tail.py)")
    args = ap.parse_args()
    DELAY_MS = args.delay_ms
    SRT_LATENCY = 4 * 2 * DELAY_MS
    if os.geteuid() != 0:
        sys.exit("run as root: it makes network namespaces")
    # A stopped run still removes its namespaces and processes.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    path = Path(args.bin)
    results = {}
    out = open(args.out, "a") if args.out else None
    try:
        path.up()
        for loss in [float(x) for x in args.losses.split(",")]:
            path.loss(loss)
            for rep in range(args.repeats):
                # The protocols take turns within a repeat, so that a change of load hits all.
                for proto in args.protos.split(","):
                    with tempfile.TemporaryDirectory() as tmp:
                        if proto == "xru" and args.trace:
                            tmp = os.path.join(args.trace, "loss%g-rep%d" % (loss, rep))
                            os.makedirs(tmp, exist_ok=True)
                        if proto == "xru":
                            r = run_xru(path, tmp, args.seconds, args.kbps, bool(args.trace))
                        else:
                            r = run_pair(path, tmp, args.seconds, args.kbps, proto)
                    r.update(proto=proto, loss=loss, repeat=rep)
                    print(json.dumps(r), flush=True)
                    if out:
                        out.write(json.dumps(r) + "\n")
                    results.setdefault((loss, proto), []).append(r)
    finally:
        path.down()
        if out:
            out.close()
    names = {"xru": "reliable UDP upload", "srt": "SRT live (latency %d ms)" % SRT_LATENCY, "tcp": "TCP"}
    print("\n| loss | protocol | goodput Mbit/s | delivered | p50 ms | p99 ms | p99 after 8 s ms |")
    print("|---|---|---|---|---|---|---|")
    for (loss, proto), rs in results.items():
        med = lambda k: statistics.median(r[k] for r in rs)
        print("| %g%% | %s | %.2f | %.1f%% | %s | %s | %s |" % (
            loss, names[proto], med("goodput"), 100 * med("delivered"), fmt_ms(med("p50")), fmt_ms(med("p99")),
            fmt_ms(med("p99_after_warmup"))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
