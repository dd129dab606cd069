"""Starting a peer program for a test: free port from its "PORT <n>" line, clean stop."""
import os
import signal
import subprocess
import sys

PEERS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = os.environ.get("PYTHON", "/usr/bin/python3")


class Peer:
    """A running peer; use as a context manager so it is always stopped."""

    def __init__(self, script, *args, stdin=False, quiet=False):
        # quiet: the peer's log lines (one or more per message) are dropped, as a benchmark
        # that sends hundreds of thousands of messages wants.
        self.proc = subprocess.Popen([PYTHON, os.path.join(PEERS_DIR, script), "--port", "0", *args],
                                     stdout=subprocess.PIPE, stdin=subprocess.PIPE if stdin else None,
                                     stderr=subprocess.DEVNULL if quiet else None, text=True)
        self.port = self._read_tagged("PORT")
        self.control_port = self._read_tagged("CONTROL") if "--control-port" in args else None

    def _read_tagged(self, tag):
        line = self.proc.stdout.readline()
        if not line.startswith(tag + " "):
            self.stop()
            raise RuntimeError("peer printed %r instead of %s" % (line, tag))
        return int(line.split()[1])

    def stop(self, timeout=10):
        """SIGTERM, then the exit code (a peer that does not exit in time is killed)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for f in (self.proc.stdout, self.proc.stdin):
            if f:
                f.close()
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


if __name__ == "__main__":
    sys.exit("not a program")
