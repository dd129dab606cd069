"""The device side of the access server: producers that log in with "POST /PAS".

Order on the wire: the device's HTTP-style post with its Root register document (and
a closing NUL); then either a text redirect (after which the device reconnects) or a
64-byte binary reply (version 2, result, 24 unused bytes, a fresh 32-byte nonce); the
device's 48-byte proof A || B || 16 zero bytes with
    A = MD5(producer password (64 bytes) || nonce), B = MD5(MD5(device password) || nonce);
a 4-byte certify result; a 4-byte parameter length and the parameters (keepalive s,
time-out s, a zero byte, the compress flag). The session key is K = MD5(MD5(password) || B)
(DES key K[8..15], AES-128 key and XOR key K). Packets then use the 24-byte header; the
device names the destination of its requests in a 52-byte block at the start of the
body (body offset 52).

The server checks A and B with its own configured passwords (scenario "device"),
answers the device's requests (C_EC_Register against the scenario's users, the EC
queries from the platform data), answers its keepalives, records its station report
and notifications, and sends scripted requests to it through the control port (ASK
waits for the device's answer).
"""
import asyncio
import json
import logging
import os
import random
import re
import struct

from . import answers, packet, register, scenario as scenario_mod, xmlutil
from .crypto import SessionCipher, md5, password_hash
from .session import ClientSession, now_ms, stored_hash

log = logging.getLogger("access_server")

DEFAULTS = {
    # Device password by PUID ("*" any PUID): {"password": text} or {"password_md5": 32 hex}.
    "passwords": {"*": {"password": ""}},
    # Producer password by producer type ("1", "5", ...): 128 hex digits; unset: 64 zero bytes.
    "producer_passwords": {},
    "redirect": None,            # {"addr": "{host}:{port}", "times": 1, "error": "0",
                                 #  "content_length": "auto" | "omit" | N, "raw_content": text,
                                 #  "extra_head_bytes": N}
    "reply": {"version": 2, "result": None},   # forced values of the binary reply
    "refuse_result": 5,          # certify result for a proof that does not match
    "certify": None,             # forced certify result
    "params": {"keepalive_s": 15, "timeout_s": 45, "compress": 0, "length": 6},
    "after_post": None,          # "close" or "silent": no reply at all
    "dribble": False,            # every byte the server sends leaves on its own
    "answer_delay_ms": 0,        # a number, or [low, high] for a random delay (answers out of order)
    "ec_refuse_error": 20,       # Error of a C_EC_Register whose LoginID/Password are wrong
    "keepalive_answer": True,
}

DEVICE_ATTRS = ["Term", "PUID", "ServPort", "Producer", "KeyResNum", "DevID", "Type", "Model",
                "HardType", "HardVer", "SoftVer"]
MAX_POST = 1023
MAX_BODY = 1 << 20
PASSWORD_ATTR = re.compile(r'((?:\w*Password\w*|Psw)\s*=\s*")[^"]*(")', re.I)


def device_config(sc):
    return scenario_mod.merge(DEFAULTS, sc.get("device", {}))


def check_device_attrs(attrs, peer_host, peer_port):
    """Differences from the register document a producer is meant to send."""
    problems = []
    names = list(attrs)
    want = DEVICE_ATTRS + (["KeepAlive"] if "KeepAlive" in attrs else []) + ["IP", "Port"]
    if names != want:
        problems.append("Root attributes %r" % names)
    if attrs.get("Term") != "PU":
        problems.append("Term %r" % attrs.get("Term"))
    if attrs.get("Type") not in ("ENC", "WENC"):
        problems.append("Type %r" % attrs.get("Type"))
    if not re.fullmatch(r"\d{5}", attrs.get("Producer", "")):
        problems.append("Producer %r" % attrs.get("Producer"))
    if (attrs.get("IP"), attrs.get("Port")) != (peer_host, str(peer_port)):
        problems.append("IP/Port %s:%s but the connection comes from %s:%s"
                        % (attrs.get("IP"), attrs.get("Port"), peer_host, peer_port))
    return problems


def binary_reply(version, result, nonce):
    """64 bytes: version, 3 unused, result (BE32), 24 unused, the 32-byte nonce."""
    return struct.pack(">B3xI", version, result & 0xFFFFFFFF) + bytes(24) + nonce


def parameters(keepalive_s=15, timeout_s=45, compress=0, length=6):
    """The parameter block after certification, cut or zero-padded to `length`."""
    b = struct.pack(">HHBB", keepalive_s, timeout_s, 0, compress)
    body = b[:length] if length <= len(b) else b + bytes(length - len(b))
    return struct.pack(">I", length) + body


def scrub(text):
    """A message text for the record: password attribute values masked."""
    return PASSWORD_ATTR.sub(r"\1***\2", text)


def scrub_xml(tree):
    if isinstance(tree, dict):
        for k in list(tree.get("attrs", {})):
            if "password" in k.lower() or k.lower() == "psw":
                tree["attrs"][k] = "***"
        for c in tree.get("children", []):
            scrub_xml(c)
    return tree


class DeviceSession(ClientSession):
    """A producer's connection; takes over from the ClientSession that read its post."""

    @classmethod
    def take_over(cls, client):
        dev = cls.__new__(cls)
        dev.__dict__.update(client.__dict__)
        dev.dcfg = device_config(dev.sc)
        dev.puid = ""
        dev.asks = {}
        dev.outq = None
        dev.server.sessions[dev.id] = dev
        if dev.dcfg["dribble"]:
            dev.outq = asyncio.Queue()
            dev.spawn(dev._dribbler())
        return dev

    # --- plumbing -------------------------------------------------------------------

    def _send(self, data: bytes):
        if self.outq is None:
            super()._send(data)
        elif not self.closed and data:
            self.outq.put_nowait(data)
            self.last_send = now_ms()

    async def _dribbler(self):
        while True:
            data = await self.outq.get()
            try:
                for i in range(len(data)):
                    if self.closed:
                        break
                    self.writer.write(data[i:i + 1])
                    await self.writer.drain()
                    await asyncio.sleep(0.0005)
            finally:
                self.outq.task_done()

    async def _flush(self):
        if self.outq is not None:
            await self.outq.join()
        await self.writer.drain()

    # --- main -----------------------------------------------------------------------

    async def serve(self, head, request_line, headers):
        limit = float(self.sc["register"].get("timeout_s", 30))
        try:
            await asyncio.wait_for(self._register_device(head, request_line, headers), limit)
        except asyncio.TimeoutError:
            self.violation("device registration not finished within %g s" % limit)
            return
        except register.RegisterError as e:
            self.violation("bad device registration: %s" % e)
            return
        except xmlutil.XmlError as e:
            self.violation("device register document is not XML: %s" % e)
            return
        if self.state == "online":
            await self._online_device()
        elif self.state == "stalled":
            await self._wait_for_close()

    async def _register_device(self, head, request_line, headers):
        d = self.dcfg
        problems = register.check_head(request_line, headers, "/PAS")
        n = register.content_length(headers)
        body = await self.reader.readexactly(n)
        if len(head) + n > MAX_POST + 1:
            problems.append("post of %d bytes exceeds %d and its NUL" % (len(head) + n, MAX_POST))
        if not body.endswith(b"\0"):
            problems.append("register document without its closing NUL")
        doc = body[:-1] if body.endswith(b"\0") else body
        attrs = register.parse_register_body(doc)
        peer = self.writer.get_extra_info("peername") or ("", 0)
        problems += check_device_attrs(attrs, peer[0], peer[1])
        self.puid = self.user = attrs.get("PUID", "")
        self.record("register", mode="device", head=head.decode("latin-1"), attrs=attrs,
                    body=doc.decode("utf-8", "replace"), problems=problems, peer=self.peer)
        for p in problems:
            self.violation("device registration: " + p)
        log.info("session %d: device %r registering from %s", self.id, self.puid, self.peer)

        if d["after_post"] == "close":
            self.record("register_fault", at="post", action="close")
            self.close()
            return
        if d["after_post"] == "silent":
            self.record("register_fault", at="post", action="stall")
            await self._stall()
            return

        red = d.get("redirect")
        done = getattr(self.server, "device_redirects_done", 0)
        if red and done < int(red.get("times", 1)):
            self.server.device_redirects_done = done + 1
            addr = red.get("addr")
            if addr is not None:
                addr = addr.replace("{port}", str(self.server.port)).replace("{host}", self.server.host)
            data = register.redirect_response(addr, str(red.get("error", "0")), red.get("content_length", "auto"),
                                              red.get("raw_content"))
            extra = int(red.get("extra_head_bytes", 0))
            if extra:
                data = data.replace(b"\r\n", b"\r\nX-Pad: " + b"p" * extra + b"\r\n", 1)
            self._send(data)
            await self._flush()
            self.record("redirect", addr=addr, error=str(red.get("error", "0")))
            self.close()
            return

        nonce = os.urandom(32)
        rep = d["reply"]
        version = int(rep.get("version", 2))
        result = rep.get("result")
        result = 0 if result is None else int(result)
        self._send(binary_reply(version, result, nonce))
        if version != 2 or result != 0:
            self.record("refused", at="reply", result=result, version=version)
            await self._stall()
            return

        proof = await self.reader.readexactly(48)
        ppw = self._producer_password(attrs.get("Producer", ""))
        pwh = self._device_hash(self.puid)
        b = md5(pwh + nonce) if pwh is not None else None
        a_ok = proof[:16] == md5(ppw + nonce)
        b_ok = b is not None and proof[16:32] == b
        zeros_ok = proof[32:] == bytes(16)
        self.record("proof", a_ok=a_ok, b_ok=b_ok, zeros_ok=zeros_ok)
        certify = d.get("certify")
        if certify is None:
            certify = 0 if (a_ok and b_ok and zeros_ok) else int(d["refuse_result"])
        self._send(struct.pack(">I", int(certify) & 0xFFFFFFFF))
        if certify != 0:
            self.record("refused", at="certify", result=int(certify))
            await self._stall()
            return

        p = d["params"]
        length = int(p.get("length", 6))
        ka, to = int(p.get("keepalive_s", 15)), int(p.get("timeout_s", 45))
        if length > MAX_POST:
            self._send(struct.pack(">I", length) + bytes(length))
            self.record("params_overflow", length=length)
            await self._stall()
            return
        self._send(parameters(ka, to, int(p.get("compress", 0)), length))
        # The device takes each value only when the block holds it, and keeps its
        # defaults for 0.
        self.keepalive_ms = ka * 1000 if length >= 2 and ka else 15000
        self.timeout_ms = to * 1000 if length >= 4 and to else 45000
        self.cipher = SessionCipher(md5(pwh + b))
        self.long_form = False
        self.state = "online"
        self.last_recv = now_ms()
        log.info("session %d: device %r online", self.id, self.puid)
        self.record("online", mode="device", puid=self.puid, keepalive_ms=self.keepalive_ms,
                    timeout_ms=self.timeout_ms, header_len=packet.SHORT_LEN)

    def _producer_password(self, producer):
        try:
            ptype = str(int(producer))
        except ValueError:
            ptype = producer
        hexpw = self.dcfg["producer_passwords"].get(ptype)
        return bytes.fromhex(hexpw) if hexpw else bytes(64)

    def _device_hash(self, puid):
        return stored_hash(self.dcfg["passwords"], puid)

    # --- command phase ---------------------------------------------------------------

    async def _online_device(self):
        self.spawn(self._idle_watch())
        self._spawn_online_actions()
        await self._read_packets(self._on_device_packet)

    def _keepalive_fields(self, h):
        return h.crypt or h.msg_type or h.trans_id or h.body_len or h.body_offset

    def _on_keepalive(self):
        if self.dcfg["keepalive_answer"] and not self.silent:
            self._send(packet.keepalive(False))

    async def _idle_watch(self):
        grace = int(self.sc.get("idle_grace_ms", 2000))
        while not self.closed:
            await asyncio.sleep(0.1)
            if now_ms() - self.last_recv > self.timeout_ms + grace:
                self.violation("nothing received for %d ms" % (now_ms() - self.last_recv))
                self.close()
                return

    async def _on_device_packet(self, h, body):
        if h.body_len % 16:
            self.violation("body length %d is not padded to 16" % h.body_len)
        if h.crypt == 1 and len(body) % 8 or h.crypt in (2, 3) and len(body) % 16:
            self.violation("body length %d does not suit CtrlFlag %d" % (len(body), h.crypt))
            self.close()
            return
        plain = self.cipher.decrypt(h.crypt, body) if h.crypt else bytes(body)
        rec = {"trans": h.trans_id, "crypt": h.crypt, "msg_type": h.msg_type, "body_len": h.body_len,
               "body_offset": h.body_offset}
        if h.body_offset:
            if h.body_offset != packet.ADDR_BLOCK_LEN or len(plain) < packet.ADDR_BLOCK_LEN:
                self.violation("body offset %d" % h.body_offset)
            block = plain[:packet.ADDR_BLOCK_LEN]
            if block[2:4] != b"\0\0":
                self.violation("addressing block bytes 2-3 not zero")
            rec.update(dst_type=block[0], domain_road=block[1],
                       dst_id=block[4:52].split(b"\0", 1)[0].decode("latin-1"))
            plain = plain[h.body_offset:]
        elif h.msg_type == packet.MSG_REQUEST:
            self.violation("request without addressing block")
        text = packet.message_text(plain)
        if len(text) == len(plain):
            self.violation("message without terminating NUL")
        elif any(plain[len(text):]):
            self.violation("bytes after the message NUL are not zero")
        root = None
        try:
            root, enc, decoded = xmlutil.parse(text)
            rec.update(encoding=enc, text=scrub(decoded), xml=scrub_xml(xmlutil.to_json(root)))
        except xmlutil.XmlError as e:
            rec.update(text=scrub(text.decode("utf-8", "replace")), parse_error=str(e))
        if h.msg_type == packet.MSG_REQUEST:
            await self._on_device_request(h, root, rec)
        elif h.msg_type == packet.MSG_RESPONSE:
            self.record("response", **rec)
            fut = self.asks.pop(h.trans_id, None)
            if fut is not None and not fut.done():
                rec["text_raw"] = text.decode("utf-8", "replace")
                fut.set_result(rec)
        elif h.msg_type == packet.MSG_REPORT:
            self.record("report", **rec)
        else:
            self.record("notify", notify_type=h.msg_type, **rec)

    async def _on_device_request(self, h, root, rec):
        if h.trans_id != self.next_trans:
            self.violation("transaction id %d, expected %d" % (h.trans_id, self.next_trans))
        self.next_trans = (h.trans_id + 1) & 0xFFFFFFFF
        optid = answers.command_of(root)[2] if root is not None else ""
        rec["optid"] = optid
        rule = dict(self.server.match_rule(optid, h, rec))
        if optid == "C_EC_Register" and root is not None and "error" not in rule:
            rule["error"] = self._ec_register(root)
        self.record("request", **rec)
        log.info("session %d: device request %d %s", self.id, h.trans_id, optid or "(unparsable)")
        if rule.get("mode") == "silent" or self.silent:
            return
        self.spawn(self._answer_device(h, root, rule, rec.get("dst_id", "")))

    def _ec_register(self, root):
        """Error of the user login a device carries: LoginID and Password against the users."""
        res = root.find("C/Res")
        p = res.find("Param") if res is not None else None
        attrs = dict(p.attrib) if p is not None else {}
        user = self.sc["users"].get(attrs.get("LoginID", "")) or self.sc["users"].get("*")
        ok = False
        if user is not None:
            want = bytes.fromhex(user["password_md5"]) if "password_md5" in user else \
                password_hash(user.get("password", ""))
            ok = password_hash(attrs.get("Password", "")) == want
        self.record("ec_register", epid=attrs.get("EPID", ""), login_id=attrs.get("LoginID", ""),
                    password_ok=ok, protocol=attrs.get("Protocol", ""),
                    terminal_type=attrs.get("TerminalType", ""))
        return 0 if ok else int(self.dcfg["ec_refuse_error"])

    async def _answer_device(self, h, root, rule, dst_id):
        delay = rule.get("delay_ms", self.dcfg["answer_delay_ms"])
        if isinstance(delay, list):
            delay = random.uniform(float(delay[0]), float(delay[1]))
        if delay:
            await asyncio.sleep(float(delay) / 1000.0)
        if self.closed or self.silent:
            return
        mode = rule.get("mode", "answer")
        if mode == "close":
            self.record("answer", trans=h.trans_id, mode=mode)
            self.close()
            return
        if mode == "raw":
            text = rule["raw"].encode("utf-8")
        elif root is None:
            text = b'<?xml version="1.0" encoding="utf-8"?><M Type="ComRsp"><C SPError="1"></C></M>'
        else:
            ctx = answers.Context(self.server.platform, self.id, self.user, self.server.tokens.write)
            text = xmlutil.document(answers.build_answer(ctx, root, dst_id, rule))
        text += b"\0"
        crypt = int(rule.get("crypt", h.crypt))
        trans = h.trans_id
        if mode == "wrong_trans":
            trans = (trans + int(rule.get("trans_offset", 1000))) & 0xFFFFFFFF
        self._send(packet.build_packet(self.cipher, False, crypt, packet.MSG_RESPONSE, trans, text))
        self.record("answer", trans=trans, crypt=crypt, mode=mode, text=scrub(text[:-1].decode("utf-8", "replace")))

    async def ask(self, crypt, text, timeout):
        """A request from the platform; the device's answer record, or None in time."""
        trans = self.server_trans
        self.server_trans += 1
        fut = asyncio.get_running_loop().create_future()
        self.asks[trans] = fut
        data = text.encode("utf-8") + b"\0"
        self._send(packet.build_packet(self.cipher, False, crypt, packet.MSG_REQUEST, trans, data))
        self.record("pushed", kind="ask", msg_type=packet.MSG_REQUEST, crypt=crypt, trans=trans)
        try:
            return await asyncio.wait_for(fut, timeout)
        except asyncio.TimeoutError:
            self.asks.pop(trans, None)
            return None


async def control_ask(server, rest):
    """ASK <to> <crypt|-> <seconds> <xml>: one request to the device and its answer as
    JSON (trans, crypt, text, xml), or "ERR timeout"."""
    to, crypt, seconds, text = rest.split(" ", 3)
    targets = [s for s in server.targets(to) if isinstance(s, DeviceSession)]
    if not targets:
        return "ERR no such device session"
    s = targets[0]
    c = int(server.scenario["crypt"]) if crypt == "-" else int(crypt)
    rec = await s.ask(c, text, float(seconds))
    if rec is None:
        return "ERR timeout"
    out = {"trans": rec["trans"], "crypt": rec["crypt"], "text": rec.get("text_raw", ""),
           "parse_error": rec.get("parse_error")}
    return "OK " + json.dumps(out, ensure_ascii=False)
