#!/usr/bin/python3
"""A userspace UDP impairment proxy (tc netem is not available on the test machines).

/usr/bin/python3 udp_impair.py --port 0 --target HOST:PORT [--host 127.0.0.1] [--seed 1]
    [--up PROFILE] [--down PROFILE] [--log FILE]

Datagrams from a client to --port go to the target from a socket of their own per client
("up"); datagrams coming back on that socket go to the client from --port ("down").
Each direction is impaired as its PROFILE says, from its own random stream seeded by
--seed, so a run can be repeated. PROFILE is a comma-separated list of key=value:

  loss=P           Bernoulli loss, probability P per datagram
  ge=P:R[:H[:K]]   Gilbert-Elliott burst loss: P good->bad, R bad->good per datagram,
                   loss probability H in the bad state (default 1), K in the good (0)
  delay=MS         fixed delay
  jitter=MS        extra delay drawn from 0..MS (order is kept: jitter alone never reorders)
  reorder=P        a datagram is held back with probability P and sent after the next
                   `gap` datagrams of its direction (or after hold_ms at the latest)
  gap=N            default 1; hold_ms=MS default 100
  dup=P            a datagram is sent twice with probability P
  rate=BPS         token-bucket rate in bytes per second; burst=BYTES (default 1500);
                   queue=N datagrams may wait for the bucket (default 100), more are dropped
  rate_at=T:BPS[;T:BPS...]   capacity steps: from T seconds after start the bucket fills at
                   BPS (0: no limit)
  blackout=A-B[;C-D...]   everything is dropped between A and B seconds after start

stdout: "PORT <n>" (flushed); SIGTERM ends it with status 0. The log (--log) has one JSON
line per event: {"t", "dir", "n" (index in its direction), "ev": "in" | "drop" | "out",
"why" (drops: loss, burst, blackout, queue; outs: dup, reordered), "len", "head" (hex of
the first 24 bytes)}.
"""
import argparse
import collections
import heapq
import itertools
import json
import random
import selectors
import signal
import socket
import sys
import time


class Timers:
    """Calls due at a time, in the order of their times (then of their making)."""

    def __init__(self):
        self.heap = []
        self.seq = itertools.count()

    def call_later(self, delay, fn, *args):
        heapq.heappush(self.heap, (time.monotonic() + delay, next(self.seq), fn, args))

    def run_due(self):
        while self.heap and self.heap[0][0] <= time.monotonic():
            _, _, fn, args = heapq.heappop(self.heap)
            fn(*args)

    def wait(self):
        """Seconds until the next call (None: nothing waits)."""
        return max(0.0, self.heap[0][0] - time.monotonic()) if self.heap else None


def parse_profile(text):
    prof = {"loss": 0.0, "ge": None, "delay": 0.0, "jitter": 0.0, "reorder": 0.0, "gap": 1, "hold_ms": 100.0,
            "dup": 0.0, "rate": 0.0, "burst": 1500.0, "queue": 100, "blackout": [],
            "rate_at": []}
    for item in filter(None, (text or "").split(",")):
        key, _, value = item.partition("=")
        key = key.strip()
        if key not in prof:
            raise SystemExit("unknown impairment %r" % key)
        if key == "ge":
            fields = [float(x) for x in value.split(":")]
            prof["ge"] = (fields + [1.0, 0.0][len(fields) - 2:])[:4]
        elif key == "blackout":
            prof["blackout"] = [tuple(float(x) for x in w.split("-")) for w in value.split(";") if w]
        elif key == "rate_at":
            prof["rate_at"] = sorted(tuple(float(x) for x in w.split(":")) for w in value.split(";") if w)
        elif key in ("gap", "queue"):
            prof[key] = int(value)
        else:
            prof[key] = float(value)
    return prof


class Direction:
    """The impairments of one direction and the datagrams waiting in it."""

    def __init__(self, name, profile, seed, log, start, timers):
        self.name = name
        self.s = profile
        self.rand = random.Random(seed)
        self.log = log
        self.start = start
        self.n = 0
        self.bad = False             # Gilbert-Elliott state
        self.last_out = 0.0          # departures keep their order
        self.bucket = profile["burst"]
        self.bucket_t = start
        self.waiting = 0             # datagrams scheduled but not yet sent
        self.held = []               # [count left, datagram, send function, n]
        self.queue = collections.deque()  # (due, datagram, send function, n, why), due ascending
        self.timer = False           # a pump is due at the queue's head
        self.timers = timers

    def record(self, ev, n, data, why=None):
        if self.log:
            rec = {"t": round(time.monotonic() - self.start, 6), "dir": self.name, "n": n, "ev": ev,
                   "len": len(data), "head": data[:24].hex()}
            if why:
                rec["why"] = why
            self.log.write(json.dumps(rec) + "\n")

    def lost(self, now):
        s = self.s
        for a, b in s["blackout"]:
            if a <= now - self.start < b:
                return "blackout"
        if s["ge"]:
            p, r, h, k = s["ge"]
            self.bad = (self.rand.random() >= r) if self.bad else (self.rand.random() < p)
            if self.rand.random() < (h if self.bad else k):
                return "burst"
        if s["loss"] and self.rand.random() < s["loss"]:
            return "loss"
        return None

    def take(self, data, send):
        now = time.monotonic()
        n = self.n
        self.n += 1
        self.record("in", n, data)
        why = self.lost(now)
        if why:
            self.record("drop", n, data, why)
            return
        copies = 2 if self.s["dup"] and self.rand.random() < self.s["dup"] else 1
        for c in range(copies):
            if self.s["reorder"] and self.rand.random() < self.s["reorder"]:
                self.held.append([self.s["gap"], data, send, n])
                self.timers.call_later(self.s["hold_ms"] / 1000.0, self.release, n)
                continue
            self.schedule(data, send, n, "dup" if c else None)
            self.count_down()

    def count_down(self):
        for h in list(self.held):
            h[0] -= 1
            if h[0] <= 0:
                self.held.remove(h)
                self.schedule(h[1], h[2], h[3], "reordered")

    def release(self, n):
        for h in list(self.held):
            if h[3] == n:
                self.held.remove(h)
                self.schedule(h[1], h[2], h[3], "reordered")

    def schedule(self, data, send, n, why):
        s = self.s
        now = time.monotonic()
        due = now + (s["delay"] + (self.rand.uniform(0, s["jitter"]) if s["jitter"] else 0)) / 1000.0
        rate = s["rate"]
        for at, r in s["rate_at"]:
            if now - self.start >= at:
                rate = r
        if rate:
            if self.waiting >= s["queue"]:
                self.record("drop", n, data, "queue")
                return
            # The bucket fills at `rate` up to `burst`; a datagram leaves once it holds its size.
            t = max(due, self.bucket_t)
            self.bucket = min(s["burst"], self.bucket + (t - self.bucket_t) * rate)
            self.bucket_t = t
            if self.bucket < len(data):
                t += (len(data) - self.bucket) / rate
                self.bucket_t = t
                self.bucket = 0.0
            else:
                self.bucket -= len(data)
            due = t
        due = max(due, self.last_out)
        self.last_out = due
        self.waiting += 1
        self.queue.append((due, data, send, n, why))
        if not self.timer:
            self.pump()

    def pump(self):
        """Sends what is due, in the order it was scheduled, and waits for the next."""
        self.timer = False
        now = time.monotonic()
        while self.queue and self.queue[0][0] <= now:
            _, data, send, n, why = self.queue.popleft()
            self.waiting -= 1
            self.record("out", n, data, why)
            send(data)
        if self.queue:
            self.timer = True
            self.timers.call_later(self.queue[0][0] - now, self.pump)


class _Stop(Exception):
    pass


def _datagram_socket(host, port=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # Room for the datagrams that come while the proxy is busy (the kernel caps it).
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.bind((host, port))
    s.setblocking(False)
    return s


def _send(sock, data, addr):
    try:
        sock.sendto(data, addr)
    except OSError:
        pass  # a datagram the kernel would not take is lost, as on a real link


class Impair:
    # Datagrams read from one socket before the timers are looked at again.
    BATCH = 64

    def __init__(self, args):
        self.a = args
        host, _, port = args.target.rpartition(":")
        self.target = (host or "127.0.0.1", int(port))
        self.log = open(args.log, "a", buffering=1) if args.log else None
        self.clients = {}        # client address -> its upstream socket
        self.timers = Timers()
        self.sel = selectors.DefaultSelector()
        self.listen = None

    def start(self):
        start = time.monotonic()
        self.up = Direction("up", parse_profile(self.a.up), self.a.seed * 2 + 1, self.log, start, self.timers)
        self.down = Direction("down", parse_profile(self.a.down), self.a.seed * 2 + 2, self.log, start, self.timers)
        self.listen = _datagram_socket(self.a.host, self.a.port)
        self.sel.register(self.listen, selectors.EVENT_READ, None)
        return self.listen.getsockname()[1]

    def from_client(self, data, client):
        up = self.clients.get(client)
        if up is None:
            up = _datagram_socket(self.a.host)
            self.clients[client] = up
            self.sel.register(up, selectors.EVENT_READ, client)
        self.up.take(data, lambda d: _send(up, d, self.target))

    def from_target(self, data, client):
        self.down.take(data, lambda d: _send(self.listen, d, client))

    def run(self):
        """Serves until SIGTERM or SIGINT."""
        while True:
            self.timers.run_due()
            for key, _ in self.sel.select(self.timers.wait()):
                for _ in range(self.BATCH):
                    try:
                        data, addr = key.fileobj.recvfrom(65536)
                    except (BlockingIOError, InterruptedError):
                        break
                    except OSError:
                        continue
                    if key.data is None:
                        self.from_client(data, addr)
                    else:
                        self.from_target(data, key.data)

    def close(self):
        for up in self.clients.values():
            up.close()
        if self.listen:
            self.listen.close()
        if self.log:
            self.log.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--target", required=True)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--up", default="")
    ap.add_argument("--down", default="")
    ap.add_argument("--log")
    args = ap.parse_args()

    def stop(*_):
        raise _Stop()

    proxy = Impair(args)
    port = proxy.start()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, stop)
    print("PORT %d" % port, flush=True)
    try:
        proxy.run()
    except _Stop:
        pass
    finally:
        proxy.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
