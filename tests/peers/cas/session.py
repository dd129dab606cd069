"""One client connection of the access server: registration, then the packet loop.

Everything runs on the server's single asyncio loop, so a session's state needs no
lock; writes go through _send() in the order they are made.
"""
import asyncio
import logging
import os
import time

from . import answers, inject, packet, register, xmlutil
from .crypto import SessionCipher, challenge_answer, password_hash, session_key
from .packet import HeaderError

log = logging.getLogger("access_server")

MAX_BODY = 1 << 20          # larger request bodies are refused (the client never sends them)
REG_POINTS = ("challenge", "result", "extension")


def now_ms():
    return time.monotonic() * 1000.0


def stored_hash(entries, name):
    """The password hash the scenario keeps for `name` (or for "*"): its password_md5, or the
    hash of its password; None when neither entry is there."""
    u = entries.get(name) or entries.get("*")
    if not u:
        return None
    if "password_md5" in u:
        return bytes.fromhex(u["password_md5"])
    return password_hash(u.get("password", ""))


class ClientSession:
    def __init__(self, server, reader, writer, sid):
        self.server = server
        self.sc = server.scenario
        self.reader = reader
        self.writer = writer
        self.id = sid
        self.user = ""
        self.epid = ""
        self.state = "register"
        self.long_form = False
        self.cipher = SessionCipher(bytes(16))
        self.keepalive_ms = 10000
        self.timeout_ms = 30000
        self.priority = None
        self.last_send = self.last_recv = now_ms()
        self.silent = False
        self.closed = False
        self.next_trans = 0
        self.server_trans = 0x40000000
        self.tasks = set()
        peer = writer.get_extra_info("peername")
        self.peer = "%s:%s" % (peer[0], peer[1]) if peer else "?"

    # --- plumbing ---------------------------------------------------------------

    def record(self, event, **kw):
        rec = {"event": event, "session": self.id, "user": self.user}
        rec.update(kw)
        self.server.recorder.write(rec)

    def violation(self, what, **kw):
        log.warning("session %d: %s", self.id, what)
        self.record("violation", what=what, **kw)

    def _send(self, data: bytes):
        if self.closed or not data:
            return
        self.writer.write(data)
        self.last_send = now_ms()

    def spawn(self, coro):
        t = asyncio.get_running_loop().create_task(coro)
        self.tasks.add(t)
        t.add_done_callback(self.tasks.discard)
        return t

    def close(self):
        if self.closed:
            return
        self.closed = True
        self.state = "closed"
        try:
            self.writer.close()
        except Exception:   # the transport may already be gone
            pass

    async def _stall(self):
        """Send nothing more from here on; the registration ends and _serve waits for
        the client to give up (outside the registration time limit)."""
        self.silent = True
        self.state = "stalled"

    async def _wait_for_close(self):
        try:
            while await self.reader.read(4096):
                pass
        except (ConnectionError, asyncio.IncompleteReadError):
            pass

    # --- main -----------------------------------------------------------------

    async def run(self):
        try:
            await self._serve()
        except asyncio.IncompleteReadError:
            self.record("closed", by="server" if self.closed else "client", state=self.state)
        except (ConnectionError, OSError) as e:
            self.record("closed", by="client", state=self.state, error=str(e))
        except asyncio.CancelledError:
            pass
        except Exception as e:   # a bug here must not take the other sessions down
            log.exception("session %d failed", self.id)
            self.record("error", error=repr(e))
        finally:
            for t in list(self.tasks):
                t.cancel()
            self.close()
            self.server.sessions.pop(self.id, None)
            log.info("session %d closed", self.id)

    async def _serve(self):
        # A client that connects and then stays mute must not hold a session for ever.
        limit = float(self.sc["register"].get("timeout_s", 30))
        try:
            await asyncio.wait_for(self._register(), limit)
        except asyncio.TimeoutError:
            self.violation("registration not finished within %g s" % limit)
            return
        if getattr(self, "device_post", None):
            from .device import DeviceSession
            await DeviceSession.take_over(self).serve(*self.device_post)
        elif self.state == "online":
            await self._online()
        elif self.state == "stalled":
            await self._wait_for_close()

    async def _register(self):
        try:
            head = await self.reader.readuntil(b"\r\n\r\n")
        except asyncio.LimitOverrunError:
            self.violation("registration head longer than the reader limit")
            return
        if len(head) > register.MAX_HEAD:
            self.violation("registration head of %d bytes" % len(head))
        try:
            request_line, headers = register.parse_head(head)
            parts = request_line.split(" ")
            path = parts[1] if len(parts) == 3 else ""
            if path == "/CAS":
                await self._register_client(head, request_line, headers)
            elif path == "/PAS":
                # A device login: its own session class takes the connection over (device.py).
                self.device_post = (head, request_line, headers)
            else:
                self.violation("unsupported registration %r" % request_line)
                return
        except register.RegisterError as e:
            self.violation("bad registration: %s" % e)
            return
        except xmlutil.XmlError as e:
            self.violation("registration body is not XML: %s" % e)
            return

    # --- registration -------------------------------------------------------------

    async def _register_client(self, head, request_line, headers):
        reg = self.sc["register"]
        problems = register.check_head(request_line, headers, "/CAS")
        n = register.content_length(headers)
        body = await self.reader.readexactly(n)
        if len(head) + n > register.MAX_HEAD:
            problems.append("request of %d bytes exceeds 4095" % (len(head) + n))
        attrs = register.parse_register_body(body)
        peer = self.writer.get_extra_info("peername") or ("", 0)
        problems += register.check_register_attrs(attrs, peer[0], peer[1])
        self.user = attrs.get("User", "")
        self.epid = attrs.get("EPID", "")
        self.record("register", head=head.decode("latin-1"), attrs=attrs,
                    body=body.decode("utf-8", "replace"), problems=problems, peer=self.peer)
        for p in problems:
            self.violation("registration: " + p)
        log.info("session %d: registration of user %r from %s", self.id, self.user, self.peer)

        red = reg.get("redirect")
        if red and self.server.redirects_done < int(red.get("times", 1)):
            self.server.redirects_done += 1
            addr = red.get("addr")
            if addr is not None:
                addr = addr.replace("{port}", str(self.server.port)).replace("{host}", self.server.host)
            self._send(register.redirect_response(addr, str(red.get("error", "0")),
                                                  red.get("content_length", "auto"),
                                                  red.get("raw_content")))
            await self.writer.drain()
            self.record("redirect", addr=addr, error=str(red.get("error", "0")))
            if red.get("then", "close") == "close":
                self.close()
            else:
                await self._stall()
            return

        if await self._fault_point("challenge"):
            return
        ch_hex = reg.get("challenge_hex")
        challenge = bytes.fromhex(ch_hex) if ch_hex else os.urandom(32)
        kind, status = int(reg["challenge_kind"]), int(reg["challenge_status"])
        self._send(register.challenge_packet(challenge, kind, status))
        if kind != 2 or status != 0:
            self.record("challenge_refused", kind=kind, status=status)
            await self._stall()
            return
        answer = await self.reader.readexactly(32)
        pw_hash = self._password_hash(self.user)
        ok = pw_hash is not None and answer == challenge_answer(pw_hash, challenge)
        if pw_hash is not None and not ok and answer[:16] == challenge_answer(pw_hash, challenge)[:16]:
            self.violation("challenge answer digest right but its last 16 bytes are not zero")
        self.record("answer", ok=ok)
        result = reg["result"] if reg["result"] is not None else (0 if ok else int(reg["refuse_result"]))
        if await self._fault_point("result"):
            return
        self._send(register.result_packet(int(result)))
        if result != 0:
            log.info("session %d: registration refused with %d", self.id, result)
            self.record("refused", result=int(result))
            await self._stall()
            return
        if await self._fault_point("extension"):
            return
        ext = dict(reg["extension"])
        length = reg.get("extension_len")
        ext_bytes = register.extension(length=length if length is not None else 40, **ext)
        self._send(ext_bytes)
        L = len(ext_bytes) - 4
        # The client takes each parameter only when the length covers it.
        self.keepalive_ms = int(ext["keepalive_s"]) * 1000 if L >= 2 else 10000
        self.timeout_ms = int(ext["timeout_s"]) * 1000 if L >= 4 else 30000
        self.long_form = bool(ext["platform"]) if L >= 5 else False
        self.priority = int(ext["priority"]) if L >= 8 else None
        if L > 4096:
            self.record("extension_overflow", length=L)
            await self._stall()
            return
        self.cipher = SessionCipher(session_key(pw_hash or bytes(16), challenge))
        self.state = "online"
        self.last_recv = now_ms()
        log.info("session %d: user %r online, %d-byte headers", self.id, self.user,
                 packet.header_len(self.long_form))
        self.record("online", epid=self.epid, header_len=packet.header_len(self.long_form),
                    keepalive_ms=self.keepalive_ms, timeout_ms=self.timeout_ms)

    async def _fault_point(self, point):
        reg = self.sc["register"]
        if reg.get("close_at") == point:
            self.record("register_fault", at=point, action="close")
            await self.writer.drain()
            self.close()
            return True
        if reg.get("stall_at") == point:
            self.record("register_fault", at=point, action="stall")
            await self._stall()
            return True
        return False

    def _password_hash(self, user):
        return stored_hash(self.sc["users"], user)

    # --- online -------------------------------------------------------------------

    async def _online(self):
        self.spawn(self._timers())
        self._spawn_online_actions()
        await self._read_packets(self._on_packet)

    def _spawn_online_actions(self):
        for a in self.sc["actions"]:
            if a.get("after", "online") == "online":
                self.spawn(self._action_later(a))

    async def _read_packets(self, on_packet):
        """Headers and bodies until the session closes: keepalives are checked and recorded
        here, every other packet goes to on_packet(header, body)."""
        hl = packet.header_len(self.long_form)
        while not self.closed:
            raw = await self.reader.readexactly(hl)
            self.last_recv = now_ms()
            try:
                h = packet.decode_header(raw, self.long_form)
            except HeaderError as e:
                self.violation("header refused (%d): %s" % (e.code, e), code=e.code, header=raw.hex())
                return
            if h.reserved:
                self.violation("reserved header bytes not zero", bytes={str(k): v for k, v in h.reserved.items()})
            if h.pkt_type == packet.PKT_KEEPALIVE:
                if self._keepalive_fields(h):
                    self.violation("keepalive with non-zero fields", header=raw.hex())
                self.record("keepalive")
                self._on_keepalive()
                continue
            if h.body_len > MAX_BODY:
                self.violation("body of %d bytes" % h.body_len)
                return
            body = await self.reader.readexactly(h.body_len)
            self.last_recv = now_ms()
            await on_packet(h, body)

    def _keepalive_fields(self, h):
        """True when a keepalive header sets a field it must leave zero."""
        return h.crypt or h.msg_type or h.trans_id or h.body_len or h.peer_type or h.peer_id

    def _on_keepalive(self):
        pass

    async def _on_packet(self, h, body):
        if h.body_len % 16:
            self.violation("body length %d is not padded to 16" % h.body_len)
        if not h.long_form and h.body_offset:
            self.violation("client sent body offset %d" % h.body_offset)
        try:
            plain = packet.open_body(self.cipher, h, body)
        except HeaderError as e:
            self.violation("body refused (%d): %s" % (e.code, e), code=e.code)
            self.close()
            return
        text = packet.message_text(plain)
        if len(text) == len(plain):
            self.violation("message without terminating NUL")
        elif any(plain[len(text):]):
            self.violation("bytes after the message NUL are not zero")
        rec = {"trans": h.trans_id, "crypt": h.crypt, "msg_type": h.msg_type, "body_len": h.body_len}
        if h.long_form:
            rec.update(dst_type=h.peer_type, dst_id=h.peer_id.decode("latin-1"), domain_road=h.domain_road)
        root = None
        try:
            root, enc, decoded = xmlutil.parse(text)
            rec.update(encoding=enc, text=decoded, xml=xmlutil.to_json(root))
        except xmlutil.XmlError as e:
            rec.update(text=text.decode("utf-8", "replace"), parse_error=str(e))
        if h.msg_type == packet.MSG_REQUEST:
            await self._on_request(h, root, rec)
        elif h.msg_type == packet.MSG_RESPONSE:
            self.record("response", **rec)
        elif h.msg_type == packet.MSG_REPORT:
            self.record("report", **rec)
        else:
            self.record("notify", notify_type=h.msg_type, **rec)

    async def _on_request(self, h, root, rec):
        if h.trans_id != self.next_trans:
            self.violation("transaction id %d, expected %d" % (h.trans_id, self.next_trans))
        self.next_trans = (h.trans_id + 1) if h.trans_id < 0xFFFFFFFE else 0
        exp = self.sc.get("expect_crypt")
        if exp is not None and h.crypt != int(exp):
            self.violation("request with CtrlFlag %d, expected %d" % (h.crypt, int(exp)))
        if root is not None:
            self._check_sender(root)
        optid = answers.command_of(root)[2] if root is not None else ""
        rec["optid"] = optid
        self.record("request", **rec)
        log.info("session %d: request %d %s", self.id, h.trans_id, optid or "(unparsable)")
        rule = self.server.match_rule(optid, h, rec)
        for a in self.sc["actions"]:
            if a.get("after") == "request" and a.get("optid") in (None, "*", optid):
                self.spawn(self._action_later(a))
        if rule.get("mode") == "silent" or self.silent:
            return
        self.spawn(self._answer(h, root, rule))

    def _check_sender(self, root):
        """A command names its sender as registered: the priority the server announced
        and the EPID of the registration (each only when the command carries it)."""
        c = root.find("C")
        if c is None or root.get("Type") != "ComReq":
            return
        prio = c.get("Prio")
        if prio is not None and self.priority is not None and prio != str(self.priority):
            self.violation("Prio %s, announced %d" % (prio, self.priority))
        epid = c.get("EPID")
        if epid is not None and epid != self.epid:
            self.violation("EPID %r, registered %r" % (epid, self.epid))

    async def _answer(self, h, root, rule):
        delay = rule.get("delay_ms", 0)
        if delay:
            await asyncio.sleep(delay / 1000.0)
        if self.closed or self.silent:
            return
        mode = rule.get("mode", "answer")
        enc = rule.get("encoding", self.server.platform["encoding"])
        if mode == "close":
            self.record("answer", trans=h.trans_id, mode=mode)
            self.close()
            return
        if mode == "unparsable":
            text = rule.get("raw", '<?xml version="1.0" encoding="utf-8"?><M Type="ComRsp"><C SPError="0"').encode()
        elif mode == "raw":
            text = rule["raw"].encode("gbk" if enc == "gb2312" else "utf-8")
        elif root is None:
            # The request could not be read: still answer, so the client does not wait.
            text = ('<?xml version="1.0" encoding="utf-8"?><M Type="ComRsp"><C SPError="%d"></C></M>'
                    % int(rule.get("unparsable_sperror", 1))).encode()
        else:
            ctx = answers.Context(self.server.platform, self.id, self.user, self.server.tokens.write)
            dst_id = h.peer_id.decode("latin-1") if h.long_form else ""
            doc = answers.build_answer(ctx, root, dst_id, rule)
            text = xmlutil.document(doc, enc)
        text += b"\0"
        trans = h.trans_id
        if mode == "wrong_trans":
            trans = (trans + int(rule.get("trans_offset", 1000))) & 0xFFFFFFFF
        rc = self.sc.get("response_crypt", "same")
        crypt = int(rule.get("crypt", h.crypt if rc == "same" else rc))
        pkt = packet.build_packet(self.cipher, self.long_form, crypt, packet.MSG_RESPONSE, trans, text,
                                  peer_type=h.peer_type, peer_id=h.peer_id, domain_road=h.domain_road)
        self._send(pkt)
        if mode == "duplicate":
            self._send(pkt)
        self.record("answer", trans=trans, crypt=crypt, mode=mode,
                    text=text[:-1].decode("gbk" if enc == "gb2312" else "utf-8", "replace"))

    async def _timers(self):
        srv_ka = self.sc.get("server_keepalive_ms")
        interval = self.keepalive_ms if srv_ka is None else int(srv_ka)
        grace = int(self.sc.get("idle_grace_ms", 2000))
        while not self.closed:
            await asyncio.sleep(0.1)
            t = now_ms()
            if not self.silent and interval > 0 and t - self.last_send >= interval:
                self._send(packet.keepalive(self.long_form))
            if t - self.last_recv > self.timeout_ms + grace:
                self.violation("nothing received for %d ms" % (t - self.last_recv))
                self.close()
                return

    # --- pushes, injections, control ------------------------------------------------

    async def _action_later(self, a):
        at = a.get("at_ms", 0)
        if at:
            await asyncio.sleep(at / 1000.0)
        if not self.closed:
            await self.perform(a)

    async def perform(self, a):
        """Run one action (from the scenario or the control port)."""
        do = a.get("do", "notify")
        if do in ("notify", "notify_ex", "report", "request", "event"):
            if do == "event" or "event" in a:
                text = xmlutil.document(answers.event_document(a.get("event", {})),
                                        self.server.platform["encoding"])
            else:
                t = a.get("text", "")
                enc = a.get("encoding", self.server.platform["encoding"])
                text = t.encode("gbk" if enc == "gb2312" else "utf-8")
            text += b"\0"
            crypt = int(a.get("crypt", self.sc["crypt"]))
            mtype = {"notify": packet.MSG_NOTIFY, "event": packet.MSG_NOTIFY, "report": packet.MSG_REPORT,
                     "request": packet.MSG_REQUEST}.get(do) or int(a.get("notify_type", 5))
            trans = 0
            if do == "request":
                trans = self.server_trans
                self.server_trans += 1
            self._send(packet.build_packet(self.cipher, self.long_form, crypt, mtype, trans, text,
                                           peer_type=int(a.get("peer_type", 5)),
                                           peer_id=a.get("peer_id", "").encode("latin-1")))
            self.record("pushed", kind=do, msg_type=mtype, crypt=crypt)
        elif do == "inject" and a["case"] in inject.STREAMS:
            inject.start_stream(a["case"], self, a.get("params"))
            self.record("injected", case=a["case"], then="stream")
        elif do == "inject":
            data, then = inject.build(a["case"], self, a.get("params"))
            if a["case"] == "split_packet":
                half = len(data) // 2
                self._send(data[:half])
                await self.writer.drain()
                await asyncio.sleep(0.05)
                self._send(data[half:])
            else:
                self._send(data)
            await self.writer.drain()
            self.record("injected", case=a["case"], bytes=data[:96].hex(), length=len(data), then=then)
            if then == "close":
                self.close()
            elif then == "stall":
                self.silent = True
        elif do == "close":
            self.record("closed", by="server")
            self.close()
        elif do == "silence":
            self.silent = bool(a.get("on", True))
        elif do == "flood":
            await self._flood(a)
        else:
            raise ValueError("unknown action %r" % do)

    async def _flood(self, a):
        """Notifications of `size` bytes back to back, for as long as the session lives: a
        platform that loads its client. One packet is built and sent again and again."""
        size = int(a.get("size", 200))
        head = '<?xml version="1.0" encoding="utf-8"?><M Type="Event" Flood="'
        text = (head + "x" * max(0, size - len(head) - 6) + '"/>').encode() + b"\0"
        pkt = packet.build_packet(self.cipher, self.long_form, int(a.get("crypt", 0)), packet.MSG_NOTIFY, 0, text,
                                  peer_type=5, peer_id=b"")
        batch = pkt * max(1, 65536 // len(pkt))
        self.record("flood", size=len(text) - 1)
        while not self.closed:
            self._send(batch)
            try:
                await self.writer.drain()
            except (ConnectionError, OSError):
                return
