"""A live play in a browser: headless Chromium with mpegts.js (pinned npm tarball, cached in
CACHE_DIR) plays the FLV stream that the Tarnway program serves for a startVideo2 play,
with no player or media error, and keeps showing pictures.

Usage: browser_live.py CACHE_DIR
"""
import base64
import hashlib
import http.server
import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import test_video_e2e as e2e  # noqa: E402

CACHE = sys.argv[1]
PLAYER = "mpegts.js-1.8.2.tgz"
PLAYER_SHA512 = "cZYMa5muASH55wrS6JK5IGkUqnCA96c0f+WdnW91jIK9s/N6NzjmTQDJNYg9A5u/G2Q5nj2b3w1Zwzze/9guxA=="
CHROMIUM = "/usr/bin/chromium"
WATCH_MS = 8000

PAGE = b"""<!doctype html><html><body><script src="/mpegts.js"></script><script>
const url = new URLSearchParams(location.search).get('url');
const errors = [];
let sent = false;
window.onerror = (m) => errors.push('page: ' + m);
const video = document.createElement('video');
video.muted = true;
document.body.appendChild(video);
function report(reason) {
  if (sent) return;
  sent = true;
  const q = video.getVideoPlaybackQuality();
  fetch('/result', {method: 'POST', body: JSON.stringify({
    reason, errors, frames: q.totalVideoFrames, width: video.videoWidth, height: video.videoHeight,
    time: video.currentTime, media_error: video.error ? video.error.code : 0})});
}
try {
  const player = mpegts.createPlayer({type: 'flv', isLive: true, hasAudio: false, hasVideo: true, url},
                                     {enableWorker: false});
  player.on(mpegts.Events.ERROR, (type, detail, info) => errors.push(type + ' ' + detail + ' ' + JSON.stringify(info)));
  player.attachMediaElement(video);
  player.load();
  video.play().catch((e) => errors.push('play: ' + e));
} catch (e) {
  errors.push('setup: ' + e);
}
video.addEventListener('error', () => report('media error'));
setTimeout(() => report('watched'), %d);
</script></body></html>""" % WATCH_MS


def player_script():
    os.makedirs(CACHE, exist_ok=True)
    tgz = os.path.join(CACHE, PLAYER)
    if not os.path.exists(tgz):
        subprocess.run(["npm", "pack", "mpegts.js@1.8.2", "--silent", "--pack-destination", CACHE],
                       check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=180)
    digest = base64.b64encode(hashlib.sha512(open(tgz, "rb").read()).digest()).decode()
    if digest != PLAYER_SHA512:
        os.remove(tgz)
        raise RuntimeError("mpegts.js tarball does not match its pinned SHA-512")
    with tarfile.open(tgz) as t:
        return t.extractfile("package/dist/mpegts.js").read()


class Handler(http.server.BaseHTTPRequestHandler):
    files = {}
    results = queue.Queue()

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = self.files.get(urllib.parse.urlparse(self.path).path)
        if body is None:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/html" if self.path.startswith("/page") else "text/javascript")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        self.results.put(json.loads(self.rfile.read(n)))
        self.send_response(204)
        self.end_headers()


def watch(page_port, url, tmp):
    profile = tempfile.mkdtemp(dir=tmp)
    proc = subprocess.Popen([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--mute-audio",
                             "--autoplay-policy=no-user-gesture-required", "--user-data-dir=" + profile,
                             "http://127.0.0.1:%d/page.html?%s" % (page_port, urllib.parse.urlencode({"url": url}))],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        return Handler.results.get(timeout=60)
    except queue.Empty:
        return {"reason": "no answer from the page"}
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def main():
    if not e2e.BIN_DIR:
        print("TW_BIN_DIR is not set")
        return 1
    Handler.files["/mpegts.js"] = player_script()
    Handler.files["/page.html"] = PAGE
    tmp = tempfile.mkdtemp(prefix="tarnway_browser_")
    gw = None
    peers = []
    try:
        # A clip long enough to watch without the relay looping back to its first timestamp.
        clip = os.path.join(tmp, "clip.h264")
        subprocess.run([e2e.FFMPEG, "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=20",
                        "-pix_fmt", "yuv420p", "-c:v", "libx264", "-x264-params",
                        "keyint=10:min-keyint=10:scenecut=0:bframes=0", "-f", "h264", clip], check=True)
        shutil.copy2(os.path.join(e2e.BIN_DIR, "Tarnway"), tmp)
        tokens = os.path.join(tmp, "tokens.jsonl")
        relay = e2e.Peer("media_relay.py", "--tokens", tokens, "--clip", clip, "--codec", "h264")
        peers.append(relay)
        access = e2e.Peer("access_server.py", "--scenario",
                          os.path.join(e2e.SOURCE_DIR, "tests", "peers", "scenarios", "basic.json"),
                          "--tokens", tokens, "--set", "platform.relay.port=%d" % relay.port)
        peers.append(access)
        port = e2e.free_port()
        env = dict(os.environ)
        env["LD_LIBRARY_PATH"] = e2e.BIN_DIR + (":" + env["LD_LIBRARY_PATH"] if env.get("LD_LIBRARY_PATH") else "")
        gw = subprocess.Popen([os.path.join(tmp, "Tarnway"), "-p", str(port)], env=env, cwd=tmp,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        e2e.check(e2e.wait_until(lambda: socket.socket().connect_ex(("127.0.0.1", port)) == 0, 15),
                  "gateway listening")
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            token = e2e.login(port, access.port)
            page = e2e.Page(port, token)
            play = e2e.start_video(port, token)
            time.sleep(0.5)  # the browser attaches to a stream already under way
            r = watch(server.server_address[1], "http://127.0.0.1:%d/stream2.flv?playID=%s" % (port, play), tmp)
            e2e.check(r.get("reason") == "watched" and not r.get("errors") and r.get("media_error") == 0
                      and (r.get("width"), r.get("height")) == (320, 240), "mpegts.js plays the live play: %r" % r)
            e2e.check(r.get("frames", 0) >= 100, "pictures shown in %d ms: %r" % (WATCH_MS, r.get("frames")))
            page.close()
        finally:
            server.shutdown()
        gw.send_signal(signal.SIGINT)
        try:
            _, err = gw.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            gw.kill()
            _, err = gw.communicate()
        e2e.check(gw.returncode == 0, "exit status %r: %s" % (gw.returncode, err[-2000:].decode(errors="replace")))
    finally:
        if gw is not None and gw.poll() is None:
            gw.kill()
            gw.wait()
        for p in reversed(peers):
            p.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    if e2e.failures:
        print("%d failure(s)" % len(e2e.failures))
        return 1
    print("all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
