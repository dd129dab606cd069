"""The guard's idle CPU with 20 running programs, and the time from kill -9 of a watched
program to its restart, p50 and p99 over many kills.

Usage: /usr/bin/python3 bench/guard/bench_guard.py BIN_DIR [IDLE_SECONDS] [KILLS]
BIN_DIR holds a release build (sanitizers off): BIN_DIR/guard/Wardel."""
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ENTRIES = 20


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def pid_of(name, parent):
    """The running child of `parent` named `name` (one /proc scan)."""
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                text = f.read()
        except OSError:
            continue
        comm = text[text.index("(") + 1:text.rindex(")")]
        fields = text[text.rindex(")") + 2:].split()
        if comm == name and int(fields[1]) == parent and fields[0] != "Z":
            return int(d)
    return 0


def percentile(values, q):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(q * (len(s) - 1))))]


def main():
    bin_dir = sys.argv[1]
    idle_seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    kills = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    tmp = tempfile.mkdtemp(prefix="wardel_bench_")
    guard = None
    try:
        shutil.copy2(os.path.join(bin_dir, "guard", "Wardel"), tmp)
        with open(os.path.join(bin_dir, "guard", "Log.properties")) as f:
            props = f.read().replace("flush = 0", "flush = 1")
        with open(os.path.join(tmp, "Log.properties"), "w") as f:
            f.write(props)
        tag = "".join(random.choice("abcdefghij") for _ in range(4))
        names = ["gb%s%02d" % (tag, i) for i in range(ENTRIES)]
        xml = '<Settings killAllProgramWhenQuit="1">\n'
        for n in names:
            shutil.copy2("/bin/sleep", os.path.join(tmp, n))
            xml += '  <Exe path="%s" arg="100000" timeout="0" silence="1"/>\n' % n
        with open(os.path.join(tmp, "settings.xml"), "w") as f:
            f.write(xml + "</Settings>\n")
        guard = subprocess.Popen([os.path.join(tmp, "Wardel"), "-d"], cwd="/",
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + 10
        while time.monotonic() < end and not all(pid_of(n, guard.pid) for n in names):
            time.sleep(0.1)
        nprocs = sum(1 for d in os.listdir("/proc") if d.isdigit())
        time.sleep(2)

        c0, t0 = cpu_seconds(guard.pid), time.monotonic()
        time.sleep(idle_seconds)
        c1, t1 = cpu_seconds(guard.pid), time.monotonic()
        idle = 100.0 * (c1 - c0) / (t1 - t0)
        print("idle CPU with %d running programs (timeout 0, %d processes on the machine): "
              "%.3f %% of one core over %d s" % (ENTRIES, nprocs, idle, idle_seconds))

        log_path = os.path.join(tmp, "VY.log")
        latencies = []
        for i in range(kills):
            name = names[i % ENTRIES]
            pid = pid_of(name, guard.pid)
            if not pid:
                print("lost %s" % name)
                break
            needle = "start program ok. path=%s/%s," % (tmp, name)
            offset = os.path.getsize(log_path)
            # Kills fall at random points of the guard's second and of its 200 ms pass
            # (every entry is checked in the first pass of each new second).
            time.sleep(random.uniform(0.0, 1.0))
            k = time.monotonic()
            os.kill(pid, signal.SIGKILL)
            seen = None
            deadline = k + 5
            with open(log_path, errors="replace") as f:
                while time.monotonic() < deadline:
                    f.seek(offset)
                    if needle in f.read():
                        seen = time.monotonic()
                        break
                    time.sleep(0.001)
            if seen is None:
                print("no restart of %s within 5 s" % name)
                break
            latencies.append((seen - k) * 1000.0)
        if latencies:
            print("kill -9 to restart over %d kills: p50 %.0f ms, p99 %.0f ms, min %.0f ms, max %.0f ms"
                  % (len(latencies), percentile(latencies, 0.5), percentile(latencies, 0.99),
                     min(latencies), max(latencies)))
        guard.send_signal(signal.SIGTERM)
        print("guard status after SIGTERM: %d" % guard.wait(timeout=60))
    finally:
        if guard and guard.poll() is None:
            guard.kill()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
