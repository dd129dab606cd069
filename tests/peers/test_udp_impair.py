"""Self-test of the UDP impairment proxy: each impairment against a plain echo target,
judged from what arrives and from the proxy's log; the same seed gives the same run."""
import json
import os
import socket
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "cas"))
from launch import Peer  # noqa: E402

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


class Echo:
    """A target that sends every datagram back to where it came from."""

    def __init__(self):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind(("127.0.0.1", 0))
        self.port = self.s.getsockname()[1]
        self.got = []
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            d, a = self.s.recvfrom(65536)
            self.got.append(d)
            self.s.sendto(d, a)


def run(spec_up, spec_down="", count=200, size=100, seed=1, gap_s=0.0, wait=1.5):
    """Sends count numbered datagrams through a fresh proxy; (echoed back in order of
    arrival with their times, the log's records, the target's datagrams). Receiving ends
    once nothing has come back for `wait` seconds: a loaded machine may hold datagrams up
    for longer than a fixed window."""
    echo = Echo()
    log = tempfile.mktemp(suffix=".jsonl")
    with Peer("udp_impair.py", "--target", "127.0.0.1:%d" % echo.port, "--seed", str(seed), "--up", spec_up,
              "--down", spec_down, "--log", log) as proxy:
        c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        c.settimeout(0.2)
        c.bind(("127.0.0.1", 0))
        start = time.monotonic()
        back = []
        sent = threading.Event()

        def receive():
            # Read while sending: echoes left waiting overflow the socket's buffer.
            end, last = None, time.monotonic() + 60
            while time.monotonic() < last and (end is None or time.monotonic() < end):
                try:
                    d = c.recv(65536)
                    back.append((int.from_bytes(d[:4], "big"), time.monotonic() - start))
                    if sent.is_set():
                        end = time.monotonic() + wait
                except socket.timeout:
                    pass
                if sent.is_set() and end is None:
                    end = time.monotonic() + wait

        receiver = threading.Thread(target=receive)
        receiver.start()
        for i in range(count):
            c.sendto(i.to_bytes(4, "big") + bytes(size - 4), ("127.0.0.1", proxy.port))
            if gap_s:
                time.sleep(gap_s)
        sent.set()
        receiver.join()
        check(proxy.stop() == 0, "exit 0 on SIGTERM")
    recs = [json.loads(l) for l in open(log)]
    os.unlink(log)
    return back, recs, [int.from_bytes(d[:4], "big") for d in echo.got]


def main():
    back, recs, _ = run("")
    check([b[0] for b in back] == list(range(200)), "no impairment: all back, in order")

    back, recs, got = run("loss=0.3", seed=7)
    drops = [r["n"] for r in recs if r["ev"] == "drop"]
    check(40 <= len(drops) <= 80 and all(r["why"] == "loss" for r in recs if r["ev"] == "drop"),
          "loss 0.3: %d of 200 dropped" % len(drops))
    check(sorted(set(range(200)) - set(drops)) == got, "the log names exactly what was dropped")
    _, recs2, _ = run("loss=0.3", seed=7)
    check([r["n"] for r in recs2 if r["ev"] == "drop"] == drops, "the same seed drops the same datagrams")

    _, recs, _ = run("ge=0.05:0.3", count=1000, size=40)
    runs, cur = [], 0
    for r in (x for x in recs if x["dir"] == "up" and x["ev"] in ("drop", "out")):
        if r["ev"] == "drop":
            cur += 1
        elif cur:
            runs.append(cur)
            cur = 0
    check(runs and sum(runs) / len(runs) > 1.8, "burst loss: drops come in runs (mean %.2f)" %
          (sum(runs) / len(runs) if runs else 0))

    back, recs, got = run("reorder=0.1,gap=2")
    check(sorted(got) == list(range(200)) and got != list(range(200)), "reorder: all arrive, some out of order")
    check(any(r.get("why") == "reordered" for r in recs), "reordering logged")

    _, _, got = run("dup=0.1")
    check(set(got) == set(range(200)) and 205 < len(got) < 250, "dup: %d datagrams for 200" % len(got))

    back, _, _ = run("", "delay=150,jitter=20", count=20)
    check(len(back) == 20 and min(t for _, t in back) >= 0.15 and [b[0] for b in back] == list(range(20)),
          "delay and jitter on the way back, order kept")

    back, recs, _ = run("rate=40000,burst=1000,queue=30", count=60, size=1000, wait=2.5)
    t = [tt for _, tt in back]
    # A sender held up by a loaded machine lets the bucket refill a little meanwhile.
    check(len([r for r in recs if r.get("why") == "queue"]) > 0 and 30 <= len(back) <= 36,
          "rate: the queue limit drops the rest (%d through)" % len(back))
    check(t and t[-1] >= 0.6, "rate: 30 KB take their time at 40 KB/s (%.2f s)" % (t[-1] if t else 0))

    # The step and the blackout count from the proxy's start; the sends span well over them,
    # as a loaded machine may start sending late.
    back, recs, _ = run("rate_at=1.0:20000", count=130, size=1000, gap_s=0.01, wait=3.0)
    t_in = {r["n"]: r["t"] for r in recs if r["dir"] == "up" and r["ev"] == "in"}
    t = {r["n"]: r["t"] for r in recs if r["dir"] == "up" and r["ev"] == "out"}
    # Before the step each datagram leaves as it arrives (the median, as a loaded machine may
    # hold up the proxy once); after it, once the bucket's burst (1500 bytes: a datagram and a
    # half) is spent, they leave 50 ms apart: a send the loop makes late shortens the next
    # gap, so the gaps are judged by their median and the whole span.
    held = sorted(t[n] - t_in[n] for n in t if n in t_in and t_in[n] < 0.95)
    after = sorted(v for v in t.values() if v > 1.0)[2:]
    late = sorted(b - a for a, b in zip(after, after[1:]))
    span = after[-1] - after[0] if after else 0
    check(len(back) == 130 and held and held[len(held) // 2] < 0.02 and len(late) >= 5 and
          late[len(late) // 2] >= 0.045 and span >= 0.05 * (len(late) - 1),
          "rate_at: unlimited for 1 s, then 1000 bytes every 50 ms (%d of 130 back, %d held a median %.3f s "
          "before the step; after it %d gaps, median %.3f s, %.2f s in all)"
          % (len(back), len(held), held[len(held) // 2] if held else -1, len(late),
             late[len(late) // 2] if late else -1, span))

    back, recs, _ = run("blackout=0-1.0", count=100, gap_s=0.02)
    blk = [r["n"] for r in recs if r.get("why") == "blackout"]
    after = [r for r in recs if r["dir"] == "up" and r["t"] > 1.02]
    check(blk and blk == list(range(len(blk))) and len(blk) < 100 and all(r["ev"] != "drop" for r in after),
          "blackout: the first %d dropped, none after" % len(blk))
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
