"""Device logins through the real gateway against client logins, on one simulated access
server in one run:
  - login time: /zenoth/login with platform 2 (the gateway registers as a device through
    libZRP, then sends C_EC_Register) against platform 1 (libNK), alternated;
  - queries per second: the same page query (C_CAS_QueryPUIDSets, which a device login
    asks as C_EC_QueryUserDevices) from keep-alive clients through device sessions and
    through client sessions, alternated per round;
  - idle CPU of the gateway process and of its session thread with 50 device sessions
    logged in and their WebSockets attached, beside 50 client sessions and beside no
    session.

Usage: /usr/bin/python3 bench/gateway/bench_device_sessions.py BIN_DIR [ROUNDS=3] [SECONDS=5] [IDLE_SECONDS=20]
BIN_DIR holds a release build of Tarnway and its libraries (sanitizers off). The access
server is tests/peers/access_server.py; its own CPU is not counted."""
import asyncio
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "gateway"))
from pagetest import free_port, listening, wait_until  # noqa: E402  (puts tests/peers on the path)
from cas.launch import Peer  # noqa: E402

PAGE_PASSWORD = "bench-pw"
DEVICE_PASSWORD = "bench-device-pw"
PRODUCER_PASSWORD_HEX = "3a" * 64
IDLE_SESSIONS = 50


def cpu_seconds(pid):
    return cpu_seconds_of("/proc/%d/stat" % pid)


class KeepAlive:
    """One keep-alive HTTP connection to the gateway (blocking)."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.buf = b""

    def get(self, target):
        self.sock.sendall(b"GET " + target.encode() + b" HTTP/1.1\r\nHost: b\r\n\r\n")
        while True:
            end = self.buf.find(b"\r\n\r\n")
            if end >= 0:
                length = 0
                for line in self.buf[:end].split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                if len(self.buf) >= end + 4 + length:
                    body = self.buf[end + 4:end + 4 + length]
                    self.buf = self.buf[end + 4 + length:]
                    return body
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("gateway closed the connection")
            self.buf += chunk

    def close(self):
        self.sock.close()


def copy_program(bin_dir, dest):
    """Copies Tarnway and the libraries it loads from bin_dir into dest (the program needs
    them beside it)."""
    for name in os.listdir(bin_dir):
        if name == "Tarnway" or name.endswith(".so"):
            shutil.copy2(os.path.join(bin_dir, name), dest)


def start_pinned_gateway(bin_dir, tmp, core):
    """Copies the program into tmp and starts it there on CPU `core`, logging at info level
    (a debug line per request would be most of its cost); (process, port) once it listens."""
    copy_program(bin_dir, tmp)
    with open(os.path.join(tmp, "Log.properties"), "w") as f:
        f.write("[logger]\nlevel = info\n")
    port = free_port()
    gw = subprocess.Popen(["taskset", "-c", str(core), os.path.join(tmp, "Tarnway"), "-p", str(port)],
                          cwd=tmp, env=dict(os.environ, LD_LIBRARY_PATH=tmp),
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_until(lambda: listening(gw, port)):
        stop_gateway(gw)
        raise RuntimeError("the gateway did not start")
    return gw, port


def stop_gateway(gw, limit=30):
    """Asks a gateway still running to stop (Ctrl+C), killing it if it does not."""
    if gw is None or gw.poll() is not None:
        return
    gw.send_signal(signal.SIGINT)
    try:
        gw.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        gw.kill()
        gw.wait()


def login_target(peer_port, platform, puid="", address="127.0.0.1"):
    params = dict(address=address, port=peer_port, user="alice", password=PAGE_PASSWORD, epid="EP-B",
                  platform=platform)
    if puid:
        params["puid"] = puid
    return "/zenoth/login?" + urllib.parse.urlencode(params)


class Page:
    """Session WebSockets held open on an asyncio loop of their own thread."""

    def __init__(self, gw_port):
        self.gw_port = gw_port
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.sockets = {}

    def _run(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(60)

    def attach(self, token):
        async def go():
            self.sockets[token] = await websockets.connect("ws://127.0.0.1:%d/?token=%s" % (self.gw_port, token),
                                                           open_timeout=10, ping_interval=None)
        self._run(go())

    def detach(self, token):
        ws = self.sockets.pop(token, None)
        if ws is not None:
            self._run(ws.close())

    def detach_all(self):
        for token in list(self.sockets):
            self.detach(token)

    def stop(self):
        self.detach_all()
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


def log_in(conn, page, peer_port, platform, puid="", address="127.0.0.1"):
    """(seconds the login took, token); the session's WebSocket is attached."""
    t0 = time.perf_counter()
    body = conn.get(login_target(peer_port, platform, puid, address))
    took = time.perf_counter() - t0
    reply = json.loads(body)
    if reply.get("msg") != "OK":
        raise RuntimeError("platform %d login refused: %r" % (platform, body))
    page.attach(reply["token"])
    return took, reply["token"]


def query_rate(gw_port, tokens, clients_per_session, seconds):
    """Queries answered per second and p50/p99 latency (ms) from keep-alive clients, each
    asking through one session."""
    stop = time.monotonic() + seconds
    lat, errors = [], []
    lock = threading.Lock()

    def client(token):
        c = KeepAlive(gw_port)
        target = "/zenoth/CAS/C_CAS_QueryPUIDSets?" + urllib.parse.urlencode(
            dict(offset=0, count=10, token=token))
        mine = []
        try:
            while time.monotonic() < stop:
                t0 = time.perf_counter()
                body = c.get(target)
                mine.append(time.perf_counter() - t0)
                if not body.startswith(b"["):
                    with lock:
                        errors.append(body)
                    break
        finally:
            c.close()
        with lock:
            lat.extend(mine)

    threads = [threading.Thread(target=client, args=(t,)) for t in tokens for _ in range(clients_per_session)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - t0
    if errors:
        raise RuntimeError("query failed: %r" % errors[0])
    lat.sort()
    return (len(lat) / elapsed, lat[len(lat) // 2] * 1000, lat[int(len(lat) * 0.99)] * 1000, len(lat))


def measured_rate(gw_pid, server_pid, tokens, gw_port, clients, seconds):
    """query_rate's figures, then the CPU time per query (us) of the gateway process and of
    the access server."""
    g0, s0 = cpu_seconds(gw_pid), cpu_seconds(server_pid)
    rate, p50, p99, count = query_rate(gw_port, tokens, clients, seconds)
    g1, s1 = cpu_seconds(gw_pid), cpu_seconds(server_pid)
    return (rate, p50, p99, (g1 - g0) / count * 1e6, (s1 - s0) / count * 1e6)


def thread_cpu(pid):
    """CPU seconds by thread id."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            out[tid] = cpu_seconds_of("/proc/%d/task/%s/stat" % (pid, tid))
        except OSError:
            pass
    return out


def cpu_seconds_of(stat_path):
    with open(stat_path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def in_epoll_wait(pid, tid):
    try:
        with open("/proc/%d/task/%s/syscall" % (pid, tid)) as f:
            return f.read().split()[0] == "232"
    except (OSError, IndexError):
        return False


def idle_cpu(pid, seconds):
    """(process CPU, session thread CPU), in % of one core. The session thread is the
    busiest thread that does not wait in epoll_wait (the HTTP thread does)."""
    time.sleep(2)
    c0, th0, t0 = cpu_seconds(pid), thread_cpu(pid), time.monotonic()
    time.sleep(seconds / 2)
    http = {tid for tid in th0 if in_epoll_wait(pid, tid)}
    time.sleep(seconds / 2)
    elapsed = time.monotonic() - t0
    total = (cpu_seconds(pid) - c0) / elapsed * 100
    th1 = thread_cpu(pid)
    others = [th1[t] - th0.get(t, 0.0) for t in th1 if t not in http]
    return total, (max(others) if others else 0.0) / elapsed * 100


def main():
    bin_dir = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    idle_seconds = int(sys.argv[4]) if len(sys.argv) > 4 else 20
    tmp = tempfile.mkdtemp(prefix="tarnway_devbench_")
    gw = page = None
    try:
        copy_program(bin_dir, tmp)
        for name, text in (("Tarnway.conf", "device_password = %s\n" % DEVICE_PASSWORD),
                           ("ZRP.conf", "producer_password.1 = %s\n" % PRODUCER_PASSWORD_HEX)):
            path = os.path.join(tmp, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o600)
        scenario = {
            "users": {"alice": {"password": PAGE_PASSWORD}},
            "register": {"extension": {"keepalive_s": 15, "timeout_s": 45, "platform": 1, "compress": 0,
                                       "priority": 3, "user_index": 7, "cuid": "CU-1"}},
            "device": {"passwords": {"*": {"password": DEVICE_PASSWORD}},
                       "producer_passwords": {"1": PRODUCER_PASSWORD_HEX}},
        }
        sc_path = os.path.join(tmp, "scenario.json")
        with open(sc_path, "w") as f:
            json.dump(scenario, f)
        with Peer("access_server.py", "--scenario", sc_path) as peer:
            gw_port = free_port()
            gw = subprocess.Popen([os.path.join(tmp, "Tarnway"), "-p", str(gw_port)], cwd=tmp,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if not wait_until(lambda: listening(gw, gw_port)):
                print("the gateway did not start")
                return 1
            page = Page(gw_port)
            conn = KeepAlive(gw_port)

            idle_none = idle_cpu(gw.pid, idle_seconds)

            # Login time, alternated; each session is ended (WebSocket closed) after its login.
            times = {1: [], 2: []}
            for i in range(30):
                for platform in (1, 2):
                    took, token = log_in(conn, page, peer.port, platform, "PU-L%d" % i if platform == 2 else "")
                    times[platform].append(took * 1000)
                    page.detach(token)
            time.sleep(1)

            # Queries per second: one session of each kind, then eight of each.
            rate_rows = []
            for sessions, clients in ((1, 4), (8, 4)):
                tokens = {1: [], 2: []}
                for i in range(sessions):
                    tokens[1].append(log_in(conn, page, peer.port, 1)[1])
                    tokens[2].append(log_in(conn, page, peer.port, 2, "PU-Q%d" % i)[1])
                results = {1: [], 2: []}
                for r in range(rounds):
                    for platform in ((1, 2) if r % 2 == 0 else (2, 1)):
                        results[platform].append(
                            measured_rate(gw.pid, peer.proc.pid, tokens[platform], gw_port, clients, seconds))
                rate_rows.append((sessions, clients, results))
                for t in tokens[1] + tokens[2]:
                    page.detach(t)
                time.sleep(1)

            # Idle: 50 device sessions, then 50 client sessions.
            idle = {}
            for platform in (2, 1):
                tokens = [log_in(conn, page, peer.port, platform, "PU-I%d" % i if platform == 2 else "")[1]
                          for i in range(IDLE_SESSIONS)]
                idle[platform] = idle_cpu(gw.pid, idle_seconds)
                for t in tokens:
                    page.detach(t)
                time.sleep(1)
            conn.close()

        def pct(values, p):
            values = sorted(values)
            return values[min(len(values) - 1, int(len(values) * p))]

        print("| measure | device session (platform 2) | client session (platform 1), same run |")
        print("|---|---|---|")
        print("| login p50 | %.2f ms | %.2f ms |" % (statistics.median(times[2]), statistics.median(times[1])))
        print("| login p90 | %.2f ms | %.2f ms |" % (pct(times[2], 0.9), pct(times[1], 0.9)))
        for sessions, clients, results in rate_rows:
            dev = [x[0] for x in results[2]]
            cli = [x[0] for x in results[1]]
            ratios = [d / c for d, c in zip(dev, cli)]
            print("| queries/s, %d session(s) x %d client(s) (median of %d) | %.0f (p50 %.1f ms, p99 %.1f ms) | "
                  "%.0f (p50 %.1f ms, p99 %.1f ms) |" % (
                      sessions, clients, rounds, statistics.median(dev),
                      statistics.median(x[1] for x in results[2]), statistics.median(x[2] for x in results[2]),
                      statistics.median(cli),
                      statistics.median(x[1] for x in results[1]), statistics.median(x[2] for x in results[1])))
            print("| ratio device / client, %d session(s) | %s (median %.2f) | |" % (
                sessions, ", ".join("%.2f" % r for r in ratios), statistics.median(ratios)))
            print("| CPU per query, %d session(s): gateway, access server (median of %d) | %.0f us, %.0f us | "
                  "%.0f us, %.0f us |" % (
                      sessions, rounds, statistics.median(x[3] for x in results[2]),
                      statistics.median(x[4] for x in results[2]), statistics.median(x[3] for x in results[1]),
                      statistics.median(x[4] for x in results[1])))
        print("| idle CPU of the process, %d sessions, WebSockets attached | %.2f %% of one core | %.2f %% of one core |"
              % (IDLE_SESSIONS, idle[2][0], idle[1][0]))
        print("| idle CPU of the session thread, %d sessions | %.2f %% of one core | %.2f %% of one core |"
              % (IDLE_SESSIONS, idle[2][1], idle[1][1]))
        print("| idle CPU, no session: process, busiest thread but HTTP | %.2f %%, %.2f %% | |" % idle_none)
    finally:
        if page is not None:
            page.stop()
        stop_gateway(gw, 15)
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
