"""Talk, call and the sound of video plays end to end: the Tarnway program, the simulated
access server and media relay, and the real audio libraries on the paced test sound card of
tests/alsa (capture from a file, playback into a file, each at the clock's pace).

- Talk: espeak-ng speech at 8 kHz is captured in real time; the relay records type-2 frames
  of 516 bytes numbered 1, 2, 3 ... about every 60 ms, stamped 15 apart, whose A-law
  payloads (decoded by ffmpeg) follow the speech's envelope; frames stop within 1 s of the
  speech falling silent (read from their stamps, the sound card's clock). The relay's 440 Hz
  tone comes out of the speaker file at its frequency and level, without a gap over 400 ms
  (a loaded machine may run the players late by a few hundred milliseconds).
- Call: frames reach the relay, nothing is played.
- Ends: stopPlay2 and the session WebSocket's close each close microphone and speakers
  exactly once (the gateway's log) and the sound card's files are no longer open, and the
  speaker file grows no more after stopPlay2's answer; a relay that drops the channel is
  asked again 4 s later and the numbers go on; 50 start/stop
  cycles against a relay that drops the channel are clean under the sanitizers.
- Video: a live play whose relay carries an A-law tone between the pictures is silent until
  enablePlayAudio 1, then plays the tone, and 0 stops it; a recorded file plays the tone
  from the start; the FLV pictures are those of the clip (framemd5).
- No sound devices: startTalk2 and startCall2 answer -4 at once and keep no play; video
  still streams.
- Who may talk: with microphone_origins naming the platform's page (Tarnway.conf), another
  page's origin, an opaque origin and a page that sent no Origin are refused with -1108,
  the sound card records no open, the platform is asked nothing and the log names each
  origin and the setting; the platform's page and a local program talk. With "*"
  (TARNWAY_MICROPHONE_ORIGINS) any page talks. Without the setting (the gateways above) a
  local program talks as always.

test_talk_e2e.py PACED_PLUGIN"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from pagetest import (BIN_DIR, HANG_GUARD, SOURCE_DIR, api, check, clean_up, free_port, interrupt,  # noqa: E402
                      listening, q, read_answer, read_json_lines, report, start_gateway, wait_until)
for sub in (("tests", "gateway", "video"), ("tests", "alsa"), ("tests", "audio", "playback")):
    sys.path.insert(0, os.path.join(SOURCE_DIR, *sub))
import audio_clips  # noqa: E402
import audio_judge as aj  # noqa: E402
import clips  # noqa: E402
import frames as mf  # noqa: E402
import test_video_e2e as video  # noqa: E402
from asoundrc import Asoundrc  # noqa: E402
from cas.launch import Peer  # noqa: E402

RATE = 8000
CAMERA = video.CAMERA
TEXT = "Seven cameras watch the north gate and the guard answers every call within a minute"
SILENCE_S = 3.0      # after the speech, before it comes again
TONE_HZ = 440
TALK_REPLY = re.compile(rb'\{"playID":"([0-9a-f]{32})"\}')
REFUSED_4 = b'{"errcode": -4,"msg": "err"}'
REFUSED_MIC = b'{"errcode": -1108,"msg": "err"}'
PLATFORM_PAGE = "https://platform.example:8443"


def speech_pcm(tmp):
    wav = os.path.join(tmp, "speech.wav")
    subprocess.run(["espeak-ng", "-s", "150", "-w", wav, TEXT], check=True)
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", wav, "-ac", "1", "-ar", str(RATE), "-f", "s16le", "-"],
                         check=True, capture_output=True).stdout
    pcm = np.frombuffer(raw, "<i2")
    loud = np.nonzero(np.abs(pcm) > 300)[0]
    return pcm[:loud[-1] + 1]  # ends at its last audible sample


def envelope(x, win=160):
    m = len(x) // win
    return np.sqrt(np.mean(x[:m * win].astype(np.float64).reshape(m, win) ** 2, axis=1))


def envelope_correlation(ref, got, max_lag_windows=150):
    """The best correlation of 20-ms envelopes, `got` starting some windows into `ref`."""
    a, b = envelope(ref), envelope(got)
    best = -1.0
    for lag in range(0, min(max_lag_windows, len(a) - 25)):
        n = min(len(a) - lag, len(b))
        if n < 25:
            break
        best = max(best, float(np.corrcoef(a[lag:lag + n], b[:n])[0, 1]))
    return best


def read_card_log(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [tuple(int(v) for v in line.split()) for line in f if line.strip()]


def playback_gaps(lines, since_ns, until_ns):
    """Silences of the card between writes (s): the card plays each write after the one
    before it, from the moment it was written."""
    end, gaps = None, []
    for ns, _, frames in lines:
        if ns < since_ns or ns > until_ns:
            continue
        t = ns / 1e9
        if end is not None and t > end:
            gaps.append(t - end)
        end = max(end if end is not None else t, t) + frames / RATE
    return gaps


class Gateway:
    """One Tarnway in its own folder, with its own sound card; `conf`: the text of its
    Tarnway.conf, `env`: settings in its environment."""

    def __init__(self, tmp, name, rc, conf=None, env=None):
        self.dir = os.path.join(tmp, name)
        os.makedirs(self.dir)
        shutil.copy2(os.path.join(BIN_DIR, "Tarnway"), self.dir)
        with open(os.path.join(self.dir, "Log.properties"), "w") as f:
            f.write("[logger]\nlevel = debug\nflush = 1\n")
        if conf is not None:
            with open(os.path.join(self.dir, "Tarnway.conf"), "w") as f:
                f.write(conf)
        environ = rc.install(self.dir)
        environ.update(env or {})
        self.port = free_port()
        self.proc = start_gateway(self.dir, self.port, 60, env=environ, cwd=self.dir,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        check(listening(self.proc, self.port), "%s gateway listening" % name)

    def log(self):
        with open(os.path.join(self.dir, "DERER.log"), encoding="latin-1") as f:
            return f.read()

    def closes(self, play_id, what):
        """How many times the play's log says it closed `what` (Sorvel_Close, Tulvar_Close).
        The log names a play by the first 8 digits of its id."""
        tag = "id=%s...]" % play_id[:8]
        return sum(1 for line in self.log().splitlines() if tag in line and line.endswith(".. " + what))

    def open_files(self):
        out = set()
        fd_dir = "/proc/%d/fd" % self.proc.pid
        for fd in os.listdir(fd_dir):
            try:
                out.add(os.readlink(os.path.join(fd_dir, fd)))
            except OSError:
                pass
        return out

    def stop(self, name):
        _, err = interrupt(self.proc)
        err = err.decode(errors="replace")
        check(self.proc.returncode == 0 and "Sanitizer" not in err,
              "%s gateway ends cleanly (status %r): %s" % (name, self.proc.returncode, err[-3000:]))


class Platform:
    """An access server and its relay."""

    def __init__(self, tmp, name, peers, *relay_args):
        self.tokens = os.path.join(tmp, name + "-tokens.jsonl")
        self.events_path = os.path.join(tmp, name + "-relay.jsonl")
        self.talk_dir = os.path.join(tmp, name + "-talk")
        relay = Peer("media_relay.py", "--tokens", self.tokens, "--events", self.events_path, "--talk-dir",
                     self.talk_dir, *relay_args)
        peers.append(relay)
        self.record = video.Record(os.path.join(tmp, name + "-record.jsonl"))
        scenario = os.path.join(SOURCE_DIR, "tests", "peers", "scenarios", "basic.json")
        access = Peer("access_server.py", "--scenario", scenario, "--tokens", self.tokens, "--record",
                      self.record.path, "--set", "platform.relay.port=%d" % relay.port)
        peers.append(access)
        self.port = access.port

    def events(self, name=None):
        evs = read_json_lines(self.events_path)
        return [e for e in evs if name is None or e.get("event") == name]

    def talk_conns(self):
        return [e["conn"] for e in self.events("request") if e.get("kind") == "talk"]

    def frames_in(self, conn):
        return [e for e in self.events("frame_in") if e["conn"] == conn]

    def recorded(self, conn):
        path = os.path.join(self.talk_dir, "conn-%d.frames" % conn)
        return mf.read_records(path) if os.path.exists(path) else []


def start_talk(port, token, uri="/zenoth/audio/startTalk2"):
    body = api(port, uri, token=token, puid=CAMERA)
    m = TALK_REPLY.fullmatch(body)
    check(m is not None, "%s answers its play id: %r" % (uri.rsplit("/", 1)[-1], body))
    return m.group(1).decode() if m else ""


def api_from(port, headers, uri, **params):
    """The body of one API call sent with a browser's headers (name -> value)."""
    head = "".join("%s: %s\r\n" % kv for kv in headers.items())
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(("GET %s?%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s\r\n" % (uri, q(**params), port, head)).encode())
        return read_answer(s)[1]


def connected(page, play, count=1, limit=HANG_GUARD):
    return wait_until(lambda: [s for _, s, _ in page.events(play)].count(2) >= count, limit)


def size(path):
    return os.path.getsize(path) if os.path.exists(path) else 0


def quiet(sizes, still_s, limit):
    """Waits until sizes() has stood still for still_s seconds; False after limit seconds."""
    end = time.monotonic() + limit
    last, since = sizes(), time.monotonic()
    while time.monotonic() < end:
        time.sleep(0.05)
        now = sizes()
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= still_s:
            return True
    return False


def talk_checks(gw, plat, speech, card, tone_pcm):
    token = video.login(gw.port, plat.port)
    page = video.Page(gw.port, token)
    t0 = time.time()
    play = start_talk(gw.port, token)
    check(connected(page, play), "PlayEvent 2 on the WebSocket")
    t_connected = time.monotonic_ns()
    speech_s = len(speech) / RATE
    # The speech plays from the capture's open, which a loaded machine makes late: wait for
    # the frames to stop (the silence after the speech lasts 3 s) rather than for a time.
    time.sleep(max(0.0, t0 + speech_s - time.time()))
    conns = plat.talk_conns()
    check(len(conns) == 1, "one talk channel at the relay (%d)" % len(conns))
    conn = conns[-1] if conns else 0
    check(quiet(lambda: len(plat.frames_in(conn)), 1.0, 20), "the frames stop")
    t_stop = time.monotonic_ns()
    got = plat.frames_in(conn)
    numbers = [e["number"] for e in got]
    check(len(got) >= 40 and numbers == list(range(1, len(got) + 1)),
          "frames numbered 1, 2, 3 ... without a gap (%d frames, %s ... %s)" % (len(got), numbers[:3], numbers[-2:]))
    check(all(e["type"] == 2 and e["length"] == 516 for e in got), "every frame is audio of 516 bytes")
    arrivals = [e["t"] for e in got]
    # Frames come every 60 ms while the speech goes on (silence frames are not sent).
    steps = [b - a for a, b in zip(arrivals, arrivals[1:]) if b - a < 0.3]
    median = float(np.median(steps)) * 1000 if steps else 0
    check(55 <= median <= 65, "a frame about every 60 ms (median %.1f ms)" % median)
    recorded = plat.recorded(conn)
    stamps = [int.from_bytes(f[4:8], "little") for f in recorded]
    check(len(recorded) == len(got) and stamps and stamps[0] % 15 == 0 and
          all(b - a == 15 for a, b in zip(stamps, stamps[1:])),
          "timestamps 0, 15, 30 ... (a later start, a multiple of 15, when frames were captured before the "
          "channel was up): %s ... %s" % (stamps[:3], stamps[-2:]))
    check(all(f[28] == 3 and f[12:14] == (488).to_bytes(2, "little") for f in recorded), "G.711 A-law sub-frames")
    coded = os.path.join(gw.dir, "talk.alaw")
    with open(coded, "wb") as f:
        f.write(b"".join(fr[36:516] for fr in recorded))
    heard = np.frombuffer(subprocess.run(["ffmpeg", "-v", "error", "-f", "alaw", "-ar", str(RATE), "-ac", "1", "-i",
                                          coded, "-f", "s16le", "-"], check=True, capture_output=True).stdout, "<i2")
    corr = envelope_correlation(speech, heard)
    check(corr >= 0.8, "the relay hears the speech: envelope correlation %.3f" % corr)
    # Frame k (stamp 15 k) holds the capture's 60 ms from 0.06 k s on.
    last = (stamps[-1] // 15 + 1) * 0.06 if stamps else 0
    check(speech_s - 0.5 <= last <= speech_s + 1.0 + 0.12,
          "frames stop within 1 s of silence (the last ends %.2f s into the capture, speech ends at %.2f s)"
          % (last, speech_s))

    # The relay's tone out of the speaker file.
    played = np.fromfile(card["speaker"], "<i2")
    gaps = playback_gaps(read_card_log(card["speaker_log"]), t_connected, t_stop)
    check(len(played) > 2.5 * RATE, "the talk played %.2f s of the device's audio" % (len(played) / RATE))
    if len(played) > 2.5 * RATE:
        freq, level = aj.tone(played[RATE // 2:RATE // 2 + 2 * RATE], RATE)
        _, want = aj.tone(tone_pcm[:2 * RATE], RATE)
        check(abs(freq - TONE_HZ) <= 1.0 and abs(level - want) <= 1.0,
              "the tone plays at %.2f Hz and %.2f dBFS (sent %.2f dBFS)" % (freq, level, want))
    check(gaps[1:] == [] or max(gaps[1:]) <= 0.400,
          "no gap over 400 ms after the start (largest %.0f ms)" % (max(gaps[1:] or [0]) * 1000))

    # stopPlay2 closes microphone and speakers once, and the sound card's files. The speakers
    # are closed before the answer, and the card drops what it still holds: the speaker file
    # grows no more once the answer has come, however long the stop took.
    check(api(gw.port, "/zenoth/stopPlay2", token=token, playID=play) == b'{"msg":"OK"}', "stopPlay2")
    stopped_bytes = size(card["speaker"])
    check(wait_until(lambda: gw.closes(play, "Sorvel_Close") == 1 and gw.closes(play, "Tulvar_Close") == 1)
          and gw.closes(play, "Sorvel_Close") == 1, "stopPlay2 closes capture and playback once each")
    check(wait_until(lambda: not ({card["mic"], card["speaker"]} & gw.open_files())),
          "the sound card's files are closed")
    time.sleep(0.3)
    check(size(card["speaker"]) == stopped_bytes, "nothing plays after the stop (%d bytes more)"
          % (size(card["speaker"]) - stopped_bytes))

    # A call: frames reach the relay, the device's audio is not played.
    before, log_before = size(card["speaker"]), len(read_card_log(card["speaker_log"]))
    call = start_talk(gw.port, token, "/zenoth/audio/startCall2")
    check(connected(page, call), "the call connects")
    conn = plat.talk_conns()[-1]
    wait_until(lambda: len(plat.frames_in(conn)) >= 15, 20)
    n = len(plat.frames_in(conn))
    check(n >= 15, "the call's frames reach the relay (%d)" % n)
    check(size(card["speaker"]) == before and len(read_card_log(card["speaker_log"])) == log_before,
          "a call plays nothing of what the device sends")
    check(api(gw.port, "/zenoth/stopPlay2", token=token, playID=call) == b'{"msg":"OK"}', "stopPlay2 of the call")
    check(wait_until(lambda: gw.closes(call, "Sorvel_Close") == 1) and gw.closes(call, "Tulvar_Close") == 0,
          "the call closes its capture once and has no playback")

    # The WebSocket's close ends the session's talk.
    play = start_talk(gw.port, token)
    check(connected(page, play), "a second talk connects")
    page.close()
    check(wait_until(lambda: gw.closes(play, "Sorvel_Close") == 1 and gw.closes(play, "Tulvar_Close") == 1),
          "the WebSocket's close closes capture and playback once each")
    check(wait_until(lambda: not ({card["mic"], card["speaker"]} & gw.open_files())),
          "the sound card's files are closed again")


def retry_checks(gw, plat):
    token = video.login(gw.port, plat.port)
    page = video.Page(gw.port, token)
    play = start_talk(gw.port, token)
    ok = connected(page, play, 2, 25)
    ev = page.events(play)
    check(ok, "the relay's drop is followed by a new channel: %r" % [(s, e) for _, s, e in ev])
    fail = next((x for x in ev if x[1] == 4), None)
    again = next((x for x in ev if x[1] == 1 and fail and x[0] > fail[0]), None)
    if fail and again:
        # The 4 s itself is measured on the injected clock (test_play_talk.cpp); the page's
        # events, which a loaded machine delivers late, show a wait of about 4 s.
        check(3.0 <= again[0] - fail[0] <= 8.0,
              "PlayEvent 1 about 4 s after the failure (%.2f s)" % (again[0] - fail[0]))
    else:
        check(False, "PlayEvent 4, then PlayEvent 1 of the retry")
    conns = plat.talk_conns()
    check(wait_until(lambda: len(plat.talk_conns()) >= 2 and len(plat.frames_in(plat.talk_conns()[1])) >= 5, 20),
          "frames on the second channel")
    conns = plat.talk_conns()
    first = [e["number"] for e in plat.frames_in(conns[0])]
    second = [e["number"] for e in plat.frames_in(conns[1])] if len(conns) > 1 else []
    check(first and second and first == list(range(1, len(first) + 1)) and
          second == list(range(first[-1] + 1, first[-1] + 1 + len(second))),
          "the numbers go on across the retry (%s ... %s, then %s ...)" % (first[:2], first[-1:], second[:3]))
    api(gw.port, "/zenoth/stopPlay2", token=token, playID=play)
    page.close()


def cycle_checks(gw, plat, rounds=50):
    """Talks started and ended every way while the relay drops its channels."""
    token = video.login(gw.port, plat.port)
    page = video.Page(gw.port, token)
    started, ended, plays = 0, 0, []
    for i in range(rounds):
        play = start_talk(gw.port, token) if i % 7 else start_talk(gw.port, token, "/zenoth/audio/startCall2")
        if not play:
            continue
        started += 1
        plays.append((play, i % 7 != 0))
        time.sleep(0.04 * (i % 9))
        if i % 10 == 9:
            page.close()  # the WebSocket's close ends the play
            ended += wait_until(lambda: api(gw.port, "/zenoth/stopPlay2", token=token, playID=play) ==
                                      b'{"errcode": -1101,"msg": "err"}')
            token = video.login(gw.port, plat.port)
            page = video.Page(gw.port, token)
        else:
            ended += api(gw.port, "/zenoth/stopPlay2", token=token, playID=play) == b'{"msg":"OK"}'
    page.close()
    check(started == rounds and ended == rounds, "every play of the cycles started and ended (%d, %d of %d)"
          % (started, ended, rounds))
    once = wait_until(lambda: all(gw.closes(p, "Sorvel_Close") == 1 and gw.closes(p, "Tulvar_Close") == int(talk)
                                        for p, talk in plays))
    check(once, "each closed its capture once, and each talk its playback once")


def video_sound_checks(gw, live, vod, card, source, tone_pcm):
    token = video.login(gw.port, live.port)
    page = video.Page(gw.port, token)
    play = video.start_video(gw.port, token)
    result = {}
    reader = threading.Thread(target=lambda: result.update(zip(("md5s", "errors"), video.decode(
        "http://127.0.0.1:%d/stream2.flv?playID=%s" % (gw.port, play), 175))), daemon=True)
    reader.start()
    check(connected(page, play), "the live play connects")
    time.sleep(1.5)
    check(size(card["speaker"]) == 0, "a live play is silent until its audio is switched on")
    check(api(gw.port, "/zenoth/enablePlayAudio", token=token, playID=play, enable=1) == b'{"msg":"OK"}',
          "enablePlayAudio 1")
    wait_until(lambda: size(card["speaker"]) >= 1.5 * RATE * 2, 20)
    on = size(card["speaker"])
    check(on >= 1.5 * RATE * 2, "then the tone plays (%.2f s)" % (on / 2 / RATE))
    check(api(gw.port, "/zenoth/enablePlayAudio", token=token, playID=play, enable=0) == b'{"msg":"OK"}',
          "enablePlayAudio 0")
    # What the device already holds plays out; a loaded machine may take its time over it.
    quiet(lambda: size(card["speaker"]), 0.5, 10)
    off = size(card["speaker"])
    time.sleep(1.0)
    check(size(card["speaker"]) == off, "and 0 stops it (%.2f s played after the switch)" % ((off - on) / 2 / RATE))
    played = np.fromfile(card["speaker"], "<i2")
    if len(played) >= RATE:
        freq, level = aj.tone(played[RATE // 4:RATE], RATE)
        _, want = aj.tone(tone_pcm[:RATE], RATE)
        check(abs(freq - TONE_HZ) <= 1.0 and abs(level - want) <= 1.0,
              "the live play's sound is the tone: %.2f Hz at %.2f dBFS (sent %.2f dBFS)" % (freq, level, want))
    reader.join(60)
    md5s, errors = result.get("md5s", []), result.get("errors", "no result")
    check(len(md5s) == 175 and video.contiguous(md5s, source) and errors == "",
          "the FLV pictures are the clip's (%d, %r)" % (len(md5s), errors[-300:]))
    api(gw.port, "/zenoth/stopPlay2", token=token, playID=play)
    page.close()

    # A recorded file plays its sound from the start.
    token = video.login(gw.port, vod.port)
    page = video.Page(gw.port, token)
    before = size(card["speaker"])
    body = api(gw.port, "/zenoth/vodCloudFile2", token=token, id="file-7", path="/cloud/a.mp4")
    m = re.fullmatch(rb'\{"msg":"OK", "playID":"([0-9a-f]{32})", "type":1\}', body)
    check(m is not None, "vodCloudFile2 reply: %r" % body)
    play = m.group(1).decode() if m else ""
    reader = video.StreamReader(gw.port, "/stream2.flv?playID=" + play)
    check(connected(page, play), "the recorded play connects")
    # 3 s of pictures at least; the sound may take longer to reach 2 s on a loaded machine.
    played_from = time.monotonic()
    wait_until(lambda: size(card["speaker"]) - before >= 2.0 * RATE * 2, 20)
    time.sleep(max(0.0, played_from + 3.0 - time.monotonic()))
    grown = size(card["speaker"]) - before
    check(grown >= 2.0 * RATE * 2, "a recorded file plays its sound from the start (%.2f s)" % (grown / 2 / RATE))
    played = np.fromfile(card["speaker"], "<i2")[before // 2:]
    if len(played) >= RATE:
        freq, _ = aj.tone(played[RATE // 4:RATE], RATE)
        check(abs(freq - TONE_HZ) <= 1.0, "the recorded file's sound is the tone (%.2f Hz)" % freq)
    flv = reader.close()
    pictures, errors = video.decode_bytes(flv, gw.dir)
    check(pictures >= 60 and errors == "", "the recorded pictures decode (%d, %r)" % (pictures, errors[-300:]))
    api(gw.port, "/zenoth/stopPlay2", token=token, playID=play)
    page.close()


def no_device_checks(gw, plat, source):
    token = video.login(gw.port, plat.port)
    page = video.Page(gw.port, token)
    for uri in ("/zenoth/audio/startTalk2", "/zenoth/audio/startCall2"):
        t = time.monotonic()
        body = api(gw.port, uri, token=token, puid=CAMERA)
        took = time.monotonic() - t
        # At once: no wait for a device or the platform (a hang guard, generous for a loaded machine).
        check(body == REFUSED_4 and took < 3.0, "%s without sound devices: %r in %.2f s" % (uri, body, took))
    check(not plat.record.texts("C_SCHEDULER_StartTalk"), "no play kept: nothing was asked of the platform")
    play = video.start_video(gw.port, token)
    md5s, errors = video.decode("http://127.0.0.1:%d/stream2.flv?playID=%s" % (gw.port, play), 30)
    check(len(md5s) == 30 and video.contiguous(md5s, source) and errors == "",
          "video streams without sound devices (%d, %r)" % (len(md5s), errors[-300:]))
    page.close()


def card_opens(card):
    """The opens the sound card recorded: one line each."""
    if not os.path.exists(card["opens"]):
        return []
    with open(card["opens"]) as f:
        return [line.split()[1] for line in f if line.strip()]


def microphone_checks(gw, plat, card):
    """A gateway whose microphone_origins names the platform's page only."""
    token = video.login(gw.port, plat.port)
    page = video.Page(gw.port, token)
    refused = (("another page", {"Origin": "https://hostile.example", "Sec-Fetch-Site": "cross-site"},
                "the page https://hostile.example"),
               ("an opaque origin", {"Origin": "null", "Sec-Fetch-Site": "cross-site"}, "the page null"),
               ("a page that sent no Origin", {"Sec-Fetch-Site": "cross-site", "Referer": PLATFORM_PAGE + "/talk"},
                "a page that sent no Origin"))
    opens_before = len(card_opens(card))
    for what, headers, named in refused:
        for uri in ("/zenoth/audio/startTalk2", "/zenoth/audio/startCall2"):
            body = api_from(gw.port, headers, uri, token=token, puid=CAMERA)
            check(body == REFUSED_MIC, "%s: %s is refused (%r)" % (what, uri.rsplit("/", 1)[-1], body))
        # The refusal is logged before it is answered; the wait only guards a slow disk.
        check(wait_until(lambda: any(named in line and "microphone_origins" in line
                                     for line in gw.log().splitlines()), 10),
              "%s: the log names %r and the setting" % (what, named))
    check(len(card_opens(card)) == opens_before, "the refused pages opened no sound device (%r)"
          % card_opens(card)[opens_before:])
    check(not plat.record.texts("C_SCHEDULER_StartTalk"), "the refused pages asked nothing of the platform")

    # The platform's page and a local program talk.
    for what, headers in (("the platform's page", {"Origin": PLATFORM_PAGE, "Sec-Fetch-Site": "cross-site"}),
                          ("a local program", {})):
        body = api_from(gw.port, headers, "/zenoth/audio/startTalk2", token=token, puid=CAMERA)
        m = TALK_REPLY.fullmatch(body)
        check(m is not None, "%s: startTalk2 answers its play id (%r)" % (what, body))
        if not m:
            continue
        play = m.group(1).decode()
        check(connected(page, play), "%s: the talk connects" % what)
        conn = plat.talk_conns()[-1] if plat.talk_conns() else -1
        check(wait_until(lambda: len(plat.frames_in(conn)) >= 5, 20), "%s: speech reaches the relay" % what)
        check("capture" in card_opens(card)[opens_before:], "%s: the microphone was opened" % what)
        opens_before = len(card_opens(card))
        check(api(gw.port, "/zenoth/stopPlay2", token=token, playID=play) == b'{"msg":"OK"}', "%s: stopPlay2" % what)
    page.close()


def any_page_checks(gw, plat):
    """A gateway whose microphone_origins is "*": any page may call."""
    token = video.login(gw.port, plat.port)
    page = video.Page(gw.port, token)
    for what, headers in (("any page", {"Origin": "https://hostile.example"}),
                          ("a page that sent no Origin", {"Sec-Fetch-Site": "cross-site"})):
        body = api_from(gw.port, headers, "/zenoth/audio/startCall2", token=token, puid=CAMERA)
        m = TALK_REPLY.fullmatch(body)
        check(m is not None, "with *, %s may call (%r)" % (what, body))
        if m:
            play = m.group(1).decode()
            check(connected(page, play), "with *, %s: the call connects" % what)
            api(gw.port, "/zenoth/stopPlay2", token=token, playID=play)
    page.close()


def main():
    plugin = sys.argv[1]
    if not BIN_DIR:
        print("TW_BIN_DIR is not set")
        return 1
    tmp = tempfile.mkdtemp(prefix="tarnway_talk_")
    peers, gateways = [], []
    try:
        speech = speech_pcm(tmp)
        mic = os.path.join(tmp, "mic.raw")
        # Speech, silence, and the speech twice more for the later talks.
        gap = np.zeros(int(SILENCE_S * RATE), "<i2")
        np.concatenate([speech, gap, speech, gap, speech]).astype("<i2").tofile(mic)
        # A tone whose loop joins without a jump: 3 s is a whole number of periods and of frames.
        tone_frames, _, tone_raw = audio_clips.make("g711a", TONE_HZ, 3)
        tone_pcm = np.frombuffer(tone_raw, "<i2")
        tone = os.path.join(tmp, "tone.rec")
        mf.write_records(tone, tone_frames)
        # A clip of 2.4 s with 2.4 s of the tone between its pictures.
        clip = clips.make_h264(os.path.join(tmp, "clip.h264"), seconds=2.4)
        clip_tone, _, clip_tone_raw = audio_clips.make("g711a", TONE_HZ, 2.4)
        clip_sound = os.path.join(tmp, "clip-tone.rec")
        mf.write_records(clip_sound, clip_tone)
        src = subprocess.run(["ffmpeg", "-hide_banner", "-v", "error", "-i", clip, "-f", "framemd5", "-"],
                             capture_output=True, check=True)
        source = [line.split(b",")[-1].strip().decode() for line in src.stdout.splitlines()
                  if line and not line.startswith(b"#")]

        talk_plat = Platform(tmp, "talk", peers, "--talk-audio", tone, "--talk-loop", "100")
        # Drops the first channel only: the retry's channel then lasts until the speech
        # comes again (a channel dropped after 15 frames would end in the silence after it).
        drop_plat = Platform(tmp, "drop", peers, "--talk-audio", tone, "--talk-loop", "100", "--talk-close-after", "15",
                             "--talk-close-conns", "1")
        flaky_plat = Platform(tmp, "flaky", peers, "--talk-audio", tone, "--talk-loop", "100", "--talk-close-after", "3")
        mic_plat = Platform(tmp, "mic", peers, "--talk-audio", tone, "--talk-loop", "100")
        live_plat = Platform(tmp, "live", peers, "--clip", clip, "--codec", "h264", "--clip-audio", clip_sound,
                             "--loop", "1000")
        vod_plat = Platform(tmp, "vod", peers, "--clip", clip, "--codec", "h264", "--clip-audio", clip_sound,
                            "--mode", "recorded", "--loop", "40")

        def card(name, capture=None):
            files = {"speaker": os.path.join(tmp, name + "-speaker.raw"),
                     "speaker_log": os.path.join(tmp, name + "-speaker.log"), "mic": capture or "",
                     "opens": os.path.join(tmp, name + "-opens.log")}
            rc = Asoundrc(plugin).paced_pcm("speaker", playback_file=files["speaker"], log=files["speaker_log"],
                                            open_log=files["opens"])
            rc.paced_pcm("mic", capture_file=capture, open_log=files["opens"])
            rc.text += ('pcm.!default {\n  type asym\n  playback.pcm { type plug slave.pcm "speaker" }\n'
                        '  capture.pcm { type plug slave.pcm "mic" }\n}\n')
            return rc, files

        rc, talk_card = card("talk", mic)
        gw = Gateway(tmp, "talk", rc)
        gateways.append((gw, "talk"))
        if gw.proc.poll() is None:
            talk_checks(gw, talk_plat, speech, talk_card, tone_pcm)
            retry_checks(gw, drop_plat)
            cycle_checks(gw, flaky_plat)

        rc, mic_card = card("mic", mic)
        gw = Gateway(tmp, "mic", rc, conf="microphone_origins = %s, http://other.example\n" % PLATFORM_PAGE.upper())
        gateways.append((gw, "mic"))
        if gw.proc.poll() is None:
            microphone_checks(gw, mic_plat, mic_card)

        # The video gateway lets any page use the microphone, which its sound checks do not mind.
        rc, video_card = card("video")
        gw = Gateway(tmp, "video", rc, env={"TARNWAY_MICROPHONE_ORIGINS": "*"})
        gateways.append((gw, "video"))
        if gw.proc.poll() is None:
            video_sound_checks(gw, live_plat, vod_plat, video_card, source, np.frombuffer(clip_tone_raw, "<i2"))
            any_page_checks(gw, talk_plat)

        gw = Gateway(tmp, "nodevice", Asoundrc().no_sound_card())
        gateways.append((gw, "nodevice"))
        if gw.proc.poll() is None:
            no_device_checks(gw, live_plat, source)

        for gw, name in gateways:
            gw.stop(name)
        tokens = set()
        for plat in (talk_plat, drop_plat, flaky_plat):
            tokens |= {r["token"] for r in read_json_lines(plat.tokens) if r.get("token")}
        logs = "".join(gw.log() for gw, _ in gateways)
        check(tokens and not any(t in logs for t in tokens), "media tokens kept out of the log (%d)" % len(tokens))
    finally:
        clean_up(tmp, [gw.proc for gw, _ in gateways], peers)
    return report()


if __name__ == "__main__":
    sys.exit(main())
