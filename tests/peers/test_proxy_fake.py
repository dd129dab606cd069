#!/usr/bin/python3
"""Self-tests of the scripted proxy: each mode's hand-shake bytes, then the relay."""
import base64
import json
import os
import socket
import struct
import tempfile
import threading
import unittest

from cas.launch import Peer


class Echo:
    """A loopback echo server standing for the destination behind the proxy."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._echo, args=(c,), daemon=True).start()

    @staticmethod
    def _echo(c):
        with c:
            while True:
                d = c.recv(4096)
                if not d:
                    return
                c.sendall(d)


def recvn(s, n):
    out = b""
    while len(out) < n:
        d = s.recv(n - len(out))
        if not d:
            break
        out += d
    return out


def recv_all(s):
    out = b""
    while True:
        d = s.recv(4096)
        if not d:
            return out
        out += d


class ProxyModes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.echo = Echo()

    @classmethod
    def tearDownClass(cls):
        cls.echo.sock.close()

    def proxy(self, mode, *args):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.rec = os.path.join(self.tmp.name, "proxy.jsonl")
        p = Peer("proxy_fake.py", "--mode", mode, "--record", self.rec, *args)
        self.addCleanup(p.stop)
        s = socket.create_connection(("127.0.0.1", p.port), timeout=5)
        self.addCleanup(s.close)
        return s

    def records(self):
        with open(self.rec) as f:
            return [json.loads(l) for l in f]

    def relays(self, s):
        s.sendall(b"ping")
        self.assertEqual(recvn(s, 4), b"ping")

    def connect_line(self, user, pw):
        cred = base64.b64encode(("%s:%s" % (user, pw)).encode()).decode()
        return ("CONNECT 127.0.0.1:%d HTTP/1.0\r\nProxy-Connection: Keep-Alive\r\n"
                "Proxy-Authorization: Basic %s\r\nPragma: no-cache\r\n\r\n" % (self.echo.port, cred)).encode()

    def test_http(self):
        s = self.proxy("http", "--user", "u", "--password", "p")
        s.sendall(self.connect_line("u", "p"))
        self.assertEqual(recvn(s, 39), b"HTTP/1.0 200 Connection established\r\n\r\n")
        self.relays(s)
        self.assertTrue(self.records()[0]["auth_ok"])
        self.assertNotIn("p", self.records()[0]["headers"])

    def test_http_refusals(self):
        for mode, args, check in (
                ("http", ("--user", "u", "--password", "p"), lambda r: r.startswith(b"HTTP/1.0 407")),
                ("http_status", ("--status", "502"), lambda r: r.startswith(b"HTTP/1.0 502") and len(r) > 47),
                ("http_short", (), lambda r: r == b"HTTP/1.0 40")):
            with self.subTest(mode=mode):
                s = self.proxy(mode, *args)
                s.sendall(self.connect_line("u", "wrong"))
                self.assertTrue(check(recv_all(s)))

    def test_socks4(self):
        table = [("socks4", b"\x00\x5A", True), ("socks4_90", b"\x00\x90", True),
                 ("socks4_deny", b"\x00\x5B", False)]
        for mode, reply, granted in table:
            with self.subTest(mode=mode):
                s = self.proxy(mode)
                s.sendall(struct.pack(">BBH", 4, 1, self.echo.port) + socket.inet_aton("127.0.0.1") + b"user\0")
                self.assertEqual(recvn(s, 8), reply + bytes(6))
                if granted:
                    self.relays(s)

    def test_socks4a_names_the_host(self):
        s = self.proxy("socks4", "--target", "127.0.0.1:%d" % self.echo.port)
        s.sendall(struct.pack(">BBH", 4, 1, 7000) + bytes([0, 0, 0, 1]) + b"u\0cas.example\0")
        self.assertEqual(recvn(s, 2), b"\x00\x5A")
        recvn(s, 6)
        self.relays(s)
        r = self.records()[0]
        self.assertEqual((r["dest"], r["socks4a"]), ("cas.example:7000", True))

    def socks5_connect(self, s):
        s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", self.echo.port))

    def test_socks5(self):
        s = self.proxy("socks5")
        s.sendall(b"\x05\x01\x00")
        self.assertEqual(recvn(s, 2), b"\x05\x00")
        self.socks5_connect(s)
        self.assertEqual(recvn(s, 10)[:4], b"\x05\x00\x00\x01")
        self.relays(s)

    def test_socks5_with_password_and_domain(self):
        s = self.proxy("socks5", "--user", "u", "--password", "pw", "--target", "127.0.0.1:%d" % self.echo.port)
        s.sendall(b"\x05\x02\x00\x02")
        self.assertEqual(recvn(s, 2), b"\x05\x02")
        s.sendall(b"\x01\x01u\x02pw")
        self.assertEqual(recvn(s, 2), b"\x01\x00")
        s.sendall(b"\x05\x01\x00\x03\x0bcas.example" + struct.pack(">H", 7000))
        self.assertEqual(recvn(s, 10)[:2], b"\x05\x00")
        self.relays(s)
        self.assertIn({"event": "socks5_connect", "dest": "cas.example:7000"},
                      [{k: r[k] for k in ("event", "dest")} for r in self.records() if "dest" in r][:1])

    def test_socks5_faults(self):
        table = [
            ("socks5_method_refused", (), [(b"\x05\x01\x00", b"\x05\xFF")]),
            ("socks5_auth_refused", ("--user", "u", "--password", "pw"),
             [(b"\x05\x02\x00\x02", b"\x05\x02"), (b"\x01\x01u\x02pw", b"\x01\x01")]),
            ("socks5_connect_refused", (), [(b"\x05\x01\x00", b"\x05\x00"), (None, b"\x05\x05")]),
        ]
        for mode, args, steps in table:
            with self.subTest(mode=mode):
                s = self.proxy(mode, *args)
                for send, want in steps:
                    if send is None:
                        self.socks5_connect(s)
                    else:
                        s.sendall(send)
                    self.assertEqual(recvn(s, len(want)), want)

    def test_socks5_long_and_split_replies(self):
        s = self.proxy("socks5_domain_reply")
        s.sendall(b"\x05\x01\x00")
        recvn(s, 2)
        self.socks5_connect(s)
        name = b"relay.proxy.example"
        self.assertEqual(recvn(s, 7 + len(name)), b"\x05\x00\x00\x03" + bytes([len(name)]) + name + b"\x04\x38")
        self.relays(s)
        s = self.proxy("socks5_split_reply")
        s.sendall(b"\x05\x01\x00")
        recvn(s, 2)
        self.socks5_connect(s)
        self.assertEqual(s.recv(100), b"\x05\x00")   # the rest follows 100 ms later
        self.assertEqual(recvn(s, 8)[:2], b"\x00\x01")

    def test_portmap_edgegw_and_silent(self):
        for mode in ("portmap", "edgegw"):
            with self.subTest(mode=mode):
                self.relays(self.proxy(mode, "--target", "127.0.0.1:%d" % self.echo.port))
        s = self.proxy("silent")
        s.sendall(b"\x05\x01\x00")
        s.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            s.recv(1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
