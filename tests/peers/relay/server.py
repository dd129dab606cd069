"""The relay's connections: the opening request and its answer, the stream sent to the
client (a clip at its rate, or as fast as the socket takes it), keepalives, end of stream,
the frames the client sends (recorded), and injected faults."""
import asyncio
import json
import os
import struct
import sys
import time

from . import flood, netlog, push, recorded, unpaced, wire

FAULTS = ("close_before_answer", "close_mid", "stall", "oversize_packet", "oversize_frame", "inter_start",
          "bad_version", "bad_type", "bad_first", "bad_last", "last_without_first", "bad_message",
          "eos_mid_frame", "short_close")


def log(*args):
    print("media_relay:", *args, file=sys.stderr, flush=True)


class Sink:
    """JSON lines, flushed at once so a test can read them while the relay runs."""

    def __init__(self, path):
        self.f = open(path, "a", encoding="utf-8") if path else None

    def write(self, event, **fields):
        if self.f:
            fields.update(event=event, t=round(time.time(), 3))
            self.f.write(json.dumps(fields) + "\n")
            self.f.flush()


class Tokens:
    """Tokens the relay accepts: from the access server's tokens file (read again for
    every request, since tokens are issued while both run) and from the command line."""

    def __init__(self, path, given):
        self.path = path
        self.given = dict(given)

    def kind_of(self, token):
        info = self.info_of(token)
        return info.get("kind", "stream") if info is not None else None

    def info_of(self, token):
        """What the token was issued for (kind, and for a device's pushed media the
        resource: res_type, idx), without the token; None for a token not accepted."""
        if token is None:
            return None
        if token in self.given:
            return {"kind": self.given[token]}
        if self.path and os.path.exists(self.path):
            with open(self.path, encoding="utf-8") as f:
                for line in f:
                    try:
                        rec = json.loads(line)
                    except ValueError:
                        continue
                    if rec.get("token") == token and rec.get("kind") != "push":
                        return {k: v for k, v in rec.items() if k != "token"}
        if not self.path and not self.given:
            return {"kind": "stream"}  # no token source: every token is accepted
        return None


class Relay:
    def __init__(self, args, frames, recording=None, picture=None):
        self.a = args
        self.frames = frames            # [(type, frame bytes)]
        self.recording = recording      # [(type, frame bytes)] of --file, for recorded-file requests
        self.picture = picture          # bytes of --picture, for file-byte requests
        self.tokens = Tokens(args.tokens, [t.split(":", 1) if ":" in t else (t, "stream") for t in args.token])
        self.events = Sink(args.events)
        self.conn_no = 0

    async def serve(self, reader, writer):
        self.conn_no += 1
        conn = Connection(self, self.conn_no, reader, writer)
        try:
            await conn.run()
        except (ConnectionError, asyncio.IncompleteReadError) as e:
            self.events.write("closed", conn=conn.no, by="client", why=str(e))
        except asyncio.CancelledError:
            pass
        except Exception as e:  # a fault of the relay itself: reported, never silent
            log("connection %d: internal error %r" % (conn.no, e))
            self.events.write("error", conn=conn.no, what=repr(e))
        finally:
            conn.close()


class Connection:
    def __init__(self, relay, no, reader, writer):
        self.r = relay
        self.a = relay.a
        self.no = no
        self.reader = reader
        self.writer = writer
        self.ev = relay.events
        self.last_send = time.monotonic()
        self.frames_in = 0
        self.talk = None
        self.push = None
        self.reader_task = None
        self.closed = False
        self.first_byte_sent = False
        self.frames = relay.frames
        self.served = False  # streaming a recorded file: every frame sent is an event
        # A fault hits every connection, or only the first --fault-conns ones.
        self.fault_case = relay.a.fault if not relay.a.fault_conns or no <= relay.a.fault_conns else None

    def close(self):
        if self.reader_task:
            self.reader_task.cancel()
        if self.talk:
            self.talk.close()
        if self.push:
            self.push.close()
        if not self.closed:
            self.closed = True
            self.writer.close()

    async def send(self, data):
        self.writer.write(data)
        await self.writer.drain()
        self.last_send = time.monotonic()

    async def run(self):
        try:
            head = await self.reader.readuntil(b"\r\n\r\n")
        except asyncio.LimitOverrunError:
            self.ev.write("violation", conn=self.no, what="head over the limit")
            return
        try:
            line, fields = wire.parse_head(head)
            problems, length = wire.check_head(line, fields)
            if len(head) + length - 1 >= wire.MAX_REQUEST:
                problems.append("head and XML of %d bytes" % (len(head) + length - 1))
            if length < 1 or length > 65536:
                raise wire.RequestError("Content-Length %d" % length)
            body = await self.reader.readexactly(length)
            if netlog.is_netlog(self.a, body):
                for p in problems:
                    self.ev.write("violation", conn=self.no, what=p)
                await netlog.serve(self, body)
                return
            req = wire.parse_body(body)
        except wire.RequestError as e:
            self.ev.write("violation", conn=self.no, what=str(e), fatal=True)
            log("connection %d: bad request: %s" % (self.no, e))
            return
        for p in problems:
            self.ev.write("violation", conn=self.no, what=p)
        info = self.r.tokens.info_of(req["token"])
        kind = info.get("kind", "stream") if info is not None else None
        host = dict(fields).get("Host")
        # The token itself is never written out; only whether it was known.
        self.ev.write("request", conn=self.no, token_ok=kind is not None, kind=kind, chid=req["chid"],
                      chdata=req["chdata"], host=host, attrs=req["attrs"], token_len=len(req["token"] or ""),
                      content_length=length, head_len=len(head), chdata_xml=req["chdata_xml"])
        self.choose_frames(req["token"])
        if self.fault_case == "close_before_answer":
            self.ev.write("fault", conn=self.no, case=self.fault_case)
            return
        if kind is None:
            await self.send(bytes([self.a.refuse_byte]))
            self.ev.write("refused", conn=self.no, answer=self.a.refuse_byte)
            await asyncio.sleep(0.2)
            return
        await self.send(bytes([self.a.answer]))
        self.first_byte_sent = self.a.answer == 2
        if self.a.talk_dir:
            os.makedirs(self.a.talk_dir, exist_ok=True)
            self.talk = open(os.path.join(self.a.talk_dir, "conn-%d.frames" % self.no), "wb")
        if kind in push.KINDS:
            self.push = push.Recorder(self.a, self.ev, "tcp", self.no, info)
        self.reader_task = asyncio.ensure_future(self.read_client())
        keepalive_task = asyncio.ensure_future(self.keepalives())
        try:
            if push.sends_talk(kind, self.a):
                await self.talk_out()
            elif unpaced.wanted(self.a) and kind not in push.NO_STREAM:
                self.sending_frame = True  # no keepalive between the stream's bytes
                await unpaced.serve(self)
            elif kind not in push.NO_STREAM and not self.a.no_stream:
                await (flood.stream(self) if self.a.flood else self.stream())
            await self.reader_task
        finally:
            keepalive_task.cancel()

    def choose_frames(self, token):
        """A channel that carries a recorded file streams that file (relay/recorded.py)."""
        if self.r.recording is None and self.r.picture is None:
            return
        request = recorded.request_of(self.a.tokens, token)
        chosen = recorded.serve(request, self.r.recording, self.r.picture)
        if chosen is None:
            return
        self.frames = chosen
        self.served = True
        self.ev.write("serve", conn=self.no, command=(request or {}).get("command"),
                      start=(request or {}).get("start"), frames=len(chosen))

    async def write_packet(self, data):
        # After answer byte 2 the first packet goes without its first byte (the answer was it).
        if self.first_byte_sent:
            self.first_byte_sent = False
            if data[0] != 2:
                raise ValueError("answer 2 needs a first packet of version 2")
            data = data[1:]
        await self.send(data)

    async def keepalives(self):
        if self.a.keepalive_s <= 0:
            return
        while True:
            await asyncio.sleep(0.1)
            if self.stalled():
                continue
            if time.monotonic() - self.last_send >= self.a.keepalive_s and not self.sending_frame:
                await self.write_packet(wire.KEEPALIVE)
                self.ev.write("keepalive_out", conn=self.no)

    sending_frame = False
    stall = False

    def stalled(self):
        return self.stall

    async def fault(self, number):
        f = self.fault_case
        self.ev.write("fault", conn=self.no, case=f, at=number)
        mk = lambda **kw: wire.packet(**kw)
        frame = self.frames[number % len(self.frames)][1] if self.frames else b"\0" * 40
        pk = wire.packets_of(frame, 1, number)
        if f == "close_mid":
            if len(pk) > 1:
                await self.write_packet(pk[0])
            else:
                await self.write_packet(pk[0][:len(pk[0]) // 2])
            return "close"
        if f == "short_close":
            await self.write_packet(pk[0][:5])
            return "close"
        if f == "stall":
            self.stall = True
            return "hold"
        if f == "oversize_packet":
            await self.write_packet(mk(ptype=10, first=1, last=1, key=1, payload=b"\0" * 1401))
        elif f == "oversize_frame":
            big = frame[:40].ljust(40, b"\0") + bytes(self.a.oversize_bytes)
            for p in wire.packets_of(big, 1, number):
                await self.write_packet(p)
        elif f == "bad_version":
            await self.write_packet(mk(version=3, ptype=10, first=1, last=1, key=1, payload=b"x" * 30))
        elif f == "bad_type":
            await self.write_packet(mk(ptype=5, first=1, last=1, key=0, payload=b"x" * 30))
        elif f == "bad_first":
            await self.write_packet(mk(ptype=10, first=2, last=1, key=0, payload=b"x" * 30))
        elif f == "bad_last":
            await self.write_packet(mk(ptype=10, first=1, last=2, key=0, payload=b"x" * 30))
        elif f == "last_without_first":
            await self.write_packet(mk(ptype=10, first=0, last=1, key=0, payload=b"x" * 30))
        elif f == "bad_message":
            await self.write_packet(mk(ptype=1, first=1, last=0, key=0, payload=b"<M/>"))
        elif f == "eos_mid_frame":
            if len(pk) > 1:
                await self.write_packet(pk[0])
            await self.write_packet(wire.END_OF_STREAM)
            return "hold"
        return "hold"

    async def stream(self):
        a = self.a
        frames = self.frames
        if self.fault_case == "inter_start":
            # Start on the first inter frame, as a relay joining a live stream would.
            skip = 0
            while skip < len(frames) and frames[skip][1][8]:
                skip += 1
            frames = frames[skip:]
            self.ev.write("fault", conn=self.no, case=self.fault_case, skipped=skip)
        live = a.mode == "live"
        interval = 1.0 / a.fps
        start = time.monotonic()
        number = 0
        pictures = 0  # live pacing counts pictures; a clip's sound goes right after the picture before it
        for _ in range(a.loop):
            for ftype, frame in frames:
                if self.fault_case and self.fault_case not in ("inter_start", "close_before_answer") and number == a.fault_at:
                    what = await self.fault(number)
                    if what == "close":
                        await self.half_close(number)
                        return
                    await self.hold()
                    return
                if live and ftype != 2:
                    due = start + pictures * interval
                    delay = due - time.monotonic()
                    if delay > 0:
                        await asyncio.sleep(delay)
                    pictures += 1
                self.sending_frame = True
                packets = wire.packets_of(frame, ftype, number)
                for i, p in enumerate(packets):
                    if i == len(packets) - 1 and i > 0 and a.last_piece_delay:
                        # A frame that trickles in: the receiver holds it unfinished meanwhile.
                        await asyncio.sleep(a.last_piece_delay)
                    if i == len(packets) - 1:
                        # The moment the frame's last packet is handed to the socket, on the
                        # clock every process shares (taken just before: the reader may have
                        # it before this coroutine runs again).
                        sent_at = time.monotonic()
                    await self.write_packet(p)
                self.sending_frame = False
                if self.served or (a.frame_times and len(frame) >= 12):
                    fields = dict(number=number, type=ftype, ts=recorded.MEDIA_HEAD.unpack_from(frame, 0)[1],
                                  length=len(frame))
                    if a.frame_times:
                        fields["mono"] = sent_at
                    self.ev.write("frame_out", conn=self.no, **fields)
                number += 1
        self.ev.write("stream_done", conn=self.no, frames=number)
        if a.eos:
            await self.write_packet(wire.END_OF_STREAM)
            self.ev.write("eos_out", conn=self.no)
        if a.close_after_eos:
            await asyncio.sleep(a.close_after_eos)
            await self.half_close(number)

    async def talk_out(self):
        """The talk audio of a call, talk or team-talk channel; a close when it says so."""
        sender = push.TalkSender(self.a, self.ev, "tcp", self.no)
        sent = 0

        async def send(ftype, frame, number):
            nonlocal sent
            if self.closed or self.reader_task.done():
                return False
            self.sending_frame = True
            try:
                for p in wire.packets_of(frame, ftype, number):
                    await self.write_packet(p)
            finally:
                self.sending_frame = False
            sent += 1
            return True

        if await sender.run(send):
            await self.half_close(sent)

    async def half_close(self, number):
        """Ends our side with a FIN and reads on until the client goes: closing with the
        client's bytes unread would send a reset instead of an orderly close."""
        self.ev.write("closed", conn=self.no, by="relay", after=number)
        self.stall = True  # no keepalives after the FIN
        if self.writer.can_write_eof():
            self.writer.write_eof()
        await self.hold()

    async def hold(self):
        """Keeps the connection open (reading the client) until the client goes."""
        if self.reader_task:
            await asyncio.wait([self.reader_task])

    async def read_client(self):
        asm = wire.Reassembler()
        try:
            while True:
                head = await self.reader.readexactly(8)
                version, ptype, first, last, key, length = wire.PACKET_HEAD.unpack(head)
                if length > wire.MAX_RECV_PAYLOAD:
                    self.ev.write("violation", conn=self.no, what="packet length %d" % length, fatal=True)
                    return
                payload = await self.reader.readexactly(length) if length else b""
                try:
                    events = asm.on_packet(version, ptype, first, last, key, payload)
                except ValueError as e:
                    self.ev.write("violation", conn=self.no, what=str(e), fatal=True)
                    return
                for e in events:
                    self.on_client_event(e)
        except (asyncio.IncompleteReadError, ConnectionError):
            self.ev.write("closed", conn=self.no, by="client", frames_in=self.frames_in)

    def on_client_event(self, e):
        if e[0] == "frame":
            _, ftype, number, key, data = e
            self.frames_in += 1
            self.ev.write("frame_in", conn=self.no, type=ftype, number=number, key=key, length=len(data))
            if self.push:
                self.push.on_frame(ftype, number, key, data)
            if self.talk:
                self.talk.write(struct.pack("<I", len(data)) + data)
                self.talk.flush()
        elif e[0] == "raw":
            self.ev.write("raw_in", conn=self.no, length=len(e[1]), hex=e[1][:64].hex())
            if self.push:
                self.push.on_raw(e[1])
            if self.talk:
                self.talk.write(struct.pack("<I", len(e[1])) + e[1])
                self.talk.flush()
        elif e[0] == "keepalive":
            self.ev.write("keepalive_in", conn=self.no)
        elif e[0] == "eos":
            self.ev.write("eos_in", conn=self.no, flags=list(e[1:]))
        elif e[0] == "message":
            self.ev.write("message_in", conn=self.no, length=len(e[1]))
        else:
            self.ev.write("violation", conn=self.no, what=e[1])
