"""The guard program Wardel end to end: it starts the programs of settings.xml, starts
again what has gone, ends only its own programs at stop when asked, survives unusable
settings, stops on SIGTERM and SIGINT, reports to systemd, and its unit file verifies.

Usage: test_wardel.py WARDEL PROBE UNIT_FILE"""
import ctypes
import json
import os
import re
import random
import shutil
import signal
import socket
import string
import subprocess
import sys
import tempfile
import time

WARDEL, PROBE, UNIT_FILE = sys.argv[1:4]
failures = []
leftovers = []  # pids this script must end before it exits


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def tag():
    return "".join(random.choice(string.ascii_lowercase) for _ in range(5))


def procs():
    """Every process as (pid, ppid, state, comm)."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                text = f.read()
        except OSError:
            continue
        comm = text[text.index("(") + 1:text.rindex(")")]
        fields = text[text.rindex(")") + 2:].split()
        out.append((int(name), int(fields[1]), fields[0], comm))
    return out


def started_at(pid):
    """When the process was made, on the clock of time.clock_gettime(CLOCK_BOOTTIME)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return float("inf")
    return int(text[text.rindex(")") + 2:].split()[19]) / os.sysconf("SC_CLK_TCK")


def pgrep(name):
    """pids of the running processes named exactly `name`, as pgrep -x sees them."""
    r = subprocess.run(["pgrep", "-x", name], capture_output=True, text=True)
    pids = [int(p) for p in r.stdout.split()]
    states = {p: s for p, _, s, _ in procs()}
    return [p for p in pids if states.get(p, "Z") != "Z"]


# How long a wait for what should come soon may last: it only guards a hang, so it holds on
# a loaded machine under the sanitizers and costs nothing when the event comes.
HANG_GUARD = 30.0


def wait_for(pred, limit=HANG_GUARD, step=0.02):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = pred()
        if value:
            return value
        time.sleep(step)
    return pred()


def end_pids(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class Guard:
    """A Wardel run from its own copy in a scratch directory, with its own settings.xml,
    Log.properties and programs."""

    def __init__(self, settings=None, settings_mode=0o644):
        self.dir = tempfile.mkdtemp(prefix="wardel_test_")
        os.chmod(self.dir, 0o755)  # the programs may also run as another user
        self.out = os.path.join(self.dir, "out")
        os.mkdir(self.out)
        shutil.copy2(WARDEL, self.dir)
        with open(os.path.join(os.path.dirname(WARDEL), "Log.properties")) as f:
            props = f.read().replace("flush = 0", "flush = 1")
        with open(os.path.join(self.dir, "Log.properties"), "w") as f:
            f.write(props)
        if settings is not None:
            self.write("settings.xml", settings, settings_mode)
        self.proc = None

    def write(self, name, text, mode=0o644):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def program(self, name, source=None):
        path = os.path.join(self.dir, name)
        shutil.copy2(source or PROBE, path)
        os.chmod(path, 0o755)
        return path

    def start(self, args=("-d",), env_extra=None):
        env = dict(os.environ, GUARD_PROBE_DIR=self.out)
        env.update(env_extra or {})
        # Files, not pipes: a program the guard leaves running keeps its streams open.
        self.out_file = open(os.path.join(self.dir, "stdout.txt"), "wb")
        self.err_path = os.path.join(self.dir, "stderr.txt")
        self.err_file = open(self.err_path, "wb")
        self.proc = subprocess.Popen([os.path.join(self.dir, "Wardel")] + list(args), cwd="/", env=env,
                                     stdout=self.out_file, stderr=self.err_file)
        return self

    def children(self, states_ok="RSDTt"):
        return [p for p, pp, s, _ in procs() if pp == self.proc.pid and s in states_ok]

    def zombies(self):
        return [p for p, pp, s, _ in procs() if pp == self.proc.pid and s == "Z"]

    def probes(self, name):
        """What each start of the probe copy `name` reported, oldest first."""
        found = []
        for f in os.listdir(self.out):
            if f.endswith(".json"):
                with open(os.path.join(self.out, f)) as fh:
                    rec = json.load(fh)
                if os.path.basename(rec["argv"][0]) == name:
                    found.append(rec)
        return sorted(found, key=lambda r: os.path.getmtime(os.path.join(self.out, "probe-%d.json" % r["pid"])))

    def stop(self, *sigs, gap=0.05):
        for i, sig in enumerate(sigs or (signal.SIGTERM,)):
            if i:
                time.sleep(gap)
            if self.proc.poll() is None:
                self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.out_file.close()
        self.err_file.close()
        with open(self.err_path, errors="replace") as f:
            self.stderr = f.read()
        return self.proc.returncode

    def log(self):
        try:
            with open(os.path.join(self.dir, "VY.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def clean_exit(self, what):
        check("Sanitizer" not in self.stderr and "runtime error" not in self.stderr,
              what + ": no sanitizer report" + ("" if "Sanitizer" not in self.stderr else "\n" + self.stderr))

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def main_run():
    """Starting, restarting, argv and the child's start state, then SIGTERM with
    killAllProgramWhenQuit 1."""
    t = tag()
    probe, quick, script, case = "probe" + t, "quick" + t, "script" + t + ".sh", "Case" + t
    g = Guard()
    probe_path = g.program(probe)
    g.program(quick)
    g.program(case.lower())  # what the Case script really runs
    g.program("ignoreda" + t)
    g.program("ignoredb" + t)
    g.write(script, "#!/bin/sh\necho started >> \"$GUARD_PROBE_DIR/script.txt\"\n"
                    "while :; do sleep 1; done\n", 0o755)
    g.write(case, "#!/bin/sh\nexec \"$(dirname \"$0\")/%s\" 300\n" % case.lower(), 0o755)
    g.write("settings.xml", """<?xml version="1.0" encoding="utf-8"?>
<Settings killAllProgramWhenQuit="1">
  <Exe path="%s" arg='"two  words" it&apos;s $HOME ; "" end' timeout="1"/>
  <Exe path="%s" timeout="0" silence="1"/>
  <Exe path="./%s" timeout="0" silence="1"/>
  <exe path="ignoreda%s"/>
  <Other path="ignoredb%s"/>
  <Exe path="%s" timeout="0" silence="1"/>
</Settings>
""" % (probe, quick, script, t, t, case))
    g.start()
    try:
        # The first pass starts them all; on a loaded machine their own start-up may lag.
        wait_for(lambda: g.probes(probe) and g.probes(quick) and pgrep(script) and pgrep(case.lower()))
        first = g.probes(probe)
        check(bool(first) and bool(g.probes(quick)) and bool(pgrep(script)) and bool(pgrep(case.lower())),
              "every listed program starts in the first pass")
        if not first:
            return
        rec = first[0]
        check(rec["argv"] == [probe_path, "two  words", "it's", "$HOME", ";", "", "end"],
              "argv arrives exactly, nothing expanded: %r" % rec["argv"])
        check(rec["cwd"] == g.dir, "the working directory is the program's: %s" % rec["cwd"])
        check(sorted(rec["fds"]) == ["0", "1", "2"], "only descriptors 0 to 2 are open: %r" % rec["fds"])
        check(rec["sid"] == rec["pid"], "the program runs in a session of its own")

        # kill -9 of the running one: back within timeout + 1 s (whole seconds, 200 ms passes).
        old = pgrep(probe)
        check(len(old) == 1, "one %s runs" % probe)
        # Timed from the kill to the moment the guard made the new process, not to the moment
        # this script noticed it: on a loaded machine the script's own looks lag.
        killed_at = time.clock_gettime(time.CLOCK_BOOTTIME)
        end_pids(old)
        new = wait_for(lambda: [p for p in pgrep(probe) if p not in old])
        took = started_at(new[0]) - killed_at if new else float("inf")
        # The bound is timeout + 1 s plus one 200 ms pass; the rest is slack for a loaded machine.
        check(bool(new) and took <= 1 + 1 + 0.8, "a killed program is running again after %.2f s (timeout 1)" % took)

        # Waited for by the guard's own passes, not by the clock: the quick program starts at
        # each, and a script started again would have been by then.
        wait_for(lambda: len(g.probes(quick)) >= 3 and len(pgrep(case.lower())) >= 2)
        quick_runs = len(g.probes(quick))
        check(quick_runs >= 3, "a program that ends at once starts again at each check (%d starts)" % quick_runs)
        with open(os.path.join(g.out, "script.txt")) as f:
            check(f.read().count("started") == 1, "a running script is recognised and left alone")
        cases = pgrep(case.lower())
        check(len(cases) >= 2, "a program whose name differs in letter case starts again at each check (%d)" % len(cases))
        check(not pgrep("ignoreda" + t) and not pgrep("ignoredb" + t), "'exe' and other elements are ignored")
        # Each pass collects the programs that ended before it began. Judged on the guard's own
        # passes, not on the clock: the quick program starts once a pass at most, and the
        # second start logged after the look comes from a pass that began after it.
        quick_starts = re.compile(r"WL_Svc::run start program\.\. path=\S*/%s, " % re.escape(quick))
        seen = g.zombies()
        starts = len(quick_starts.findall(g.log()))
        passed = wait_for(lambda: len(quick_starts.findall(g.log())) >= starts + 2)
        lasting = [p for p in g.zombies() if p in seen]
        check(passed and not lasting, "no zombie outlives a whole pass of the guard (%r)" % lasting)

        # Not the guard's own: the same name elsewhere, and the same file as another user.
        other_dir = tempfile.mkdtemp(prefix="wardel_other_")
        other = os.path.join(other_dir, probe)
        shutil.copy2(PROBE, other)
        env = {k: v for k, v in os.environ.items() if k != "GUARD_PROBE_DIR"}
        strangers = [subprocess.Popen([other], env=env).pid]
        if os.geteuid() == 0 and shutil.which("setpriv"):
            strangers.append(subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                               probe_path], env=env).pid)
        leftovers.extend(strangers)
        wait_for(lambda: len(pgrep(probe)) == 1 + len(strangers))
        own = [p for p in g.children() if p in pgrep(probe)]
        own_script = pgrep(script)
        # Only the latest Case copy is the entry's; the guard reaps the older ones it started.
        latest_case = g.probes(case.lower())[-1]["pid"] if g.probes(case.lower()) else 0
        end_pids([p for p in pgrep(case.lower()) if p != latest_case])
        time.sleep(0.5)

        rc = g.stop(signal.SIGTERM)
        check(rc == 0, "SIGTERM ends the guard with status 0 (%r)" % rc)
        g.clean_exit("main run")
        gone = wait_for(lambda: not any(p in pgrep(probe) for p in own)
                        and not any(p in pgrep(script) for p in own_script))
        check(bool(own) and gone, "killAllProgramWhenQuit=1: the guard's programs are gone")
        alive = [p for p in strangers if p in pgrep(probe)]
        check(alive == strangers, "processes of the same name that are not the guard's survive (%r of %r)" % (alive, strangers))
        log = g.log()
        for line in ["Merovel log file", "app startup..", "WL_Svc::start.. ",
                     "WL_Svc::run start program.. path=%s, arg=\"two  words\" it's $HOME ; \"\" end" % probe_path,
                     "Utils::startProgram ok. exeName=%s, pid=" % probe_path,
                     "WL_Svc::run start program ok. path=%s, arg=" % probe_path,
                     "not applicable", "WL_Svc::stop.. ", "WL_Svc::stop kill program.. path=%s, pid=" % probe_path,
                     "app cleanup."]:
            check(line in log, "the log holds %r" % line)
        check("ignored" not in log, "ignored elements never reach the log")
        check(log.count("WL_Svc::stop.. ") == 1, "stop runs once")
        # The guard may start the Case entry once more between the test's look and the stop:
        # its own log names the last start, which is the one it must end.
        case_path = os.path.join(g.dir, case)
        starts = re.findall(r"Utils::startProgram ok\. exeName=%s, pid=(\d+)" % re.escape(case_path), log)
        last_case = int(starts[-1]) if starts else 0
        check(last_case != 0 and wait_for(lambda: last_case not in pgrep(case.lower())),
              "the entry's last start is ended too")
        end_pids(pgrep(case.lower()))
        shutil.rmtree(other_dir, ignore_errors=True)
    finally:
        if g.proc.poll() is None:
            g.stop(signal.SIGKILL)
        end_pids(pgrep(probe) + pgrep(quick) + pgrep(script) + pgrep(case.lower()))
        g.remove()


def kill_flag_off():
    """killAllProgramWhenQuit 0 and 2 leave the programs running after the guard."""
    for value in ("0", "2"):
        t = tag()
        probe = "probe" + t
        g = Guard()
        g.program(probe)
        g.write("settings.xml", '<S killAllProgramWhenQuit="%s"><Exe path="%s" silence="1"/></S>' % (value, probe))
        g.start()
        try:
            pids = wait_for(lambda: pgrep(probe))
            leftovers.extend(pids)
            rc = g.stop(signal.SIGTERM)
            g.clean_exit("killAllProgramWhenQuit=%s" % value)
            time.sleep(0.3)
            check(rc == 0 and bool(pids) and pgrep(probe) == pids,
                  "killAllProgramWhenQuit=%s: the program outlives the guard" % value)
            check("WL_Svc::stop kill program" not in g.log(), "killAllProgramWhenQuit=%s: nothing is killed" % value)
        finally:
            end_pids(pgrep(probe))
            g.remove()


def unusable_settings():
    """Missing, empty, malformed and (as root) unsafe settings: logged, the guard runs on
    and stops cleanly; SIGINT then SIGTERM is harmless."""
    t = tag()
    cases = [("missing", None, 0o644, "settings missing"),
             ("empty", "", 0o644, "settings malformed"),
             ("malformed", '<S killAllProgramWhenQuit="1"><Exe path="probe%s"' % t, 0o644, "settings malformed")]
    if os.geteuid() == 0:
        cases.append(("writable by others", '<S><Exe path="probe%s"/></S>' % t, 0o666, "settings refused"))
    # Too deep for a parser that recurses on the stack (about 300 KB), and too large.
    cases.append(("50000 levels deep", "<a>" * 50000 + '<Exe path="probe%s"/>' % t + "</a>" * 50000, 0o644,
                  "settings malformed"))
    # As deep, behind a DOCTYPE whose bracketed subset holds '>' and an open comment (980 KB).
    cases.append(("DOCTYPE-led 140000 levels deep",
                  "<!DOCTYPE x [><!--]>" + "<a>" * 140000 + '<Exe path="probe%s"/>' % t + "</a>" * 140000, 0o644,
                  "settings malformed"))
    cases.append(("10 MiB", '<S><Exe path="probe%s"/>' % t + " " * (10 << 20) + "</S>", 0o644, "settings malformed"))
    for i, (what, text, mode, logged) in enumerate(cases):
        g = Guard(text, mode)
        g.program("probe" + t)
        g.start(args=() if i == 0 else ("-d",))  # service mode outside systemd simply runs
        try:
            # The verdict on the file is logged once the service has started.
            wait_for(lambda: "no program is watched" in g.log() or g.proc.poll() is not None)
            check(g.proc.poll() is None, "%s settings.xml: the guard runs on" % what)
            sigs = (signal.SIGINT, signal.SIGTERM) if i == 1 else (signal.SIGTERM,)
            rc = g.stop(*sigs)
            g.clean_exit("%s settings.xml" % what)
            check(rc == 0, "%s settings.xml: %s ends it with status 0 (%r)"
                  % (what, " then ".join(s.name for s in sigs), rc))
            log = g.log()
            check(logged in log and "no program is watched" in log, "%s settings.xml: logged" % what)
            check(not pgrep("probe" + t), "%s settings.xml: nothing started" % what)
            check(log.count("WL_Svc::stop.. ") == 1, "%s settings.xml: stop ran once" % what)
        finally:
            if g.proc.poll() is None:
                g.stop(signal.SIGKILL)
            end_pids(pgrep("probe" + t))
            g.remove()


def refused_entries():
    """Entries the guard will not start: a negative timeout (skipped), and as root a program
    file others may write, one another user owns, and one in a directory open to all (not
    started); each logged. The program listed last starts, so the pass went past them."""
    t = tag()
    g = Guard()
    names = {"negative": "neg" + t, "fine": "fine" + t}
    g.program(names["negative"])
    g.program(names["fine"])
    entries = '<Exe path="%s" timeout="-1" silence="1"/>' % names["negative"]
    refused = []
    if os.geteuid() == 0:
        names["open"] = "open" + t
        os.chmod(g.program(names["open"]), 0o757)
        names["theirs"] = "theirs" + t
        os.chown(g.program(names["theirs"]), 65534, 65534)
        os.mkdir(os.path.join(g.dir, "shared"))
        os.chmod(os.path.join(g.dir, "shared"), 0o777)
        names["inopen"] = "inopen" + t
        g.program(os.path.join("shared", names["inopen"]))
        refused = [names["open"], names["theirs"], "shared/" + names["inopen"]]
        entries += "".join('<Exe path="%s" silence="1"/>' % p for p in refused)
    else:
        print("skip the programs others can change: they need root to set up", flush=True)
    g.write("settings.xml", '<S killAllProgramWhenQuit="1">%s<Exe path="%s" silence="1"/></S>'
            % (entries, names["fine"]))
    g.start()
    try:
        check(bool(wait_for(lambda: pgrep(names["fine"]))), "refused entries: the entry after them starts")
        time.sleep(1.2)  # a second pass for the timeout -1 entry, had it been kept
        log = g.log()
        check("Exe #1 has a negative timeout (-1), skipped" in log, "a negative timeout is logged and skipped")
        check(not g.probes(names["negative"]), "an entry with a negative timeout never starts")
        for p in refused:
            path = os.path.join(g.dir, p)
            check("WL_Svc::run start program refused! path=%s: " % path in log,
                  "a program others can change is logged as refused: %s" % p)
            check(not pgrep(os.path.basename(p)), "a program others can change never starts: %s" % p)
        rc = g.stop(signal.SIGTERM)
        g.clean_exit("refused entries")
        check(rc == 0, "refused entries: SIGTERM ends the guard with status 0")
    finally:
        if g.proc.poll() is None:
            g.stop(signal.SIGKILL)
        end_pids(sum((pgrep(os.path.basename(n)) for n in names.values()), []))
        g.remove()


def early_stop():
    """A SIGTERM sent before the guard is up (kept blocked until it has its handlers, as an
    inherited mask would) is an orderly stop: status 0 and the whole stop in the log."""
    t = tag()
    g = Guard('<S killAllProgramWhenQuit="1"><Exe path="probe%s" silence="1"/></S>' % t)
    g.program("probe" + t)
    env = dict(os.environ, GUARD_PROBE_DIR=g.out)
    g.out_file = open(os.path.join(g.dir, "stdout.txt"), "wb")
    g.err_path = os.path.join(g.dir, "stderr.txt")
    g.err_file = open(g.err_path, "wb")
    g.proc = subprocess.Popen([os.path.join(g.dir, "Wardel"), "-d"], cwd="/", env=env, stdout=g.out_file,
                              stderr=g.err_file,
                              preexec_fn=lambda: signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM}))
    try:
        g.proc.send_signal(signal.SIGTERM)  # at once: the guard has not reached main yet
        try:
            rc = g.proc.wait(timeout=20)  # that one signal alone must end it
        except subprocess.TimeoutExpired:
            rc = None
        g.stop(signal.SIGKILL)
        g.clean_exit("early SIGTERM")
        check(rc == 0, "a SIGTERM at start ends the guard with status 0 (%r)" % rc)
        log = g.log()
        check("WL_Svc::stop.. " in log and "app cleanup." in log, "a SIGTERM at start runs the orderly stop")
    finally:
        if g.proc.poll() is None:
            g.stop(signal.SIGKILL)
        end_pids(pgrep("probe" + t))
        g.remove()


def systemd_notify():
    """Service mode under a NOTIFY_SOCKET: READY=1 once running, STOPPING=1 at SIGTERM,
    and the programs never see the socket."""
    t = tag()
    probe = "probe" + t
    g = Guard()
    g.program(probe)
    g.write("settings.xml", '<S killAllProgramWhenQuit="1"><Exe path="%s" silence="1"/></S>' % probe)
    sock_path = os.path.join(g.dir, "notify.sock")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(sock_path)
    sock.settimeout(5.0)
    g.start(args=(), env_extra={"NOTIFY_SOCKET": sock_path})
    try:
        try:
            ready = sock.recv(256)
        except socket.timeout:
            ready = b""
        check(ready == b"READY=1", "service mode reports READY=1 (%r)" % ready)
        rec = wait_for(lambda: g.probes(probe))
        check(bool(rec) and rec[0]["notify"] is False, "the watched program does not inherit NOTIFY_SOCKET")
        g.proc.send_signal(signal.SIGTERM)
        try:
            stopping = sock.recv(256)
        except socket.timeout:
            stopping = b""
        check(stopping == b"STOPPING=1", "SIGTERM reports STOPPING=1 (%r)" % stopping)
        rc = g.stop()
        g.clean_exit("service mode")
        check(rc == 0, "service mode ends with status 0")
    finally:
        sock.close()
        if g.proc.poll() is None:
            g.stop(signal.SIGKILL)
        end_pids(pgrep(probe))
        g.remove()


def unit_file():
    """The unit file verifies once ExecStart names a real program."""
    if not shutil.which("systemd-analyze"):
        check(False, "systemd-analyze is installed (scripts/setup.sh --test)")
        return
    with open(UNIT_FILE) as f:
        unit = f.read()
    lines = [ln.strip() for ln in unit.splitlines()]
    check("KillMode=process" in lines, "the unit leaves the programs to the guard (KillMode=process)")
    check(any(ln.startswith("TimeoutStopSec=") for ln in lines), "the unit bounds the stop (TimeoutStopSec)")
    check(not any(ln.startswith("ExecStart=") and " -d" in ln for ln in lines), "the unit runs service mode (no -d)")
    d = tempfile.mkdtemp(prefix="wardel_unit_")
    try:
        path = os.path.join(d, "Wardel.service")
        with open(path, "w") as f:
            f.write("\n".join("ExecStart=" + WARDEL if ln.startswith("ExecStart=") else ln
                              for ln in unit.splitlines()) + "\n")
        r = subprocess.run(["systemd-analyze", "verify", path], capture_output=True, text=True)
        check(r.returncode == 0 and "Wardel.service" not in r.stdout + r.stderr,
              "systemd-analyze verify passes: %s" % (r.stdout + r.stderr).strip())
    finally:
        shutil.rmtree(d, ignore_errors=True)


def reap_orphans():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def main():
    # Programs that outlive their guard come to this script, which reaps them once ended.
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    try:
        unit_file()
        main_run()
        kill_flag_off()
        unusable_settings()
        refused_entries()
        early_stop()
        systemd_notify()
    finally:
        end_pids(leftovers)
        time.sleep(0.2)
        reap_orphans()
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
