"""Page requests per second through the real gateway, end to end: Tarnway logged in to the
simulated access server as N client sessions, pages asking C_PTZ_Turn (a command the
platform acknowledges) over keep-alive connections for a fixed time.

    /usr/bin/python3 bench/handlers/bench_requests.py --bin-dir build/rel/bin [--sessions 1 50]
        [--conns-per-session 4] [--seconds 10]

Prints one line per session count: requests answered, requests per second, mean, median
and 99th percentile latency, and the CPU share of the gateway and of the simulated access
server and of this client (one core = 100 %). The comparison, measured first in the same
run: the platform peer's own ceiling for one thing at a time, a client of this script's
own sending the same kind of request straight to the access server and waiting for each
answer (requests per second and its median round trip)."""
import argparse
import json
import multiprocessing
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "peers"))
from cas.launch import Peer  # noqa: E402
from test_access_server import MiniClient, request  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Conn:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def get(self, target):
        self.s.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: t\r\n\r\n")
        while True:
            head_end = self.buf.find(b"\r\n\r\n")
            if head_end >= 0:
                cl = self.buf.find(b"Content-Length: ", 0, head_end)
                length = int(self.buf[cl + 16:self.buf.find(b"\r\n", cl)]) if cl >= 0 else 0
                total = head_end + 4 + length
                if len(self.buf) >= total:
                    body = self.buf[head_end + 4:total]
                    self.buf = self.buf[total:]
                    return body
            chunk = self.s.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buf += chunk


def login(port, cas_port):
    c = Conn(port)
    body = c.get(("/zenoth/login?" + urllib.parse.urlencode(
        dict(address="127.0.0.1", port=cas_port, user="alice", password="alice-pw"))).encode())
    token = json.loads(body)["token"]
    # The page's WebSocket: the session stays only while one is attached.
    ws = socket.create_connection(("127.0.0.1", port), timeout=30)
    ws.sendall(("GET /?token=%s HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" % token).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += ws.recv(4096)
    assert head.startswith(b"HTTP/1.1 101"), head
    return token, ws


def cpu_seconds(pid):
    """User plus system CPU time of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def client_process(port, tokens, conns_per_session, stop_at, out):
    """One client process: a thread per connection; sends back latencies, errors, CPU."""
    latencies = []
    errors = [0]
    lock = threading.Lock()

    def worker(token):
        c = Conn(port)
        target = ("/zenoth/PTZ/C_PTZ_Turn?puid=151000000000000001&idx=0&motion=up&token=" + token).encode()
        mine = []
        bad = 0
        while time.monotonic() < stop_at:
            t0 = time.monotonic()
            body = c.get(target)
            mine.append(time.monotonic() - t0)
            bad += body != b"[]"
        with lock:
            latencies.extend(mine)
            errors[0] += bad

    cpu0 = cpu_seconds(os.getpid())
    threads = [threading.Thread(target=worker, args=(tok,)) for tok in tokens for _ in range(conns_per_session)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    out.put((latencies, errors[0], cpu_seconds(os.getpid()) - cpu0))


def run(port, cas_port, sessions, conns_per_session, seconds, pids, processes):
    logins = [login(port, cas_port) for _ in range(sessions)]
    tokens = [tok for tok, _ in logins]
    processes = max(1, min(processes, sessions))
    out = multiprocessing.Queue()
    cpu0 = [cpu_seconds(p) for p in pids]
    began = time.monotonic()
    stop_at = began + seconds
    procs = [multiprocessing.Process(target=client_process,
                                     args=(port, tokens[i::processes], conns_per_session, stop_at, out))
             for i in range(processes)]
    for p in procs:
        p.start()
    results = [out.get() for _ in procs]
    for p in procs:
        p.join()
    elapsed = time.monotonic() - began
    cpu = [(cpu_seconds(p) - c) / elapsed for p, c in zip(pids, cpu0)]
    cpu.append(sum(r[2] for r in results) / elapsed)
    for _, ws in logins:
        ws.close()
    latencies = sorted(x for r in results for x in r[0])
    errors = sum(r[1] for r in results)
    n = len(latencies)
    p99 = latencies[min(n - 1, int(n * 0.99))] if n else 0
    p50 = latencies[n // 2] if n else 0
    mean = sum(latencies) / n if n else 0
    return n, n / elapsed, mean * 1000, p50 * 1000, p99 * 1000, errors, cpu


def peer_ceiling(cas_port, seconds):
    """One request at a time straight to the access server, as fast as it answers: its own
    rate and median round trip for the kind of request the pages ask for."""
    c = MiniClient(cas_port, user="alice", password="alice-pw")
    if c.register()[0] != "ok":
        raise RuntimeError("the script's own client could not log in")
    text = request("C_PTZ_StopTurn", res_type="PTZ")
    rtts = []
    stop_at = time.monotonic() + seconds
    while time.monotonic() < stop_at:
        t0 = time.monotonic()
        trans = c.send(1, text, dst_type=201, dst_id=b"151000000000000001")
        while True:
            f, _ = c.recv()
            if f["trans"] == trans and f["mtype"] == 2:
                break
        rtts.append(time.monotonic() - t0)
    c.close()
    rtts.sort()
    return len(rtts) / seconds, rtts[len(rtts) // 2] * 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--sessions", type=int, nargs="+", default=[1, 50])
    ap.add_argument("--conns-per-session", type=int, default=4)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--client-processes", type=int, default=4)
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="bench_handlers_")
    gw = None
    try:
        shutil.copy2(os.path.join(args.bin_dir, "Tarnway"), tmp)
        with open(os.path.join(tmp, "Log.properties"), "w") as f:
            f.write("[logger]\nlevel = info\n")
        with Peer("access_server.py", "--scenario",
                  os.path.join(SOURCE_DIR, "tests", "peers", "scenarios", "basic.json"), quiet=True) as peer:
            port = free_port()
            env = dict(os.environ, LD_LIBRARY_PATH=os.path.abspath(args.bin_dir))
            gw = subprocess.Popen([os.path.join(tmp, "Tarnway"), "-p", str(port)], env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(300):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                    break
                except OSError:
                    time.sleep(0.05)
            ceiling, ceiling_p50 = peer_ceiling(peer.port, args.seconds)
            print("platform peer alone, one request at a time: rate=%.0f/s p50=%.2fms" % (ceiling, ceiling_p50),
                  flush=True)
            for n in args.sessions:
                count, rate, mean, p50, p99, errors, cpu = run(port, peer.port, n, args.conns_per_session,
                                                               args.seconds, [gw.pid, peer.proc.pid],
                                                               args.client_processes)
                print("sessions=%d conns=%d requests=%d rate=%.0f/s mean=%.2fms p50=%.2fms p99=%.2fms errors=%d "
                      "cpu: gateway %.0f%% access server %.0f%% client %.0f%%"
                      % (n, n * args.conns_per_session, count, rate, mean, p50, p99, errors,
                         cpu[0] * 100, cpu[1] * 100, cpu[2] * 100), flush=True)
            gw.send_signal(signal.SIGINT)
            gw.wait(15)
    finally:
        if gw is not None and gw.poll() is None:
            gw.kill()
            gw.wait()
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
