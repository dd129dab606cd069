#!/usr/bin/python3
"""The platform's upload receiver: grants upload sessions and receives the reliable-UDP upload.

/usr/bin/python3 upload_receiver.py --port 0 [--host 127.0.0.1] [--scenario FILE.json]
    [--set KEY=VALUE ...] [--record FILE] [--frames FILE] [--control-port 0] [--seed 1] [-v]

Written from the wire tables of the upload protocol only:

AddReq (text, NUL included):
  <M Type="AddReq">\\r\\n\\t<Param PUID=".." Reset="0|1" Token=".." Type="IV|IA" Idx="n" Stream="n" />\\r\\n</M>
AddRsp (text): <M Type="AddRsp" Result="OK|Stream Exist"><Param PUID=".." Token=".." Session="u32" /></M>
Binary datagrams start with a 3-byte tag; byte 3 is the channel; bytes 4-7 the session id;
multi-byte fields big-endian; a check byte holds the XOR of the bytes before it.
  KD2 (in)  16-byte head: sn 8-9 (per channel), pn 10-11 (per session), flags 12 (1 first,
            2 last, 4 key), 13 type<<4|stream, 14 index, 15 XOR of 0-14; then one piece.
            A frame's pieces are consecutive pns from first to last flag; a frame starts
            with 8 bytes FF FF, frame number (LE16), 3 zeros, media kind. An empty frame
            is a stream keepalive.
  KV2 (in, 20): sn 8-9, tick 12-15, XOR 19 -> echoed with 8-9 the highest sn of the
            channel, 10-11 en (next pn expected), 12-15 the tick.
  KA2 (out, 20): sn 8-9 highest sn of the channel, pn 10-11 of that packet, 12-15 map
            (bit n: sn - n - 1 arrived too), 16-17 en, 19 XOR. One per KD2, or coalesced
            within `ka2_coalesce_ms` (at most 10), but at least one per 16 KD2.
  KS2 (24): session, 18 type<<4|stream, 19 index, 23 XOR; from us it also carries the echo
            fields in 3-15 (channel, session, sn, en, tick) unless told "noecho".
  KE2 (12): session, 11 XOR. Both ways.

Scenario keys (JSON): "puid" (expected PUID, optional); "tokens": {token: {"name": text,
"result": "OK"|"Stream Exist"|other, "ignore_first": k}} (an unknown token is answered with
Result "Invalid Token"; a scenario without "tokens" accepts any); "session_base" (first
session id, default drawn from --seed); "ka2_coalesce_ms" (0); "silent" (false; true: receives and
records but sends nothing); "max_ahead" (8192: more outstanding packets are a violation);
"stale_ms" (2000): a KD2 whose pn is behind an en this receiver reported (KA2 or KV2 echo)
at least that long before it arrived is counted in "stale_kd2": the sender was told the
receiver had it and sent it again anyway.

Control lines (TCP, one reply line each): KS2 <type> <idx> [noecho]; KE2; SILENT 0|1;
SPOOF KA2|KE2 (from another port); BADXOR (a KE2 with a wrong check byte); WRONGSESSION
(a KE2 of another session); STATS (a JSON summary); RESET (forget sessions).

Record (--record): JSON lines, each with "ev" and "t" (monotonic seconds):
  addreq {src, puid, reset, type, idx, stream, token_ok, name, layout_ok, n}
  addrsp {result, session}; ignored {why}
  session_new {session, src}; session_end {session, by}; stream_end {session, type, idx, stream, by}
  frame {session, type, stream, idx, kind, no, len, key, md5, t_first, t}
  stream_keepalive {session, type, stream, idx}
  fault {kind, ...} (short, bad_xor, bad_head_xor, no_session, layout, broken_frame,
        prefix, ahead, source)
    ke2_repeat {session}: a KE2 for a session that has already ended
  summary (at exit and for STATS): datagrams, wire_bytes, kd2, dup_packets, frames,
        goodput_bytes, first_t, last_t, max_ahead, pn_wraps, ka2_sent, kv2_echoed, sessions,
        ke2_in, ks2_in, faults, stale_kd2
Tokens are never written to the record; "name" is the token's name in the scenario.
--frames FILE gets every delivered frame as a record: u32 little-endian length, then the
media kind (u8), the frame number (u16 little-endian) and the frame without its prefix.
"""
import argparse
import asyncio
import collections
import hashlib
import json
import random
import signal
import struct
import sys
import time
import xml.etree.ElementTree as ET

KD2_HEAD = 16
MAX_DATAGRAM = 1500


def xor(data):
    x = 0
    for b in data:
        x ^= b
    return x


def d16(a, b):
    """a - b as a signed 16-bit number."""
    v = (a - b) & 0xFFFF
    return v - 0x10000 if v >= 0x8000 else v


def attr_text(v):
    out = []
    for c in v:
        out.append({"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&apos;", "\t": "&#9;",
                    "\n": "&#10;", "\r": "&#13;"}.get(c, c))
    return "".join(out)


class Channel:
    def __init__(self):
        self.highest = None   # highest sn received
        self.highest_pn = 0
        self.history = 0      # bit n: highest - n - 1 arrived
        self.last_tick = 0    # tick of the last KV2 (for the echo of our KS2)
        self.unacked = 0      # KD2 since the last KA2

    def receive(self, sn, pn):
        if self.highest is None:
            self.highest, self.highest_pn, self.history = sn, pn, 0
            return
        d = d16(sn, self.highest)
        if d > 0:
            self.history = ((self.history << d) | (1 << (d - 1))) & 0xFFFFFFFF if d <= 32 else 0
            self.highest, self.highest_pn = sn, pn
        elif d < 0 and -d <= 32:
            self.history |= 1 << (-d - 1)


class Session:
    def __init__(self, sid, src, puid):
        self.sid = sid
        self.src = src
        self.puid = puid
        self.channels = {}
        self.en = 0             # next pn expected
        self.pieces = {}        # pn -> (flags, ts, idx, payload, t_arrival)
        self.frame = None       # frame being assembled: dict
        self.streams = set()    # (type, idx, stream)
        self.ka2_due = {}       # channel -> timer handle
        self.en_wraps = 0       # times en went past 65535
        self.en_reports = collections.deque()  # (t, en without the wrap) of every change reported

    def en_abs(self):
        return self.en_wraps * 0x10000 + self.en

    def abs_of(self, pn):
        """pn without the wrap, taken as the nearer of behind or ahead of en."""
        return self.en_abs() + d16(pn, self.en)

    def reported(self, now):
        if not self.en_reports or self.en_reports[-1][1] != self.en_abs():
            self.en_reports.append((now, self.en_abs()))

    def en_known_before(self, t):
        """The en last reported at or before t (None when none was)."""
        while len(self.en_reports) >= 2 and self.en_reports[1][0] <= t:
            self.en_reports.popleft()
        if self.en_reports and self.en_reports[0][0] <= t:
            return self.en_reports[0][1]
        return None

    def channel(self, c):
        return self.channels.setdefault(c, Channel())


class Receiver(asyncio.DatagramProtocol):
    def __init__(self, args, scenario, record, frames=None):
        self.a = args
        self.frames_file = frames
        self.sc = scenario
        self.rec_file = record
        self.rand = random.Random(args.seed)
        self.sessions = {}
        self.by_src = {}        # (src, puid) -> session id
        self.next_sid = int(scenario.get("session_base", self.rand.randrange(1, 0x7FFFFFFF)))
        self.silent = bool(scenario.get("silent", False))
        self.coalesce = min(float(scenario.get("ka2_coalesce_ms", 0)), 10.0) / 1000.0
        self.max_ahead_allowed = int(scenario.get("max_ahead", 8192))
        self.stale_s = float(scenario.get("stale_ms", 2000)) / 1000.0
        self.token_counts = {}
        self.transport = None
        self.spoof = None
        self.stats = {"datagrams": 0, "wire_bytes": 0, "kd2": 0, "dup_packets": 0, "frames": 0,
                      "goodput_bytes": 0, "first_t": None, "last_t": None, "max_ahead": 0, "pn_wraps": 0,
                      "ka2_sent": 0, "kv2_echoed": 0, "sessions": 0, "faults": 0, "ke2_in": 0, "ks2_in": 0,
                      "stale_kd2": 0}

    # ---- plumbing ----

    def record(self, ev, **fields):
        if self.rec_file:
            fields["ev"] = ev
            fields["t"] = round(time.monotonic(), 6)
            self.rec_file.write(json.dumps(fields) + "\n")

    def fault(self, kind, **fields):
        self.stats["faults"] += 1
        self.record("fault", kind=kind, **fields)
        if self.a.verbose:
            print("upload_receiver: fault %s %r" % (kind, fields), file=sys.stderr)

    def send(self, data, addr):
        if not self.silent and self.transport:
            self.transport.sendto(data, addr)

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        now = time.monotonic()
        self.stats["datagrams"] += 1
        self.stats["wire_bytes"] += len(data)
        if data[:1] == b"<":
            self.on_text(data, addr)
            return
        if len(data) < 4:
            self.fault("short", len=len(data))
            return
        tag = data[:3]
        if tag == b"KD2":
            self.on_kd2(data, addr, now)
        elif tag == b"KV2":
            self.on_kv2(data, addr)
        elif tag in (b"KS2", b"KE2"):
            self.on_end(data, addr)
        else:
            self.fault("unknown_tag", head=data[:4].hex())

    # ---- stream requests ----

    def on_text(self, data, addr):
        raw = data.split(b"\0", 1)[0]
        has_nul = len(raw) < len(data)
        try:
            root = ET.fromstring(raw.decode("utf-8"))
            p = root.find("Param")
        except (ET.ParseError, UnicodeDecodeError):
            self.fault("layout", what="addreq does not parse")
            return
        if root.tag != "M" or root.get("Type") != "AddReq" or p is None:
            self.fault("layout", what="not an AddReq")
            return
        f = {k: p.get(k) for k in ("PUID", "Reset", "Token", "Type", "Idx", "Stream")}
        if None in f.values():
            self.fault("layout", what="AddReq lacks an attribute")
            return
        want = ('<M Type="AddReq">\r\n\t<Param PUID="%s" Reset="%s" Token="%s" Type="%s" Idx="%s" Stream="%s" />'
                '\r\n</M>' % tuple(attr_text(f[k]) for k in ("PUID", "Reset", "Token", "Type", "Idx", "Stream")))
        layout_ok = has_nul and raw.decode("utf-8") == want
        tokens = self.sc.get("tokens")
        entry = tokens.get(f["Token"]) if tokens is not None else {}
        token_ok = entry is not None
        n = self.token_counts.get(f["Token"], 0) + 1
        self.token_counts[f["Token"]] = n
        self.record("addreq", src=list(addr), puid=f["PUID"], reset=f["Reset"], type=f["Type"], idx=f["Idx"],
                    stream=f["Stream"], token_ok=token_ok, name=(entry or {}).get("name"), layout_ok=layout_ok,
                    n=n)
        puid_ok = self.sc.get("puid") in (None, f["PUID"])
        if not token_ok or not puid_ok:
            self.reply(addr, "Invalid Token" if not token_ok else "Invalid PUID", f, 0)
            return
        if n <= int(entry.get("ignore_first", 0)):
            self.record("ignored", why="ignore_first")
            return
        rtype = {"IV": 1, "IA": 2}.get(f["Type"], 0)
        key = (rtype, int(f["Idx"]), int(f["Stream"]))
        sid = self.by_src.get((addr, f["PUID"]))
        s = self.sessions.get(sid)
        if f["Reset"] == "1" or s is None:
            if s is not None:
                self.end_session(s, "reset")
            s = self.new_session(addr, f["PUID"])
        result = entry.get("result") or ("Stream Exist" if key in s.streams else "OK")
        if result in ("OK", "Stream Exist"):
            s.streams.add(key)
        self.reply(addr, result, f, s.sid)

    def reply(self, addr, result, f, sid):
        text = '<M Type="AddRsp" Result="%s"><Param PUID="%s" Token="%s" Session="%d" /></M>' % (
            attr_text(result), attr_text(f["PUID"]), attr_text(f["Token"]), sid)
        self.record("addrsp", result=result, session=sid)
        self.send(text.encode("utf-8") + b"\0", addr)

    def new_session(self, src, puid):
        sid = self.next_sid & 0xFFFFFFFF or 1
        self.next_sid = sid + 1
        s = Session(sid, src, puid)
        self.sessions[sid] = s
        self.by_src[(src, puid)] = sid
        self.stats["sessions"] += 1
        self.record("session_new", session=sid, src=list(src))
        return s

    def end_session(self, s, by):
        for h in s.ka2_due.values():
            h.cancel()
        self.sessions.pop(s.sid, None)
        for k in [k for k, v in self.by_src.items() if v == s.sid]:
            del self.by_src[k]
        self.record("session_end", session=s.sid, by=by)

    # ---- data ----

    def session_of(self, data, addr):
        sid = struct.unpack_from(">I", data, 4)[0]
        s = self.sessions.get(sid)
        if s is None:
            self.fault("no_session", session=sid, tag=data[:3].decode("ascii", "replace"))
            return None
        if s.src != addr:
            self.fault("source", session=sid, src=list(addr))
        return s

    def on_kd2(self, data, addr, now):
        if len(data) < KD2_HEAD or len(data) > MAX_DATAGRAM:
            self.fault("short" if len(data) < KD2_HEAD else "long", len=len(data))
            return
        if xor(data[:15]) != data[15]:
            self.fault("bad_head_xor")
            return
        s = self.session_of(data, addr)
        if s is None:
            return
        self.stats["kd2"] += 1
        c, sn, pn = data[3], struct.unpack_from(">H", data, 8)[0], struct.unpack_from(">H", data, 10)[0]
        s.channel(c).receive(sn, pn)
        told = s.en_known_before(now - self.stale_s)
        if told is not None and s.abs_of(pn) < told:
            self.stats["stale_kd2"] += 1
        ahead = (pn - s.en) & 0xFFFF
        if ahead >= 0x8000 or pn in s.pieces:
            self.stats["dup_packets"] += 1
        else:
            if ahead + 1 > self.stats["max_ahead"]:
                self.stats["max_ahead"] = ahead + 1
            if ahead + 1 > self.max_ahead_allowed:
                self.fault("ahead", pn=pn, en=s.en)
            s.pieces[pn] = (data[12], data[13], data[14], bytes(data[KD2_HEAD:]), now)
            self.deliver(s, now)
        self.ack(s, c, addr)

    def deliver(self, s, now):
        while s.en in s.pieces:
            flags, ts, idx, payload, t_in = s.pieces.pop(s.en)
            s.en = (s.en + 1) & 0xFFFF
            if s.en == 0:
                self.stats["pn_wraps"] += 1
                s.en_wraps += 1
            if flags & 1:
                if s.frame is not None:
                    self.fault("broken_frame", session=s.sid, why="first piece inside a frame")
                s.frame = {"ts": ts, "idx": idx, "key": bool(flags & 4), "data": [], "t_first": t_in}
            elif s.frame is None:
                self.fault("broken_frame", session=s.sid, why="piece outside a frame")
                continue
            elif (ts, idx) != (s.frame["ts"], s.frame["idx"]):
                self.fault("broken_frame", session=s.sid, why="stream changes inside a frame")
            s.frame["data"].append(payload)
            if flags & 2:
                self.complete(s, s.frame, now)
                s.frame = None

    def complete(self, s, f, now):
        body = b"".join(f["data"])
        rtype, stream = f["ts"] >> 4, f["ts"] & 0x0F
        if not body:
            self.record("stream_keepalive", session=s.sid, type=rtype, stream=stream, idx=f["idx"])
            return
        if len(body) < 8 or body[:2] != b"\xff\xff" or body[4:7] != b"\0\0\0":
            self.fault("prefix", session=s.sid, head=body[:8].hex())
            return
        no = struct.unpack_from("<H", body, 2)[0]
        frame = body[8:]
        self.stats["frames"] += 1
        self.stats["goodput_bytes"] += len(frame)
        if self.frames_file:
            self.frames_file.write(struct.pack("<IBH", len(frame) + 3, body[7], no) + frame)
            self.frames_file.flush()
        if self.stats["first_t"] is None:
            self.stats["first_t"] = f["t_first"]
        self.stats["last_t"] = now
        self.record("frame", session=s.sid, type=rtype, stream=stream, idx=f["idx"], kind=body[7], no=no,
                    len=len(frame), key=f["key"], md5=hashlib.md5(frame).hexdigest(),
                    t_first=round(f["t_first"], 6), t=round(now, 6))

    def ack(self, s, c, addr):
        # Coalesced KA2 still leave at least every 16 KD2: the map reaches back 32 sns only.
        ch = s.channel(c)
        ch.unacked += 1
        if self.coalesce <= 0 or ch.unacked >= 16:
            if c in s.ka2_due:
                s.ka2_due.pop(c).cancel()
            self.send_ka2(s, c, addr)
        elif c not in s.ka2_due:
            s.ka2_due[c] = asyncio.get_event_loop().call_later(self.coalesce, self.send_ka2, s, c, addr)

    def send_ka2(self, s, c, addr):
        s.ka2_due.pop(c, None)
        ch = s.channel(c)
        ch.unacked = 0
        if ch.highest is None or s.sid not in self.sessions:
            return
        d = bytearray(20)
        d[0:3] = b"KA2"
        d[3] = c
        struct.pack_into(">IHHIH", d, 4, s.sid, ch.highest, ch.highest_pn, ch.history, s.en)
        d[19] = xor(d[:19])
        if not self.silent:
            s.reported(time.monotonic())
        self.stats["ka2_sent"] += 1
        self.send(bytes(d), addr)

    def on_kv2(self, data, addr):
        if len(data) < 20 or xor(data[:19]) != data[19]:
            self.fault("bad_xor", tag="KV2", len=len(data))
            return
        s = self.session_of(data, addr)
        if s is None:
            return
        c, sn = data[3], struct.unpack_from(">H", data, 8)[0]
        ch = s.channel(c)
        ch.receive(sn, ch.highest_pn)
        ch.last_tick = struct.unpack_from(">I", data, 12)[0]
        d = bytearray(20)
        d[0:3] = b"KV2"
        d[3] = c
        struct.pack_into(">IHH", d, 4, s.sid, ch.highest, s.en)
        d[12:16] = data[12:16]
        d[19] = xor(d[:19])
        if not self.silent:
            s.reported(time.monotonic())
        self.stats["kv2_echoed"] += 1
        self.send(bytes(d), addr)

    def on_end(self, data, addr):
        tag = data[:3]
        need = 24 if tag == b"KS2" else 12
        if len(data) < need or xor(data[:-1]) != data[-1]:
            self.fault("bad_xor", tag=tag.decode(), len=len(data))
            return
        sid = struct.unpack_from(">I", data, 4)[0]
        if tag == b"KE2" and sid not in self.sessions:
            self.stats["ke2_in"] += 1   # the repeats of a KE2 that already ended its session
            self.record("ke2_repeat", session=sid)
            return
        s = self.session_of(data, addr)
        if s is None:
            return
        self.stats["ke2_in" if tag == b"KE2" else "ks2_in"] += 1
        if tag == b"KE2":
            self.end_session(s, "sender")
            return
        key = (data[18] >> 4, data[19], data[18] & 0x0F)
        s.streams.discard(key)
        self.record("stream_end", session=s.sid, type=key[0], idx=key[1], stream=key[2], by="sender")

    # ---- our own KS2 and KE2, and the faults ----

    def any_session(self):
        return next(iter(self.sessions.values()), None)

    def make_ks2(self, s, rtype, idx, echo):
        d = bytearray(24)
        d[0:3] = b"KS2"
        struct.pack_into(">I", d, 4, s.sid)
        if echo:
            ch = s.channel(0)
            struct.pack_into(">HHI", d, 8, ch.highest or 0, s.en, ch.last_tick)
        d[18] = (rtype & 0x0F) << 4
        d[19] = idx
        d[23] = xor(d[:23])
        return bytes(d)

    def make_ke2(self, sid, good=True):
        d = bytearray(12)
        d[0:3] = b"KE2"
        struct.pack_into(">I", d, 4, sid)
        d[11] = xor(d[:11]) ^ (0 if good else 0x5A)
        return bytes(d)

    def control(self, line):
        words = line.split()
        if not words:
            return "ERR empty"
        cmd = words[0].upper()
        if cmd == "STATS":
            return "OK " + json.dumps(self.summary())
        if cmd == "SILENT":
            self.silent = len(words) > 1 and words[1] == "1"
            return "OK"
        if cmd == "RESET":
            for s in list(self.sessions.values()):
                self.end_session(s, "receiver_reset")
            return "OK"
        s = self.any_session()
        if s is None:
            return "ERR no session"
        if cmd == "KS2" and len(words) >= 3:
            rtype, idx = int(words[1]), int(words[2])
            self.send(self.make_ks2(s, rtype, idx, "noecho" not in words), s.src)
            s.streams = {k for k in s.streams if k[:2] != (rtype, idx)}
            self.record("stream_end", session=s.sid, type=rtype, idx=idx, stream=0, by="receiver")
            return "OK"
        if cmd == "KE2":
            self.send(self.make_ke2(s.sid), s.src)
            self.end_session(s, "receiver")
            return "OK"
        if cmd == "BADXOR":
            self.send(self.make_ke2(s.sid, good=False), s.src)
            return "OK"
        if cmd == "WRONGSESSION":
            self.send(self.make_ke2((s.sid + 1) & 0xFFFFFFFF), s.src)
            return "OK"
        if cmd == "SPOOF" and len(words) >= 2 and self.spoof:
            if words[1].upper() == "KE2":
                data = self.make_ke2(s.sid)
            else:
                ch = s.channel(0)
                d = bytearray(20)
                d[0:3] = b"KA2"
                # Everything sent so far "arrived": a sender that believed it would lose data.
                struct.pack_into(">IHHIH", d, 4, s.sid, ch.highest or 0, 0, 0xFFFFFFFF, s.en)
                d[19] = xor(d[:19])
                data = bytes(d)
            self.spoof.sendto(data, s.src)
            return "OK"
        return "ERR unknown command"

    def summary(self):
        out = dict(self.stats)
        if out["first_t"] is not None and out["last_t"] and out["last_t"] > out["first_t"]:
            out["goodput_bps"] = out["goodput_bytes"] * 8 / (out["last_t"] - out["first_t"])
        return out


class _Spoof(asyncio.DatagramProtocol):
    pass


def load_scenario(path, sets):
    sc = {}
    if path:
        with open(path) as f:
            sc = json.load(f)
    for item in sets or []:
        key, _, value = item.partition("=")
        try:
            v = json.loads(value)
        except ValueError:
            v = value
        node = sc
        parts = key.split(".")
        for p in parts[:-1]:
            node = node.setdefault(p, {})
        node[parts[-1]] = v
    return sc


async def serve_control(receiver, port, host):
    async def handle(reader, writer):
        while True:
            line = await reader.readline()
            if not line:
                break
            reply = receiver.control(line.decode("utf-8", "replace").strip())
            writer.write((reply + "\n").encode("utf-8"))
            await writer.drain()
        writer.close()

    server = await asyncio.start_server(handle, host, port)
    return server, server.sockets[0].getsockname()[1]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--scenario")
    ap.add_argument("--set", action="append")
    ap.add_argument("--record")
    ap.add_argument("--frames")
    ap.add_argument("--control-port", type=int)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("-v", "--verbose", action="store_true")
    args = ap.parse_args()
    scenario = load_scenario(args.scenario, args.set)
    record = open(args.record, "a", buffering=1) if args.record else None
    frames = open(args.frames, "ab") if args.frames else None

    async def run():
        loop = asyncio.get_running_loop()
        receiver = Receiver(args, scenario, record, frames)
        transport, _ = await loop.create_datagram_endpoint(lambda: receiver, local_addr=(args.host, args.port))
        sock = transport.get_extra_info("socket")
        import socket
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        receiver.spoof, _ = await loop.create_datagram_endpoint(_Spoof, local_addr=(args.host, 0))
        print("PORT %d" % transport.get_extra_info("sockname")[1], flush=True)
        ctl = None
        if args.control_port is not None:
            ctl, cport = await serve_control(receiver, args.control_port, args.host)
            print("CONTROL %d" % cport, flush=True)
        stop = loop.create_future()
        for sig in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(sig, lambda: stop.done() or stop.set_result(None))
        await stop
        receiver.record("summary", **receiver.summary())
        if ctl:
            ctl.close()
        transport.close()
        receiver.spoof.close()

    asyncio.run(run())
    for f in (record, frames):
        if f:
            f.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
