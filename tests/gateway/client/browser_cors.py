"""A page served from another origin logs in through the gateway with a JSON body, in headless
Chromium: the browser's preflight must let the POST through, and the page must read the
answer. A request with a header the gateway does not allow must fail in the browser, which
shows that Chromium really judged the preflight."""
import http.server
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from pagetest import BIN_DIR, SOURCE_DIR, check, clean_up, free_port, interrupt, report, start_gateway  # noqa: E402
from cas.launch import Peer  # noqa: E402

CHROMIUM = "/usr/bin/chromium"

PAGE = """<!doctype html><html><body><script>
const gateway = 'http://127.0.0.1:%(gw)d';
const login = {address: '127.0.0.1', port: %(cas)d, user: 'alice', password: 'alice-pw'};
async function attempt(headers) {
  try {
    const r = await fetch(gateway + '/zenoth/login', {method: 'POST', headers, body: JSON.stringify(login)});
    return {status: r.status, text: await r.text()};
  } catch (e) {
    return {error: String(e)};
  }
}
(async () => {
  const json = await attempt({'Content-Type': 'application/json'});
  const refused = await attempt({'Content-Type': 'application/json', 'X-Not-Allowed': '1'});
  await fetch('/result', {method: 'POST', body: JSON.stringify({origin: location.origin, json, refused})});
})();
</script></body></html>"""


class Handler(http.server.BaseHTTPRequestHandler):
    page = b""
    results = queue.Queue()

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(self.page)))
        self.end_headers()
        self.wfile.write(self.page)

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        self.results.put(json.loads(self.rfile.read(n)))
        self.send_response(204)
        self.end_headers()


def browse(url, tmp):
    profile = tempfile.mkdtemp(dir=tmp)
    proc = subprocess.Popen([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                             "--user-data-dir=" + profile, url],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        return Handler.results.get(timeout=60)
    except queue.Empty:
        return {"error": "no answer from the page"}
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def main():
    if not BIN_DIR:
        print("TW_BIN_DIR is not set")
        return 1
    tmp = tempfile.mkdtemp(prefix="tarnway_cors_")
    gw = None
    server = None
    try:
        shutil.copy2(os.path.join(BIN_DIR, "Tarnway"), tmp)
        with Peer("access_server.py", "--scenario", os.path.join(SOURCE_DIR, "tests", "peers", "scenarios",
                                                                 "basic.json")) as cas:
            port = free_port()
            gw = start_gateway(tmp, port, cwd=tmp, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            check(gw.poll() is None, "gateway running")

            Handler.page = (PAGE % {"gw": port, "cas": cas.port}).encode()
            server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
            threading.Thread(target=server.serve_forever, daemon=True).start()
            page_port = server.server_address[1]
            result = browse("http://127.0.0.1:%d/page.html" % page_port, tmp)

            check(result.get("origin") == "http://127.0.0.1:%d" % page_port and page_port != port,
                  "the page runs in another origin: %r" % result.get("origin"))
            answer = result.get("json") or {}
            try:
                body = json.loads(answer.get("text", ""))
            except ValueError:
                body = {}
            check(answer.get("status") == 200 and body.get("msg") == "OK" and len(body.get("token", "")) == 32,
                  "the cross-origin JSON login is read by the page: %r" % answer)
            check("error" in (result.get("refused") or {}),
                  "a header the gateway does not allow fails the preflight: %r" % result.get("refused"))

            _, err = interrupt(gw)
            check(gw.returncode == 0, "exit status %r: %s" % (gw.returncode, err[-2000:]))
    finally:
        if server is not None:
            server.shutdown()
        clean_up(tmp, [gw])
    return report()


if __name__ == "__main__":
    sys.exit(main())
