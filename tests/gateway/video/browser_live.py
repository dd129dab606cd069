"""Live plays in a browser: headless Chromium with mpegts.js and with flv.js (pinned npm
tarballs, cached in CACHE_DIR) plays the FLV stream that the Tarnway program serves for a
startVideo2 play, with no player or media error, and goes on showing pictures. Each player
meets the single-slice and the four-slice clip, a page that attaches once the play has run
for seconds (the queued pictures before the next key picture must not reach it), and a
second page on the same play, which takes the stream over from the first: the first page's
stream ends, the second starts at a header and plays.

Usage: browser_live.py CACHE_DIR
"""
import base64
import concurrent.futures
import hashlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import test_video_e2e as e2e  # noqa: E402
from chromium import Browser, Handler, serve_pages  # noqa: E402

CACHE = sys.argv[1]
# A page has played once it has shown this many pictures (4 s of the clip): a stream that
# stops on the way never gets there, however long a loaded machine takes to show them.
WATCH_FRAMES = 100
# Only a page that never gets there runs into this; a first page that is to be taken over
# waits for that instead, for as long as a loaded machine takes to start the second browser.
PAGE_GUARD_MS = 90000
FIRST_PAGE_GUARD_MS = 120000
# A late page attaches after this long; a second page replaces the first after this long.
LATE_S = 4.0
# The relay sends its clip once: a page that comes after its end sees no picture. Longer
# than any case's play, however long a loaded machine takes to start the browsers (over 15 s
# each has been seen); the relay never loops back to its first timestamp.
CLIP_SECONDS = 120

# name: (npm package@version, tarball, SHA-512 of the tarball, script inside it, the global it defines,
# player settings). flv.js holds back the first 384 KiB of a stream unless its stash is off,
# which is how live pages use it: several seconds of this small clip.
PLAYERS = {
    "mpegts.js": ("mpegts.js@1.8.2", "mpegts.js-1.8.2.tgz",
                  "cZYMa5muASH55wrS6JK5IGkUqnCA96c0f+WdnW91jIK9s/N6NzjmTQDJNYg9A5u/G2Q5nj2b3w1Zwzze/9guxA==",
                  "package/dist/mpegts.js", "mpegts", '{"enableWorker": false}'),
    "flv.js": ("flv.js@1.6.2", "flv.js-1.6.2.tgz",
               "xre4gUbX1MPtgQRKj2pxJENp/RnaHaxYvy3YToVVCrSmAWUu85b9mug6pTXF6zakUjNP2lFWZ1rkSX7gxhB/2A==",
               "package/dist/flv.js", "flvjs", '{"enableWorker": false, "enableStashBuffer": false}'),
}

# (player, clip, how the page attaches): "fresh" half a second after startVideo2, "late"
# after LATE_S, "second" as a second page after a first one has played for LATE_S.
CASES = [
    ("mpegts.js", "single", "fresh"),
    ("mpegts.js", "slices", "fresh"),
    ("flv.js", "single", "fresh"),
    ("flv.js", "slices", "fresh"),
    ("mpegts.js", "slices", "late"),
    ("flv.js", "single", "late"),
    ("mpegts.js", "single", "second"),
    ("flv.js", "slices", "second"),
]

# The page reports once: when it has shown the pictures it watches for, or at once when the
# stream ends or the player or the media element fails (what the first of two pages must
# see), or at its guard.
PAGE = """<!doctype html><html><body><script src="/%(script)s"></script><script>
const args = new URLSearchParams(location.search);
const id = args.get('id'), url = args.get('url');
const watchFrames = Number(args.get('frames')), guardMs = Number(args.get('guard'));
const errors = [], samples = [];
let sent = false;
window.onerror = (m) => errors.push('page: ' + m);
const video = document.createElement('video');
video.muted = true;
document.body.appendChild(video);
const frames = () => video.getVideoPlaybackQuality().totalVideoFrames;
function report(reason) {
  if (sent) return;
  sent = true;
  samples.push(frames());
  fetch('/result', {method: 'POST', body: JSON.stringify({
    id, reason, errors, samples, frames: frames(), width: video.videoWidth, height: video.videoHeight,
    media_error: video.error ? video.error.code : 0})});
}
try {
  const lib = %(lib)s;
  const player = lib.createPlayer({type: 'flv', isLive: true, hasAudio: false, hasVideo: true, url},
                                  %(config)s);
  player.on(lib.Events.ERROR, (type, detail, info) => {
    errors.push(type + ' ' + detail + ' ' + JSON.stringify(info));
    report('player error');
  });
  player.on(lib.Events.LOADING_COMPLETE, () => report('stream ended'));
  player.attachMediaElement(video);
  player.load();
  video.play().catch((e) => errors.push('play: ' + e));
} catch (e) {
  errors.push('setup: ' + e);
}
video.addEventListener('error', () => report('media error'));
// Once, the first picture shown: a page that is taken over must have played first.
const shown = setInterval(() => {
  if (frames() === 0) return;
  clearInterval(shown);
  fetch('/result', {method: 'POST', body: JSON.stringify({id, playing: true})});
}, 100);
setInterval(() => samples.push(frames()), 1000);
setInterval(() => { if (frames() >= watchFrames) report('watched'); }, 100);
setTimeout(() => report('guard'), guardMs);
</script></body></html>"""


def player_script(name):
    package, tarball, sha512, member = PLAYERS[name][:4]
    os.makedirs(CACHE, exist_ok=True)
    tgz = os.path.join(CACHE, tarball)
    if not os.path.exists(tgz):
        subprocess.run(["npm", "pack", package, "--silent", "--pack-destination", CACHE],
                       check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=180)
    digest = base64.b64encode(hashlib.sha512(open(tgz, "rb").read()).digest()).decode()
    if digest != sha512:
        os.remove(tgz)
        raise RuntimeError("%s tarball does not match its pinned SHA-512" % name)
    with tarfile.open(tgz) as t:
        return t.extractfile(member).read()


def played(r):
    """Showed the pictures it watched for, at the clip's size, with no error. How fast it
    showed them depends on the machine's load, so no time is required."""
    return (r.get("reason") == "watched" and not r.get("errors") and r.get("media_error") == 0
            and (r.get("width"), r.get("height")) == (320, 240)
            and r.get("frames", 0) >= WATCH_FRAMES)


def page_url(page_port, player, page_id, url, frames, guard_ms):
    query = urllib.parse.urlencode({"id": page_id, "url": url, "frames": frames, "guard": guard_ms})
    return "http://127.0.0.1:%d/%s.html?%s" % (page_port, player, query)


def run_case(n, case, gw_port, tokens, page_port, tmp):
    player, clip, attach = case
    what = "%s, %s clip, %s attach" % case
    token = tokens[clip]
    play = e2e.start_video(gw_port, token)
    url = "http://127.0.0.1:%d/stream2.flv?playID=%s" % (gw_port, play)
    first = None
    time.sleep(LATE_S if attach == "late" else 0.5)
    try:
        if attach == "second":
            # It watches for more pictures than the clip holds: it reports when taken over.
            first = Browser(page_url(page_port, player, "%d-first" % n, url, 1 << 30, FIRST_PAGE_GUARD_MS),
                            "%d-first" % n, tmp)
            # Taken over only once it shows pictures, however long a loaded machine takes to
            # start the browser; the wait only guards a hang.
            e2e.check(first.shows_pictures(60), "%s: the first page shows pictures" % what)
            time.sleep(LATE_S)
        page = Browser(page_url(page_port, player, str(n), url, WATCH_FRAMES, PAGE_GUARD_MS), str(n), tmp)
        try:
            r = page.result(PAGE_GUARD_MS / 1000 + 30)
        finally:
            page.close()
        if first is not None:
            f = first.result(5)
            e2e.check(f.get("reason") in ("stream ended", "player error") and f.get("frames", 0) > 0,
                      "%s: the first page played, then its stream ended: %r" % (what, f))
        e2e.check(played(r), "%s: plays, pictures increasing: %r" % (what, r))
    finally:
        if first is not None:
            first.close()
    # The browser has gone, and with its connection the play (the bound only guards a hang).
    e2e.check(e2e.wait_until(lambda: e2e.api(gw_port, "/zenoth/stopPlay2", token=token, playID=play) ==
                             b'{"errcode": -1,"msg": "err"}', e2e.HANG_GUARD), "%s: the play ends with the page" % what)


def make_clip(path, slices):
    params = "keyint=10:min-keyint=10:scenecut=0:bframes=0" + (":slices=%d" % slices if slices > 1 else "")
    subprocess.run([e2e.FFMPEG, "-v", "error", "-f", "lavfi", "-i",
                    "testsrc=size=320x240:rate=25:duration=%d" % CLIP_SECONDS, "-pix_fmt", "yuv420p",
                    "-c:v", "libx264", "-preset", "veryfast", "-x264-params", params, "-f", "h264", path], check=True)
    return path


def main():
    if not e2e.BIN_DIR:
        print("TW_BIN_DIR is not set")
        return 1
    for name, player in PLAYERS.items():
        Handler.files["/" + name] = player_script(name)
        Handler.files["/%s.html" % name] = (PAGE % {"script": name, "lib": player[4], "config": player[5]}).encode()
    tmp = tempfile.mkdtemp(prefix="tarnway_browser_")
    gw = None
    peers = []
    try:
        shutil.copy2(os.path.join(e2e.BIN_DIR, "Tarnway"), tmp)
        access_ports = {}
        for clip, slices in (("single", 1), ("slices", 4)):
            path = make_clip(os.path.join(tmp, clip + ".h264"), slices)
            tokens = os.path.join(tmp, clip + "-tokens.jsonl")
            relay = e2e.Peer("media_relay.py", "--tokens", tokens, "--clip", path, "--codec", "h264")
            peers.append(relay)
            access = e2e.Peer("access_server.py", "--scenario",
                              os.path.join(e2e.SOURCE_DIR, "tests", "peers", "scenarios", "basic.json"),
                              "--tokens", tokens, "--set", "platform.relay.port=%d" % relay.port)
            peers.append(access)
            access_ports[clip] = access.port
        port = e2e.free_port()
        env = dict(os.environ)
        env["LD_LIBRARY_PATH"] = e2e.BIN_DIR + (":" + env["LD_LIBRARY_PATH"] if env.get("LD_LIBRARY_PATH") else "")
        gw = subprocess.Popen([os.path.join(tmp, "Tarnway"), "-p", str(port)], env=env, cwd=tmp,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        e2e.check(e2e.wait_until(lambda: socket.socket().connect_ex(("127.0.0.1", port)) == 0, 15),
                  "gateway listening")
        server = serve_pages()
        try:
            tokens = {clip: e2e.login(port, as_port) for clip, as_port in access_ports.items()}
            pages = [e2e.Page(port, t) for t in tokens.values()]
            # Three cases at a time keep the run short; each has its own play and browser.
            with concurrent.futures.ThreadPoolExecutor(3) as pool:
                for f in [pool.submit(run_case, n, case, port, tokens, server.server_address[1], tmp)
                          for n, case in enumerate(CASES)]:
                    f.result()
            for p in pages:
                p.close()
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
    return e2e.report()


if __name__ == "__main__":
    sys.exit(main())
