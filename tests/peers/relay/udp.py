"""The relay's UDP roles.

relay: one socket for every channel of the shared-socket kind. A UCReq with a known token
gets a UCRsp (from the address and port it was sent to) with a fresh session id; then the
relay streams its frames as whole-frame "UDD1" datagrams, sends keepalives, takes the
client's frames, keepalives, end of stream and disconnect, and ends with its own end of
stream.

device: a request socket and, unless --device-same-port, a data socket on another port.
The answer leaves from the data socket and names it as DstPort (or --advertise-port, for
a proxy in between); frames go in numbered "UDD2" pieces with little-endian sequence
numbers from --seq-start. Datagrams of the client are taken on either socket.

Faults (--udp-fault): error5 (ErrorCode 5), wrong_token (the answer names another
token), other_address (the answer leaves from 127.0.0.2), silence (no answer), spoof
(after --fault-at frames a disconnect with the right session id from 127.0.0.2, then the
stream goes on), udf1 (after --fault-at frames a disconnect: the client ends with -11),
no_dst_port (a device answer without DstPort).
"""
import asyncio
import os
import random
import struct
import sys
import time
from xml.sax.saxutils import quoteattr
import xml.etree.ElementTree as ET

from . import push, wire

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "media"))
import frames as fmt  # noqa: E402

UDP_FAULTS = ("error5", "wrong_token", "other_address", "silence", "spoof", "udf1", "no_dst_port")
MAX_DATAGRAM = 1400


class _Proto(asyncio.DatagramProtocol):
    def __init__(self, role, via):
        self.role, self.via = role, via
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        try:
            self.role.on_datagram(data, addr, self.via)
        except Exception as e:  # a fault of the peer itself: reported, never silent
            self.role.ev.write("error", role=self.role.name, what=repr(e))


class Session:
    def __init__(self, sid, client, token, kind):
        self.sid, self.client, self.token, self.kind = sid, client, token, kind
        self.seq_in = None
        self.asm = wire.Reassembler()
        self.frames_in = 0
        self.talk = None
        self.push = None
        self.task = None
        self.last_send = time.monotonic()
        self.ended = False


class UdpRole:
    def __init__(self, relay, name, frames):
        self.r = relay
        self.a = relay.a
        self.name = name                # "relay" or "device"
        self.frames = frames
        self.ev = relay.events
        self.sessions = {}              # session id -> Session
        self.by_request = {}            # (client, token) -> Session: a resent request gets the same answer
        self.rand = random.Random(self.a.udp_seed)
        self.control = self.data = self.other = None
        self.ports = {}

    async def start(self, port):
        loop = asyncio.get_running_loop()
        host = self.a.host
        self.control, _ = await loop.create_datagram_endpoint(lambda: _Proto(self, "control"), local_addr=(host, port))
        self.ports["control"] = self.control.get_extra_info("sockname")[1]
        self.data = self.control
        if self.name == "device" and not self.a.device_same_port:
            self.data, _ = await loop.create_datagram_endpoint(lambda: _Proto(self, "data"), local_addr=(host, 0))
        self.ports["data"] = self.data.get_extra_info("sockname")[1]
        if self.a.udp_fault in ("other_address", "spoof"):
            # Another address of this host: answers or datagrams the client must not take.
            self.other, _ = await loop.create_datagram_endpoint(lambda: _Proto(self, "other"),
                                                                local_addr=("127.0.0.2", 0))
        loop.create_task(self.keepalives())
        return self.ports["control"]

    def send(self, data, addr, via=None):
        (via or self.data).sendto(data, addr)

    # --- what comes in ------------------------------------------------------------

    def on_datagram(self, data, addr, via):
        if data.startswith(b"<UCReq"):
            self.on_request(data, addr)
            return
        if len(data) < 8:
            self.ev.write("violation", role=self.name, what="datagram of %d bytes" % len(data))
            return
        d = fmt.parse_datagram(data)
        s = self.sessions.get(d["session"])
        if s is None or s.client != addr:
            self.ev.write("udp_unknown", role=self.name, tag=d["tag"], length=len(data))
            return
        tag = d["tag"]
        if tag == "UDA1":
            self.ev.write("keepalive_in", role=self.name, session=s.sid)
        elif tag == "UDF1":
            self.ev.write("disconnect_in", role=self.name, session=s.sid)
            s.ended = True
        elif tag == ("UDD1" if self.name == "relay" else "UDD2"):
            self.on_frame_datagram(s, d, len(data))
        else:
            self.ev.write("violation", role=self.name, what="tag %r" % tag)

    def on_frame_datagram(self, s, d, length):
        version, ptype, first, last, key, plen = d["header"]
        if length > (1300 if self.name == "relay" else MAX_DATAGRAM):
            self.ev.write("violation", role=self.name, what="datagram of %d bytes" % length)
        if plen != len(d["payload"]):
            self.ev.write("violation", role=self.name, what="length field %d, payload %d" % (plen, len(d["payload"])))
        if d["seq"] is not None:
            if s.seq_in is not None and d["seq"] != (s.seq_in + 1) & 0xFFFF:
                self.ev.write("violation", role=self.name, what="sequence %d after %d" % (d["seq"], s.seq_in))
            s.seq_in = d["seq"]
        try:
            events = s.asm.on_packet(version, ptype, first, last, key, d["payload"])
        except ValueError as e:
            self.ev.write("violation", role=self.name, what=str(e))
            return
        for e in events:
            if e[0] == "frame":
                s.frames_in += 1
                self.ev.write("frame_in", role=self.name, session=s.sid, type=e[1], number=e[2], key=e[3],
                              length=len(e[4]))
                self.record(s, e[4])
                if s.push:
                    s.push.on_frame(e[1], e[2], e[3], e[4])
            elif e[0] == "raw":
                self.ev.write("raw_in", role=self.name, session=s.sid, length=len(e[1]))
                self.record(s, e[1])
                if s.push:
                    s.push.on_raw(e[1])
            elif e[0] == "eos":
                self.ev.write("eos_in", role=self.name, session=s.sid)
            elif e[0] == "violation":
                self.ev.write("violation", role=self.name, what=e[1])

    def record(self, s, data):
        if not self.a.talk_dir:
            return
        if s.talk is None:
            os.makedirs(self.a.talk_dir, exist_ok=True)
            s.talk = open(os.path.join(self.a.talk_dir, "%s-%d.frames" % (self.name, s.sid)), "wb")
        s.talk.write(struct.pack("<I", len(data)) + data)
        s.talk.flush()

    def on_request(self, data, addr):
        text = data.split(b"\0", 1)[0]
        if not data.endswith(b"\0") or data.count(b"\0") != 1:
            self.ev.write("violation", role=self.name, what="request not ended by one NUL")
        try:
            root = ET.fromstring(text)
        except ET.ParseError as e:
            self.ev.write("violation", role=self.name, what="request: %s" % e)
            return
        if text.startswith(b"<?"):
            self.ev.write("violation", role=self.name, what="request with a declaration")
        token = root.get("Token")
        info = self.r.tokens.info_of(token)
        kind = info.get("kind", "stream") if info is not None else None
        chdata = root.find("ChData")
        self.ev.write("udp_request", role=self.name, token_ok=kind is not None, kind=kind, chid=root.get("ChID"),
                      chdata=dict(chdata.attrib) if chdata is not None else None,
                      chdata_xml=ET.tostring(chdata, encoding="unicode") if chdata is not None else None,
                      token_len=len(token or ""),
                      tag=root.tag)
        fault = self.a.udp_fault
        if fault == "silence":
            return
        s = self.by_request.get((addr, token))
        if s is None and kind is not None:
            sid = self.rand.getrandbits(32)
            while sid in self.sessions or sid == 0:
                sid = self.rand.getrandbits(32)
            s = Session(sid, addr, token, kind)
            if kind in push.KINDS:
                s.push = push.Recorder(self.a, self.ev, self.name, sid, info)
            self.sessions[sid] = s
            self.by_request[(addr, token)] = s
        code = 0 if kind is not None else 1
        if fault == "error5":
            code = 5
        attrs = [("Token", "not-" + token if fault == "wrong_token" else token), ("ErrorCode", str(code))]
        if s is not None:
            attrs += [("SessionID", str(s.sid)), ("AliveInterval", "%g" % self.a.keepalive_s),
                      ("TimeOutInterval", str(self.a.udp_timeout_s))]
        if self.name == "device" and fault != "no_dst_port":
            attrs.append(("DstPort", str(self.a.advertise_port or self.ports["data"])))
        answer = ("<UCRsp %s/>" % " ".join("%s=%s" % (k, quoteattr(v or "")) for k, v in attrs)).encode()
        via = self.other if fault == "other_address" else self.data
        self.send(answer, addr, via)
        self.ev.write("udp_answer", role=self.name, error_code=code, session=s.sid if s else None,
                      from_port=via.get_extra_info("sockname")[1])
        if s is not None and code == 0 and s.task is None:
            if push.sends_talk(s.kind, self.a):
                s.task = asyncio.get_running_loop().create_task(self.talk_out(s))
            elif s.kind not in push.NO_STREAM and not self.a.no_stream:
                s.task = asyncio.get_running_loop().create_task(self.stream(s))

    # --- what goes out --------------------------------------------------------------

    def datagrams_of(self, s, ftype, frame, number):
        if self.name == "relay":
            return [fmt.udd1(s.sid, frame, ftype, number)]
        out, s.seq_out = fmt.udd2(s.sid, frame, ftype, number, s.seq_out)
        return out

    async def stream(self, s):
        a = self.a
        s.seq_out = a.seq_start & 0xFFFF
        live = a.mode == "live"
        start = time.monotonic()
        number = sent = 0
        for _ in range(a.loop):
            for ftype, frame in self.frames:
                if s.ended:
                    return
                if a.udp_fault in ("spoof", "udf1") and number == a.fault_at:
                    bye = b"UDF1" + struct.pack(">I", s.sid)
                    self.send(bye, s.client, self.other if a.udp_fault == "spoof" else None)
                    self.ev.write("udp_fault", role=self.name, case=a.udp_fault, at=number)
                    if a.udp_fault == "udf1":
                        return
                if live:
                    delay = start + number * (1.0 / a.fps) - time.monotonic()
                    if delay > 0:
                        await asyncio.sleep(delay)
                try:
                    grams = self.datagrams_of(s, ftype, frame, number)
                except ValueError:
                    self.ev.write("skipped", role=self.name, number=number, length=len(frame))
                    number += 1
                    continue
                first_seq = fmt.parse_datagram(grams[0])["seq"]
                for g in grams:
                    self.send(g, s.client)
                    sent += 1
                    if sent % a.udp_burst == 0:
                        await asyncio.sleep(0.001)
                s.last_send = time.monotonic()
                self.ev.write("frame_out", role=self.name, session=s.sid, number=number, first_seq=first_seq,
                              pieces=len(grams), length=len(frame))
                number += 1
        self.ev.write("stream_done", role=self.name, session=s.sid, frames=number)
        if a.eos:
            if self.name == "relay":
                eos = b"UDD1" + struct.pack(">I", s.sid) + wire.END_OF_STREAM
            else:
                eos = b"UDD2" + struct.pack(">I", s.sid) + struct.pack("<Hxx", s.seq_out) + wire.END_OF_STREAM
                s.seq_out = (s.seq_out + 1) & 0xFFFF
            self.send(eos, s.client)
            self.ev.write("eos_out", role=self.name, session=s.sid)

    async def talk_out(self, s):
        """The talk audio of a call, talk or team-talk session; a disconnect when it says so."""
        sender = push.TalkSender(self.a, self.ev, self.name, s.sid)

        async def send(ftype, frame, number):
            if s.ended:
                return False
            self.send(fmt.udd1(s.sid, frame, ftype, number), s.client)
            s.last_send = time.monotonic()
            return True

        if await sender.run(send):
            self.send(b"UDF1" + struct.pack(">I", s.sid), s.client)
            s.ended = True

    async def keepalives(self):
        if self.a.keepalive_s <= 0:
            return
        while True:
            await asyncio.sleep(0.1)
            now = time.monotonic()
            for s in list(self.sessions.values()):
                if not s.ended and now - s.last_send >= self.a.keepalive_s:
                    self.send(b"UDA1" + struct.pack(">I", s.sid), s.client)
                    s.last_send = now

    def close(self):
        for s in self.sessions.values():
            if s.talk:
                s.talk.close()
            if s.push:
                s.push.close()
            if s.task:
                s.task.cancel()
        for t in (self.control, self.data, self.other):
            if t is not None:
                t.close()
