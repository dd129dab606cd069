"""Video plays end to end. The Tarnway program logs in to the simulated access server,
starts live plays whose relay streams an H.264 clip, and FFmpeg reads the FLV the gateway
serves: it must decode a contiguous run of the clip's pictures without complaint. PlayEvent
texts reach the page's WebSocket; a relay that drops the stream is asked for again 4 s
later; stopPlay2, the stream connection's close and the WebSocket's close each end a play.
Recorded files (cloud and device) stream through the paced road, and pause, resume, speed
and position reach the platform as new requests while the stream goes on under one
header."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from pagetest import (BIN_DIR, HANG_GUARD, SOURCE_DIR, PageSocket, Record, api, check, clean_up, free_port,  # noqa: E402
                      get, listening, q, report, start_gateway, wait_until)
from cas.launch import Peer  # noqa: E402
import clips  # noqa: E402

FFMPEG = "/usr/bin/ffmpeg"
CAMERA = "151000000000000001"

class Page(PageSocket):
    """The page's session WebSocket and the PlayEvent texts on it."""

    def events(self, play_id):
        out = []
        for t, m in list(self.messages):
            found = re.fullmatch(r'<M Type="PlayEvent" PlayID="([0-9a-f]{32})" Status="(-?\d+)" Error="(-?\d+)"></M>', m)
            if found and found.group(1) == play_id:
                out.append((t, int(found.group(2)), int(found.group(3))))
        return out


def login(port, as_port, user="alice", password="alice-pw"):
    body = api(port, "/zenoth/login", address="127.0.0.1", port=as_port, user=user, password=password)
    reply = json.loads(body)
    check(reply.get("msg") == "OK", "login: %r" % body)
    return reply.get("token", "")


PLAY_IDS = []  # every play id the gateway answered


def start_video(port, token):
    body = api(port, "/zenoth/video/startVideo2", token=token, puid=CAMERA, idx=0, stream=0)
    m = re.fullmatch(rb'\{"msg":"OK", "playID":"([0-9a-f]{32})", "type":1\}', body)
    check(m is not None, "startVideo2 reply: %r" % body)
    if m:
        PLAY_IDS.append(m.group(1).decode())
    return m.group(1).decode() if m else ""


def padded_clip(clip, tmp):
    """The clip with its key pictures grown by a filler NAL unit (which decoders skip) to
    600 KiB and 2 MiB in turn, so that they pass a play's 512 KiB buffers."""
    with open(clip, "rb") as f:
        aus = clips.access_units(f.read(), "h264")
    out, keys = bytearray(), 0
    for au in aus:
        data = au["data"]
        if au["key"]:
            target = (600 * 1024, 2 * 1024 * 1024)[keys % 2]
            keys += 1
            pad = max(0, target - len(data) - 5)
            data = data + b"\x00\x00\x01\x0c" + b"\xff" * pad + b"\x80"
        out += data
    path = os.path.join(tmp, "large.h264")
    with open(path, "wb") as f:
        f.write(out)
    return path


def decode(url, frames, timeout=60):
    """FFmpeg reading a stream URL: (MD5 of each picture, complaints)."""
    try:
        r = subprocess.run([FFMPEG, "-hide_banner", "-v", "error", "-i", url, "-fps_mode", "passthrough",
                            "-frames:v", str(frames), "-f", "framemd5", "-"], capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return [], "timed out"
    md5s = [line.split(b",")[-1].strip().decode() for line in r.stdout.splitlines()
            if line and not line.startswith(b"#")]
    return md5s, r.stderr.decode(errors="replace") + ("" if r.returncode == 0 else " exit %d" % r.returncode)


def contiguous(got, source):
    """The pictures are consecutive pictures of the looping clip. A live play that falls more
    than its queue behind (a starved machine) drops pictures and resumes at a key picture, so
    a skip is accepted only when it lands on one."""
    if not got or got[0] not in source:
        return False
    at = source.index(got[0])
    for md5 in got[1:]:
        nxt = (at + 1) % len(source)
        if md5 == source[nxt]:
            at = nxt
            continue
        keys = [i for i in range(0, len(source), clips.GOP) if source[i] == md5]
        if not keys:
            return False
        at = keys[0]
    return True


def live_checks(port, as_port, record, source):
    token = login(port, as_port)
    page = Page(port, token)
    check(page.opened.is_set(), "session WebSocket open")

    play = start_video(port, token)
    md5s, errors = decode("http://127.0.0.1:%d/stream2.flv?playID=%s" % (port, play), 60)
    check(len(md5s) == 60 and contiguous(md5s, source), "stream2.flv decodes 60 consecutive clip pictures (%d)" % len(md5s))
    check(errors == "", "FFmpeg had no complaint: %r" % errors[-500:])
    check(wait_until(lambda: any(s == 2 for _, s, _ in page.events(play))), "PlayEvent 2 on the WebSocket")
    check(len(record.texts("C_SCHEDULER_StartStream")) >= 1, "StartStream sent")
    # FFmpeg has gone: the stream connection's close ended the play.
    check(wait_until(lambda: api(port, "/zenoth/stopPlay2", token=token, playID=play) ==
                     b'{"errcode": -1,"msg": "err"}'), "closing the stream connection ends the play")

    md5s, errors = decode("http://127.0.0.1:%d/zenoth/stream.flv?%s" % (port, q(token=token, puid=CAMERA, idx=0)), 30)
    check(len(md5s) == 30 and contiguous(md5s, source) and errors == "",
          "/zenoth/stream.flv opens a play directly (%d, %r)" % (len(md5s), errors[-300:]))

    # The stream's response head, byte for byte as pages have always received it.
    documented = (b"HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nConnection: keep-alive\r\n"
                  b"Cache-Control: no-cache\r\nAccess-Control-Allow-Headers:X-Test-Cors\r\n"
                  b"Access-Control-Max-Age:86400\r\nAccess-Control-Allow-Origin:*\r\n"
                  b"Access-Control-Allow-Method:POST,GET,PUT,DELETE,OPTIONS\r\nExpires: -1\r\n\r\n")
    play = start_video(port, token)
    with socket.create_connection(("127.0.0.1", port), timeout=HANG_GUARD) as s:
        s.sendall(b"GET /stream2.flv?playID=%s HTTP/1.1\r\nHost: t\r\n\r\n" % play.encode())
        head = b""
        while len(head) < len(documented) + 3:
            chunk = s.recv(65536)
            if not chunk:
                break
            head += chunk
    check(len(documented) == 268 and head.startswith(documented + b"FLV"),
          "the FLV response head is the documented 268 bytes: %r" % head[:300])

    play = start_video(port, token)
    other = login(port, as_port)
    other_page = Page(port, other)
    # Another session's token neither stops nor steers the play: answered like an unknown play.
    for uri, extra in (("/zenoth/stopPlay2", {}), ("/zenoth/puaseVod2", {}), ("/zenoth/restoreVod2", {}),
                       ("/zenoth/setVodSpeed2", {"speed": 2}), ("/zenoth/setVodOffset2", {"offset": 5}),
                       ("/zenoth/enablePlayAudio", {"enable": 1})):
        check(api(port, uri, token=other, playID=play, **extra) == b'{"errcode": -1,"msg": "err"}',
              "another session's token is refused by %s" % uri)
    check(api(port, "/zenoth/setVodSpeed2", token=token, playID=play, speed=2) == b'{"errcode": -1,"msg": "err"}',
          "speed of a live play refused")
    check(api(port, "/zenoth/enablePlayAudio", token=token, playID=play, enable=7) == b'{"msg":"OK"}',
          "enablePlayAudio")
    check(api(port, "/zenoth/stopPlay2", token=token, playID=play) == b'{"msg":"OK"}', "stopPlay2")
    check(api(port, "/zenoth/stopPlay2", token=token, playID=play) == b'{"errcode": -1,"msg": "err"}',
          "stopPlay2 again: unknown play")
    other_page.close()

    # Closing the session's WebSocket ends its plays.
    play = start_video(port, token)
    check(get(port, "/zenoth/stopPlay2?" + q(token=token))[1] == b'{"errcode": -1102,"msg": "err"}',
          "stopPlay2 without playID")
    page.close()
    status, _ = ("", b"")
    check(wait_until(lambda: get(port, "/stream2.flv?" + q(playID=play))[0] == "HTTP/1.1 404 Not Found"),
          "closing the WebSocket ends the session's plays")


def retry_checks(port, as_port):
    token = login(port, as_port)
    page = Page(port, token)
    play = start_video(port, token)
    # Frames flow only while a connection reads them.
    reader = subprocess.Popen([FFMPEG, "-hide_banner", "-v", "quiet", "-i",
                               "http://127.0.0.1:%d/stream2.flv?playID=%s" % (port, play), "-f", "null", "-"],
                              stdin=subprocess.DEVNULL)

    def statuses():
        return [(t, s, e) for t, s, e in page.events(play)]

    ok = wait_until(lambda: [s for _, s, _ in statuses()].count(2) >= 2, 25)
    ev = statuses()
    check(ok, "the relay's drop is followed by a new channel: %r" % [(s, e) for _, s, e in ev])
    fail = next((x for x in ev if x[1] == 4), None)
    again = next((x for x in ev if x[1] == 1 and fail and x[0] > fail[0]), None)
    check(fail is not None and fail[2] != 0, "PlayEvent 4 with the channel's code")
    if fail and again:
        gap = again[0] - fail[0]
        check(3.5 <= gap <= 5.5, "retry 4 s after the failure (%.2f s)" % gap)
    else:
        check(False, "PlayEvent 1 of the retry")
    reader.terminate()
    reader.wait(10)
    page.close()


def refused_token_checks(port, as_port, events_path):
    """A relay that refuses the media token: PlayEvent 4 with the channel's code, then the
    retry 4 s later, which the relay refuses again."""
    token = login(port, as_port)
    page = Page(port, token)
    play = start_video(port, token)
    ok = wait_until(lambda: [s for _, s, _ in page.events(play)].count(4) >= 2, 20)
    ev = page.events(play)
    fails = [x for x in ev if x[1] == 4]
    check(ok and fails[0][2] == -103, "PlayEvent 4 with the refusal's code -103: %r" % [(s, e) for _, s, e in ev])
    again = next((x for x in ev if x[1] == 1 and fails and x[0] > fails[0][0]), None)
    check(again is not None and 3.5 <= again[0] - fails[0][0] <= 5.5,
          "the retry follows 4 s later: %r" % [(round(t - ev[0][0], 2), s, e) for t, s, e in ev])
    refused = []
    with open(events_path) as f:
        for line in f:
            rec = json.loads(line)
            if rec.get("event") == "refused":
                refused.append(rec)
    check(len(refused) >= 2, "the relay refused the first request and the retry (%d)" % len(refused))
    api(port, "/zenoth/stopPlay2", token=token, playID=play)
    page.close()


def large_picture_checks(port, as_port, source):
    """Key pictures of 600 KiB and 2 MiB, beyond the play's 512 KiB buffers, reach the page
    whole: FFmpeg decodes a run of the clip's pictures that starts at one of them."""
    token = login(port, as_port)
    page = Page(port, token)
    play = start_video(port, token)
    md5s, errors = decode("http://127.0.0.1:%d/stream2.flv?playID=%s" % (port, play), 45)
    check(len(md5s) == 45 and contiguous(md5s, source) and errors == "",
          "large key pictures decode (%d pictures, %r)" % (len(md5s), errors[-300:]))
    page.close()


def play_cap_checks(port, as_port):
    """A session starts at most 64 plays; the 65th is refused in the refused form."""
    token = login(port, as_port)
    page = Page(port, token)
    plays = [start_video(port, token) for _ in range(64)]
    check(all(plays), "64 plays of one session started")
    check(api(port, "/zenoth/video/startVideo2", token=token, puid=CAMERA, idx=0, stream=0) ==
          b'{"errcode": -1,"msg": "err"}', "the 65th play is refused with -1")
    check(api(port, "/zenoth/vodCloudFile2", token=token, id="f", path="/p") == b'{"errcode": -1,"msg": "err"}',
          "the 65th recorded play is refused with -1")
    other = login(port, as_port)
    other_page = Page(port, other)
    check(start_video(port, other) != "", "another session still starts plays")
    check(api(port, "/zenoth/stopPlay2", token=token, playID=plays[0]) == b'{"msg":"OK"}', "one play stopped")
    check(start_video(port, token) != "", "a place freed is a place again")
    other_page.close()
    page.close()


def codec_checks(port, as_port, record):
    """The camera's codec decides the road: read from F_IV_Encoder, else F_IV_StreamEncoder,
    else H.264; "H265" takes the I420 road (type 2), anything else FLV (type 1)."""
    token = login(port, as_port, "admin", "admin")
    page = Page(port, token)
    for puid, road, queries in (("151000000000000013", 1, 2), ("151000000000000012", 2, 2),
                                ("151000000000000011", 2, 1)):
        before = len(record.requests())
        body = api(port, "/zenoth/video/startVideo2", token=token, puid=puid, idx=0, stream=0)
        ok = re.fullmatch(rb'\{"msg":"OK", "playID":"[0-9a-f]{32}", "type":%d\}' % road, body) is not None
        check(ok, "startVideo2 of %s: %r" % (puid, body))
        sent = record.requests()[before:]
        encoders = [ev for ev in sent if "F_IV_Encoder" in ev.get("text", "")]
        streams = [ev for ev in sent if "F_IV_StreamEncoder" in ev.get("text", "")]
        check(len(encoders) == 1 and len(streams) == queries - 1,
              "codec queries of %s (%d, %d)" % (puid, len(encoders), len(streams)))
    page.close()


def stress_checks(port, as_port, rounds=25):
    """Plays started and ended every way while the relay misbehaves: the sanitizers and the
    program's clean exit are the judges."""
    token = login(port, as_port)
    page = Page(port, token)
    ended = 0
    for i in range(rounds):
        play = start_video(port, token)
        if not play:
            continue
        reader = StreamReader(port, "/stream2.flv?playID=" + play) if i % 3 else None
        time.sleep(0.05 * (i % 5))
        if reader is not None and i % 2:
            reader.close()  # the stream connection's close ends the play
            ended += wait_until(lambda: api(port, "/zenoth/stopPlay2", token=token, playID=play) ==
                                b'{"errcode": -1,"msg": "err"}')
        else:
            ended += api(port, "/zenoth/stopPlay2", token=token, playID=play) == b'{"msg":"OK"}'
            if reader is not None:
                reader.close()
    check(ended == rounds, "every play of the start/stop cycles ended (%d of %d)" % (ended, rounds))
    # Plays left running when the page goes.
    for _ in range(3):
        start_video(port, token)
    page.close()


class StreamReader:
    """Reads a stream URL's raw bytes on its own thread."""

    def __init__(self, port, target):
        self.data = bytearray()
        self.stop = threading.Event()
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=1)
        self.sock.sendall(b"GET " + target.encode() + b" HTTP/1.1\r\nHost: t\r\n\r\n")
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                return
            self.data += chunk

    def close(self):
        self.stop.set()
        self.thread.join(5)
        self.sock.close()
        head_end = self.data.find(b"\r\n\r\n")
        return bytes(self.data[head_end + 4:]) if head_end >= 0 else b""


def decode_bytes(flv, tmp):
    path = os.path.join(tmp, "vod.flv")
    with open(path, "wb") as f:
        f.write(flv)
    r = subprocess.run([FFMPEG, "-hide_banner", "-v", "error", "-i", path, "-fps_mode", "passthrough",
                        "-f", "framemd5", "-"],
                       capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    md5s = [line for line in r.stdout.splitlines() if line and not line.startswith(b"#")]
    return len(md5s), r.stderr.decode(errors="replace")


def vod_checks(port, as_port, record, tmp):
    token = login(port, as_port)
    page = Page(port, token)
    body = api(port, "/zenoth/vodCloudFile2", token=token, id="file-7", path="/cloud/a.mp4")
    m = re.fullmatch(rb'\{"msg":"OK", "playID":"([0-9a-f]{32})", "type":1\}', body)
    check(m is not None, "vodCloudFile2 reply: %r" % body)
    play = m.group(1).decode() if m else ""
    reader = StreamReader(port, "/stream2.flv?playID=" + play)
    check(wait_until(lambda: len(reader.data) > 20000, 15), "cloud file streams")
    pairs = len(record.texts("C_SCHEDULER_RequestTokenPair"))
    check(pairs >= 1 and len(record.texts("C_CSS_VODFile")) >= 1, "token pair and storage push requested")

    ok = b'{"msg":"OK"}'
    check(api(port, "/zenoth/setVodSpeed2", token=token, playID=play, speed=2) == ok, "setVodSpeed2")
    check(wait_until(lambda: any('Rate="2"' in t for t in record.texts("C_CSS_VODFile"))), "new push at speed 2")
    check(api(port, "/zenoth/setVodOffset2", token=token, playID=play, offset=120) == ok, "setVodOffset2")
    check(wait_until(lambda: any('Start="120"' in t for t in record.texts("C_CSS_VODFile"))), "new push from 120 s")
    check(api(port, "/zenoth/puaseVod2", token=token, playID=play) == ok, "puaseVod2")
    time.sleep(0.5)
    before = len(record.texts("C_SCHEDULER_RequestTokenPair"))
    paused_at = len(reader.data)
    time.sleep(1.0)
    check(len(reader.data) - paused_at < 200000 and len(record.texts("C_SCHEDULER_RequestTokenPair")) == before,
          "nothing requested while paused")
    check(api(port, "/zenoth/restoreVod2", token=token, playID=play) == ok, "restoreVod2")
    check(wait_until(lambda: len(record.texts("C_SCHEDULER_RequestTokenPair")) == before + 1), "resume requests again")
    grown = len(reader.data)
    check(wait_until(lambda: len(reader.data) > grown + 20000, 15), "the stream goes on after resume")
    flv = reader.close()
    check(flv.count(b"FLV\x01") == 1, "one FLV header across pause, speed and position (%d)" % flv.count(b"FLV\x01"))
    pictures, errors = decode_bytes(flv, tmp)
    check(pictures > 40 and errors == "", "recorded stream decodes (%d pictures, %r)" % (pictures, errors[-400:]))
    check(wait_until(lambda: any(s == 2 for _, s, _ in page.events(play))), "PlayEvent 2 for the cloud file")

    body = api(port, "/zenoth/vodDeviceFile2", token=token, puid=CAMERA, path="/rec/b.mp4")
    m = re.fullmatch(rb'\{"msg":"OK", "playID":"([0-9a-f]{32})", "type":1\}', body)
    check(m is not None, "vodDeviceFile2 reply: %r" % body)
    play = m.group(1).decode() if m else ""
    reader = StreamReader(port, "/stream2.flv?playID=" + play)
    check(wait_until(lambda: len(reader.data) > 20000, 15), "device file streams")
    pushes = record.texts("C_SG_VODFile_PushMode")
    check(len(pushes) == 1 and 'Name="/rec/b.mp4"' in pushes[0] and 'Speed="1"' in pushes[0],
          "device push-mode request: %r" % pushes[-1:])
    check(api(port, "/zenoth/setVodSpeed2", token=token, playID=play, speed=4) == ok, "device setVodSpeed2")
    check(wait_until(lambda: any('Speed="4"' in t for t in record.texts("C_SG_VODFile_PushMode"))),
          "device push-mode again at speed 4")
    flv = reader.close()
    pictures, errors = decode_bytes(flv, tmp)
    check(pictures > 10 and errors == "", "device recorded stream decodes (%d, %r)" % (pictures, errors[-400:]))
    page.close()


def main():
    if not BIN_DIR:
        print("TW_BIN_DIR is not set")
        return 1
    tmp = tempfile.mkdtemp(prefix="tarnway_video_")
    gw = None
    peers = []
    try:
        clip = clips.make_h264(os.path.join(tmp, "clip.h264"))
        src = subprocess.run([FFMPEG, "-hide_banner", "-v", "error", "-i", clip, "-f", "framemd5", "-"],
                             capture_output=True, check=True)
        source = [line.split(b",")[-1].strip().decode() for line in src.stdout.splitlines()
                  if line and not line.startswith(b"#")]
        shutil.copy2(os.path.join(BIN_DIR, "Tarnway"), tmp)
        with open(os.path.join(tmp, "Log.properties"), "w") as f:
            f.write("[logger]\nlevel = debug\nflush = 1\n")
        scenario = os.path.join(SOURCE_DIR, "tests", "peers", "scenarios", "basic.json")

        def platform(name, *relay_args, scenario=scenario, relay_clip=clip, relay_tokens=None):
            tokens = os.path.join(tmp, name + "-tokens.jsonl")
            # A relay reading another tokens file knows none of the tokens issued: it refuses them.
            relay = Peer("media_relay.py", "--tokens", relay_tokens or tokens, "--clip", relay_clip, "--codec", "h264",
                         "--events", os.path.join(tmp, name + "-relay.jsonl"), *relay_args)
            peers.append(relay)
            record = Record(os.path.join(tmp, name + "-record.jsonl"))
            access = Peer("access_server.py", "--scenario", scenario, "--tokens", tokens, "--record", record.path,
                          "--set", "platform.relay.port=%d" % relay.port)
            peers.append(access)
            return access, record

        live_as, live_rec = platform("live", "--loop", "1000")
        drop_as, _ = platform("drop", "--loop", "1000", "--fault", "close_mid", "--fault-at", "30")
        vod_as, vod_rec = platform("vod", "--mode", "recorded", "--loop", "40")
        codec_as, codec_rec = platform("codec", scenario=os.path.join(
            SOURCE_DIR, "tests", "peers", "scenarios", "codec_fallback.json"))
        bad_as, _ = platform("bad", "--loop", "1000", "--fault", "oversize_frame", "--fault-at", "12")
        refusing_as, _ = platform("refusing", "--loop", "1000", relay_tokens=os.path.join(tmp, "none.jsonl"))
        large_as, _ = platform("large", "--loop", "1000", relay_clip=padded_clip(clip, tmp))
        quiet_as, _ = platform("quiet", "--no-stream")

        port = free_port()
        # Output goes to files: a pipe nobody reads until the end would fill up (every video
        # play on this machine without speakers leaves ALSA's lines on stderr) and stop the
        # gateway in its next write.
        out_file = open(os.path.join(tmp, "gateway.out"), "wb")
        err_file = open(os.path.join(tmp, "gateway.err"), "w+b")
        gw = start_gateway(tmp, port, cwd=tmp, stdout=out_file, stderr=err_file)
        check(listening(gw, port), "gateway listening")
        if gw.poll() is None:
            live_checks(port, live_as.port, live_rec, source)
            retry_checks(port, drop_as.port)
            vod_checks(port, vod_as.port, vod_rec, tmp)
            codec_checks(port, codec_as.port, codec_rec)
            refused_token_checks(port, refusing_as.port, os.path.join(tmp, "refusing-relay.jsonl"))
            large_picture_checks(port, large_as.port, source)
            play_cap_checks(port, quiet_as.port)
            stress_checks(port, drop_as.port)
            stress_checks(port, bad_as.port)
        gw.send_signal(signal.SIGINT)
        try:
            gw.wait(timeout=20)
        except subprocess.TimeoutExpired:
            gw.kill()
            gw.wait()
        err_file.seek(0)
        err = err_file.read()
        out_file.close()
        err_file.close()
        check(gw.returncode == 0, "exit status %r: %s" % (gw.returncode, err[-3000:].decode(errors="replace")))
        with open(os.path.join(tmp, "DERER.log"), encoding="latin-1") as f:
            log = f.read()
        tokens = set()
        for name in ("live", "drop", "vod"):
            path = os.path.join(tmp, name + "-tokens.jsonl")
            if os.path.exists(path):
                with open(path) as f:
                    for line in f:
                        rec = json.loads(line)
                        if rec.get("token"):
                            tokens.add(rec["token"])
        check(tokens and not any(t in log for t in tokens), "media tokens kept out of the log (%d issued)" % len(tokens))
        ids = set(re.findall(r"[0-9a-f]{32}", " ".join(PLAY_IDS)))
        check(ids and not any(i in log for i in ids) and all(i[:8] + "..." in log for i in ids),
              "play ids logged by their first 8 digits only (%d)" % len(ids))
    finally:
        clean_up(tmp, [gw], peers)
    return report()


if __name__ == "__main__":
    sys.exit(main())
