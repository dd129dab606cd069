#!/usr/bin/python3
"""Pushed media and talk of the producer, end to end.

The access server sends the push-mode commands (its PUSH control command: the relay's IP,
Port, UDPPort and a token the relay accepts); the relay (relay/push.py) takes and checks what
the device pushes and sends talk audio; zrp_media_app plays the application: it writes a
clip's pictures, encoded tones and GPS fixes at their pace when the producer's start
callbacks come, and reads talk audio into a file. Test media are made here with ffmpeg, sox
and opencore-amr (tests/peers/media); ffmpeg's decoders and the project's decoder set
(decode_frames) judge the audio.

Usage: test_zrp_media.py <zrp_media_app> <decode_frames>
"""
import json
import os
import queue
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(HERE, "..", "peers")
sys.path.insert(0, PEERS)
sys.path.insert(0, os.path.join(PEERS, "media"))
from cas.launch import Peer  # noqa: E402
import clips  # noqa: E402
import frames as fmt  # noqa: E402
import tones  # noqa: E402
from relay.push import read_push_records  # noqa: E402

APP = DECODE = None
PPW_HEX = "5a" * 64
# How long a wait for what should come soon may last: it only guards a hang, so it holds on
# a loaded machine under the sanitizers and costs nothing when the event comes.
HANG_GUARD = 30.0
FFMPEG = "/usr/bin/ffmpeg"
M = None  # the test media, made once


class Media:
    """Everything the tests write and send, made at test time."""

    def __init__(self, d):
        self.dir = d
        self.clip = clips.make_h264(os.path.join(d, "clip.h264"))
        with open(self.clip, "rb") as f:
            self.aus = clips.access_units(f.read(), "h264")
        self.video = self.records("video.rec", [bytes([1 if a["key"] else 0]) + a["data"] for a in self.aus])
        self.framemd5 = framemd5(self.clip)
        pcm = tones.sine_pcm(440, 2.0)
        self.audio = {  # codec: (frames, ms per frame, sample rate)
            3: (tones.voice_frames(tones.g711(pcm, "alaw")), 60, 8000),
            4: (tones.voice_frames(tones.g711(pcm, "mulaw")), 60, 8000),
            5: (tones.amr_frames(pcm), 20, 8000),
            6: (tones.aac_frames(tones.sine_pcm(440, 2.0, 16000), 16000), 64, 16000),
        }
        self.audio_files = {c: self.records("audio%d.rec" % c, fr) for c, (fr, _, _) in self.audio.items()}
        # Talk audio the relay sends: 1 kHz G.711 A-law frames and AMR packets of three.
        talk_pcm = tones.sine_pcm(1000, 1.0)
        alaw = fmt.g711a_frames(tones.g711(talk_pcm, "alaw"), talk_pcm, first_ts=500)
        amr = tones.amr_frames(talk_pcm)
        amr_packets = [fmt.MEDIA_HEAD.pack(0, 7000 + i, 1) + fmt.AUDIO_HEAD.pack(18, 1, 16, 80, 3, 1, 320, 9)
                       + b"".join(struct.pack("<B3x", 5) + f for f in amr[i * 3:i * 3 + 3]) for i in range(8)]
        self.talk = [f for pair in zip(alaw[:8], amr_packets) for f in pair]
        self.talk_file = self.records("talk.rec", self.talk)

    def records(self, name, recs):
        path = os.path.join(self.dir, name)
        fmt.write_records(path, recs)
        return path

    def audio_arg(self, idx, codec):
        _, ms, rate = self.audio[codec]
        return "%d:%d:%d:%d:%s" % (idx, codec, ms, rate, self.audio_files[codec])


def framemd5(path, fmt_name="h264"):
    out = subprocess.run([FFMPEG, "-hide_banner", "-loglevel", "error", "-f", fmt_name, "-i", path, "-f", "framemd5",
                          "-"], check=True, capture_output=True, text=True).stdout
    return [line for line in out.splitlines() if not line.startswith("#")]


class Rig:
    """One relay, one access server that knows it, and one zrp_media_app registered there."""

    def __init__(self, app_args=(), relay_args=()):
        self.dir = tempfile.mkdtemp(prefix="zrpmedia")
        self.tokens = os.path.join(self.dir, "tokens.jsonl")
        self.ev_path = os.path.join(self.dir, "relay.jsonl")
        self.push_dir = os.path.join(self.dir, "push")
        self.read_out = os.path.join(self.dir, "read.rec")
        self.peers = []
        self.proc = None
        try:
            self.relay = self._peer("media_relay.py", "--udp-port", "-1", "--tokens", self.tokens, "--events",
                                    self.ev_path, "--push-dir", self.push_dir, "--keepalive-s", "2", *relay_args)
            sc = {"device": {"passwords": {"*": {"password": "devpw"}}, "producer_passwords": {"1": PPW_HEX}},
                  "platform": {"relay": {"ip": "127.0.0.1", "port": self.relay.port}}}
            path = os.path.join(self.dir, "sc.json")
            with open(path, "w") as f:
                json.dump(sc, f)
            self.cas = self._peer("access_server.py", "--scenario", path, "--record",
                                  os.path.join(self.dir, "rec.jsonl"), "--tokens", self.tokens, "--control-port", "0")
            env = dict(os.environ, ZRP_TEST_DEVICE_PASSWORD="devpw", ZRP_PRODUCER_PASSWORD_1=PPW_HEX)
            self.proc = subprocess.Popen([APP, "--port", str(self.cas.port), "--read-out", self.read_out, *app_args],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
            self.events = []
            self.cond = threading.Condition()
            threading.Thread(target=self._read, daemon=True).start()
            self.ctl = socket.create_connection(("127.0.0.1", self.cas.control_port), timeout=60)
            self.ctl_in = self.ctl.makefile("r", encoding="utf-8")
            self.wait("registered", timeout=20)
        except BaseException:
            self.close()
            raise

    def _peer(self, script, *args):
        p = Peer(script, *args)
        self.peers.append(p)
        return p

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("{"):
                with self.cond:
                    self.events.append(json.loads(line))
                    self.cond.notify_all()

    # --- the application ---

    def app_events(self, ev):
        with self.cond:
            return [e for e in self.events if e["ev"] == ev]

    def wait(self, ev, count=1, timeout=15, pred=None):
        end = time.time() + timeout
        with self.cond:
            while True:
                got = [e for e in self.events if e["ev"] == ev and (pred is None or pred(e))]
                if len(got) >= count:
                    return got[count - 1]
                failed = [e for e in self.events if e["ev"] == "failed"]
                if failed:
                    raise AssertionError("device failed: %r" % failed)
                left = end - time.time()
                if left <= 0:
                    raise AssertionError("no %s event (%d of %d)" % (ev, len(got), count))
                self.cond.wait(min(left, 0.2))

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def reads(self):
        """(codec, number, ts, bytes) of each read of the application."""
        if not os.path.exists(self.read_out):
            return []
        return [(r[0], struct.unpack_from("<H", r, 1)[0], struct.unpack_from("<I", r, 3)[0], r[7:])
                for r in fmt.read_records(self.read_out)]

    # --- the access server ---

    def push(self, cmd, res_type="OA", idx=0, **fields):
        fields.update(cmd=cmd, type=res_type, idx=idx)
        self.ctl.sendall(("PUSH last 10 %s\n" % json.dumps(fields)).encode())
        reply = self.ctl_in.readline().strip()
        assert reply.startswith("OK "), reply
        return json.loads(reply[3:])["error"]

    def set_option(self, res_type, idx, optid, value):
        """A set request of the platform: the Error of its Res."""
        text = ('<?xml version="1.0" encoding="utf-8"?><M Type="ComReq"><C Type="S"><Res Type="%s" Idx="%d" '
                'OptID="%s"><Param Value="%s"/></Res></C></M>' % (res_type, idx, optid, value))
        self.ctl.sendall(("ASK last 3 10 %s\n" % text).encode())
        reply = self.ctl_in.readline().strip()
        assert reply.startswith("OK "), reply
        answer = json.loads(reply[3:])["text"]
        return answer.split('Error="', 1)[1].split('"', 1)[0]

    # --- the relay ---

    def relay_events(self, event=None, **match):
        if not os.path.exists(self.ev_path):
            return []
        with open(self.ev_path, encoding="utf-8") as f:
            evs = [json.loads(line) for line in f]
        return [e for e in evs if (event is None or e["event"] == event)
                and all(e.get(k) == v for k, v in match.items())]

    def wait_relay(self, event, count=1, timeout=15, **match):
        end = time.time() + timeout
        while True:
            got = self.relay_events(event, **match)
            if len(got) >= count:
                return got
            if time.time() > end:
                raise AssertionError("relay: %d of %d %s %r" % (len(got), count, event, match))
            time.sleep(0.05)

    def channel(self, kind, res_type=None, idx=None, timeout=15):
        """(role, conn) of the device's channel of that kind and resource."""
        match = {"kind": kind}
        if res_type is not None:
            match.update(res_type=res_type, idx=idx)
        e = self.wait_relay("push_open", timeout=timeout, **match)[-1]
        return e["role"], e["conn"]

    def pushed(self, chan, ftype=None):
        path = os.path.join(self.push_dir, "%s-%d.push" % chan)
        recs = read_push_records(path) if os.path.exists(path) else []
        return [r for r in recs if ftype is None or r["type"] == ftype]

    def wait_pushed(self, chan, ftype, count, timeout=HANG_GUARD):
        """The records of a type on a channel once `count` of them have reached the relay (all
        there are when the time runs out first: it only guards a hang)."""
        end = time.time() + timeout
        while len(self.pushed(chan, ftype)) < count and time.time() < end:
            time.sleep(0.05)
        return self.pushed(chan, ftype)

    def chan_events(self, chan, event):
        return self.relay_events(event, role=chan[0], conn=chan[1])

    def violations(self):
        return self.relay_events("violation")

    def close(self):
        if self.proc:
            if self.proc.poll() is None:
                try:
                    self.command("quit")
                    self.proc.stdin.close()
                except (BrokenPipeError, OSError):
                    pass
                try:
                    self.proc.wait(20)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
            self.proc.stdout.close()
            self.exit_code = self.proc.returncode
        if getattr(self, "ctl", None):
            self.ctl_in.close()
            self.ctl.close()
        for p in reversed(self.peers):
            p.stop()
        if not os.environ.get("ZRP_MEDIA_KEEP"):
            shutil.rmtree(self.dir, ignore_errors=True)


def audio_payloads(frame_list):
    """The sub-frame (or item) payloads of media audio frames, voice heads left on."""
    out = []
    for f in frame_list:
        size, count = struct.unpack_from("<H", f, 12)[0], struct.unpack_from("<H", f, 18)[0]
        if count:
            out += [f[28 + i * size + 4: 28 + (i + 1) * size] for i in range(count)]
        else:
            at = 28
            while at < len(f):
                (length,) = struct.unpack_from("<H", f, at)
                out.append(f[at + 8: at + 4 + length])
                at += 4 + length
    return out


class Base(unittest.TestCase):
    def rig(self, app_args=(), relay_args=()):
        r = Rig(app_args, relay_args)
        self.addCleanup(r.close)
        return r

    def assertTone(self, pcm, what, freq=440):
        got = tones.tone_frequency(pcm)
        self.assertAlmostEqual(got, freq, delta=freq * 0.01, msg="%s: %.1f Hz" % (what, got))

    def assertCleanRelay(self, rig):
        self.assertEqual(rig.violations(), [])
        self.assertEqual(rig.app_events("changed"), [], "a write changed the caller's buffer")


def gps_fixes(path, n=30):
    fixes = [(-122.4194155 + i * 0.0001, 37.7749 + i * 0.00005, 45.5 + i, 12.3, 50.7, 1) for i in range(n)]
    with open(path, "w") as f:
        for x in fixes:
            f.write("%.7f %.7f %g %g %g %d\n" % x)
    return [tuple(float("%.7f" % v) if i < 2 else v for i, v in enumerate(x)) for x in fixes]


class Push(Base):
    """C_RES_StartStream_PushMode on data channels (Wired): video, audio and GPS."""

    def test_video_audio_and_gps_reach_the_relay(self):
        fixes = gps_fixes(os.path.join(M.dir, "fixes.txt"))
        args = ["--cameras", "4", "--gps", "--video", M.video, "--gps-fixes",
                os.path.join(M.dir, "fixes.txt"), "--gps-interval-ms", "100"]
        for idx, codec in enumerate((3, 4, 5, 6)):
            args += ["--audio", M.audio_arg(idx, codec)]
        r = self.rig(args)
        self.assertEqual(r.set_option("GPS", 0, "F_GPS_SendCycle", "1"), "0")
        start = "C_RES_StartStream_PushMode"
        for fields, code in (((start, "IV", 9), 1005), ((start, "ST", 0), 1002),
                             ((start, "IV", 0, {"omit": ["Token"]}), 1004),
                             ((start, "IV", 0, {"set": {"Port": "0"}}), 1004),
                             ((start, "IV", 0, {"set": {"Port": "80a"}}), 1004),
                             ((start, "IA", 0, {"set": {"UDPPort": "65536"}}), 1004),
                             ((start, "IV", 0, {"set": {"Token": "t" * 64}}), 1004)):
            extra = fields[3] if len(fields) > 3 else {}
            self.assertEqual(r.push(*fields[:3], **extra), code, fields)
        for res, idx in (("IV", 0), ("IA", 0), ("IA", 1), ("IA", 2), ("IA", 3), ("GPS", 0)):
            self.assertEqual(r.push(start, res, idx), 0, (res, idx))
        self.assertEqual(r.push(start, "IV", 0), 1012, "a second start on the same resource")
        done = r.wait("video_done", timeout=30)
        self.assertEqual((done["frames"], done.get("r0")), (len(M.aus), len(M.aus)), done)
        for idx in range(4):
            r.wait("audio_done", timeout=30, pred=lambda e, i=idx: e["idx"] == i)
        r.wait("gps_done", timeout=30)
        time.sleep(0.5)
        self.assertEqual([(e["idx"]) for e in r.app_events("start_video")], [0], "cbStartVideo once")
        self.assertEqual(sorted(e["idx"] for e in r.app_events("start_audio")), [0, 1, 2, 3])
        self.assertEqual(len(r.app_events("start_gps")), 1)

        iv = r.channel("pushmedia", "IV", 0)
        # The application has written them all; the last may still be on its way.
        video = r.wait_pushed(iv, 1, len(M.aus))
        self.assertEqual([v["number"] for v in video], list(range(len(M.aus))))
        heads = [fmt.parse_video_frame(v["frame"]) for v in video]
        self.assertEqual([(h["width"], h["height"], h["codec"], h["key"], h["ts"]) for h in heads],
                         [(320, 240, 4, 1 if a["key"] else 0, i * 40) for i, a in enumerate(M.aus)])
        got = os.path.join(r.dir, "got.h264")
        with open(got, "wb") as f:
            f.write(b"".join(h["picture"] for h in heads))
        self.assertEqual(framemd5(got), M.framemd5)

        # Audio on the video channel goes with key flag 0, on the audio inputs as written.
        iv_audio = r.pushed(iv, 2)
        self.assertGreater(len(iv_audio), len(M.audio[3][0]) // 2)
        self.assertEqual({(a["key"], a["frame"][8]) for a in iv_audio}, {(0, 0)})
        self.assertEqual([a["number"] for a in iv_audio], list(range(len(iv_audio))), "audio numbered on its own")
        for chan, codec, what in ((iv, 3, "IV 0"), (r.channel("pushmedia", "IA", 0), 3, "IA 0"),
                                  (r.channel("pushmedia", "IA", 1), 4, "IA 1"),
                                  (r.channel("pushmedia", "IA", 2), 5, "IA 2"),
                                  (r.channel("pushmedia", "IA", 3), 6, "IA 3")):
            with self.subTest(what):
                self.check_audio(r, r.pushed(chan, 2), codec, what)
        self.check_gps(r, fixes)

        r.command("stopvideo 0")
        r.wait("stopped_video")
        r.wait_relay("closed", conn=iv[1], by="client")

        # Leaving the Wired transport closes the video channels; video then goes to the
        # uploader, which takes the request (its receiver, the Port here, never answers).
        self.assertEqual(r.push(start, "IV", 0), 0)
        again = r.wait_relay("push_open", count=2, kind="pushmedia", res_type="IV", idx=0)[-1]
        r.wait("start_video", count=2)
        r.command("vatrans 3")
        r.wait_relay("closed", conn=again["conn"], by="client")
        self.assertEqual(r.push(start, "IV", 0), 0)
        self.assertCleanRelay(r)

    def check_audio(self, r, recs, codec, what):
        frames_in = [x["frame"] for x in recs]
        self.assertGreater(len(frames_in), 5, what)
        head = fmt.AUDIO_HEAD.unpack_from(frames_in[0], 12)
        payloads = audio_payloads(frames_in)
        path = os.path.join(r.dir, "audio.bin")
        if codec in (3, 4):
            self.assertEqual(head[:7], (488, 1, 16, 80, 1, 1, 960), what)
            with open(path, "wb") as f:
                f.write(b"".join(p[4:] for p in payloads))
            pcm = tones.decode_to_pcm(path, "alaw" if codec == 3 else "mulaw", 8000)
            # A channel that connects later takes the stream from where it was.
            src = M.audio[codec][0]
            first = src.index(payloads[0])
            self.assertEqual(payloads, src[first:first + len(payloads)], what)
        elif codec == 5:
            self.assertEqual(head[:7], (18, 1, 16, 80, 3, 1, 320), what)
            self.assertEqual({len(f) for f in frames_in}, {82}, what)
            with open(path, "wb") as f:
                f.write(tones.amr_file(payloads))
            pcm = tones.decode_to_pcm(path, "amr")
            recs_path = os.path.join(r.dir, "amr.rec")
            fmt.write_records(recs_path, frames_in)
            ours = os.path.join(r.dir, "amr.pcm")
            subprocess.run([DECODE, recs_path, ours], check=True, capture_output=True)
            with open(ours, "rb") as f:
                self.assertTone(f.read(), what + " through the decoder set")
        else:
            self.assertEqual(head[:7], (1536, 1, 16, 160, 0, 1, 2048), what)
            self.assertEqual([len(f) for f in frames_in], [12 + 16 + 4 + 4 + len(p) for p in payloads], what)
            with open(path, "wb") as f:
                f.write(b"".join(payloads))
            pcm = tones.decode_to_pcm(path, "aac")
        self.assertTone(pcm, what)

    def check_gps(self, r, fixes):
        r.wait_relay("gps_in", count=2, timeout=HANG_GUARD)  # the last may still be on its way
        gps = r.relay_events("gps_in")
        # 30 fixes over 3 s and a 1 s cycle: a frame at most every 0.7 s (the cycle's timing
        # itself is checked with a shifted tick in zrp_media_test).
        self.assertGreaterEqual(len(gps), 2)
        self.assertLessEqual(len(gps), 3.0 / 0.7 + 1)
        want = {(int(x[0] * 1e7), int(x[1] * 1e7), int(x[2] * 100) & 0xFFFF, int(x[3] * 10), int(x[4]), x[5])
                for x in fixes}
        for e in gps:
            self.assertIn((e["lon"], e["lat"], e["bearing"], e["speed"], e["alt"], e["type"]), want)
        self.assertGreater(sum(e["distance"] for e in gps[1:]), 0)


def expected_reads(sent, form):
    """What the application reads of the frames sent, in order: (codec, number, bytes)."""
    out = []
    for number, f in sent:
        if form.startswith("head"):
            out.append((255, number if "no" in form else 0, f))
        else:
            size, count = struct.unpack_from("<H", f, 12)[0], struct.unpack_from("<H", f, 18)[0]
            for i in range(count):
                at = 28 + i * size
                out.append((f[at], number if "no" in form else 0, f[at + 4: at + size]))
    return out


def expected_echo_ts(sent, form):
    """The timestamp each echo carries: what the form gave the read that received it."""
    if "ts" not in form:
        return [0] * len(sent)
    out, reads = [], 0
    for _, f in sent:
        out.append(1000 + reads)
        reads += 1 if form.startswith("head") else struct.unpack_from("<H", f, 18)[0]
    return out


class TalkBase(Base):
    TRANS = 1  # talk transport: 1 TCP, 2 UDP

    def wait_reads(self, r, count, timeout=15):
        end = time.time() + timeout
        while len(r.reads()) < count and time.time() < end:
            time.sleep(0.05)
        return r.reads()

    def check_reads(self, r, form, sent, reads):
        want = expected_reads(sent, form)
        self.assertEqual(len(reads), len(want), form)
        self.assertEqual([(c, n, b) for c, n, _, b in reads], want, form)

    def check_echoes(self, r, oa, form, sent=None):
        """The echoes on the audio output; sent None: as many of the looped talk audio as came.
        The last echo may still be on its way to the relay: the check waits for as many as were
        sent (one too many still shows in the comparison)."""
        echoes = r.pushed(oa, 9) if sent is None else r.wait_pushed(oa, 9, len(sent))
        if sent is None:
            sent = [(n, M.talk[n % len(M.talk)]) for n in range(len(echoes))]
        self.assertEqual([e["number"] for e in echoes], [n for n, _ in sent], "echoes: " + form)
        self.assertEqual([struct.unpack_from("<I", e["frame"], 4)[0] for e in echoes], expected_echo_ts(sent, form))
        for e, (_, f) in zip(echoes, sent):
            self.assertEqual(e["frame"][:4] + e["frame"][8:], f[:4] + f[8:], "the echo is the frame received")

    def speech(self, r, chan, codec):
        """The tone the application spoke on a channel, decoded by ffmpeg."""
        payloads = audio_payloads([x["frame"] for x in r.pushed(chan, 2)])
        self.assertGreater(len(payloads), 3)
        path = os.path.join(r.dir, "speech.bin")
        with open(path, "wb") as f:
            if codec == 5:
                f.write(tones.amr_file(payloads))
            else:
                f.write(b"".join(p[4:] for p in payloads))
        return tones.decode_to_pcm(path, "amr" if codec == 5 else "alaw", None if codec == 5 else 8000)

    def grows(self, count, timeout=HANG_GUARD):
        """Whether the count goes up within the time."""
        before = count()
        end = time.time() + timeout
        while time.time() < end:
            time.sleep(0.05)
            if count() > before:
                return True
        return False

    def stays(self, count, quiet=0.6, timeout=HANG_GUARD):
        """Whether the count comes to rest (what was on its way has arrived) and then stays
        put for `quiet` seconds; one that keeps going up never does."""
        end = time.time() + timeout
        last, since = count(), time.time()
        while time.time() < end:
            time.sleep(0.05)
            now = count()
            if now != last:
                last, since = now, time.time()
            elif time.time() - since >= quiet:
                return True
        return False


class TalkTCP(TalkBase):
    """Talk both ways: reads byte for byte, echoes, speech, the talk flags, the stop."""
    FORM = "head_tsno"

    def test_talk(self):
        r = self.rig(["--talk-trans", str(self.TRANS), "--read", self.FORM, "--audio", M.audio_arg(0, 3),
                      "--audio-loop"], ["--talk-audio", M.talk_file, "--talk-pace-ms", "20", "--talk-loop", "40"])
        self.assertEqual(r.push("C_RES_StartStream_PushMode", "OA", 0), 0)
        oa = r.channel("pushmedia", "OA", 0)
        # An IP that is no address is refused before a channel is made: the next start is the first.
        self.assertEqual(r.push("C_OA_StartTalk_PushMode", "OA", 0, set={"IP": "not an ip"}), 1006)
        self.assertEqual(r.push("C_OA_StartTalk_PushMode", "OA", 0), 0)
        self.assertEqual(r.push("C_OA_StartTalk_PushMode", "OA", 0), 1012)
        r.wait("start_read")
        talk = r.channel("ptalk")
        sent = list(enumerate(M.talk))
        reads = self.wait_reads(r, len(expected_reads(sent, self.FORM)))
        self.check_reads(r, self.FORM, sent, reads[:len(expected_reads(sent, self.FORM))])
        time.sleep(0.3)
        self.check_echoes(r, oa, self.FORM)
        self.assertTone(self.speech(r, talk, 3), "speech on the talk channel")

        talk_in = lambda: len(r.pushed(talk, 2))
        oa_in = lambda: len(r.pushed(oa, 2))
        r.command("ZRP_DisableTalkSpeak")
        self.assertTrue(self.stays(talk_in), "speak off: nothing on the talk channel")
        self.assertTrue(self.grows(oa_in), "the audio output still gets the audio")
        r.command("ZRP_EnableTalkSpeak")
        self.assertTrue(self.grows(talk_in))
        r.command("ZRP_DisableTalkPlay")
        self.assertTrue(self.stays(lambda: len(r.reads())), "play off: nothing reaches the application")
        r.command("ZRP_EnableTalkPlay")
        self.assertTrue(self.grows(lambda: len(r.reads())))

        self.assertEqual(r.push("C_OA_StopTalk", "OA", 0), 0)
        r.wait("talk_disconnect")
        r.wait("read_stopped")
        if self.TRANS == 1:
            r.wait_relay("closed", conn=talk[1], by="client")
        else:
            r.wait_relay("disconnect_in", session=talk[1])
        self.assertEqual(r.push("C_OA_StopTalk", "OA", 0), 0, "a stop without a talk channel")
        self.assertEqual(len(r.app_events("talk_disconnect")), 1)

        # A call takes over the reading; it has no disconnect callback.
        self.assertEqual(r.push("C_OA_StartCall_PushMode", "OA", 0), 0)
        self.assertEqual(r.push("C_OA_StartCall_PushMode", "OA", 0), 1012)
        call = r.channel("call")
        r.wait("start_read", count=2)
        before = len(reads := r.reads())
        time.sleep(0.8)
        after = r.reads()[before:]
        self.assertGreater(len(after), 5)
        self.assertEqual({b for _, _, _, b in after} - {f for _, _, b in expected_reads(sent, self.FORM) for f in [b]},
                         set(), "the call's frames come out as they were sent")
        self.assertEqual(call[0], talk[0])
        self.assertCleanRelay(r)


class TalkUDP(TalkTCP):
    TRANS = 2
    FORM = "sub_tsno"


class TalkFaultsTCP(TalkBase):
    """An oversized frame is dropped, a frame of type 1 is not taken or echoed, and the relay
    ending the channel calls cbTalkDisconnect."""

    def test_faults_and_relay_close(self):
        r = self.rig(["--talk-trans", str(self.TRANS), "--read", "head_no", "--read-buf", "1024"],
                     ["--talk-audio", M.talk_file, "--talk-pace-ms", "30", "--talk-oversize-at", "2",
                      "--talk-type1-at", "4", "--talk-close-after", "9"])
        self.assertEqual(r.push("C_RES_StartStream_PushMode", "OA", 0), 0)
        oa = r.channel("pushmedia", "OA", 0)
        self.assertEqual(r.push("C_OA_StartTalk_PushMode", "OA", 0), 0)
        r.wait("talk_disconnect", timeout=20)
        stopped = r.wait("read_stopped")
        # Numbers 0..8: t0 t1 BIG t2 TYPE1 t3 t4 t5 t6.
        sent = [(0, M.talk[0]), (1, M.talk[1]), (3, M.talk[2]), (5, M.talk[3]), (6, M.talk[4]), (7, M.talk[5]),
                (8, M.talk[6])]
        self.check_reads(r, "head_no", sent, r.reads())
        self.assertEqual(stopped["too_big"], 1)
        self.check_echoes(r, oa, "head_no", sent)
        self.assertCleanRelay(r)


class TalkFaultsUDP(TalkFaultsTCP):
    TRANS = 2


class TeamTalkTCP(TalkBase):
    """Team talk: the ChData of the chosen codec, sub-frames read, an end of stream per
    section, the team flags, the token, the platform's stop."""

    def test_team_talk(self):
        r = self.rig(["--talk-trans", str(self.TRANS), "--audio-alg", "5", "--read", "sub_no",
                      "--audio", M.audio_arg(0, 5), "--audio-loop"],
                     ["--talk-audio", M.talk_file, "--talk-pace-ms", "20", "--talk-loop", "40"])
        self.assertEqual(r.push("C_OA_StartTeamTalk_PushMode", "OA", 0), 0)
        r.wait("start_read")
        team = r.channel("teamtalk")
        request = r.relay_events("request" if self.TRANS == 1 else "udp_request", kind="teamtalk")
        self.assertEqual(request[0]["chdata_xml"], '<ChData><RecvAudio Producer="1" Alg="AMR" /></ChData>')
        sent = list(enumerate(M.talk))
        n = len(expected_reads(sent, "sub_no"))
        self.check_reads(r, "sub_no", sent, self.wait_reads(r, n)[:n])
        self.assertTone(self.speech(r, team, 5), "speech on the team-talk channel")
        r.command("token")
        self.assertEqual(len(r.wait("token")["token"]), 32)

        eos = lambda: [e for e in r.relay_events("eos_in") if e.get("conn", e.get("session")) == team[1]]
        for section in (1, 2):
            r.command("sectionend")
            end = time.time() + 10
            while len(eos()) < section and time.time() < end:
                time.sleep(0.05)
        self.assertEqual(len(eos()), 2, "an end of stream per section")

        team_in = lambda: len(r.pushed(team, 2))
        r.command("ZRP_DisableTeamSpeak")
        self.assertTrue(self.stays(team_in))
        r.command("ZRP_EnableTeamSpeak")
        self.assertTrue(self.grows(team_in))
        r.command("ZRP_DisableTeamPlay")
        self.assertTrue(self.stays(lambda: len(r.reads())))
        r.command("ZRP_EnableTeamSPlay")
        self.assertTrue(self.grows(lambda: len(r.reads())))

        self.assertEqual(r.push("C_OA_StopTeamTalk", "OA", 0), 0)
        r.wait("teamtalk_disconnect")
        r.command("token")
        self.assertEqual(r.wait("token", count=2)["result"], 1)
        self.assertCleanRelay(r)


class TeamTalkUDP(TeamTalkTCP):
    TRANS = 2


class AppTalk(TalkBase):
    """ZRP_StartTalk and ZRP_StopTalk of the application."""

    def test_start_and_stop(self):
        r = self.rig(["--talk-trans", "1", "--read", "head"],
                     ["--token", "apptalk:ptalk", "--talk-audio", M.talk_file, "--talk-pace-ms", "20"])
        r.command("starttalk 127.0.0.1 %d apptalk" % r.relay.port)
        self.assertEqual(r.wait("starttalk")["result"], 0)
        r.wait("start_read")
        sent = list(enumerate(M.talk))
        self.check_reads(r, "head", sent, self.wait_reads(r, len(sent)))
        r.command("starttalk 127.0.0.1 %d apptalk" % r.relay.port)
        self.assertEqual(r.wait("starttalk", count=2)["result"], -11)
        talk = r.channel("ptalk")
        r.command("stoptalk")
        r.wait("stoptalk")
        r.wait_relay("closed", conn=talk[1], by="client")
        r.command("stoptalk")  # without a channel: only logged
        r.wait("stoptalk", count=2)
        # Nothing listens on the relay's port + 1... unless something does: any failure will do.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            free = s.getsockname()[1]
        r.command("starttalk 127.0.0.1 %d apptalk" % free)
        self.assertLess(r.wait("starttalk", count=3)["result"], 0)
        self.assertEqual(r.app_events("talk_disconnect"), [], "the application's stop has no callback")
        self.assertCleanRelay(r)

    def test_the_wait_lets_the_producer_go_on(self):
        """A talk relay that never answers: the start waits out the channel's set-up time
        while run steps and writes on other threads go on."""
        r = self.rig(["--talk-trans", "2", "--audio", M.audio_arg(0, 3), "--audio-loop"])
        with Peer("media_relay.py", "--udp-port", "-1", "--udp-fault", "silence", "--token", "mute:ptalk") as mute:
            self.assertEqual(r.push("C_RES_StartStream_PushMode", "OA", 0), 0)
            oa = r.channel("pushmedia", "OA", 0)
            r.wait("start_audio")
            r.command("runstats")
            r.wait("runstats")
            before = len(r.pushed(oa, 2))
            r.command("starttalk 127.0.0.1 %d mute" % mute.port)
            started = r.wait("starttalk", timeout=15)
            self.assertEqual(started["result"], -5)
            self.assertGreater(started["ms"], 8000)
            r.command("runstats")
            # A step that waited for the start would take its 8 s; a loaded machine may hold
            # one up for a good part of a second.
            self.assertLess(r.wait("runstats", count=2)["longest_us"], 3000000, "no run step waited for the start")
            self.assertGreater(len(r.pushed(oa, 2)) - before, 100, "audio went on meanwhile")


def voiced(coded, threshold):
    """The detector's judgement of one frame's A-law samples, written from its description."""
    prev, rising, ext = 0, True, []
    for b in coded:
        if len(ext) >= 512:
            break
        v = tones.alaw_expand(b)
        if rising and v < prev:
            ext.append(prev)
            rising = False
        elif not rising and v > prev:
            ext.append(prev)
            rising = True
        prev = v
    if not ext:
        return threshold <= 0
    total = sum(ext)
    mean = abs(total) // len(ext) * (1 if total >= 0 else -1)  # truncated toward zero
    return sum(abs(e - mean) for e in ext) // len(ext) >= threshold


def detector_sends(voice, threshold):
    """Indexes of the written frames the talk channel gets: frame k - 1 goes out when frame k
    is voiced or within 20 frames of the last voiced one; frame 0 has nothing before it."""
    out, hang = [], 0
    for k, v in enumerate(voice):
        if voiced(v[4:], threshold):
            hang, send = 20, True
        elif hang > 0:
            hang, send = hang - 1, True
        else:
            send = False
        if send and k > 0:
            out.append(k - 1)
    return out


class VoiceDetect(TalkBase):
    """Talk audio through the voice detector: tone, silence and noise made by sox."""

    def run_detector(self, threshold):
        seq = [("tone", 8), ("silence", 26), ("noise", 4), ("silence", 24)]
        voice = []
        for kind, n in seq:
            voice += tones.voice_frames(tones.sox_alaw(kind, n * 0.06))[:n]
        path = os.path.join(M.dir, "vad%d.rec" % threshold)
        fmt.write_records(path, voice)
        r = self.rig(["--talk-trans", "1", "--voice-detect", str(threshold), "--audio", "0:3:20:8000:" + path])
        self.assertEqual(r.push("C_OA_StartTalk_PushMode", "OA", 0), 0)
        done = r.wait("audio_done", timeout=20)
        self.assertEqual(done.get("r0"), len(voice), "a connected talk channel alone takes every write")
        talk = r.channel("ptalk")
        want = detector_sends(voice, threshold * 100)
        r.wait_pushed(talk, 2, len(want))
        time.sleep(0.2)  # room for a frame too many to show
        got = r.pushed(talk, 2)
        # Each frame sent is the frame written a call earlier, heads included (but its clock).
        built = [fmt.MEDIA_HEAD.pack(0, k * 20, 1) + fmt.AUDIO_HEAD.pack(488, 1, 16, 80, 1, 1, 960, 100)
                 + struct.pack("<B3x", 3) + v for k, v in enumerate(voice)]
        self.assertEqual([g["frame"][4:] for g in got], [built[k][4:] for k in want])
        self.assertCleanRelay(r)
        return want, len(voice)

    def test_decisions(self):
        want, _ = self.run_detector(4)
        # The tone's frames go (the first only with the second), then 20 silent ones of the
        # hangover; the noise starts it again.
        self.assertEqual(want[:7 + 20], list(range(7 + 20)))
        self.assertNotIn(7 + 20, want)
        self.assertEqual([k for k in want if 7 + 20 < k][:2], [8 + 25, 8 + 26], "the silent frame before the noise")

    def test_threshold_zero_sends_everything(self):
        want, n = self.run_detector(0)
        self.assertEqual(want, list(range(n - 1)))


class Upload(Base):
    """C_RES_StartStream_PushMode with a UDPPort under Adaptive transport: the clip goes through
    the producer's uploader to the upload receiver (tests/peers/upload_receiver.py)."""

    def test_clip_reaches_the_upload_receiver_whole(self):
        d = tempfile.mkdtemp(prefix="zrpupload")
        self.addCleanup(shutil.rmtree, d, True)
        sc, rec, frames = (os.path.join(d, n) for n in ("up.json", "up.jsonl", "frames.rec"))
        with open(sc, "w") as f:
            json.dump({"tokens": {"up-tk": {"name": "camera"}}}, f)
        rx = Peer("upload_receiver.py", "--scenario", sc, "--record", rec, "--frames", frames)
        self.addCleanup(rx.stop)
        r = self.rig(["--va-trans", "3", "--video", M.video])
        self.assertEqual(r.push("C_RES_StartStream_PushMode", "IV", 0,
                                set={"IP": "127.0.0.1", "UDPPort": str(rx.port), "Token": "up-tk"}), 0)
        r.wait("start_video")
        end = time.time() + 30
        got = []
        while time.time() < end and len(got) < len(M.aus):
            time.sleep(0.2)
            got = [x for x in fmt.read_records(frames) if x[0] == 1] if os.path.exists(frames) else []
        self.assertEqual([struct.unpack_from("<H", x, 1)[0] for x in got], list(range(len(M.aus))))
        path = os.path.join(d, "got.h264")
        with open(path, "wb") as f:
            f.write(b"".join(fmt.parse_video_frame(x[3:])["picture"] for x in got))
        self.assertEqual(framemd5(path), M.framemd5)

        # Wired ends the upload stream at the receiver.
        r.command("vatrans 1")
        end = time.time() + 10
        while time.time() < end:
            with open(rec) as f:
                if any(json.loads(line)["ev"] == "stream_end" for line in f):
                    break
            time.sleep(0.1)
        else:
            self.fail("no stream end at the upload receiver")
        self.assertCleanRelay(r)


def main():
    global APP, DECODE, M
    APP, DECODE = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    d = tempfile.mkdtemp(prefix="zrpmediafiles")
    try:
        M = Media(d)
        unittest.main(verbosity=2)
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
