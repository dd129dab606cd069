#!/usr/bin/python3
"""Self-tests of the access server's device side, against a minimal producer written here.

The device below is this test's own reading of the protocol (packed by hand, with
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

PPW = bytes(range(64))       # producer password of type 1 in these tests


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


class MiniDevice:
    def __init__(self, port, puid="PU-1", password="devpw", ppw=PPW, producer="00001"):
        self.port, self.puid, self.password, self.ppw, self.producer = port, puid, password, ppw, producer
        self.sock = None
        self.next_trans = 0

    def register(self):
        """("redirect", xml) / ("refused", where, r) / ("ok", keepalive, timeout)."""
        self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        ip, port = self.sock.getsockname()
        doc = ('<?xml version="1.0" encoding="utf-8"?><Root Term="PU" PUID="%s" ServPort="0" Producer="%s"'
               ' KeyResNum="1" DevID="ABCDEFGH-IJ" Type="ENC" Model="M" HardType="H" HardVer="1" SoftVer="2"'
               ' IP="%s" Port="%d"/>' % (self.puid, self.producer, ip, port)).encode() + b"\0"
        head = ("POST /PAS HTTP/1.0\r\nAccept: */*\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                "Connection: Keep-Alive\r\nContent-Length: %d\r\n\r\n" % len(doc)).encode()
        self.sock.sendall(head + doc)
        first = recvn(self.sock, 4)
        if first == b"HTTP":
            h = first
            while not h.endswith(b"\r\n\r\n"):
                h += recvn(self.sock, 1)
            n = int(h.split(b"Content-Length:")[1].split(b"\r\n")[0])
            return ("redirect", recvn(self.sock, n))
        reply = first + recvn(self.sock, 60)
        result = struct.unpack(">I", reply[4:8])[0]
        if reply[0] != 2 or result:
            return ("refused", "reply", result)
        nonce = reply[32:64]
        pwh = md5(self.password.encode())
        a, b = md5(self.ppw + nonce), md5(pwh + nonce)
        self.sock.sendall(a + b + bytes(16))
        c = struct.unpack(">I", recvn(self.sock, 4))[0]
        if c:
            return ("refused", "certify", c)
        n = struct.unpack(">I", recvn(self.sock, 4))[0]
        p = recvn(self.sock, n)
        k = md5(pwh + b)
        self.key, self.des, self.aes = k, DES.new(k[8:16], DES.MODE_ECB), AES.new(k, AES.MODE_ECB)
        return ("ok",) + struct.unpack(">HH", p[:4])

    def crypt(self, flag, body, enc):
        if flag == 0:
            return body
        if flag == 3:
            return bytes(b ^ self.key[i % 16] for i, b in enumerate(body))
        c = self.des if flag == 1 else self.aes
        return c.encrypt(body) if enc else c.decrypt(body)

    def send(self, msg_type, text, crypt=3, trans=0, dst=None):
        block = b""
        if dst is not None:
            block = struct.pack(">BBH", dst[0], 0, 0) + dst[1].encode().ljust(48, b"\0")
        msg = block + text.encode() + b"\0"
        body = self.crypt(crypt, msg + bytes(-len(msg) % 16), True)
        h = struct.pack(">BBHBBBBIIH6x", 0x24, 2, 0, crypt, 1, msg_type, 0, trans, len(body), len(block))
        self.sock.sendall(h + body)

    def request(self, text, dst=(24, ""), crypt=3):
        t = self.next_trans
        self.next_trans += 1
        self.send(1, text, crypt, t, dst)
        return t

    def recv(self):
        """(pkt_type, msg_type, trans, crypt, text) of the next packet."""
        h = recvn(self.sock, 24)
        pkt, mtype, crypt = h[5], h[6], h[4]
        trans, n = struct.unpack(">II", h[8:16])
        if pkt == 2:
            return (2, 0, 0, 0, b"")
        body = self.crypt(crypt, recvn(self.sock, n), False)
        return (pkt, mtype, trans, crypt, body.split(b"\0", 1)[0])

    def close(self):
        if self.sock:
            self.sock.close()


def lines(path, event=None):
    out = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            r = json.loads(line)
            if event is None or r["event"] == event:
                out.append(r)
    return out


class DeviceSide(unittest.TestCase):
    def start(self, device=None, users=None, extra=()):
        self.dir = tempfile.mkdtemp()
        self.rec = os.path.join(self.dir, "rec.jsonl")
        sc = {"users": users or {"alice": {"password": "s3cret"}},
              "device": device if device is not None else {
                  "passwords": {"PU-1": {"password": "devpw"}},
                  "producer_passwords": {"1": PPW.hex()}}}
        path = os.path.join(self.dir, "sc.json")
        with open(path, "w") as f:
            json.dump(sc, f)
        self.peer = Peer("access_server.py", "--scenario", path, "--record", self.rec, "--control-port", "0",
                         *extra)
        self.addCleanup(self.peer.stop)

    def control(self, line):
        with socket.create_connection(("127.0.0.1", self.peer.control_port), timeout=10) as c:
            c.sendall(line.encode() + b"\n")
            f = c.makefile("r", encoding="utf-8")
            return f.readline().strip()

    def test_login_proof_requests_and_records(self):
        self.start()
        d = MiniDevice(self.peer.port)
        self.addCleanup(d.close)
        self.assertEqual(d.register(), ("ok", 15, 45))
        reg = lines(self.rec, "register")[0]
        self.assertEqual(reg["problems"], [])
        self.assertEqual(reg["attrs"]["DevID"], "ABCDEFGH-IJ")
        self.assertEqual(lines(self.rec, "proof")[0], dict(lines(self.rec, "proof")[0], a_ok=True, b_ok=True))
        # A keepalive is answered with a keepalive.
        d.sock.sendall(struct.pack(">BBHBBBBII8x", 0x24, 2, 0, 0, 2, 0, 0, 0, 0))
        self.assertEqual(d.recv()[0], 2)
        # C_EC_Register through the addressing block, checked against the users; never recorded.
        for pw, err in (("s3cret", "0"), ("wrong", "20")):
            t = d.request('<M Type="ComReq"><C Type="C"><Res Type="ST" Idx="0" OptID="C_EC_Register">'
                          '<Param Protocol="2" EPID="EP" LoginID="alice" Password="%s" TerminalType="CMD"'
                          ' Channel="1"></Param></Res></C></M>' % pw)
            pkt, mtype, trans, crypt, text = d.recv()
            self.assertEqual((pkt, mtype, trans, crypt), (1, 2, t, 3))
            self.assertIn(b'Error="%s"' % err.encode(), text)
        recs = lines(self.rec, "ec_register")
        self.assertEqual([r["password_ok"] for r in recs], [True, False])
        self.assertEqual(lines(self.rec, "request")[0]["dst_type"], 24)
        with open(self.rec, encoding="utf-8") as f:
            self.assertNotIn("s3cret", f.read())
        # An EC query gets its content; reports and notifies are recorded.
        d.request('<M Type="ComReq"><C Type="C"><Res Type="ST" Idx="0" OptID="C_EC_QueryDeviceGroup">'
                  '<Param/></Res></C></M>')
        self.assertIn(b"GroupNode", d.recv()[4])
        d.send(4, '<M Type="ComRpt"><Res Type="ST" Idx="0" OptID="F_ST_ResDescSets"/></M>')
        d.send(3, '<M Type="Event"><E ID="E_X"/></M>', crypt=2)
        deadline = time.time() + 30  # only guards a hang
        while time.time() < deadline and not lines(self.rec, "notify"):
            time.sleep(0.02)
        self.assertEqual(lines(self.rec, "report")[0]["xml"]["children"][0]["attrs"]["OptID"], "F_ST_ResDescSets")
        self.assertEqual(lines(self.rec, "notify")[0]["crypt"], 2)

    def test_ask_in_every_ctrlflag(self):
        self.start()
        d = MiniDevice(self.peer.port)
        self.addCleanup(d.close)
        self.assertEqual(d.register()[0], "ok")
        self.assertEqual(self.control("WAIT 1"), "OK 1")

        def answer_one():
            pkt, mtype, trans, crypt, text = d.recv()
            d.send(2, text.decode().replace("ComReq", "ComRsp"), crypt, trans)

        for crypt in range(4):
            t = threading.Thread(target=answer_one)
            t.start()
            reply = self.control('ASK last %d 5 <M Type="ComReq"><C Type="G"><Res Type="IV" Idx="0" '
                                 'OptID="F_IV_BitRate"/></C></M>' % crypt)
            t.join()
            self.assertTrue(reply.startswith("OK "), reply)
            ans = json.loads(reply[3:])
            self.assertEqual(ans["crypt"], crypt)
            self.assertIn("ComRsp", ans["text"])

    def test_refusals_and_redirect(self):
        cases = [
            ({"reply": {"result": 3}}, ("refused", "reply", 3)),
            ({"passwords": {"*": {"password": "other"}}, "producer_passwords": {"1": PPW.hex()}},
             ("refused", "certify", 5)),
            ({"passwords": {"*": {"password": "devpw"}}}, ("refused", "certify", 5)),   # producer password
            ({"redirect": {"addr": "10.0.0.5:6000"}}, ("redirect",)),
        ]
        for device, want in cases:
            with self.subTest(device=device):
                self.start(device)
                d = MiniDevice(self.peer.port)
                got = d.register()
                d.close()
                self.assertEqual(got[:len(want)], want)
                self.peer.stop()

    def test_dribble(self):
        self.start({"passwords": {"*": {"password": "devpw"}}, "producer_passwords": {"1": PPW.hex()},
                    "dribble": True})
        d = MiniDevice(self.peer.port)
        self.addCleanup(d.close)
        self.assertEqual(d.register()[0], "ok")
        d.request('<M Type="ComReq"><C Type="C"><Res Type="ST" Idx="0" OptID="C_EC_QuerySubDomainRoad">'
                  '<Param/></Res></C></M>')
        self.assertIn(b"Domain", d.recv()[4])


if __name__ == "__main__":
    unittest.main(verbosity=2)
