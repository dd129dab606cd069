"""Headless Chromium for the gateway's browser tests: a small HTTP server that serves the
test's pages and scripts and takes each page's one report (a JSON POST to /result carrying
its id) and its word that it shows pictures (one carrying "playing"), and one browser process
per page."""
import http.server
import json
import os
import queue
import signal
import subprocess
import tempfile
import threading
import urllib.parse

CHROMIUM = "/usr/bin/chromium"


class Handler(http.server.BaseHTTPRequestHandler):
    files = {}    # path: bytes
    results = {}  # page id: queue of its one report
    playing = {}  # page id: queue of its word that pictures show

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = urllib.parse.urlparse(self.path).path
        body = self.files.get(path)
        if body is None:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/html" if path.endswith(".html") else "text/javascript")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        r = json.loads(self.rfile.read(n))
        box = (self.playing if r.get("playing") else self.results).get(r.get("id"))
        if box is not None:
            box.put(r)
        self.send_response(204)
        self.end_headers()


def serve_pages():
    """Starts the page server on a free loopback port; shut it down with .shutdown()."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class Browser:
    """One headless Chromium showing the page at `url`, which reports under `page_id`;
    result() waits for that report."""

    def __init__(self, url, page_id, tmp):
        self.box = Handler.results.setdefault(page_id, queue.Queue())
        self.playing_box = Handler.playing.setdefault(page_id, queue.Queue())
        self.proc = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync", "--mute-audio",
             "--autoplay-policy=no-user-gesture-required", "--user-data-dir=" + tempfile.mkdtemp(dir=tmp), url],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

    def result(self, timeout=60):
        try:
            return self.box.get(timeout=timeout)
        except queue.Empty:
            return {"reason": "no answer from the page"}

    def shows_pictures(self, timeout=60):
        """Whether the page said within `timeout` that its first picture is shown (pages that
        say so at all)."""
        try:
            return bool(self.playing_box.get(timeout=timeout))
        except queue.Empty:
            return False

    def close(self):
        os.killpg(self.proc.pid, signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
