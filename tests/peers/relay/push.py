"""The relay's side of a device's pushed media and talk (tokens the access server issues with
its push-mode commands, or --token T:KIND):

- "pushmedia": the device pushes video (type 1), audio (2), raw GPS (4) and talk echoes (9);
  the relay streams nothing of its own.
- "call", "ptalk", "teamtalk": both ways: the relay sends the frames of --talk-audio as audio
  (type 2) every --talk-pace-ms (--talk-loop times over) and takes the device's speech and
  echoes.
- "talk" (a client's talk or call channel from the scheduler): the same talk audio when
  --talk-audio is given, while what the client sends is recorded as on any channel.

What the device sends is checked and recorded (--push-dir DIR, file "<role>-<conn>.push":
records of u32 LE frame length, u8 frame type, u16 LE frame number, u8 key flag, the frame;
raw GPS as its 32-byte payload): video frames must carry a 40-byte head (producer 1, 30 fps,
codec 3 to 7, reserved bytes 0); audio frames a sound AudioFrameHead with sub-frames (fixed
form) or items (variable form) inside the frame, each with its codec byte and three zeros.
Each frame type but echoes keeps its own frame numbers from 0: a number that does not follow
is a "number_gap" event. Events: video_in, audio_in, echo_in (with ts, bytes 4-7), gps_in (the
fields of the GPS head), talk_out, talk_close, number_gap, violation.

Talk faults: --talk-oversize-at N makes frame number N an audio frame of --talk-oversize-bytes,
--talk-type1-at N a frame of type 1 (the talk audio moves on behind them); --talk-close-after N
ends the channel after N frames (TCP: FIN; UDP: a disconnect datagram), on every talk channel
or, with --talk-close-conns M, on the first M (later ones go on to the end of their audio).
"""
import asyncio
import itertools
import os
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "media"))
import frames as fmt  # noqa: E402

MEDIA_KIND = "pushmedia"
TALK_KINDS = ("call", "ptalk", "teamtalk")
KINDS = (MEDIA_KIND,) + TALK_KINDS
NO_STREAM = ("talk",) + KINDS   # kinds that get none of the relay's own frames


def sends_talk(kind, args):
    """Whether a channel of this kind gets the talk audio: a device's call and talks always,
    a client's talk channel (the scheduler's talk tokens, kind "talk") when --talk-audio
    is given."""
    return kind in TALK_KINDS or (kind == "talk" and bool(args.talk_audio))

RECORD = struct.Struct("<IBHB")


def add_arguments(ap):
    ap.add_argument("--push-dir", help="records of what devices push (see relay/push.py)")
    ap.add_argument("--talk-audio", help="records file of audio frames sent on talk channels")
    ap.add_argument("--talk-pace-ms", type=float, default=60.0)
    ap.add_argument("--talk-loop", type=int, default=1, help="times the talk audio is sent")
    ap.add_argument("--talk-oversize-at", type=int)
    ap.add_argument("--talk-oversize-bytes", type=int, default=1200)
    ap.add_argument("--talk-type1-at", type=int)
    ap.add_argument("--talk-close-after", type=int)
    ap.add_argument("--talk-close-conns", type=int, help="only the first N talk channels are ended")


def read_push_records(path):
    """[{'type', 'number', 'key', 'frame'}] of a push record file."""
    out = []
    with open(path, "rb") as f:
        data = f.read()
    at = 0
    while at + RECORD.size <= len(data):
        n, ftype, number, key = RECORD.unpack_from(data, at)
        at += RECORD.size
        out.append({"type": ftype, "number": number, "key": key, "frame": data[at:at + n]})
        at += n
    return out


def video_problems(frame):
    if len(frame) < 40:
        return ["video frame of %d bytes" % len(frame)]
    v = fmt.parse_video_frame(frame)
    problems = []
    if v["producer"] != 1 or v["rate"] != 30 or not 3 <= v["codec"] <= 7 or v["flags"] != 0:
        problems.append("video head producer %d rate %d codec %d flags %d" % (v["producer"], v["rate"], v["codec"],
                                                                            v["flags"]))
    if frame[9:12] != b"\0\0\0" or frame[19:28] != bytes(9) or frame[30:40] != bytes(10):
        problems.append("video head reserved bytes not zero")
    return problems


def audio_layout(frame):
    """(codec, count, size, problems) of a media audio frame."""
    if len(frame) < 32:
        return None, 0, 0, ["audio frame of %d bytes" % len(frame)]
    size, _ch, _bits, _rate, count, producer, _pcm, _vol = fmt.AUDIO_HEAD.unpack_from(frame, 12)
    problems = [] if producer == 1 else ["producer id %d" % producer]
    codec = frame[28] if count else frame[32]
    if count:
        if size <= 4 or 28 + count * size > len(frame):
            return codec, count, size, problems + ["%d sub-frames of %d bytes in %d" % (count, size, len(frame))]
        for i in range(count):
            at = 28 + i * size
            if frame[at] != codec or frame[at + 1:at + 4] != b"\0\0\0":
                problems.append("sub-frame %d head %s" % (i, frame[at:at + 4].hex()))
        if 28 + count * size != len(frame):
            problems.append("%d bytes after the sub-frames" % (len(frame) - 28 - count * size))
    else:
        at = 28
        while at < len(frame):
            (length,) = struct.unpack_from("<H", frame, at)
            if length < 4 or at + 4 + length > len(frame) or frame[at + 4] != codec or frame[at + 5:at + 8] != bytes(3):
                problems.append("item at %d" % at)
                break
            at += 4 + length
    return codec, count, size, problems


class Recorder:
    """Checks and records what one channel of a device brings; its "push_open" event names
    the channel's kind and resource (from what the token was issued for)."""

    def __init__(self, args, events, role, conn, info):
        self.ev, self.role, self.conn = events, role, conn
        self.next_number = {}
        self.f = None
        name = "%s-%d.push" % (role, conn)
        if args.push_dir:
            os.makedirs(args.push_dir, exist_ok=True)
            self.f = open(os.path.join(args.push_dir, name), "wb")
        info = info or {}
        self._event("push_open", kind=info.get("kind"), res_type=info.get("res_type"), idx=info.get("idx"),
                    file=name)

    def _write(self, ftype, number, key, data):
        if self.f:
            self.f.write(RECORD.pack(len(data), ftype, number, key) + data)
            self.f.flush()

    def _event(self, event, **kw):
        self.ev.write(event, role=self.role, conn=self.conn, **kw)

    def on_frame(self, ftype, number, key, data):
        if ftype != 9:  # an echo carries the number of the talk frame it answers
            want = self.next_number.get(ftype, 0)
            if number != want:
                self._event("number_gap", type=ftype, number=number, expected=want)
            self.next_number[ftype] = (number + 1) & 0xFFFF
        ts = struct.unpack_from("<I", data, 4)[0] if len(data) >= 8 else None
        if ftype == 1:
            for p in video_problems(data):
                self._event("violation", what=p)
            self._event("video_in", number=number, key=key, length=len(data), ts=ts)
        elif ftype in (2, 9):
            codec, count, size, problems = audio_layout(data)
            for p in problems:
                self._event("violation", what=p)
            self._event("audio_in" if ftype == 2 else "echo_in", number=number, length=len(data), ts=ts, codec=codec,
                        count=count, size=size)
        else:
            self._event("violation", what="frame type %d" % ftype)
        self._write(ftype, number, key, data)

    def on_raw(self, payload):
        if len(payload) != 32:
            self._event("violation", what="raw payload of %d bytes" % len(payload))
        else:
            fix, lon, lat, bearing, speed, alt, typ, dist = fmt.GPS_HEAD.unpack(payload)
            self._event("gps_in", fix_time=fix, lon=lon, lat=lat, bearing=bearing, speed=speed, alt=alt, type=typ,
                        distance=dist)
        self._write(4, 0, 1, payload)

    def close(self):
        if self.f:
            self.f.close()
            self.f = None


class TalkSender:
    """The talk audio of one channel, paced; calls send(type, frame, number) per frame."""

    _channels = itertools.count(1)  # talk channels of this relay, TCP and UDP alike

    def __init__(self, args, events, role, conn):
        self.a, self.ev, self.role, self.conn = args, events, role, conn
        self.frames = fmt.read_records(args.talk_audio) if args.talk_audio else []
        self.ordinal = next(TalkSender._channels)

    def _plan(self):
        """[(type, frame)] in the order they go out, faults included."""
        out = [(2, f) for f in self.frames] * max(self.a.talk_loop, 1)
        extra = []
        if self.a.talk_oversize_at is not None and self.frames:
            big = self.frames[0][:28] + bytes(max(self.a.talk_oversize_bytes - 28, 0))
            extra.append((self.a.talk_oversize_at, (2, big)))
        if self.a.talk_type1_at is not None and self.frames:
            extra.append((self.a.talk_type1_at, (1, self.frames[0])))
        for at, item in sorted(extra, key=lambda e: e[0]):  # each lands at its own number
            out.insert(min(at, len(out)), item)
        return out

    async def run(self, send):
        """Sends the plan; True when the channel is to be closed afterwards."""
        start = time.monotonic()
        pace = self.a.talk_pace_ms / 1000.0
        close_after = self.a.talk_close_after
        if self.a.talk_close_conns and self.ordinal > self.a.talk_close_conns:
            close_after = None
        for number, (ftype, frame) in enumerate(self._plan()):
            if close_after is not None and number >= close_after:
                break
            delay = start + number * pace - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)
            if not await send(ftype, frame, number):
                return False
            self.ev.write("talk_out", role=self.role, conn=self.conn, number=number, type=ftype, length=len(frame),
                          fnv=fmt.fnv1a(frame))
        if close_after is not None:
            self.ev.write("talk_close", role=self.role, conn=self.conn)
            return True
        return False
