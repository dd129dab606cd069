#!/usr/bin/python3
"""Scripted outbound proxy for the client's proxy hand-shakes, good and faulty.

Usage: proxy_fake.py --port 0 --mode MODE [--user U] [--password P] [--target HOST:PORT]
                     [--status N] [--record FILE]
Prints "PORT <n>" on stdout; logs to stderr; stops on SIGTERM. After a granted
hand-shake it relays bytes to the requested destination, or to --target when given
(a name such as "cas.example" in a SOCKS4a request then needs no resolver).
The password may also come from the environment variable PROXY_FAKE_PASSWORD.

Modes:
  http               CONNECT with Basic authorization (checked when --user is given)
  http_status        answers CONNECT with --status (default 407), headers > 47 bytes, closes
  http_short         answers "HTTP/1.0 40" and closes (a reply cut short)
  socks4             SOCKS4 and SOCKS4a, granted with 0x5A
  socks4_90          granted with 0x90
  socks4_deny        refused with 0x5B
  socks5             RFC 1928/1929, granted with an IPv4 bound address
  socks5_domain_reply  granted with a domain-name bound address (a longer reply)
  socks5_split_reply   granted, the reply sent in two pieces 100 ms apart
  socks5_method_refused  greeting answered 05 FF
  socks5_auth_refused    user/password answered 01 01
  socks5_connect_refused connect answered 05 05
  portmap, edgegw    no hand-shake: relay everything to --target
  silent             accepts and never answers
"""
import argparse
import asyncio
import base64
import json
import logging
import os
import signal
import socket
import struct
import sys
import time

log = logging.getLogger("proxy_fake")


class Proxy:
    def __init__(self, args):
        self.a = args
        self.password = args.password if args.password is not None else os.environ.get("PROXY_FAKE_PASSWORD", "")
        self.rec = open(args.record, "a", encoding="utf-8") if args.record else None

    def record(self, **kw):
        kw.setdefault("t", round(time.time(), 3))
        kw["mode"] = self.a.mode
        if self.rec:
            self.rec.write(json.dumps(kw) + "\n")
            self.rec.flush()

    def destination(self, host, port):
        if self.a.target:
            h, _, p = self.a.target.rpartition(":")
            return h, int(p)
        return host, port

    async def handle(self, reader, writer):
        mode = self.a.mode
        try:
            if mode == "silent":
                self.record(event="connect")
                while await reader.read(4096):
                    pass
                return
            if mode in ("portmap", "edgegw"):
                self.record(event="connect")
                await self.relay(reader, writer, *self.destination("", 0))
                return
            if mode.startswith("http"):
                await self.http(reader, writer)
            elif mode.startswith("socks4"):
                await self.socks4(reader, writer)
            elif mode.startswith("socks5"):
                await self.socks5(reader, writer)
            else:
                raise ValueError("unknown mode")
        except (asyncio.IncompleteReadError, ConnectionError, OSError) as e:
            self.record(event="aborted", error=str(e))
        finally:
            writer.close()

    async def http(self, reader, writer):
        head = await reader.readuntil(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ")
        host, port = "", 0
        if len(parts) == 3 and parts[0] == "CONNECT":
            host, _, p = parts[1].rpartition(":")
            port = int(p) if p.isdigit() else 0
        hdrs = [tuple(x.strip() for x in l.split(":", 1)) for l in lines[1:] if ":" in l]
        auth = [v for k, v in hdrs if k.lower() == "proxy-authorization"]
        want = "Basic " + base64.b64encode(("%s:%s" % (self.a.user or "", self.password)).encode()).decode()
        auth_ok = (not self.a.user) or auth == [want]
        # The credentials are never written out: only whether they matched.
        self.record(event="http", request=lines[0], headers=[k for k, _ in hdrs], dest="%s:%d" % (host, port),
                    auth_ok=auth_ok)
        if self.a.mode == "http_short":
            writer.write(b"HTTP/1.0 40")
            await writer.drain()
            return
        if self.a.mode == "http_status" or not auth_ok or not host:
            code = self.a.status if self.a.mode == "http_status" else 407
            writer.write(("HTTP/1.0 %d Proxy Authentication Required\r\n"
                          "Proxy-Authenticate: Basic realm=\"fake\"\r\n"
                          "Content-Length: 0\r\n\r\n" % code).encode())
            await writer.drain()
            return
        writer.write(b"HTTP/1.0 200 Connection established\r\n\r\n")
        await writer.drain()
        await self.relay(reader, writer, *self.destination(host, port))

    async def socks4(self, reader, writer):
        vn, cd, port, ip = struct.unpack(">BBH4s", await reader.readexactly(8))
        user = (await reader.readuntil(b"\0"))[:-1].decode("latin-1")
        host = socket.inet_ntoa(ip)
        socks4a = ip[:3] == b"\0\0\0" and ip[3] != 0
        if socks4a:
            host = (await reader.readuntil(b"\0"))[:-1].decode("latin-1")
        ok = vn == 4 and cd == 1 and (not self.a.user or user == self.a.user)
        self.record(event="socks4", version=vn, command=cd, dest="%s:%d" % (host, port), socks4a=socks4a,
                    user=user, auth_ok=ok)
        if self.a.mode == "socks4_deny" or not ok:
            writer.write(b"\x00\x5B" + bytes(6))
            await writer.drain()
            return
        writer.write((b"\x00\x90" if self.a.mode == "socks4_90" else b"\x00\x5A") + bytes(6))
        await writer.drain()
        await self.relay(reader, writer, *self.destination(host, port))

    async def socks5(self, reader, writer):
        ver, n = await reader.readexactly(2)
        methods = list(await reader.readexactly(n))
        self.record(event="socks5_greeting", version=ver, methods=methods)
        mode = self.a.mode
        if mode == "socks5_method_refused" or ver != 5:
            writer.write(b"\x05\xFF")
            await writer.drain()
            return
        need_auth = bool(self.a.user) or mode == "socks5_auth_refused"
        if need_auth:
            if 2 not in methods:
                writer.write(b"\x05\xFF")
                await writer.drain()
                return
            writer.write(b"\x05\x02")
            await writer.drain()
            av, ulen = await reader.readexactly(2)
            user = (await reader.readexactly(ulen)).decode("latin-1")
            (plen,) = await reader.readexactly(1)
            pw = (await reader.readexactly(plen)).decode("latin-1")
            ok = av == 1 and user == self.a.user and pw == self.password and mode != "socks5_auth_refused"
            self.record(event="socks5_auth", user=user, auth_ok=ok)
            writer.write(b"\x01\x00" if ok else b"\x01\x01")
            await writer.drain()
            if not ok:
                return
        else:
            writer.write(b"\x05\x00")
            await writer.drain()
        ver, cmd, _rsv, atyp = await reader.readexactly(4)
        if atyp == 1:
            host = socket.inet_ntoa(await reader.readexactly(4))
        elif atyp == 3:
            (hl,) = await reader.readexactly(1)
            host = (await reader.readexactly(hl)).decode("latin-1")
        else:
            host = "?"
            writer.write(b"\x05\x08\x00\x01" + bytes(6))
            await writer.drain()
            return
        (port,) = struct.unpack(">H", await reader.readexactly(2))
        self.record(event="socks5_connect", command=cmd, atyp=atyp, dest="%s:%d" % (host, port))
        if mode == "socks5_connect_refused" or cmd != 1:
            writer.write(b"\x05\x05\x00\x01" + bytes(6))
            await writer.drain()
            return
        if mode == "socks5_domain_reply":
            name = b"relay.proxy.example"
            reply = b"\x05\x00\x00\x03" + bytes([len(name)]) + name + struct.pack(">H", 1080)
        else:
            reply = b"\x05\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", 1080)
        if mode == "socks5_split_reply":
            writer.write(reply[:2])
            await writer.drain()
            await asyncio.sleep(0.1)
            writer.write(reply[2:])
        else:
            writer.write(reply)
        await writer.drain()
        await self.relay(reader, writer, *self.destination(host, port))

    async def relay(self, reader, writer, host, port):
        try:
            r2, w2 = await asyncio.open_connection(host, port)
        except OSError as e:
            self.record(event="relay_failed", dest="%s:%d" % (host, port), error=str(e))
            return
        self.record(event="relay", dest="%s:%d" % (host, port))

        async def pipe(r, w):
            try:
                while True:
                    data = await r.read(65536)
                    if not data:
                        break
                    w.write(data)
                    await w.drain()
            except (ConnectionError, OSError):
                pass
            finally:
                try:
                    w.write_eof()
                except (OSError, RuntimeError):
                    pass
        await asyncio.gather(pipe(reader, w2), pipe(r2, writer))
        w2.close()


async def main_async(args):
    p = Proxy(args)
    srv = await asyncio.start_server(p.handle, args.host, args.port)
    print("PORT %d" % srv.sockets[0].getsockname()[1], flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    log.info("mode %s", args.mode)
    await stop.wait()
    srv.close()


def main():
    ap = argparse.ArgumentParser(description="scripted outbound proxy")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--mode", required=True)
    ap.add_argument("--user")
    ap.add_argument("--password")
    ap.add_argument("--target", help="relay here instead of the requested destination")
    ap.add_argument("--status", type=int, default=407)
    ap.add_argument("--record")
    args = ap.parse_args()
    logging.basicConfig(stream=sys.stderr, level=logging.INFO,
                        format="proxy_fake %(asctime)s %(levelname)s %(message)s")
    asyncio.run(main_async(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
