#!/usr/bin/python3
"""Self-tests of the simulated access server, against a minimal client written here.

The client below is this test's own reading of the protocol (packed by hand, with
pycryptodome and hashlib), not the product and not the peer's codec.
"""
import hashlib
import json
import os
import socket
import struct
import tempfile
import threading
import time
import unittest

from Cryptodome.Cipher import AES, DES

from cas.launch import Peer

HERE = os.path.dirname(os.path.abspath(__file__))
SCEN = os.path.join(HERE, "scenarios")


def md5(b):
    return hashlib.md5(b).digest()


def recvn(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise EOFError("peer closed after %d of %d bytes" % (len(out), n))
        out += chunk
    return out


# How long a wait for what should come soon may last: it only guards a hang, so it holds on
# a loaded machine and costs nothing when the answer comes.
HANG_GUARD = 30


class MiniClient:
    def __init__(self, port, user="admin", password="admin", epid="EP0001", host="127.0.0.1", timeout=HANG_GUARD,
                 http_proxy=None):
        self.addr = (host, port)
        self.timeout = timeout
        self.http_proxy = http_proxy
        self.user, self.password, self.epid = user, password, epid
        self.sock = None
        self.long = False
        self.next_trans = 0

    def close(self):
        if self.sock:
            self.sock.close()
            self.sock = None

    def register(self):
        """One registration attempt: ("redirect", head, xml) / ("refused", r) / ("ok", ext)."""
        self.close()
        if self.http_proxy:
            self.sock = socket.create_connection(self.http_proxy, timeout=self.timeout)
            self.sock.sendall(b"CONNECT %s:%d HTTP/1.0\r\n\r\n" % (self.addr[0].encode(), self.addr[1]))
            reply = b""
            while not reply.endswith(b"\r\n\r\n"):
                reply += recvn(self.sock, 1)
            ip, port = "0.0.0.0", 0      # the tunnel hides the client's own end
        else:
            self.sock = socket.create_connection(self.addr, timeout=self.timeout)
            ip, port = self.sock.getsockname()
        xml = ('<?xml version="1.0" encoding="utf-8"?><Root Term="CU" User="%s" EPID="%s" Client="T"'
               ' Area="0551" IP="%s" Port="%d"/>' % (self.user, self.epid, ip, port)).encode()
        head = ("POST /CAS HTTP/1.0\r\nAccept: */*\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                "Connection: Keep-Alive\r\nContent-Length: %d\r\n\r\n" % len(xml)).encode()
        self.sock.sendall(head + xml)
        first = recvn(self.sock, 4)
        if first == b"HTTP":
            h = b""
            while not h.endswith(b"\r\n\r\n"):
                h += recvn(self.sock, 1)
            n = int(h.split(b"Content-Length:")[1].split(b"\r\n")[0])
            return ("redirect", h, recvn(self.sock, n))
        ch = first + recvn(self.sock, 52)
        kind, status = ch[0], struct.unpack(">i", ch[4:8])[0]
        if kind != 2 or status:
            return ("challenge_refused", kind, status)
        pwh = md5(self.password.encode())
        d = md5(pwh + ch[8:40])
        self.sock.sendall(d + bytes(16))
        r = struct.unpack(">i", recvn(self.sock, 4))[0]
        if r:
            return ("refused", r)
        n = struct.unpack(">I", recvn(self.sock, 4))[0]
        e = recvn(self.sock, n)
        ext = {"len": n}
        if n >= 8:
            ext.update(keepalive=struct.unpack(">H", e[0:2])[0], timeout=struct.unpack(">H", e[2:4])[0],
                       platform=e[4], compress=e[6], priority=e[7])
        if n >= 12:
            ext["user_index"] = struct.unpack(">i", e[8:12])[0]
        if n >= 40:
            ext["cuid"] = e[12:40].split(b"\0")[0].decode()
        k = md5(pwh + d)
        self.key = k
        self.des = DES.new(k[8:16], DES.MODE_ECB)
        self.aes = AES.new(k, AES.MODE_ECB)
        self.long = bool(ext.get("platform", 0))
        return ("ok", ext)

    def crypt(self, flag, body, enc):
        if flag == 0:
            return body
        if flag == 3:
            return bytes(b ^ self.key[i % 16] for i, b in enumerate(body))
        c = self.des if flag == 1 else self.aes
        return c.encrypt(body) if enc else c.decrypt(body)

    def send(self, msg_type, text, crypt=3, trans=None, dst_type=5, dst_id=b""):
        if trans is None:
            trans = self.next_trans
            self.next_trans += 1
        msg = text.encode() + b"\0" if isinstance(text, str) else text
        body = self.crypt(crypt, msg + bytes(-len(msg) % 16), True)
        if self.long:
            hdr = struct.pack(">BBHBBBBII8sBBH48s", 0x23, 2, 0, crypt, 1, msg_type, 0, trans, len(body),
                              b"", dst_type, 0, 0, dst_id[:47])
        else:
            hdr = struct.pack(">BBHBBBBIIH6s", 0x24, 2, 0, crypt, 1, msg_type, 0, trans, len(body), 0, b"")
        self.sock.sendall(hdr + body)
        return trans

    def recv_raw(self, n, timeout=HANG_GUARD):
        self.sock.settimeout(timeout)
        return recvn(self.sock, n)

    def recv(self, timeout=HANG_GUARD, keepalives=False):
        """The next packet as (fields, text); keepalives are skipped unless asked for."""
        end = time.monotonic() + timeout
        while True:
            self.sock.settimeout(max(end - time.monotonic(), 0.01))
            hdr = recvn(self.sock, 76 if self.long else 24)
            f = dict(zip(("sync", "ver", "crypt", "ptype", "mtype", "trans", "blen"),
                         struct.unpack(">BBxxBBBxII", hdr[:16])))
            f["hdr"] = hdr
            if f["ptype"] == 2:
                if keepalives:
                    return f, b""
                continue
            body = self.crypt(f["crypt"], recvn(self.sock, f["blen"]), False)
            return f, body.split(b"\0")[0]


def request(optid, ctype="C", res_type="ST", idx=0, stream=None, param="", osets="", prio=3):
    s = "" if stream is None else ' Stream="%d"' % stream
    return ('<?xml version="1.0" encoding="UTF-8"?>\r\n<M Type="ComReq">\r\n <C Type="%s" Prio="%d" EPID="EP0001">\r\n'
            '  <Res Type="%s" OptID="%s" Idx="%d"%s>\r\n   <Param%s></Param>\r\n  </Res>\r\n </C>\r\n%s</M>\r\n'
            % (ctype, prio, res_type, optid, idx, s, param, osets))


def cus(optid, child=""):
    return '<?xml version="1.0" encoding="UTF-8"?><M Type="CusReq"><C Type="C" OptID="%s">%s</C></M>' % (optid, child)


def xmlutil_parse(text):
    import xml.etree.ElementTree as ET
    return ET.fromstring(text.split(b"?>", 1)[1] if text.startswith(b"<?") else text)


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(l) for l in f if l.strip()]


class Base(unittest.TestCase):
    scenario = "basic.json"
    extra = ()

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.rec = os.path.join(self.tmp.name, "rec.jsonl")
        self.tok = os.path.join(self.tmp.name, "tokens.jsonl")
        self.peer = Peer("access_server.py", "--scenario", os.path.join(SCEN, self.scenario),
                         "--record", self.rec, "--tokens", self.tok, "--control-port", "0", *self.extra)
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        self.assertEqual(self.peer.stop(), 0)
        self.tmp.cleanup()

    def client(self, **kw):
        c = MiniClient(self.peer.port, **kw)
        self.clients.append(c)
        return c

    def online(self, **kw):
        c = self.client(**kw)
        r = c.register()
        self.assertEqual(r[0], "ok", r)
        return c, r[1]

    def control(self, line):
        with socket.create_connection(("127.0.0.1", self.peer.control_port), timeout=10) as s:
            s.sendall(line.encode() + b"\n")
            f = s.makefile("r")
            return f.readline().strip()

    def violations(self):
        return [r for r in read_lines(self.rec) if r["event"] == "violation"]


class Registration(Base):
    def test_login_extension_and_record(self):
        c, ext = self.online()
        self.assertEqual(ext, {"len": 40, "keepalive": 10, "timeout": 30, "platform": 1, "compress": 0,
                               "priority": 3, "user_index": 7, "cuid": "CU-0000000000000001"})
        self.assertEqual(self.control("WAIT 1 5"), "OK 1")
        ev = [r["event"] for r in read_lines(self.rec)]
        self.assertEqual(ev[:3], ["register", "answer", "online"])
        reg = read_lines(self.rec)[0]
        self.assertEqual(reg["attrs"]["User"], "admin")
        self.assertEqual(reg["problems"], [])

    def test_wrong_password_and_unknown_user_are_refused(self):
        for kw in ({"password": "nope"}, {"user": "mallory", "password": "admin"}):
            self.assertEqual(self.client(**kw).register(), ("refused", 2))
        self.assertFalse(any(r.get("ok") for r in read_lines(self.rec) if r["event"] == "answer"))

    def test_several_clients_at_once(self):
        results = []

        def run(i):
            c = MiniClient(self.peer.port, user="alice", password="alice-pw", epid="EP%d" % i)
            r = c.register()
            if r[0] == "ok":
                c.send(1, request("C_PTZ_StopTurn", res_type="PTZ"), dst_type=201, dst_id=b"151000000000000001")
                f, text = c.recv()
                results.append((f["trans"], b"ComRsp" in text))
            c.close()
        ts = [threading.Thread(target=run, args=(i,)) for i in range(4)]
        for t in ts:
            t.start()
        for t in ts:
            t.join(20)
        self.assertEqual(sorted(results), [(0, True)] * 4)


class RegistrationFaults(unittest.TestCase):
    """Each registration fault of a scenario reaches the client as the bytes it names."""

    def run_case(self, register, expect):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "sc.json")
            with open(path, "w") as f:
                json.dump({"register": register}, f)
            with Peer("access_server.py", "--scenario", path) as peer:
                c = MiniClient(peer.port, timeout=2.5)
                try:
                    got = c.register()
                except EOFError:
                    got = ("eof",)
                except socket.timeout:
                    got = ("timeout",)
                finally:
                    c.close()
        expect(self, got)

    def test_table(self):
        def redirect_with(pred):
            return lambda t, g: t.assertTrue(g[0] == "redirect" and pred(g[1], g[2]), g)
        table = [
            ({"challenge_kind": 3}, lambda t, g: t.assertEqual(g, ("challenge_refused", 3, 0))),
            ({"challenge_status": 100}, lambda t, g: t.assertEqual(g, ("challenge_refused", 2, 100))),
            ({"result": 5}, lambda t, g: t.assertEqual(g, ("refused", 5))),
            ({"extension_len": 0}, lambda t, g: t.assertEqual(g, ("ok", {"len": 0}))),
            ({"extension_len": 12}, lambda t, g: t.assertEqual(g[1]["user_index"], 7)),
            ({"close_at": "challenge"}, lambda t, g: t.assertEqual(g, ("eof",))),
            ({"close_at": "extension"}, lambda t, g: t.assertEqual(g, ("eof",))),
            # A stall outlives the registration time limit: the client must time out on its own.
            ({"stall_at": "result", "timeout_s": 1}, lambda t, g: t.assertEqual(g, ("timeout",))),
            ({"redirect": {"addr": None, "error": "0"}}, redirect_with(lambda h, x: b"<Server" not in x)),
            ({"redirect": {"addr": "127.0.0.1:0"}}, redirect_with(lambda h, x: b'Addr="127.0.0.1:0"' in x)),
            ({"redirect": {"addr": "a:1", "raw_content": "not xml"}}, redirect_with(lambda h, x: x == b"not xml")),
            ({"redirect": {"addr": "a:1", "error": "200"}}, redirect_with(lambda h, x: b'Error="200"' in x)),
        ]
        for register, expect in table:
            with self.subTest(register=register):
                self.run_case(register, expect)

    def test_heads_without_or_with_long_content_length(self):
        for cl in ("omit", 4096):
            with tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "sc.json")
                with open(path, "w") as f:
                    json.dump({"register": {"redirect": {"addr": "a:1", "content_length": cl}}}, f)
                with Peer("access_server.py", "--scenario", path) as peer:
                    c = MiniClient(peer.port)
                    c.sock = socket.create_connection(("127.0.0.1", peer.port), timeout=5)
                    xml = b'<Root Term="CU" User="admin" EPID="E" Client="T" Area="1" IP="0.0.0.0" Port="0"/>'
                    c.sock.sendall(b"POST /CAS HTTP/1.0\r\nContent-Length: %d\r\n\r\n" % len(xml) + xml)
                    head = b""
                    while b"\r\n\r\n" not in head:
                        head += c.recv_raw(1)
                    c.close()
                if cl == "omit":
                    self.assertNotIn(b"Content-Length", head)
                else:
                    self.assertIn(b"Content-Length: 4096\r\n", head)

    def test_mute_client_is_dropped(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "sc.json")
            with open(path, "w") as f:
                json.dump({"register": {"timeout_s": 0.5}}, f)
            with Peer("access_server.py", "--scenario", path) as peer:
                with socket.create_connection(("127.0.0.1", peer.port), timeout=5) as s:
                    self.assertEqual(s.recv(1), b"")

    def test_stdin_control(self):
        with Peer("access_server.py", "--stdin-control", stdin=True) as peer:
            peer.proc.stdin.write("PING\nSESSIONS\n")
            peer.proc.stdin.flush()
            self.assertEqual(peer.proc.stdout.readline().strip(), "OK PONG")
            self.assertEqual(peer.proc.stdout.readline().strip(), "OK 0")


class ThroughProxy(Base):
    def test_session_through_the_proxy_fake(self):
        with Peer("proxy_fake.py", "--mode", "http") as proxy:
            c = MiniClient(self.peer.port, http_proxy=("127.0.0.1", proxy.port))
            self.clients.append(c)
            self.assertEqual(c.register()[0], "ok")
            for _ in range(3):
                t = c.send(1, request("C_PTZ_StopTurn", res_type="PTZ"), dst_type=201, dst_id=b"1")
                self.assertEqual(c.recv()[0]["trans"], t)
        self.assertEqual(self.violations(), [])


class Requests(Base):
    def test_start_stream_names_a_relay_and_issues_a_token(self):
        c, _ = self.online()
        osets = ' <OSets>\r\n  <Res OType="201" OID="151000000000000002" Type="IV" Idx="0"></Res>\r\n </OSets>\r\n'
        for crypt in (0, 1, 2, 3):
            t = c.send(1, request("C_SCHEDULER_StartStream", stream=0, param=' TransMode="AUTO"', osets=osets),
                       crypt=crypt)
            f, text = c.recv()
            self.assertEqual((f["trans"], f["crypt"], f["mtype"], f["sync"]), (t, crypt, 2, 0x23))
            self.assertEqual(f["hdr"][24], 5)     # answered on behalf of the scheduler
            self.assertIn(b'SPError="0"', text)
            self.assertIn(b'Error="0"', text)
            self.assertIn(b'IP="127.0.0.1" Port="9000" Token="', text)
        toks = read_lines(self.tok)
        self.assertEqual(len(toks), 4)
        self.assertEqual({(t["kind"], t["puid"], t["res_type"], t["idx"], t["stream"]) for t in toks},
                         {("stream", "151000000000000002", "IV", 0, 0)})
        self.assertIn(toks[-1]["token"].encode(), text)
        reqs = [r for r in read_lines(self.rec) if r["event"] == "request"]
        self.assertEqual([r["trans"] for r in reqs], [0, 1, 2, 3])
        self.assertEqual(reqs[0]["optid"], "C_SCHEDULER_StartStream")
        self.assertEqual(reqs[0]["dst_type"], 5)
        self.assertEqual(reqs[0]["xml"]["children"][1]["children"][0]["attrs"]["OID"], "151000000000000002")
        self.assertEqual(self.violations(), [])
        # A command whose sender fields differ from the registration is flagged.
        c.send(1, request("C_PTZ_StopTurn", res_type="PTZ", prio=1).replace("EP0001", "EP9"), dst_type=201)
        c.recv()
        self.assertEqual(sorted(v["what"] for v in self.violations()),
                         ["EPID 'EP9', registered 'EP0001'", "Prio 1, announced 3"])

    def test_query_answers_carry_content(self):
        c, _ = self.online()
        cases = [
            (cus("C_CAS_QueryPUIDSets", '<PUIDSets Count="2" DomainRoad="" Offset="1"></PUIDSets>'),
             [b'<PUIDSets Count="2" DomainRoad="" Offset="1"><PUID AllowFlag="1"', b">151000000000000003</PUID>"]),
            (cus("C_CAS_QueryDomainRoad"), [b'<DomainRoadSets><DomainRoad Name="Head office" ID="1001">']),
            (request("F_IV_Encoder", ctype="G", res_type="IV", stream=0), [b'<Param Value="H265">']),
            (request("C_SCHEDULER_RequestTokenPair", stream=0), [b'Token1="', b'Token2="']),
            (request("C_CSS_QueryStorageFiles", param=' Offset="0" Count="2" Begin="1700000000" End="1700003600" Type="0"'),
             [b'<File ID="1000"']),
        ]
        for text, wants in cases:
            dst = (201, b"151000000000000002") if "F_IV" in text else (3, b"")
            c.send(1, text, dst_type=dst[0], dst_id=dst[1])
            _, ans = c.recv()
            for w in wants:
                self.assertIn(w, ans, ans)

    def test_notify_and_report_from_the_client_are_recorded(self):
        c, _ = self.online()
        c.send(3, '<M Type="Event"/>', trans=0)
        c.send(4, '<M Type="ComRpt"/>', trans=0)
        c.send(1, request("C_PTZ_StopTurn", res_type="PTZ"), dst_type=201, dst_id=b"1")
        c.recv()
        ev = [r["event"] for r in read_lines(self.rec)]
        self.assertIn("notify", ev)
        self.assertIn("report", ev)


class Configuration(Base):
    """Configuration reads and writes: values per entry, written values read back, and the
    scripted Error codes and Attr elements."""
    scenario = "nka.json"

    def ask(self, c, text, dst=b"151000000000000001"):
        c.send(1, text, dst_type=201, dst_id=dst)
        return xmlutil_parse(c.recv()[1])

    def test_values_errors_and_attr(self):
        c, _ = self.online()
        multi = ('<?xml version="1.0" encoding="utf-8"?><M Type="ComReq"><C Type="G" EPID="EP0001">'
                 '<Res Type="ST" Idx="0" OptID="F_ST_Name"/><Res Type="ST" Idx="0" OptID="F_ST_Time"/>'
                 '<Res Type="IV" Idx="0" OptID="F_IV_Encoder" Stream="0"/></C></M>')
        doc = self.ask(c, multi)
        self.assertEqual([r.find("Param").get("Value") for r in doc.iter("Res")], ["Gate camera", "1700000000", "H264"])
        write = request("F_ST_Name", ctype="S", param=' Value="Yard &amp; gate"')
        self.assertEqual(self.ask(c, write).find("C/Res").get("Error"), "0")
        self.assertEqual(self.ask(c, multi).find("C/Res/Param").get("Value"), "Yard & gate")
        partly = multi.replace("F_ST_Name", "F_ST_Partly")
        self.assertEqual([r.get("Error") for r in self.ask(c, partly).iter("Res")], ["0", "1011", None])
        self.assertEqual(self.ask(c, request("F_ST_Refused", ctype="G")).find("C/Res").get("Error"), "1011")
        rng = self.ask(c, request("F_ST_Range", ctype="G")).find("C/Res")
        self.assertEqual((rng.find("Attr").get("Max"), rng.find("Param") is not None), ("10", True))
        self.assertIsNone(self.ask(c, request("C_ST_NoSPError"), dst=b"").find("C").get("SPError"))


class Faults(Base):
    scenario = "faults.json"

    def test_answer_rules(self):
        c, _ = self.online()
        slow = c.send(1, cus("C_CAS_QueryDomainRoad"))
        fast = c.send(1, cus("C_CAS_QueryPUGroupNode", '<PUGroup Count="5" Offset="0"></PUGroup>'))
        got = []
        while len(got) < 2:
            f, text = c.recv()
            if f["mtype"] == 2:
                got.append(f["trans"])
        self.assertEqual(got, [fast, slow])          # out of order
        table = [
            (cus("C_CAS_QueryPUGroupInfo"), b'SPError="12"'),
            (request("C_CSS_StopManualStorage", param=' ID="x"'), b'<Res Type="ST" OptID="C_CSS_StopManualStorage" Idx="0" Error="7">'),
            (request("C_SCHEDULER_RequestTokenPair", stream=0), b'Token="only-one"'),
        ]
        for req, want in table:
            t = c.send(1, req)
            f, text = c.recv()
            self.assertEqual(f["trans"], t)
            self.assertIn(want, text)
        t = c.send(1, request("C_CSS_StartManualSnapshot"))
        f, text = c.recv()
        self.assertNotIn(b"SPError", text)
        t = c.send(1, request("C_SG_StopRecord", res_type="SG"))
        f, text = c.recv()
        self.assertFalse(text.endswith(b"</M>"))
        t = c.send(1, request("C_PTZ_StartTurnLeft", res_type="PTZ"))
        f, _ = c.recv()
        self.assertNotEqual(f["trans"], t)
        t = c.send(1, request("C_PTZ_StartTurnRight", res_type="PTZ"))
        self.assertEqual([c.recv()[0]["trans"], c.recv()[0]["trans"]], [t, t])
        c.send(1, request("C_PTZ_StopTurn", res_type="PTZ"))
        with self.assertRaises(socket.timeout):
            c.recv(timeout=0.6)
        # The encoder option is refused once, then answered.
        c.send(1, request("F_IV_Encoder", ctype="G", res_type="IV", stream=0), dst_type=201, dst_id=b"151000000000000001")
        self.assertIn(b'Error="1"', c.recv()[1])
        c.send(1, request("F_IV_Encoder", ctype="G", res_type="IV", stream=0), dst_type=201, dst_id=b"151000000000000001")
        self.assertIn(b'Value="H264"', c.recv()[1])

    def test_timed_and_triggered_pushes(self):
        c, _ = self.online()
        f, text = c.recv()
        self.assertEqual((f["mtype"], f["trans"], f["crypt"]), (3, 0, 3))
        self.assertIn(b'<E ID="E_PU_Online"', text)
        c.send(1, request("C_SCHEDULER_StartStream", stream=0))
        kinds = sorted(c.recv()[0]["mtype"] for _ in range(2))
        self.assertEqual(kinds, [2, 5])


class CodecFallback(Base):
    scenario = "codec_fallback.json"

    def test_encoder_options_per_device(self):
        c, _ = self.online()
        table = [("151000000000000011", "F_IV_Encoder", b'Value="H265"'),
                 ("151000000000000012", "F_IV_Encoder", None),
                 ("151000000000000012", "F_IV_StreamEncoder", b'Value="H265"'),
                 ("151000000000000013", "F_IV_StreamEncoder", None)]
        for puid, opt, want in table:
            c.send(1, request(opt, ctype="G", res_type="IV", stream=0, prio=1), dst_type=201, dst_id=puid.encode())
            text = c.recv()[1]
            self.assertIn(b'SPError="0"', text)
            if want:
                self.assertIn(want, text)
            else:
                self.assertNotIn(b"Value=", text)


class Header24(Base):
    scenario = "header24.json"

    def test_short_headers_both_ways(self):
        c, ext = self.online()
        self.assertEqual(ext["platform"], 0)
        t = c.send(1, request("C_PTZ_StopTurn", res_type="PTZ"), crypt=1)
        f, text = c.recv()
        self.assertEqual((len(f["hdr"]), f["sync"], f["trans"], f["crypt"]), (24, 0x24, t, 1))
        self.assertIn(b"ComRsp", text)


class Redirects(Base):
    scenario = "redirect.json"

    def test_redirect_then_register(self):
        c = self.client()
        kind, head, xml = c.register()
        self.assertEqual(kind, "redirect")
        self.assertIn(b"Content-Length: %d\r\n" % len(xml), head)
        self.assertIn(b'<Redirect Error="0"><Server Addr="127.0.0.1:%d">' % self.peer.port, xml)
        self.assertEqual(c.register()[0], "ok")


class RedirectError(Base):
    scenario = "redirect_error.json"

    def test_redirect_error(self):
        kind, _, xml = self.client().register()
        self.assertIn(b'Error="5"', xml)


class Injection(Base):
    """Each fault reaches the client exactly as claimed."""

    def test_cases(self):
        table = [
            # case, params, check(header/bytes)
            ("bad_sync", {}, lambda b: b[0] == 0x58),
            ("other_form_sync", {}, lambda b: b[0] == 0x24 and len(b) == 76),
            ("bad_version", {}, lambda b: b[0] == 0x23 and b[1] == 3),
            ("bad_ctrlflag", {}, lambda b: b[4] == 4),
            ("bad_msg_type", {}, lambda b: b[5] == 1 and b[6] == 8),
            ("length_top_bit", {}, lambda b: struct.unpack(">I", b[12:16])[0] == 0x80000010),
            ("bad_packet_type", {}, lambda b: b[5] == 3),
            ("bad_block_len", {}, lambda b: b[4] == 2 and struct.unpack(">I", b[12:16])[0] == 24),
            ("huge_length", {}, lambda b: struct.unpack(">I", b[12:16])[0] == 0x7FFFFFF0),
        ]
        for case, params, check in table:
            with self.subTest(case=case):
                c, _ = self.online()
                self.assertEqual(self.control("INJECT last %s %s" % (case, json.dumps(params))), "OK 1")
                self.assertTrue(check(c.recv_raw(76)))
                c.close()

    def test_accepted_oddities(self):
        c, _ = self.online()
        self.control("INJECT last des_24")
        f, text = c.recv()
        self.assertEqual((f["crypt"], f["blen"], text), (1, 24, b'<M Type="Event"/>'))
        self.control("INJECT last keepalive_with_length")
        f, _ = c.recv(keepalives=True)
        self.assertEqual((f["ptype"], f["blen"]), (2, 16))
        self.control("INJECT last no_nul")
        f, text = c.recv()
        self.assertEqual((f["blen"], len(text)), (32, 32))
        self.control('INJECT last reports {"count": 3}')
        self.assertEqual([c.recv()[0]["mtype"] for _ in range(3)], [4, 4, 4])
        self.control("INJECT last short_header")
        with self.assertRaises(EOFError):
            c.recv()

    def test_body_offset_under_short_headers(self):
        # Set from the command line this time: 24-byte headers and a timed injection.
        self.peer.stop()
        self.peer = Peer("access_server.py", "--scenario", os.path.join(SCEN, "basic.json"),
                         "--set", "register.extension.platform=0", "--inject", "body_offset",
                         "--inject-at-ms", "50", "--record", self.rec)
        c, ext = self.online()
        self.assertEqual(ext["platform"], 0)
        f, body = c.recv()
        self.assertEqual(struct.unpack(">H", f["hdr"][16:18])[0], 4)
        self.assertTrue(body.startswith(b"\xAA" * 4 + b"<?xml"))


class ControlAndLifetime(Base):
    scenario = "silent_platform.json"

    def test_silence_idle_close_and_control(self):
        c, ext = self.online()
        self.assertEqual(ext["timeout"], 3)
        self.assertEqual(self.control("SESSIONS"), "OK 1 1/admin/EP0001")
        self.assertEqual(self.control("NOTIFYEX 1 6 0 <M Type=\"Event\"/>"), "OK 1")
        f, text = c.recv()
        self.assertEqual((f["mtype"], f["crypt"], text), (6, 0, b'<M Type="Event"/>'))
        self.assertTrue(self.control("NOTIFYEX 1 4 0 x").startswith("ERR"))
        c.send(1, request("C_PTZ_StopTurn", res_type="PTZ"))
        # No answer, no keepalive; the server closes a client silent for time-out + grace.
        t0 = time.monotonic()
        with self.assertRaises(EOFError):
            c.recv(timeout=10)
        self.assertGreater(time.monotonic() - t0, 2.5)
        self.assertTrue(any("nothing received" in v["what"] for v in self.violations()))


class ServerKeepalive(Base):
    scenario = "short_extension.json"

    def test_short_extension_and_server_keepalive(self):
        c, ext = self.online()
        self.assertEqual(ext, {"len": 8, "keepalive": 5, "timeout": 15, "platform": 1, "compress": 1,
                               "priority": 2})
        f, _ = c.recv(timeout=8, keepalives=True)
        self.assertEqual(f["hdr"], b"\x23\x02\x00\x00\x00\x02" + bytes(70))


class Gbk(Base):
    scenario = "gbk.json"

    def test_names_travel_as_gbk(self):
        c, _ = self.online()
        c.send(1, cus("C_CAS_QueryPUIDSets", '<PUIDSets Count="10" DomainRoad="" Offset="0"></PUIDSets>'))
        _, text = c.recv()
        self.assertTrue(text.startswith(b'<?xml version="1.0" encoding="gb2312"?>'))
        self.assertIn('Name="北门摄像机"'.encode("gbk"), text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
