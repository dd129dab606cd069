"""Live H.265 to the page as I420, end to end. The Tarnway program logs in to the simulated
access server, whose camera answers F_IV_Encoder with H265, and the simulated relay streams
the shared H.265 clip at its own rate:
- startVideo2 answers type 2;
- a WebSocket client on /stream2.yuv receives binary messages of a 12-byte head (23 23 23 32,
  width, height, length) and an I420 picture, and the pictures are a contiguous run of
  FFmpeg's decode of the clip;
- headless Chromium draws the received pictures on a canvas, and what it drew matches
  FFmpeg's RGB decode of the same pictures (PSNR of at least 35 dB);
- stopPlay2, the stream WebSocket's close and the session's close each end the play;
- 50 plays started and ended while pictures flow, and the program's clean exit, under the
  sanitizers of the test build;
- a clip whose rows libavcodec does not pad (256 x 144), whose pictures go out held from the
  decoder's frames without a copy, arrives as intact.
"""
import asyncio
import base64
import hashlib
import math
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import test_video_e2e as e2e  # noqa: E402
from chromium import Browser, Handler, serve_pages  # noqa: E402
import clips  # noqa: E402  (tests/peers/media, on the path through test_video_e2e)

from pagetest import HANG_GUARD, api, check, free_port, report  # noqa: E402

CAMERA_265 = "151000000000000002"  # the access server's H.265 camera
W, H = clips.WIDTH, clips.HEIGHT
PICTURE = W * H * 3 // 2
NOT_FOUND = b'{"errcode": -1,"msg": "err"}'

# The page: opens the play's WebSocket, draws every picture on a canvas (BT.601, limited
# range, the chroma of each 2x2 block shared), and reports three drawn pictures: the canvas
# pixels and the SHA-256 of the I420 bytes they were drawn from.
PAGE = b"""<!doctype html><html><body><canvas id="c"></canvas><script>
const args = new URLSearchParams(location.search);
const id = args.get('id');
const picks = [10, 20, 30];
const errors = [], shots = [];
let frames = 0, sent = false;
window.onerror = (m) => errors.push('page: ' + m);
const canvas = document.getElementById('c');
const ctx = canvas.getContext('2d');
const clamp = (v) => v < 0 ? 0 : v > 255 ? 255 : v;
function draw(yuv, w, h) {
  if (canvas.width !== w || canvas.height !== h) { canvas.width = w; canvas.height = h; }
  const img = ctx.createImageData(w, h), out = img.data;
  const cw = w >> 1, uOff = w * h, vOff = uOff + cw * (h >> 1);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const c = yuv[y * w + x] - 16, i = (y >> 1) * cw + (x >> 1);
      const d = yuv[uOff + i] - 128, e = yuv[vOff + i] - 128, o = (y * w + x) * 4;
      out[o] = clamp((298 * c + 409 * e + 128) >> 8);
      out[o + 1] = clamp((298 * c - 100 * d - 208 * e + 128) >> 8);
      out[o + 2] = clamp((298 * c + 516 * d + 128) >> 8);
      out[o + 3] = 255;
    }
  }
  ctx.putImageData(img, 0, 0);
}
function b64(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(s);
}
const hex = (buf) => Array.from(new Uint8Array(buf)).map((b) => b.toString(16).padStart(2, '0')).join('');
function report(reason) {
  if (sent) return;
  sent = true;
  fetch('/result', {method: 'POST', body: JSON.stringify({id, reason, errors, frames, shots})});
}
const ws = new WebSocket(args.get('url'));
ws.binaryType = 'arraybuffer';
ws.onerror = () => errors.push('websocket error');
ws.onclose = () => report('closed');
ws.onmessage = async (ev) => {
  const buf = ev.data, view = new DataView(buf);
  const tag = view.getUint32(0, true), w = view.getUint16(4, true), h = view.getUint16(6, true);
  const len = view.getUint32(8, true);
  if (tag !== 0x32232323 || len !== w * h * 3 / 2 || buf.byteLength !== 12 + len) {
    errors.push('bad message ' + [tag, w, h, len, buf.byteLength].join(' '));
    return;
  }
  const yuv = new Uint8Array(buf, 12, len);
  draw(yuv, w, h);
  frames++;
  if (picks.includes(frames)) {
    const rgba = ctx.getImageData(0, 0, w, h).data;
    const sha = hex(await crypto.subtle.digest('SHA-256', yuv));
    shots.push({sha, w, h, rgba: b64(rgba)});
    if (shots.length === picks.length) report('done');
  }
};
setTimeout(() => report('timed out'), 30000);
</script></body></html>"""


def ffmpeg_raw(clip, pix_fmt, size):
    r = subprocess.run([e2e.FFMPEG, "-hide_banner", "-v", "error", "-i", clip, "-f", "rawvideo", "-pix_fmt", pix_fmt,
                        "-"], capture_output=True, check=True, stdin=subprocess.DEVNULL)
    return [r.stdout[i:i + size] for i in range(0, len(r.stdout) - size + 1, size)]


def start_h265(port, token):
    body = api(port, "/zenoth/video/startVideo2", token=token, puid=CAMERA_265, idx=0, stream=0)
    m = re.fullmatch(rb'\{"msg":"OK", "playID":"([0-9a-f]{32})", "type":2\}', body)
    check(m is not None, "startVideo2 of the H.265 camera answers type 2: %r" % body)
    return m.group(1).decode() if m else ""


def yuv_url(port, play):
    return "ws://127.0.0.1:%d/stream2.yuv?%s" % (port, urllib.parse.urlencode({"playID": play}))


def parse(msg):
    """(tag bytes, width, height, length, picture) of one message."""
    if not isinstance(msg, bytes) or len(msg) < 12:
        return None
    width, height, length = struct.unpack_from("<HHI", msg, 4)
    return msg[:4], width, height, length, msg[12:]


def contiguous(indices, n):
    """Consecutive pictures of the looping clip of n pictures."""
    return all(b == (a + 1) % n for a, b in zip(indices, indices[1:]))


async def read_messages(port, play, count, timeout=20.0):
    async with websockets.connect(yuv_url(port, play), max_size=None) as ws:
        out = []
        while len(out) < count:
            out.append(await asyncio.wait_for(ws.recv(), timeout))
        return out


async def quiet(ws, seconds):
    """How many messages arrive within `seconds` (the connection may close meanwhile)."""
    n, end = 0, time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            await asyncio.wait_for(ws.recv(), max(0.01, end - time.monotonic()))
            n += 1
    except (asyncio.TimeoutError, websockets.ConnectionClosed):
        pass
    return n


def refused(port, play):
    """The /stream2.yuv upgrade for the play is refused (no such play)."""
    async def go():
        try:
            async with websockets.connect(yuv_url(port, play), max_size=None, open_timeout=HANG_GUARD):
                return False
        except websockets.InvalidStatusCode as e:
            return e.status_code == 404
    return asyncio.run(go())


def stream_checks(port, as_port, md5_index):
    token = e2e.login(port, as_port)
    page = e2e.Page(port, token)
    play = start_h265(port, token)
    msgs = asyncio.run(read_messages(port, play, 60))
    heads = [parse(m) for m in msgs]
    check(all(h is not None and h[0] == b"\x23\x23\x23\x32" and (h[1], h[2], h[3]) == (W, H, PICTURE) and
              len(h[4]) == PICTURE for h in heads),
          "every message: head 23 23 23 32, %d, %d, %d, then the picture" % (W, H, PICTURE))
    indices = [md5_index.get(hashlib.md5(h[4]).hexdigest(), -1) if h else -1 for h in heads]
    check(-1 not in indices and contiguous(indices, len(md5_index)),
          "60 pictures, a contiguous run of FFmpeg's decode: %r" % indices)
    check(e2e.wait_until(lambda: any(s == 2 for _, s, _ in page.events(play))), "PlayEvent 2 on the WebSocket")

    # The client has gone: the WebSocket's close ended the play.
    check(e2e.wait_until(lambda: api(port, "/zenoth/stopPlay2", token=token, playID=play) == NOT_FOUND),
          "closing /stream2.yuv ends the play")

    # stopPlay2 while the client reads: nothing more arrives.
    async def stop_while_reading():
        play = start_h265(port, token)
        async with websockets.connect(yuv_url(port, play), max_size=None) as ws:
            await asyncio.wait_for(ws.recv(), 20)
            stopped = api(port, "/zenoth/stopPlay2", token=token, playID=play) == b'{"msg":"OK"}'
            await quiet(ws, 0.3)  # what was on its way
            late = await quiet(ws, 1.0)
        return stopped, late, play
    stopped, late, play = asyncio.run(stop_while_reading())
    check(stopped and late == 0, "stopPlay2 ends the play: no picture after it (%d)" % late)
    check(refused(port, play), "a stopped play's /stream2.yuv is refused")

    # The session's close (its WebSocket) ends its plays.
    async def session_close():
        play = start_h265(port, token)
        async with websockets.connect(yuv_url(port, play), max_size=None) as ws:
            await asyncio.wait_for(ws.recv(), 20)
            page.close()
            await quiet(ws, 0.5)
            late = await quiet(ws, 1.0)
        return late, play
    late, play = asyncio.run(session_close())
    check(late == 0 and refused(port, play), "the session's close ends its plays (%d late pictures)" % late)


def browser_checks(port, as_port, yuv_frames, rgb_frames, tmp):
    token = e2e.login(port, as_port)
    page = e2e.Page(port, token)
    play = start_h265(port, token)
    Handler.files["/i420.html"] = PAGE
    server = serve_pages()
    browser = None
    try:
        url = "http://127.0.0.1:%d/i420.html?%s" % (
            server.server_address[1], urllib.parse.urlencode({"id": "i420", "url": yuv_url(port, play)}))
        browser = Browser(url, "i420", tmp)
        r = browser.result(60)
    finally:
        if browser is not None:
            browser.close()
        server.shutdown()
    check(r.get("reason") == "done" and not r.get("errors") and r.get("frames", 0) >= 30,
          "Chromium drew the pictures: %r" % {k: v for k, v in r.items() if k != "shots"})
    sha_index = {hashlib.sha256(f).hexdigest(): i for i, f in enumerate(yuv_frames)}
    for shot in r.get("shots", []):
        i = sha_index.get(shot["sha"])
        if i is None or (shot["w"], shot["h"]) != (W, H):
            check(False, "a drawn picture is one of the clip's")
            continue
        rgba = base64.b64decode(shot["rgba"])
        ref = rgb_frames[i]
        err = 0
        for c in range(3):
            a, b = rgba[c::4], ref[c::3]
            err += sum((x - y) * (x - y) for x, y in zip(a, b))
        mse = err / (3.0 * W * H)
        psnr = 99.0 if mse == 0 else 10 * math.log10(255 * 255 / mse)
        check(psnr >= 35.0, "picture %d on the canvas against FFmpeg's RGB: PSNR %.1f dB" % (i, psnr))
    check(len(r.get("shots", [])) == 3, "three pictures compared")
    # The browser has gone, and with its connection the play.
    check(e2e.wait_until(lambda: api(port, "/zenoth/stopPlay2", token=token, playID=play) == NOT_FOUND),
          "the play ends with the page")
    page.close()


def cycle_checks(port, as_port, rounds=50):
    """Plays started and ended while pictures flow: by stopPlay2 with the stream open, by the
    stream's close, and by stopPlay2 without any reader."""
    token = e2e.login(port, as_port)
    page = e2e.Page(port, token)

    async def one(i):
        play = start_h265(port, token)
        if not play:
            return False
        if i % 3 == 2:
            await asyncio.sleep(0.1)
            return api(port, "/zenoth/stopPlay2", token=token, playID=play) == b'{"msg":"OK"}'
        async with websockets.connect(yuv_url(port, play), max_size=None) as ws:
            for _ in range(1 + i % 3):
                await asyncio.wait_for(ws.recv(), 20)
            if i % 3 == 0:
                return api(port, "/zenoth/stopPlay2", token=token, playID=play) == b'{"msg":"OK"}'
        return e2e.wait_until(lambda: api(port, "/zenoth/stopPlay2", token=token, playID=play) == NOT_FOUND)

    ended = sum(asyncio.run(one(i)) for i in range(rounds))
    check(ended == rounds, "every play of %d start/stop cycles ended (%d)" % (rounds, ended))
    # Plays left running when the page goes.
    for _ in range(3):
        start_h265(port, token)
    page.close()


def held_checks(port, as_port, md5_index, w, h):
    """Pictures whose planes libavcodec does not pad go out held, straight from the decoder's
    frames: the same messages, a contiguous run of FFmpeg's decode."""
    token = e2e.login(port, as_port)
    play = start_h265(port, token)
    msgs = asyncio.run(read_messages(port, play, 40))
    heads = [parse(m) for m in msgs]
    size = w * h * 3 // 2
    check(all(x is not None and x[0] == b"\x23\x23\x23\x32" and (x[1], x[2], x[3]) == (w, h, size) and
              len(x[4]) == size for x in heads),
          "every held message: head 23 23 23 32, %d, %d, %d, then the picture" % (w, h, size))
    indices = [md5_index.get(hashlib.md5(x[4]).hexdigest(), -1) if x else -1 for x in heads]
    check(-1 not in indices and contiguous(indices, len(md5_index)),
          "40 held pictures, a contiguous run of FFmpeg's decode: %r" % indices)
    e2e.Page(port, token).close()


def run_gateway(tmp, clip, checks):
    """The peers streaming `clip` and the program in `tmp`; checks(port, access port) while it
    runs, then its clean exit."""
    gw, out = None, None
    peers = []
    try:
        tokens = os.path.join(tmp, "tokens.jsonl")
        relay = e2e.Peer("media_relay.py", "--tokens", tokens, "--clip", clip, "--codec", "h265", "--loop", "1000")
        peers.append(relay)
        access = e2e.Peer("access_server.py", "--scenario",
                          os.path.join(e2e.SOURCE_DIR, "tests", "peers", "scenarios", "basic.json"),
                          "--tokens", tokens, "--set", "platform.relay.port=%d" % relay.port)
        peers.append(access)

        shutil.copy2(os.path.join(e2e.BIN_DIR, "Tarnway"), tmp)
        port = free_port()
        env = dict(os.environ)
        env["LD_LIBRARY_PATH"] = e2e.BIN_DIR + (":" + env["LD_LIBRARY_PATH"] if env.get("LD_LIBRARY_PATH") else "")
        out = open(os.path.join(tmp, "stdout.txt"), "wb")
        gw = subprocess.Popen([os.path.join(tmp, "Tarnway"), "-p", str(port)], env=env, cwd=tmp,
                              stdout=out, stderr=subprocess.PIPE)
        check(e2e.wait_until(lambda: gw.poll() is None and socket.socket().connect_ex(("127.0.0.1", port)) == 0, 15),
              "gateway listening")
        if gw.poll() is None:
            checks(port, access.port)
        gw.send_signal(signal.SIGINT)
        try:
            _, err = gw.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            gw.kill()
            _, err = gw.communicate()
        check(gw.returncode == 0, "exit status %r: %s" % (gw.returncode, err[-3000:].decode(errors="replace")))
        out.close()
        with open(os.path.join(tmp, "stdout.txt"), "rb") as f:
            printed = f.read()
        check(b"Belmar_Startup.. failed" not in printed and b"WBT2YUV_Cleanup..\n" in printed,
              "render library started, and cleaned up at the end")
    finally:
        if gw is not None and gw.poll() is None:
            gw.kill()
            gw.wait()
        if out is not None:
            out.close()
        for p in reversed(peers):
            p.stop()


def main():
    if not e2e.BIN_DIR:
        print("TW_BIN_DIR is not set")
        return 1
    tmp = tempfile.mkdtemp(prefix="tarnway_i420_")
    try:
        clip = clips.make_h265(os.path.join(tmp, "clip.h265"))
        yuv_frames = ffmpeg_raw(clip, "yuv420p", PICTURE)
        rgb_frames = ffmpeg_raw(clip, "rgb24", W * H * 3)
        md5_index = {hashlib.md5(f).hexdigest(): i for i, f in enumerate(yuv_frames)}
        check(len(md5_index) == len(yuv_frames) == clips.FPS * clips.SECONDS, "clip of distinct pictures")

        def all_checks(port, as_port):
            stream_checks(port, as_port, md5_index)
            browser_checks(port, as_port, yuv_frames, rgb_frames, tmp)
            cycle_checks(port, as_port)
        run_gateway(tmp, clip, all_checks)

        # 256 x 144: rows libavcodec does not pad (320 x 240 above is padded and packed).
        held_tmp = os.path.join(tmp, "held")
        os.makedirs(held_tmp)
        hw, hh = 256, 144
        held_clip = clips.make_h265(os.path.join(held_tmp, "clip.h265"), hw, hh)
        held_index = {hashlib.md5(f).hexdigest(): i
                      for i, f in enumerate(ffmpeg_raw(held_clip, "yuv420p", hw * hh * 3 // 2))}
        run_gateway(held_tmp, held_clip, lambda port, as_port: held_checks(port, as_port, held_index, hw, hh))
    finally:
        if not os.environ.get("TW_KEEP_TMP"):
            shutil.rmtree(tmp, ignore_errors=True)
    return report()


if __name__ == "__main__":
    sys.exit(main())
