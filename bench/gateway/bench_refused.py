"""Requests per second, p99 latency and CPU time per request of the gateway's refused path
(a command without token) under wrk at 1, 16 and 64 connections, beside nginx answering a
fixed body of the same size on loopback in the same run; then the gateway's idle CPU.

Usage: /usr/bin/python3 bench/gateway/bench_refused.py BIN_DIR [SECONDS [REPEATS]]
BIN_DIR holds a release build of Tarnway (sanitizers off). The gateway (all its threads) and
nginx (its one worker) share one CPU, the last this process may use, and wrk runs on up to
four others, so that both servers meet the same CPU and the client never takes it from
them; all three run at nice -20 when the script may set it (as root). Every repeat measures the three points in a random order, the gateway and nginx
taking turns to go first; with REPEATS > 1 the medians follow the table: the median of the
per-repeat ratios and the ratio of the medians, in requests a second and in CPU per
request (the server's own CPU time over the requests wrk counted), the load average beside.
"""
import os
import random
import statistics
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

BODY = b'{"errcode": -1102,"msg": "err"}'


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, limit=10.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def cpus():
    """The CPU both servers share and the CPUs of the client."""
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < 2:
        return None, allowed
    return allowed[-1], allowed[-5:-1]


SERVER_CPU, CLIENT_CPUS = cpus()


def pinned_to(cpu_set):
    """Runs the child on `cpu_set` and ahead of the machine's other work where allowed (both
    servers and the client alike), so that other work on a shared machine shifts the
    figures less."""
    def setup():
        if cpu_set:
            os.sched_setaffinity(0, cpu_set)
        try:
            os.nice(-20)
        except OSError:
            pass
    return setup


def wrk(url, conns, seconds):
    threads = min(conns, 4)
    out = subprocess.run(["wrk", "-t%d" % threads, "-c%d" % conns, "-d%ds" % seconds, "--latency", url],
                         capture_output=True, text=True, check=True, preexec_fn=pinned_to(CLIENT_CPUS)).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
    return rps, float(m.group(1)) * scale


def cpu_seconds(pid):
    """CPU time of all the process's threads, to the nanosecond (the scheduler's own count
    rather than the 10 ms ticks of /proc/PID/stat)."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that has just ended
    return total / 1e9


def measure(pid, url, conns, seconds):
    """wrk against one server: requests/s, p99 ms and the server's CPU µs per request."""
    c0 = cpu_seconds(pid)
    out = wrk(url, conns, seconds)
    used = cpu_seconds(pid) - c0
    return out[0], out[1], used * 1e6 / max(out[0] * seconds, 1)


def main():
    bin_dir = os.path.abspath(sys.argv[1])
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    tmp = tempfile.mkdtemp(prefix="tarnway_bench_")
    procs = []
    try:
        # The program with the libraries it loads from its own folder.
        for name in os.listdir(bin_dir):
            if name == "Tarnway" or name.endswith(".so"):
                shutil.copy2(os.path.join(bin_dir, name), tmp)
        gw_port, ng_port = free_port(), free_port()
        server_cpus = {SERVER_CPU} if SERVER_CPU is not None else None
        gw = subprocess.Popen([os.path.join(tmp, "Tarnway"), "-p", str(gw_port)], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, preexec_fn=pinned_to(server_cpus))
        procs.append(gw)
        conf = os.path.join(tmp, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""daemon off; worker_processes 1; pid %(tmp)s/nginx.pid; error_log %(tmp)s/error.log;
events { worker_connections 1024; }
http { access_log off; client_body_temp_path %(tmp)s/body; proxy_temp_path %(tmp)s/proxy;
  fastcgi_temp_path %(tmp)s/fastcgi; uwsgi_temp_path %(tmp)s/uwsgi; scgi_temp_path %(tmp)s/scgi;
  server { listen 127.0.0.1:%(port)d; default_type text/plain;
    location / { return 200 '%(body)s'; } } }
""" % {"tmp": tmp, "port": ng_port, "body": BODY.decode()})
        ng = subprocess.Popen(["/usr/sbin/nginx", "-c", conf, "-p", tmp], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, preexec_fn=pinned_to(server_cpus))
        procs.append(ng)
        if not wait_port(gw_port) or not wait_port(ng_port):
            print("a server did not start")
            return 1
        # nginx's requests are served by its one worker, the master's child.
        workers = subprocess.run(["pgrep", "-P", str(ng.pid)], capture_output=True, text=True).stdout.split()
        ng_worker = int(workers[0]) if workers else ng.pid

        # Idle first, before any connection has been made to the gateway.
        time.sleep(1)
        c0, t0 = cpu_seconds(gw.pid), time.monotonic()
        time.sleep(10)
        idle = (cpu_seconds(gw.pid) - c0) / (time.monotonic() - t0) * 100

        gw_url = "http://127.0.0.1:%d/zenoth/CAS/C_CAS_QueryDomainRoad" % gw_port
        ng_url = "http://127.0.0.1:%d/zenoth/CAS/C_CAS_QueryDomainRoad" % ng_port
        print("servers on CPU %s, wrk on CPUs %s" % (SERVER_CPU, ",".join(map(str, CLIENT_CPUS))))
        print()
        print("| repeat | connections | gateway req/s | gateway p99 ms | gateway CPU µs/req | nginx req/s "
              "| nginx p99 ms | nginx CPU µs/req | ratio req/s | ratio CPU/req (nginx / gateway) | load |")
        print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
        points = (1, 16, 64)
        got_all = {conns: {"gw": [], "ng": []} for conns in points}
        loads = []
        rng = random.Random()
        for rep in range(repeats):
            order = list(points)
            rng.shuffle(order)
            for conns in order:
                runs = [("gw", gw.pid, gw_url), ("ng", ng_worker, ng_url)]
                if rep % 2 == 1:
                    runs.reverse()
                load = os.getloadavg()[0]
                loads.append(load)
                got = {name: measure(pid, url, conns, seconds) for name, pid, url in runs}
                g, n = got["gw"], got["ng"]
                got_all[conns]["gw"].append(g)
                got_all[conns]["ng"].append(n)
                print("| %d | %d | %.0f | %.2f | %.2f | %.0f | %.2f | %.2f | %.2f | %.2f | %.1f |"
                      % (rep + 1, conns, g[0], g[1], g[2], n[0], n[1], n[2], g[0] / n[0], n[2] / g[2], load),
                      flush=True)
        if repeats > 1:
            med = statistics.median
            print()
            print("load average %.1f to %.1f" % (min(loads), max(loads)))
            print()
            print("| connections | gateway req/s, CPU µs/req (medians) | nginx req/s, CPU µs/req (medians) "
                  "| req/s: median of ratios (runs), ratio of medians "
                  "| CPU/req, nginx / gateway: median of ratios (runs), ratio of medians |")
            print("|---:|---|---|---|---|")
            for conns in points:
                g, n = got_all[conns]["gw"], got_all[conns]["ng"]
                rps = [a[0] / b[0] for a, b in zip(g, n)]
                cpu = [b[2] / a[2] for a, b in zip(g, n)]
                g_rps, n_rps = med(a[0] for a in g), med(b[0] for b in n)
                g_cpu, n_cpu = med(a[2] for a in g), med(b[2] for b in n)
                print("| %d | %.0f, %.2f | %.0f, %.2f | %.2f (%s), %.2f | %.2f (%s), %.2f |"
                      % (conns, g_rps, g_cpu, n_rps, n_cpu, med(rps), ", ".join("%.2f" % r for r in rps),
                         g_rps / n_rps, med(cpu), ", ".join("%.2f" % r for r in cpu), n_cpu / g_cpu))
        # Idle again, with one keep-alive connection left open (a page that is connected
        # but quiet keeps its session WebSocket open like this).
        with socket.create_connection(("127.0.0.1", gw_port)) as held:
            held.sendall(b"GET /zenoth/x HTTP/1.1\r\nHost: b\r\n\r\n")
            held.recv(4096)
            time.sleep(1)
            c0, t0 = cpu_seconds(gw.pid), time.monotonic()
            time.sleep(10)
            idle_conn = (cpu_seconds(gw.pid) - c0) / (time.monotonic() - t0) * 100
        print()
        print("gateway idle CPU: %.2f%% of one core without connections, %.2f%% with one open "
              "connection" % (idle, idle_conn))
    finally:
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
