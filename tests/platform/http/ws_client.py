#!/usr/bin/python3
"""WebSocket client scenarios against the kit's echo server: ws_client.py PORT SCENARIO.

Exits 0 when the scenario saw what it expected, 1 otherwise (with the reason printed).
"""
import asyncio
import sys

import websockets

# How long a wait for what the server should send soon may last: it only guards a hang, so it
# holds on a loaded machine under the sanitizers.
HANG_GUARD = 30


def check(cond, what):
    if not cond:
        print("FAILED:", what)
        sys.exit(1)


async def echo(base):
    async with websockets.connect(base, subprotocols=["chat", "superchat"]) as ws:
        check(ws.subprotocol == "chat", "first offered subprotocol echoed: %r" % ws.subprotocol)
        await ws.send("hello")
        check(await ws.recv() == "hello", "text echo")
        await ws.send(b"\x00\x01\xff")
        got = await ws.recv()
        check(isinstance(got, bytes) and got == b"\x00\x01\xff", "binary echo: %r" % (got,))
        await ws.send(["frag1", "frag2"])  # one message in two fragments
        check(await ws.recv() == "frag1frag2", "fragments joined")
        pong = await ws.ping(b"p")
        await asyncio.wait_for(pong, HANG_GUARD)
        await ws.send("ready")
        check(await ws.recv() == "ready", "ready echo")
        pushed = await asyncio.wait_for(ws.recv(), HANG_GUARD)
        check(pushed == "pushed from the test", "server push: %r" % (pushed,))
    check(ws.close_code == 1000, "normal close: %r" % ws.close_code)


async def big(base):
    async with websockets.connect(base, max_size=None, compression=None) as ws:
        limit = 1024 * 1024
        await ws.send("a" * limit)
        check(len(await ws.recv()) == limit, "1 MiB message passes")
        try:
            # The server refuses on the frame's head, so the close may already arrive while
            # the payload is still being sent.
            await ws.send("a" * (limit + 1))
            await asyncio.wait_for(ws.recv(), HANG_GUARD)
            check(False, "message over the limit was answered")
        except websockets.exceptions.ConnectionClosed:
            pass
        await ws.wait_closed()
        check(ws.close_code == 1009, "closed with 1009: %r" % ws.close_code)


async def one_echo(base, i):
    async with websockets.connect(base, compression=None) as ws:
        await ws.send("m%d" % i)
        check(await ws.recv() == "m%d" % i, "echo on connection %d" % i)


async def server_close(base):
    async with websockets.connect(base, compression=None) as ws:
        await ws.send("close me")
        try:
            got = await asyncio.wait_for(ws.recv(), HANG_GUARD)
            check(False, "got a message after close: %r" % (got,))
        except websockets.exceptions.ConnectionClosed:
            pass
        await ws.wait_closed()
        check(ws.close_code == 1000, "server close code: %r" % ws.close_code)


async def many(base):
    await asyncio.gather(*(one_echo(base, i) for i in range(10)), server_close(base))


def main():
    port, scenario = sys.argv[1], sys.argv[2]
    base = "ws://127.0.0.1:%s/ws?token=t" % port
    runs = {"echo": echo, "big": big, "many": many}
    asyncio.run(asyncio.wait_for(runs[scenario](base), 2 * HANG_GUARD))
    print("ok")


if __name__ == "__main__":
    main()
