"""Downloads end to end. The Tarnway program logs in to the simulated access server and
downloads a recorded file (H.264 video and A-law audio) or a JPEG from the simulated media
relay into MP4, AVI, WAV and JPEG files inside its download root; a real WebSocket client
reads the DownlaodEvent texts. FFmpeg, sox and cmp judge the files; the access server's
record and the relay's events show what was asked and sent. Pause, resume, the retry after
a relay's failure, stop, the page going away, refused paths, the settings of the download
root, a file-size limit, and start/pause/resume/stop cycles against misbehaving relays. A
recording whose picture size changes mid-file goes on in numbered files, put in place all
together or not at all; a relay ending before any frame, and paths too long or too deep,
leave the user's files as they were. A recording with sound and no pictures lands in an
AVI and a WAV with its sound, and fails an MP4 keeping the user's file; a relay that sends
nothing leaves no file in the folder. A relay that never ends: a recording ends with what
it has once its frames pass the end time asked for; a WAV download fed video frames says
so once in the log and nothing per frame on the console; into a file system of 8 MiB (a
tmpfs in a mount namespace of the gateway's own, where the machine allows one) downloads
fail before the file system drops under its floor and leave nothing."""
import ctypes
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from pagetest import (BIN_DIR, SOURCE_DIR, PageSocket, api, check, clean_up, free_port, interrupt,  # noqa: E402
                      listening, read_json_lines as jsonl, report, start_gateway, wait_until)
from cas.launch import Peer  # noqa: E402
import audio_clips  # noqa: E402
import clips  # noqa: E402
import frames as mframes  # noqa: E402

FFMPEG = "/usr/bin/ffmpeg"
FFPROBE = "/usr/bin/ffprobe"
SOX = "/usr/bin/sox"
CAMERA = "151000000000000001"
CLIP_SECONDS = 4
OK = b'{"msg":"OK"}'
UNKNOWN = b'{"errcode": -1,"msg": "err"}'
BAD_PARAM = b'{"errcode": -1102,"msg": "err"}'
EVENT = re.compile(r'<M Type="DownlaodEvent" DownloadID="([0-9a-f]{32})" Status="(-?\d+)" Error="(-?\d+)" '
                   r'Progress="(-?\d+)"></M>')


class Platform:
    """An access server and a media relay serving the recorded file and the picture."""

    def __init__(self, tmp, name, media, *relay_args):
        self.tokens = os.path.join(tmp, name + "-tokens.jsonl")
        self.record = os.path.join(tmp, name + "-record.jsonl")
        self.events = os.path.join(tmp, name + "-relay.jsonl")
        self.relay = Peer("media_relay.py", "--tokens", self.tokens, "--file", media["records"], "--picture",
                          media["jpeg"], "--events", self.events, *relay_args)
        self.access = Peer("access_server.py", "--scenario",
                           os.path.join(SOURCE_DIR, "tests", "peers", "scenarios", "basic.json"),
                           "--tokens", self.tokens, "--record", self.record,
                           "--set", "platform.relay.port=%d" % self.relay.port)
        self.port = self.access.port

    def requests(self, needle):
        return [ev["text"] for ev in jsonl(self.record) if ev.get("event") == "request" and needle in ev.get("text", "")]

    def relay_events(self, kind):
        return [ev for ev in jsonl(self.events) if ev.get("event") == kind]

    def stop(self):
        self.access.stop()
        self.relay.stop()


class Page(PageSocket):
    """The page's session WebSocket (messages of any size) and the DownlaodEvent texts on it."""

    def __init__(self, port, token):
        super().__init__(port, token, max_size=None)

    def events(self, download_id):
        """(time, status, error, progress) of one download."""
        out = []
        for t, m in list(self.messages):
            found = EVENT.fullmatch(m) if isinstance(m, str) else None
            if found and found.group(1) == download_id:
                out.append((t, int(found.group(2)), int(found.group(3)), int(found.group(4))))
        return out

    def ended(self, download_id, limit=30.0):
        """Waits for Status 3 or a Status 4 the download does not come back from: the last status."""
        wait_until(lambda: any(s == 3 for _, s, _, _ in self.events(download_id)), limit)
        ev = self.events(download_id)
        return ev[-1][1] if ev else None


class Gateway:
    """A Tarnway program in a directory of its own, with its Tarnway.conf."""

    def __init__(self, tmp, name, conf=None, env=None, preexec=None, log_level="debug"):
        self.dir = os.path.join(tmp, name)
        os.makedirs(self.dir)
        shutil.copy2(os.path.join(BIN_DIR, "Tarnway"), self.dir)
        with open(os.path.join(self.dir, "Log.properties"), "w") as f:
            f.write("[logger]\nlevel = %s\nflush = 1\n" % log_level)
        if conf is not None:
            with open(os.path.join(self.dir, "Tarnway.conf"), "w") as f:
                f.write(conf)
        self.port = free_port()
        e = dict(os.environ)
        e.pop("TARNWAY_DOWNLOAD_ROOT", None)
        e.update(env or {})
        # BIN_DIR as this module has it: a benchmark points it at its own build.
        self.proc = start_gateway(self.dir, self.port, 60, bin_dir=BIN_DIR, env=e, cwd=self.dir,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec)
        self.up = listening(self.proc, self.port)

    def login(self, platform, user="alice", password="alice-pw"):
        body = api(self.port, "/zenoth/login", address="127.0.0.1", port=platform.port, user=user, password=password)
        reply = json.loads(body)
        check(reply.get("msg") == "OK", "login: %r" % body)
        return reply.get("token", "")

    def finish(self, what):
        """SIGINT; the exit status must be 0 and no sanitizer may have spoken. Keeps what the
        program wrote on its console (out, err)."""
        self.out, err = interrupt(self.proc)
        self.err = err
        err = err.decode(errors="replace")
        check(self.proc.returncode == 0 and "Sanitizer" not in err and "runtime error" not in err,
              "%s: exit status %r, clean: %s" % (what, self.proc.returncode, err[-3000:]))

    def log(self):
        with open(os.path.join(self.dir, "DERER.log"), encoding="latin-1") as f:
            return f.read()


def start_download(gw, token, local, device=False, size=0, **extra):
    params = dict(path="/rec/clip.mp4", localPath=local, beginUTC=1700000000, endUTC=1700000004, size=size)
    if device:
        params["puid"] = CAMERA
    else:
        params["id"] = "file-7"
    params.update(extra)
    body = api(gw.port, "/zenoth/downloadDeviceFile2" if device else "/zenoth/downloadCloudFile2", token=token,
               **params)
    m = re.fullmatch(rb'\{"downloadID":"([0-9a-f]{32})"\}', body)
    return (m.group(1).decode() if m else None), body


# --- media -------------------------------------------------------------------------------

def make_media(tmp):
    clip = clips.make_h264(os.path.join(tmp, "clip.h264"), seconds=CLIP_SECONDS)
    video = clips.video_frames(clip, "h264", 4, first_ts=100000, seconds=1700000000)
    audio, _, _ = audio_clips.make("g711a", 440, CLIP_SECONDS, first_ts=100000, first_seconds=1700000000)
    timed = [(mframes.MEDIA_HEAD.unpack_from(f, 0)[1], 1, f) for f in video] + \
            [(mframes.MEDIA_HEAD.unpack_from(f, 0)[1], 2, f) for f in audio]
    timed.sort(key=lambda x: (x[0], x[1]))
    records = os.path.join(tmp, "recording.rec")
    mframes.write_records(records, [bytes([t]) + f for _, t, f in timed])
    jpeg = os.path.join(tmp, "picture.jpg")
    subprocess.run([FFMPEG, "-hide_banner", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=640x480:rate=1",
                    "-frames:v", "1", "-c:v", "mjpeg", "-q:v", "3", jpeg], check=True, stdin=subprocess.DEVNULL)
    return {"clip": clip, "records": records, "jpeg": jpeg, "video": len(video), "audio": len(audio),
            "bytes": sum(len(f) for _, _, f in timed), "md5": framemd5(clip)}


def make_split_media(tmp):
    """A recording whose picture size changes after 2 s (320x240, then 352x288), and an
    empty recording and picture (the relay ends the stream before any frame)."""
    first = clips.make_h264(os.path.join(tmp, "first.h264"), seconds=2)
    second = clips.make_h264(os.path.join(tmp, "second.h264"), width=352, height=288, seconds=2)
    video = clips.video_frames(first, "h264", 4, first_ts=100000, seconds=1700000000)
    video += clips.video_frames(second, "h264", 4, first_ts=102000, seconds=1700000002, width=352, height=288)
    records = os.path.join(tmp, "split.rec")
    mframes.write_records(records, [bytes([1]) + f for f in video])
    empty = os.path.join(tmp, "empty.rec")
    open(empty, "wb").close()
    return {"records": records, "jpeg": empty}, {"records": empty, "jpeg": empty}


def make_sound_media(tmp, jpeg):
    """A recording with sound and no pictures, and the clip with its sound beginning half a
    second before its first picture."""
    audio, _, _ = audio_clips.make("g711a", 440, CLIP_SECONDS, first_ts=100000, first_seconds=1700000000)
    sound = os.path.join(tmp, "sound.rec")
    mframes.write_records(sound, [bytes([2]) + f for f in audio])
    clip = clips.make_h264(os.path.join(tmp, "early.h264"), seconds=CLIP_SECONDS)
    video = clips.video_frames(clip, "h264", 4, first_ts=100500, seconds=1700000000)
    timed = sorted([(mframes.MEDIA_HEAD.unpack_from(f, 0)[1], 1, f) for f in video] +
                   [(mframes.MEDIA_HEAD.unpack_from(f, 0)[1], 2, f) for f in audio], key=lambda x: (x[0], x[1]))
    early = os.path.join(tmp, "early.rec")
    mframes.write_records(early, [bytes([t]) + f for _, t, f in timed])
    return {"records": sound, "jpeg": jpeg}, {"records": early, "jpeg": jpeg, "md5": framemd5(clip)}


def framemd5(path, extra=()):
    r = subprocess.run([FFMPEG, "-hide_banner", "-v", "error", "-i", path, *extra, "-map", "0:v", "-fps_mode",
                        "passthrough", "-f", "framemd5", "-"], capture_output=True, stdin=subprocess.DEVNULL)
    return [line.split(b",")[-1].strip().decode() for line in r.stdout.splitlines()
            if line and not line.startswith(b"#")]


def probe_clean(path):
    """ffprobe reads the file and a full decode prints nothing."""
    p = subprocess.run([FFPROBE, "-v", "error", "-show_streams", "-of", "json", path], capture_output=True)
    d = subprocess.run([FFMPEG, "-hide_banner", "-v", "error", "-i", path, "-f", "null", "-"], capture_output=True,
                       stdin=subprocess.DEVNULL)
    streams = json.loads(p.stdout or b"{}").get("streams", []) if p.returncode == 0 else []
    return p.returncode == 0 and d.returncode == 0 and d.stderr == b"", [s.get("codec_name") for s in streams]


def audio_seconds(path):
    """Length of the decoded audio track."""
    r = subprocess.run([FFMPEG, "-v", "error", "-i", path, "-map", "0:a:0", "-ac", "1", "-f", "s16le", "-"],
                       capture_output=True, stdin=subprocess.DEVNULL)
    return len(r.stdout) / 2 / 8000 if r.returncode == 0 else -1.0


def tone_of(path):
    r = subprocess.run([SOX, path, "-n", "stat"], capture_output=True, text=True)
    m = re.search(r"Rough\s+frequency:\s+(\d+)", r.stderr)
    return int(m.group(1)) if m else None


def tone_of_track(path, wav):
    """sox's frequency of the file's first audio track."""
    subprocess.run([FFMPEG, "-hide_banner", "-v", "error", "-y", "-i", path, "-map", "0:a:0", wav],
                   capture_output=True, stdin=subprocess.DEVNULL)
    return tone_of(wav) if os.path.exists(wav) else None


def same_bytes(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def listing(path):
    out = set()
    for base, dirs, files in os.walk(path):
        for n in dirs + files:
            out.add(os.path.relpath(os.path.join(base, n), path))
    return out


def temporaries(root):
    return [n for n in listing(root) if ".part" in n]


# --- checks ------------------------------------------------------------------------------

def progress_ok(ev):
    """Status 2 at most once a second (a little jitter of the WebSocket allowed), rising,
    never above 100; the last event Status 3 with 100."""
    twos = [(t, p) for t, s, _, p in ev if s == 2]
    gaps = [b[0] - a[0] for a, b in zip(twos, twos[1:])]
    rising = all(b[1] >= a[1] for a, b in zip(twos, twos[1:]))
    return (bool(twos) and all(g > 0.8 for g in gaps) and rising and all(0 <= p <= 100 for _, p in twos)
            and ev[-1][1:] == (3, 0, 100)), [(s, e, p) for _, s, e, p in ev]


def kinds_checks(gw, fast, media, root):
    token = gw.login(fast)
    page = Page(gw.port, token)
    check(page.opened.is_set(), "session WebSocket open")

    # Cloud recording to MP4.
    did, body = start_download(gw, token, "clips/cloud.mp4", size=media["bytes"])
    check(did is not None, "downloadCloudFile2 to .mp4 answers {\"downloadID\":...}: %r" % body)
    check(page.ended(did) == 3, "cloud MP4 completes")
    ev = page.events(did)
    ok, seen = progress_ok(ev)
    check(ev and ev[0][1] == 1 and ok, "cloud MP4 events: Status 1, progress, Status 3 with 100: %r" % seen)
    out = os.path.join(root, "clips", "cloud.mp4")
    clean, codecs = probe_clean(out)
    check(clean and codecs == ["h264", "aac"], "the MP4 passes ffprobe and a full decode (%r)" % codecs)
    check(framemd5(out) == media["md5"], "the MP4's video keeps the clip's framemd5 (%d of %d pictures)" %
          (len(framemd5(out)), len(media["md5"])))
    # The audio is encoded beside the download: all of it is in the file once Status 3 came.
    secs = audio_seconds(out)
    check(abs(secs - CLIP_SECONDS) <= 0.14, "the MP4's audio lasts as long as the clip's within a block: %.3f s" % secs)
    pairs = fast.requests("C_SCHEDULER_RequestTokenPair")
    vods = fast.requests("C_CSS_VODFile")
    pushes = [r for r in jsonl(fast.tokens) if r.get("kind") == "push"]
    pushers = {r["token"] for r in jsonl(fast.tokens) if r.get("kind") == "pair_pusher"}
    check(len(pairs) == 1 and len(vods) == 1 and all(a in vods[0] for a in (
        'ID="file-7"', 'Pathname="/rec/clip.mp4"', 'Start="0"', 'Rate="1000"', 'Direction="1"', 'Duration="0"',
        'Port="%d"' % fast.relay.port)) and pushes and pushes[0]["token"] in pushers,
          "token pair, then C_CSS_VODFile from 0 at rate 1000 with the second token: %r" % vods)

    # Device recording to AVI.
    did, body = start_download(gw, token, "clips/device.AVI", device=True)
    check(did is not None and page.ended(did) == 3, "device AVI completes: %r %r" % (body, page.events(did)))
    out = os.path.join(root, "clips", "device.AVI")
    clean, codecs = probe_clean(out)
    check(clean and "h264" in codecs, "the AVI passes ffprobe and a full decode (%r)" % codecs)
    check(framemd5(out) == media["md5"], "the AVI's video keeps the clip's framemd5")
    opens = fast.requests("C_SG_VODFile_PushMode")
    check(len(opens) == 1 and "C_SCHEDULER_OpenChannel" in opens[0] and all(a in opens[0] for a in (
        'Direction="1"', 'Name="/rec/clip.mp4"', 'Speed="1000"', 'StartTime="0"')),
          "C_SCHEDULER_OpenChannel carrying C_SG_VODFile_PushMode: %r" % opens)
    check(not [s for _, s, _, _ in page.events(did) if s == 1], "a device download sends no Status 1")

    # Cloud audio to WAV.
    did, _ = start_download(gw, token, "tone.wav")
    check(did is not None and page.ended(did) == 3, "cloud WAV completes")
    freq = tone_of(os.path.join(root, "tone.wav"))
    check(freq is not None and abs(freq - 440) < 20, "sox finds the WAV's 440 Hz tone (%r)" % freq)
    clean, codecs = probe_clean(os.path.join(root, "tone.wav"))
    check(clean and codecs == ["pcm_s16le"], "the WAV passes ffprobe and a full decode (%r)" % codecs)

    # Pictures, cloud and device.
    for device, name, command in ((False, "pic/cloud.jpg", "C_CSS_DownloadFile"),
                                  (True, "pic/device.jpeg", "C_SG_DownLoadFile_PushMode")):
        did, _ = start_download(gw, token, name, device=device, size=os.path.getsize(media["jpeg"]))
        check(did is not None and page.ended(did) == 3, "%s completes" % name)
        check(same_bytes(os.path.join(root, name), media["jpeg"]), "%s is byte for byte the relay's JPEG" % name)
        check(probe_clean(os.path.join(root, name))[0], "%s passes ffprobe and a full decode" % name)
        asked = fast.requests(command)
        check(len(asked) == 1 and 'Offset="0"' in asked[0] and 'Length="-1"' in asked[0],
              "%s asked from offset 0, length -1: %r" % (command, asked))
    check(not temporaries(root), "no temporary file left: %r" % temporaries(root))
    page.close()


def pause_checks(gw, paced, media, root):
    token = gw.login(paced)
    page = Page(gw.port, token)
    did, _ = start_download(gw, token, "paused.mp4", size=media["bytes"])
    check(wait_until(lambda: len(paced.relay_events("frame_out")) > 80, 15), "frames flow for more than a second")
    check(api(gw.port, "/zenoth/puaseDownload2", token=token, downloadID=did) == OK, "puaseDownload2")
    paused = time.time()
    pairs = len(paced.requests("C_SCHEDULER_RequestTokenPair"))
    time.sleep(2.0)
    # The relay may still send what was under way before it sees the channel close; a
    # loaded machine can take hundreds of milliseconds over that.
    late = [e for e in paced.relay_events("frame_out") if e["t"] > paused + 1.0]
    check(not late, "no frames reach the gateway while paused (%d sent after)" % len(late))
    check(len(paced.requests("C_SCHEDULER_RequestTokenPair")) == pairs, "nothing is asked while paused")
    check(api(gw.port, "/zenoth/restoreDownload2", token=token, downloadID=did) == OK, "restoreDownload2")
    check(page.ended(did, 40) == 3, "the resumed download completes: %r" % [e[1:] for e in page.events(did)])
    vods = paced.requests("C_CSS_VODFile")
    starts = [int(re.search(r'Start="(\d+)"', v).group(1)) for v in vods]
    check(len(vods) == 2 and starts[0] == 0 and starts[1] >= 1,
          "one new request after restore, from the second reached: %r" % starts)
    check(framemd5(os.path.join(root, "paused.mp4")) == media["md5"],
          "the paused and resumed file holds every picture once")
    check(api(gw.port, "/zenoth/restoreDownload2", token=token, downloadID=did) == UNKNOWN,
          "a finished download is gone")
    page.close()


def retry_checks(gw, drop, media, root):
    token = gw.login(drop)
    page = Page(gw.port, token)
    did, _ = start_download(gw, token, "retried.mp4")
    check(page.ended(did, 30) == 3, "a download whose relay closed mid-stream completes")
    ev = page.events(did)
    fail = next((e for e in ev if e[1] == 4), None)
    again = next((e for e in ev if fail and e[1] == 1 and e[0] > fail[0]), None)
    check(fail is not None and fail[2] != 0, "Status 4 with the channel's code: %r" % [e[1:] for e in ev])
    # The 4 s itself is measured on the injected clock (test_download.cpp); here the page's
    # events, which a loaded machine delivers late, show that the wait is about 4 s.
    check(again is not None and 3.0 <= again[0] - fail[0] <= 8.0,
          "asked again about 4 s later (%.2f s)" % ((again[0] - fail[0]) if again and fail else -1))
    starts = [int(re.search(r'Start="(\d+)"', v).group(1)) for v in drop.requests("C_CSS_VODFile")]
    check(len(starts) == 2 and starts[1] >= 1, "the retry starts at the second reached: %r" % starts)
    check(framemd5(os.path.join(root, "retried.mp4")) == media["md5"], "the retried file holds every picture once")
    page.close()


def stop_checks(gw, paced, fast, media, root):
    token = gw.login(paced)
    page = Page(gw.port, token)
    precious = os.path.join(root, "keep.mp4")
    with open(precious, "wb") as f:
        f.write(b"the user's own file" * 100)
    kept = open(precious, "rb").read()
    before = listing(root)

    check(start_download(gw, token, "keep.png")[1] == BAD_PARAM and open(precious, "rb").read() == kept,
          ".png is refused with -1102, the file as it was")
    check(start_download(gw, token, "new/keep.txt")[1] == BAD_PARAM and listing(root) == before,
          ".txt is refused and makes nothing")

    did, _ = start_download(gw, token, "keep.mp4")
    check(api(gw.port, "/zenoth/stopDownload2", token=token, downloadID=did) == OK, "stop before the first key frame")
    # The reply comes at once; what the download wrote goes right after the pass under way.
    wait_until(lambda: listing(root) == before)
    check(open(precious, "rb").read() == kept and listing(root) == before, "the file is as it was after that stop")

    did, _ = start_download(gw, token, "keep.mp4")
    check(wait_until(lambda: any(s == 2 for _, s, _, _ in page.events(did)), 15), "the download is under way")
    other = gw.login(paced)
    other_page = Page(gw.port, other)
    for uri in ("/zenoth/puaseDownload2", "/zenoth/restoreDownload2", "/zenoth/stopDownload2"):
        check(api(gw.port, uri, token=other, downloadID=did) == UNKNOWN, "another session's %s answers -1" % uri)
    check(temporaries(root), "it writes a temporary file beside the target")
    check(api(gw.port, "/zenoth/stopDownload2", token=token, downloadID=did) == OK, "stopDownload2 mid-download")
    check(api(gw.port, "/zenoth/stopDownload2", token=token, downloadID=did) == UNKNOWN, "a second stop answers -1")
    check(api(gw.port, "/zenoth/stopDownload2", token=token) == BAD_PARAM, "stopDownload2 without downloadID")
    wait_until(lambda: listing(root) == before)
    check(open(precious, "rb").read() == kept and listing(root) == before,
          "the file is as it was after a stop mid-download, no partial file")

    # The page going away ends its downloads the same way.
    other_file = os.path.join(root, "other.avi")
    with open(other_file, "wb") as f:
        f.write(b"another of the user's files")
    did, _ = start_download(gw, other, "other.avi", device=True)
    check(wait_until(lambda: any(s == 2 for _, s, _, _ in other_page.events(did)), 15), "the other page downloads")
    other_page.close()
    check(wait_until(lambda: not temporaries(root)) and open(other_file, "rb").read() == b"another of the user's files",
          "closing the WebSocket ends its downloads and keeps the file as it was")
    page.close()

    # Only a finished download replaces the file.
    token = gw.login(fast)
    page = Page(gw.port, token)
    did, _ = start_download(gw, token, "keep.mp4")
    check(page.ended(did) == 3 and framemd5(precious) == media["md5"], "a finished download replaces the file")
    page.close()


def path_checks(gw, fast, media, root, outside):
    token = gw.login(fast)
    page = Page(gw.port, token)
    with open(os.path.join(outside, "victim.mp4"), "wb") as f:
        f.write(b"not yours")
    os.symlink(os.path.join(outside, "victim.mp4"), os.path.join(root, "link.mp4"))
    os.symlink(outside, os.path.join(root, "out"))
    # A sibling whose name has the root's as its prefix is outside too.
    sibling = root + "2"
    os.makedirs(sibling, exist_ok=True)
    os.symlink(sibling, os.path.join(root, "sib"))
    outside_before = listing(outside)
    sibling_before = listing(sibling)
    root_before = listing(root)
    for local in ("../x.mp4", os.path.join(outside, "x.mp4"), "/etc/x.mp4", "a\\b.mp4", "\0", "a\0.mp4", "",
                  "dir/", "link.mp4", "out/x.mp4", "out/deeper/x.mp4", os.path.join(sibling, "x.mp4"), "sib/x.mp4"):
        _, body = start_download(gw, token, local)
        check(body == BAD_PARAM, "localPath %r is refused with -1102: %r" % (local, body))
    # beginUTC is required though its value is not used.
    body = api(gw.port, "/zenoth/downloadDeviceFile2", token=token, puid=CAMERA, path="/p", localPath="x.mp4",
               endUTC=1, size=1)
    check(body == BAD_PARAM, "downloadDeviceFile2 without beginUTC answers -1102")
    check(listing(outside) == outside_before and open(os.path.join(outside, "victim.mp4"), "rb").read() == b"not yours",
          "nothing made or changed outside the root: %r" % sorted(listing(outside)))
    check(listing(sibling) == sibling_before, "nothing made in the root's sibling: %r" % sorted(listing(sibling)))
    check(listing(root) == root_before, "nothing made inside the root by refused paths")
    did, _ = start_download(gw, token, "sub/dir/r.jpg")
    check(did and page.ended(did) == 3 and same_bytes(os.path.join(root, "sub", "dir", "r.jpg"), media["jpeg"]),
          "a relative path lands under the root")
    did, _ = start_download(gw, token, os.path.join(root, "abs.jpg"))
    check(did and page.ended(did) == 3 and os.path.exists(os.path.join(root, "abs.jpg")),
          "an absolute path inside the root is taken")
    page.close()


def final_status(page, did, limit=30.0):
    """Waits for Status 3 or 4 and a moment more: the statuses seen."""
    wait_until(lambda: any(s in (3, 4) for _, s, _, _ in page.events(did)), limit)
    time.sleep(0.5)
    return [s for _, s, _, _ in page.events(did)]


def split_checks(gw, split, root, outside):
    token = gw.login(split)
    page = Page(gw.port, token)
    did, body = start_download(gw, token, "split/free/rec.mp4", device=True)
    check(did and page.ended(did) == 3, "a split download with free names completes: %r" % body)
    d = os.path.join(root, "split", "free")
    check(listing(d) == {"rec.mp4", "rec_1.mp4"}, "it leaves rec.mp4 and rec_1.mp4: %r" % sorted(listing(d)))
    for name in ("rec.mp4", "rec_1.mp4"):
        clean, codecs = probe_clean(os.path.join(d, name))
        check(clean and codecs == ["h264"], "%s passes ffprobe and a full decode (%r)" % (name, codecs))

    victim = os.path.join(outside, "split-victim.mp4")
    with open(victim, "wb") as f:
        f.write(b"not yours")
    for kind in ("file", "directory", "link"):
        d = os.path.join(root, "split", kind)
        os.makedirs(d)
        rec, rec1 = os.path.join(d, "rec.mp4"), os.path.join(d, "rec_1.mp4")
        with open(rec, "wb") as f:
            f.write(b"the user's recording")
        if kind == "file":
            with open(rec1, "wb") as f:
                f.write(b"the user's other recording")
        elif kind == "directory":
            os.makedirs(os.path.join(rec1, "inside"))
        else:
            os.symlink(victim, rec1)
        before = listing(d)
        did, _ = start_download(gw, token, "split/%s/rec.mp4" % kind, device=True)
        seen = final_status(page, did)
        check(did and seen and seen[-1] == 4 and 3 not in seen,
              "with rec_1.mp4 a %s the download ends with Status 4: %r" % (kind, seen))
        check(open(rec, "rb").read() == b"the user's recording", "rec.mp4 as it was (rec_1.mp4 a %s)" % kind)
        if kind == "file":
            check(open(rec1, "rb").read() == b"the user's other recording", "rec_1.mp4 as it was")
        elif kind == "directory":
            check(os.path.isdir(rec1) and not os.path.islink(rec1), "the directory rec_1.mp4 as it was")
        else:
            check(os.path.islink(rec1) and open(victim, "rb").read() == b"not yours", "the link rec_1.mp4 as it was")
        check(listing(d) == before, "nothing else left beside them: %r" % sorted(listing(d)))
    page.close()


def empty_stream_checks(gw, empty, root):
    token = gw.login(empty)
    page = Page(gw.port, token)
    d = os.path.join(root, "empty")
    os.makedirs(d)
    for name in ("keep.wav", "keep.avi", "keep.mp4", "keep.jpg"):
        with open(os.path.join(d, name), "wb") as f:
            f.write(b"the user's " + name.encode())
    before = listing(d)
    for i, name in enumerate(("keep.wav", "keep.avi", "keep.mp4", "keep.jpg")):
        did, body = start_download(gw, token, "empty/" + name, device=bool(i % 2))
        seen = final_status(page, did)
        check(did and seen and seen[-1] == 4 and 3 not in seen,
              "%s: a stream ending before any frame ends with Status 4: %r %r" % (name, body, seen))
        check(open(os.path.join(d, name), "rb").read() == b"the user's " + name.encode(), "%s as it was" % name)
    check(listing(d) == before, "no file made: %r" % sorted(listing(d)))
    page.close()


def sound_only_checks(gw, sound, early, media, root, tmp):
    """A recording with sound and no pictures over files the user has: the AVI and the WAV
    hold the sound, the MP4 (whose file begins at a key frame) fails and keeps the user's."""
    token = gw.login(sound)
    page = Page(gw.port, token)
    d = os.path.join(root, "sound")
    os.makedirs(d)
    cases = (("cloud.avi", False, 3), ("device.AVI", True, 3), ("cloud.mp4", False, 4), ("device.mp4", True, 4),
             ("cloud.wav", False, 3))
    for name, _, _ in cases:
        with open(os.path.join(d, name), "wb") as f:
            f.write(b"the user's " + name.encode())
    for name, device, want in cases:
        did, body = start_download(gw, token, "sound/" + name, device=device)
        seen = final_status(page, did)
        out = os.path.join(d, name)
        if want == 3:
            check(did and seen and seen[-1] == 3 and 4 not in seen, "%s of sound alone completes: %r %r" %
                  (name, body, seen))
            clean, codecs = probe_clean(out)
            check(clean and codecs == ["pcm_s16le"], "%s holds the sound alone by ffprobe (%r)" % (name, codecs))
            secs = audio_seconds(out)
            check(abs(secs - CLIP_SECONDS) <= 0.14, "%s: the sound lasts as long as the clip's: %.3f s" % (name, secs))
            freq = tone_of_track(out, os.path.join(tmp, "sound-%s.wav" % name))
            check(freq is not None and abs(freq - 440) < 20, "%s: sox finds the 440 Hz tone (%r)" % (name, freq))
        else:
            check(did and seen and seen[-1] == 4 and 3 not in seen, "%s of sound alone fails: %r %r" %
                  (name, body, seen))
            check(open(out, "rb").read() == b"the user's " + name.encode(), "%s as the user had it" % name)
    check(listing(d) == {n for n, _, _ in cases}, "nothing else left: %r" % sorted(listing(d)))
    page.close()

    # Sound that begins before the pictures: the AVI starts over at the first key frame.
    token = gw.login(early)
    page = Page(gw.port, token)
    did, _ = start_download(gw, token, "sound/early.avi")
    check(did and page.ended(did) == 3, "an AVI whose sound comes first completes")
    out = os.path.join(d, "early.avi")
    clean, codecs = probe_clean(out)
    check(clean and sorted(codecs) == ["h264", "pcm_s16le"], "it holds pictures and sound (%r)" % codecs)
    check(framemd5(out) == media["md5"], "the AVI's video keeps the clip's framemd5")
    check(not temporaries(root), "no temporary file left: %r" % temporaries(root))
    page.close()


def quiet_checks(gw, quiet, root):
    """A relay that takes the channel and sends nothing: no file appears in the folder, and
    a stop leaves none."""
    token = gw.login(quiet)
    page = Page(gw.port, token)
    d = os.path.join(root, "quiet")
    os.makedirs(d)
    ids = [start_download(gw, token, "quiet/" + name, device=bool(i % 2))[0]
           for i, name in enumerate(("q.mp4", "q.avi", "q.wav", "q.jpg", "q.AVI", "q.bmp"))]
    check(all(ids), "the downloads are taken")
    check(wait_until(lambda: len(quiet.relay_events("request")) >= len(ids), 15),
          "the relay has every channel (%d)" % len(quiet.relay_events("request")))
    time.sleep(1.0)
    check(listing(d) == set(), "no file in the folder while nothing comes: %r" % sorted(listing(d)))
    for did in ids:
        check(api(gw.port, "/zenoth/stopDownload2", token=token, downloadID=did) == OK, "stopDownload2")
    check(listing(d) == set(), "nothing left after the stop: %r" % sorted(listing(d)))
    page.close()


def cap_checks(gw, empty, root):
    """A session holds 64 downloads at most (failed ones count until stopped); another
    session has its own."""
    token = gw.login(empty)
    ids = [start_download(gw, token, "cap/%d.jpg" % i)[0] for i in range(64)]
    check(all(ids), "64 downloads of one session are taken (%d)" % len([i for i in ids if i]))
    check(start_download(gw, token, "cap/64.jpg")[1] == UNKNOWN, "the 65th is refused with -1")
    other = gw.login(empty)
    did, body = start_download(gw, other, "cap/other.jpg")
    check(did is not None, "another session still downloads: %r" % body)
    for i in ids[:1] + [did]:
        api(gw.port, "/zenoth/stopDownload2", token=token if i != did else other, downloadID=i)
    check(start_download(gw, token, "cap/again.jpg")[0] is not None, "a stopped download frees its place")
    page = Page(gw.port, token)  # closing the session's WebSocket ends its downloads
    page.close()
    check(wait_until(lambda: not temporaries(root) and not listing(os.path.join(root, "cap"))),
          "no file left: %r" % sorted(listing(os.path.join(root, "cap"))))


def read_stream(port, play, arrivals, stop):
    """Reads a play's FLV stream until stopped: the arrival time of every read."""
    with socket.create_connection(("127.0.0.1", port), timeout=0.2) as s:
        s.sendall(b"GET /stream2.flv?playID=%s HTTP/1.1\r\nHost: t\r\n\r\n" % play.encode())
        while not stop.is_set():
            try:
                data = s.recv(65536)
            except socket.timeout:
                continue
            if not data:
                return
            arrivals.append(time.monotonic())


def deep_path_checks(gw, fast, paced, root):
    token = gw.login(fast)
    other = gw.login(fast)
    before = listing(root)
    # A live play whose pictures flow through the HTTP thread meanwhile.
    viewer = gw.login(paced)
    body = api(gw.port, "/zenoth/video/startVideo2", token=viewer, puid=CAMERA, idx=0, stream=0)
    m = re.search(rb'"playID":"([0-9a-f]{32})"', body)
    check(m is not None, "startVideo2: %r" % body)
    play = m.group(1).decode() if m else ""
    arrivals, stop = [], threading.Event()
    reader = threading.Thread(target=read_stream, args=(gw.port, play, arrivals, stop), daemon=True)
    reader.start()
    check(wait_until(lambda: len(arrivals) > 3, 15), "the play's stream flows")

    deep = "/".join(["d"] * 1200) + "/x.mp4"
    wide = "/".join(["n" * 250] * 20) + "/x.mp4"
    for local, what in ((deep, "1200 levels"), (wide, "20 names of 250 characters")):
        check(start_download(gw, token, local)[1] == BAD_PARAM, "a path of %s is refused with -1102" % what)
    answers = []
    threads = [threading.Thread(target=lambda p=p: answers.append(start_download(gw, token, p)[1]))
               for p in [deep, wide] * 10]
    for t in threads:
        t.start()
    asked = time.monotonic()
    body = api(gw.port, "/zenoth/puaseDownload2", token=other, downloadID="0" * 32)
    took = time.monotonic() - asked
    wait_until(lambda: any(t > asked + 0.1 for t in arrivals), 1.0)
    for t in threads:
        t.join(60)
    check(body == UNKNOWN and took < 1.0,
          "another page is answered while 20 such requests run (%.2f s): %r" % (took, body))
    check(any(asked < t <= asked + 1.0 for t in arrivals),
          "the play's pictures keep flowing meanwhile (%d reads within 1 s)" %
          len([t for t in arrivals if asked < t <= asked + 1.0]))
    stop.set()
    reader.join(5)
    api(gw.port, "/zenoth/stopPlay2", token=viewer, playID=play)
    check(answers == [BAD_PARAM] * 20, "all 20 refused: %r" % sorted(set(answers)))
    check(listing(root) == before, "nothing made by refused paths")


def root_from_environment(tmp, fast, media):
    env_root = os.path.join(tmp, "env-root")
    gw = Gateway(tmp, "gw-env", conf="download_root = %s\n" % os.path.join(tmp, "unused"),
                 env={"TARNWAY_DOWNLOAD_ROOT": env_root})
    check(gw.up, "second gateway listening")
    if gw.up:
        token = gw.login(fast)
        page = Page(gw.port, token)
        did, _ = start_download(gw, token, "e.jpg")
        check(did and page.ended(did) == 3 and same_bytes(os.path.join(env_root, "e.jpg"), media["jpeg"]),
              "TARNWAY_DOWNLOAD_ROOT wins over the file")
        check(not os.path.exists(os.path.join(tmp, "unused")), "the file's root is not used")
        page.close()
    gw.finish("gateway with the root from the environment")


def size_limit(tmp, fast):
    def limited():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (60000, 60000))

    root = os.path.join(tmp, "limited-root")
    gw = Gateway(tmp, "gw-limited", conf="download_root = %s\n" % root, preexec=limited, log_level="error")
    check(gw.up, "gateway with a file-size limit listening")
    if gw.up:
        token = gw.login(fast)
        page = Page(gw.port, token)
        did, _ = start_download(gw, token, "big.mp4")
        wait_until(lambda: any(s in (3, 4) for _, s, _, _ in page.events(did)), 30)
        time.sleep(1.0)
        ev = [e[1:] for e in page.events(did)]
        check(ev and ev[-1][0] == 4 and ev[-1][1] < 0 and not any(s == 3 for s, _, _ in ev),
              "a file past the size limit ends with Status 4 and the writer's code: %r" % ev)
        check(not os.path.exists(os.path.join(root, "big.mp4")) and not temporaries(root),
              "no file and no temporary file are left")
        check(api(gw.port, "/zenoth/stopDownload2", token=token, downloadID=did) == OK,
              "the failed download is stopped like any other")
        page.close()
    gw.finish("gateway with a file-size limit")


def cycles(gw, platforms, rounds=50):
    """Start, pause, resume and stop while the relays misbehave: the sanitizers and the
    program's clean exit judge."""
    ended = 0
    sessions = [(p, gw.login(p)) for p in platforms]
    pages = [Page(gw.port, t) for _, t in sessions]
    names = ("c.mp4", "c.avi", "c.wav", "c.jpg")
    for i in range(rounds):
        _, token = sessions[i % len(sessions)]
        did, _ = start_download(gw, token, "cycle/%d/%s" % (i % 7, names[i % 4]), device=bool(i % 3 == 1))
        if not did:
            continue
        time.sleep(0.02 * (i % 6))
        api(gw.port, "/zenoth/puaseDownload2", token=token, downloadID=did)
        if i % 2:
            time.sleep(0.05)
        api(gw.port, "/zenoth/restoreDownload2", token=token, downloadID=did)
        time.sleep(0.03 * (i % 4))
        body = api(gw.port, "/zenoth/stopDownload2", token=token, downloadID=did)
        ended += body in (OK, UNKNOWN)  # a download may have finished (and gone) meanwhile
    check(ended == rounds, "every cycle ended (%d of %d)" % (ended, rounds))
    # Downloads left running when the pages go.
    for p, token in sessions:
        start_download(gw, token, "left.mp4")
    for page in pages:
        page.close()


def end_time_checks(gw, noend, media, root):
    """A relay that sends the recording and never ends its stream: a download ends with what
    it has (Status 3) once its frames pass the end time the page asked for. The clip's sound
    carries its seconds (from 1700000000); its pictures all the first one."""
    token = gw.login(noend)
    page = Page(gw.port, token)
    for name, device in (("until/cloud.mp4", False), ("until/device.avi", True)):
        did, body = start_download(gw, token, name, device=device, endUTC=1700000001)
        check(did and page.ended(did) == 3, "%s ends at the end time without the relay's end of stream: %r %r"
              % (name, body, page.events(did)))
        out = os.path.join(root, name)
        clean, codecs = probe_clean(out)
        check(clean and "h264" in codecs, "%s passes ffprobe and a full decode (%r)" % (name, codecs))
        secs = audio_seconds(out)
        check(1.7 <= secs <= 2.2, "%s holds the sound up to the end second: %.3f s of %d" % (name, secs, CLIP_SECONDS))
    did, _ = start_download(gw, token, "until/whole.mp4", endUTC=1700000004)
    time.sleep(3.0)
    check(did and not any(s in (3, 4) for _, s, _, _ in page.events(did)),
          "frames inside the window do not end it: %r" % page.events(did))
    check(api(gw.port, "/zenoth/stopDownload2", token=token, downloadID=did) == OK, "stopped")
    check(wait_until(lambda: not temporaries(root)), "no temporary file left: %r" % temporaries(root))
    page.close()


def endless_wav_checks(gw, endless, root):
    """Tiny video frames without end into a WAV file, which takes none: they are dropped
    without a line each (the console is judged when the gateway has ended), and a stop
    leaves no file and no folder."""
    token = gw.login(endless)
    page = Page(gw.port, token)
    did, _ = start_download(gw, token, "endless/v.wav")
    check(wait_until(lambda: len(endless.relay_events("flood_blocks")) >= 2, 30),
          "the relay has sent 200000 frames (%d blocks of 2000)" % (50 * len(endless.relay_events("flood_blocks"))))
    check(api(gw.port, "/zenoth/stopDownload2", token=token, downloadID=did) == OK, "stopDownload2")
    check(wait_until(lambda: not os.path.exists(os.path.join(root, "endless"))), "the folder made for it is gone")
    page.close()


# The kernel's calls and flags for a mount namespace of the gateway's own.
CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18


def own_file_system(path, size):
    """For preexec_fn: the child enters a mount namespace of its own (and, unless root, a
    user namespace where it is root) and mounts a tmpfs of `size` bytes at `path`."""
    def enter():
        libc = ctypes.CDLL(None, use_errno=True)
        uid, gid = os.getuid(), os.getgid()
        if libc.unshare(CLONE_NEWNS | (0 if uid == 0 else CLONE_NEWUSER)) != 0:
            raise OSError(ctypes.get_errno(), "unshare")
        if uid != 0:
            for name, text in (("setgroups", "deny"), ("uid_map", "0 %d 1" % uid), ("gid_map", "0 %d 1" % gid)):
                with open("/proc/self/" + name, "w") as f:
                    f.write(text)
        if libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
            raise OSError(ctypes.get_errno(), "mount --make-rprivate /")
        if libc.mount(b"tmpfs", path.encode(), b"tmpfs", 0, b"size=%d" % size) != 0:
            raise OSError(ctypes.get_errno(), "mount tmpfs")
    return enter


def small_disk(tmp, heavy, fast, media):
    """Downloads from a relay that never ends (frames of 4 KB) into a file system of 8 MiB:
    each fails with Status 4 and the writers' full-disk code before the file system drops
    under its floor (5 % of it, 410 KiB) and leaves nothing; the gateway goes on, and the
    next download completes."""
    size = 8 * 1024 * 1024
    floor = size // 100 * 5
    root = os.path.join(tmp, "small-root")
    os.makedirs(root)
    probe = os.path.join(tmp, "probe")
    os.makedirs(probe)
    try:
        subprocess.run(["/bin/true"], preexec_fn=own_file_system(probe, size), check=True)
    except (subprocess.SubprocessError, OSError) as e:
        print("SKIP small disk: no mount namespace here (%s); the floor is judged by the unit test" % e)
        return
    gw = Gateway(tmp, "gw-small", conf="download_root = %s\n" % root, preexec=own_file_system(root, size))
    check(gw.up, "gateway on a small file system listening")
    if gw.up:
        seen = "/proc/%d/root%s" % (gw.proc.pid, root)  # the gateway's own view of its root
        check(os.statvfs(seen).f_blocks * os.statvfs(seen).f_frsize == size, "the root is the gateway's tmpfs")
        token = gw.login(heavy)
        page = Page(gw.port, token)
        for name, device in (("full/a.avi", False), ("full/m.mp4", True)):
            least = [size]
            done = threading.Event()

            def watch():
                while not done.is_set():
                    st = os.statvfs(seen)
                    least[0] = min(least[0], st.f_bavail * st.f_frsize)
                    time.sleep(0.002)

            watcher = threading.Thread(target=watch, daemon=True)
            watcher.start()
            did, body = start_download(gw, token, name, device=device)
            seen_statuses = final_status(page, did)
            done.set()
            watcher.join(5)
            ev = page.events(did)
            check(did and seen_statuses and seen_statuses[-1] == 4 and ev[-1][2] == -5 and 3 not in seen_statuses,
                  "%s fails with Status 4, error -5: %r %r" % (name, body, [e[1:] for e in ev]))
            check(least[0] >= floor - 64 * 1024, "%s: the free space stayed above the floor (%d KiB free at the least,"
                  " floor %d KiB)" % (name, least[0] // 1024, floor // 1024))
            check(listing(seen) == set(), "%s leaves nothing: %r" % (name, sorted(listing(seen))))
            check(api(gw.port, "/zenoth/stopDownload2", token=token, downloadID=did) == OK, "stopDownload2")
        st = os.statvfs(seen)
        check(st.f_bavail * st.f_frsize >= size - 64 * 1024, "the space is given back")
        page.close()
        token = gw.login(fast)
        page = Page(gw.port, token)
        did, _ = start_download(gw, token, "after.jpg")
        check(did and page.ended(did) == 3 and same_bytes(os.path.join(seen, "after.jpg"), media["jpeg"]),
              "the gateway goes on: the next download completes")
        page.close()
    gw.finish("gateway on a small file system")


def main():
    if not BIN_DIR:
        print("TW_BIN_DIR is not set")
        return 1
    tmp = tempfile.mkdtemp(prefix="tarnway_download_")
    platforms = []
    gw = None
    try:
        media = make_media(tmp)
        split_media, empty_media = make_split_media(tmp)
        sound_media, early_media = make_sound_media(tmp, media["jpeg"])
        root = os.path.join(tmp, "root")
        outside = os.path.join(tmp, "outside")
        os.makedirs(outside)
        fast = Platform(tmp, "fast", media, "--mode", "recorded")
        paced = Platform(tmp, "paced", media, "--mode", "live", "--fps", "30")
        drop = Platform(tmp, "drop", media, "--mode", "recorded", "--fault", "close_mid", "--fault-at", "90",
                        "--fault-conns", "1")
        flaky = Platform(tmp, "flaky", media, "--mode", "live", "--fps", "200", "--fault", "close_mid",
                         "--fault-at", "20")
        broken = Platform(tmp, "broken", media, "--mode", "recorded", "--fault", "bad_version", "--fault-at", "5")
        split = Platform(tmp, "split", split_media, "--mode", "recorded")
        empty = Platform(tmp, "empty", empty_media, "--mode", "recorded")
        sound = Platform(tmp, "sound", sound_media, "--mode", "recorded")
        early = Platform(tmp, "early", early_media, "--mode", "recorded")
        quiet = Platform(tmp, "quiet", media, "--mode", "recorded", "--no-stream")
        noend = Platform(tmp, "noend", media, "--mode", "recorded", "--no-eos")
        endless = Platform(tmp, "endless", media, "--flood")
        heavy = Platform(tmp, "heavy", media, "--flood", "--flood-bytes", "4000")
        platforms = [fast, paced, drop, flaky, broken, split, empty, sound, early, quiet, noend, endless, heavy]

        gw = Gateway(tmp, "gw", conf="# downloads\ndownload_root = %s\n" % root, env={"HOME": tmp})
        check(gw.up, "gateway listening")
        if gw.up:
            kinds_checks(gw, fast, media, root)
            pause_checks(gw, paced, media, root)
            retry_checks(gw, drop, media, root)
            stop_checks(gw, paced, fast, media, root)
            path_checks(gw, fast, media, root, outside)
            split_checks(gw, split, root, outside)
            empty_stream_checks(gw, empty, root)
            sound_only_checks(gw, sound, early, early_media, root, tmp)
            quiet_checks(gw, quiet, root)
            deep_path_checks(gw, fast, paced, root)
            cap_checks(gw, empty, root)
            end_time_checks(gw, noend, media, root)
            endless_wav_checks(gw, endless, root)
            cycles(gw, [flaky, broken, paced])
        gw.finish("gateway")
        log = gw.log()
        console = gw.out + gw.err
        notices = log.count("the writer drops frames")
        counts = re.findall(r"the writer dropped (\d+) frames", log)
        check(console.count(b"Dremon_PumpVideoFrame failed") <= notices and len(console) < 64 * 1024,
              "nothing per dropped frame on the console (%d bytes)" % len(console))
        check(notices >= 2 and notices == len(counts) and max(int(n) for n in counts) >= 100000,
              "a notice per download whose writer drops frames, with the count at its end (%d, %r)"
              % (notices, counts[:8]))
        check("download root (file): %s" % root in log, "the root comes from Tarnway.conf")
        tokens = {r["token"] for p in platforms for r in jsonl(p.tokens) if r.get("token")}
        check(tokens and not any(t in log for t in tokens), "media tokens kept out of the log (%d)" % len(tokens))
        root_from_environment(tmp, fast, media)
        size_limit(tmp, fast)
        small_disk(tmp, heavy, fast, media)
    finally:
        clean_up(tmp, [gw.proc] if gw else [], platforms)
    return report()


if __name__ == "__main__":
    sys.exit(main())
