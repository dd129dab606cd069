"""Our FLV played by a browser player: headless Chromium with mpegts.js (the FLV player
family that pages use) plays the muxed clips, single-slice and four-slice, from the first
byte and from a late attach, to their end with no player or media error.

Usage: browser_check.py FLV_TOOL CACHE_DIR

mpegts.js comes from the npm registry as its published tarball, pinned by version and by
its SHA-512, kept in CACHE_DIR between runs.
"""

import base64
import hashlib
import http.server
import json
import os
import queue
import signal
import subprocess
import sys
import tarfile
import tempfile
import threading
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "peers", "media"))
import clips  # noqa: E402
import frames  # noqa: E402

TOOL, CACHE = sys.argv[1], sys.argv[2]
PLAYER = "mpegts.js-1.8.2.tgz"
PLAYER_SHA512 = "cZYMa5muASH55wrS6JK5IGkUqnCA96c0f+WdnW91jIK9s/N6NzjmTQDJNYg9A5u/G2Q5nj2b3w1Zwzze/9guxA=="
CHROMIUM = "/usr/bin/chromium"
FIRST_TS = 0xFFFFFF - 25 * 40 + 7
failures = []

PAGE = b"""<!doctype html><html><body><script src="/mpegts.js"></script><script>
const name = new URLSearchParams(location.search).get('flv');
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
    name, reason, errors, frames: q.totalVideoFrames, width: video.videoWidth, height: video.videoHeight,
    time: video.currentTime, media_error: video.error ? video.error.code : 0})});
}
try {
  const player = mpegts.createPlayer({type: 'flv', isLive: false, hasAudio: false, hasVideo: true, url: '/' + name},
                                     {enableWorker: false});
  player.on(mpegts.Events.ERROR, (type, detail, info) => errors.push(type + ' ' + detail + ' ' + JSON.stringify(info)));
  player.attachMediaElement(video);
  player.load();
  video.play().catch((e) => errors.push('play: ' + e));
} catch (e) {
  errors.push('setup: ' + e);
}
video.addEventListener('ended', () => report('ended'));
video.addEventListener('error', () => report('media error'));
setTimeout(() => report('timeout'), 20000);
</script></body></html>"""


def check(what, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + what + ("" if ok or not detail else ": " + str(detail)))
    if not ok:
        failures.append(what)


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
        path = urllib.parse.urlparse(self.path).path
        body = self.files.get(path)
        if body is None:
            self.send_error(404)
            return
        kind = "text/html" if path.endswith(".html") else "video/x-flv" if path.endswith(".flv") else "text/javascript"
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        self.results.put(json.loads(self.rfile.read(n)))
        self.send_response(204)
        self.end_headers()


def play(port, name, tmp):
    profile = tempfile.mkdtemp(dir=tmp)
    proc = subprocess.Popen([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--mute-audio",
                             "--autoplay-policy=no-user-gesture-required", "--user-data-dir=" + profile,
                             f"http://127.0.0.1:{port}/page.html?flv={name}"],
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


def mux(tmp, name, path, attach_after):
    rec = os.path.join(tmp, name + ".frames")
    frames.write_records(rec, clips.video_frames(path, "h264", 4, FIRST_TS))
    full, late = os.path.join(tmp, name + ".flv"), os.path.join(tmp, name + ".late.flv")
    subprocess.run([TOOL, rec, full, str(attach_after), late], check=True, stdout=subprocess.DEVNULL)
    return open(full, "rb").read(), open(late, "rb").read()


def main():
    Handler.files["/mpegts.js"] = player_script()
    Handler.files["/page.html"] = PAGE
    n = clips.FPS * clips.SECONDS
    with tempfile.TemporaryDirectory(prefix="gwflv-browser-") as tmp:
        cases = []
        for name, slices in (("single", 1), ("slices", 4)):
            full, late = mux(tmp, name, clips.make_h264(os.path.join(tmp, name + ".h264"), slices=slices), 13)
            Handler.files[f"/{name}.flv"] = full
            Handler.files[f"/{name}-late.flv"] = late
            cases += [(f"{name}.flv", n), (f"{name}-late.flv", n - 20)]
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            for name, pictures in cases:
                r = play(server.server_address[1], name, tmp)
                check(f"{name}: mpegts.js plays it to the end, {clips.WIDTH}x{clips.HEIGHT}, no error",
                      r.get("reason") == "ended" and not r.get("errors") and r.get("media_error") == 0
                      and (r.get("width"), r.get("height")) == (clips.WIDTH, clips.HEIGHT), r)
                # Headless playback may skip a late picture or two, and on a loaded machine its
                # count can take in a few repeats; which pictures the stream holds is checked
                # exactly by FFmpeg (ffmpeg_check.py).
                check(f"{name}: {pictures} pictures shown", r.get("frames", 0) >= pictures - 3, r.get("frames"))
        finally:
            server.shutdown()
    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()
