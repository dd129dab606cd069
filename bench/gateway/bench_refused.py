"""Requests per second, p99 latency and CPU time per request of the gateway's refused path
(a command without token) under wrk at 1, 16 and 64 connections, beside nginx answering a
fixed body of the same size on loopback in the same run; then the gateway's idle CPU.

Usage: /usr/bin/python3 bench/gateway/bench_refused.py BIN_DIR [SECONDS [REPEATS]]
BIN_DIR holds a release build of Tarnway (sanitizers off). With REPEATS, every point is
measured that many times, the gateway and nginx taking turns to go first, and the medians
of the ratios follow the table. CPU per request is the server's own (the gateway's process,
nginx's worker) over the requests wrk counted."""
import statistics
import os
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


def wrk(url, conns, seconds):
    threads = min(conns, 4)
    out = subprocess.run(["wrk", "-t%d" % threads, "-c%d" % conns, "-d%ds" % seconds, "--latency", url],
                         capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
    return rps, float(m.group(1)) * scale


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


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
        gw = subprocess.Popen([os.path.join(tmp, "Tarnway"), "-p", str(gw_port)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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
        ng = subprocess.Popen(["/usr/sbin/nginx", "-c", conf, "-p", tmp],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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
        print("| connections | gateway req/s | gateway p99 ms | gateway CPU µs/req | nginx req/s | nginx p99 ms "
              "| nginx CPU µs/req | ratio req/s | ratio CPU/req (nginx / gateway) |")
        print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        ratios = {conns: ([], []) for conns in (1, 16, 64)}
        for rep in range(repeats):
            for conns in (1, 16, 64):
                runs = [("gw", gw.pid, gw_url), ("ng", ng_worker, ng_url)]
                if rep % 2 == 1:
                    runs.reverse()
                got = {name: measure(pid, url, conns, seconds) for name, pid, url in runs}
                g, n = got["gw"], got["ng"]
                ratios[conns][0].append(g[0] / n[0])
                ratios[conns][1].append(n[2] / g[2])
                print("| %d | %.0f | %.2f | %.2f | %.0f | %.2f | %.2f | %.2f | %.2f |"
                      % (conns, g[0], g[1], g[2], n[0], n[1], n[2], g[0] / n[0], n[2] / g[2]))
        if repeats > 1:
            print()
            print("| connections | median ratio req/s (runs) | median ratio CPU/req, nginx / gateway (runs) |")
            print("|---:|---|---|")
            for conns, (rps, cpu) in ratios.items():
                print("| %d | %.2f (%s) | %.2f (%s) |" % (conns, statistics.median(rps), ", ".join("%.2f" % r for r in rps),
                                                      statistics.median(cpu), ", ".join("%.2f" % r for r in cpu)))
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
