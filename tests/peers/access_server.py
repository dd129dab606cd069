#!/usr/bin/python3
"""Simulated platform access server for the signalling client and the gateway.

Usage: access_server.py --port 0 [--scenario FILE] [--set KEY.PATH=VALUE ...]
                        [--inject CASE ...] [--record FILE] [--tokens FILE]
                        [--control-port 0] [--stdin-control] [--flood-notify BYTES]
Prints "PORT <n>" (and "CONTROL <n>" when a control port is asked for) on stdout,
logs to stderr, stops cleanly on SIGTERM. See README.md beside this file.
"""
import argparse
import asyncio
import logging
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cas import scenario as scenario_mod  # noqa: E402
from cas.server import Server, control_command, serve_control  # noqa: E402


def parse_args(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", type=int, default=0, help="listening port; 0 picks a free one")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--scenario", help="JSON scenario file")
    ap.add_argument("--record", help="append every message received as a JSON line here")
    ap.add_argument("--tokens", help="append every media token issued as a JSON line here")
    ap.add_argument("--control-port", type=int, help="TCP control port (line protocol); 0 picks one")
    ap.add_argument("--stdin-control", action="store_true", help="read control lines on stdin too")
    ap.add_argument("--set", action="append", default=[], metavar="KEY.PATH=VALUE",
                    help="override one scenario value (JSON, else text), e.g. register.result=5")
    ap.add_argument("--inject", action="append", default=[], metavar="CASE",
                    help="inject this fault into every session once it is online (see README)")
    ap.add_argument("--inject-at-ms", type=int, default=200,
                    help="delay of the --inject faults after the session is online")
    ap.add_argument("--flood-notify", type=int, default=0, metavar="BYTES",
                    help="once online, every session gets notifications of BYTES back to back (see README)")
    ap.add_argument("-v", "--verbose", action="store_true")
    return ap.parse_args(argv)


async def main_async(args):
    sc = scenario_mod.load(args.scenario)
    for setting in args.set:
        scenario_mod.apply_setting(sc, setting)
    for case in args.inject:
        sc["actions"].append({"after": "online", "at_ms": args.inject_at_ms, "do": "inject", "case": case})
    if args.flood_notify > 0:
        sc["actions"].append({"after": "online", "do": "flood", "size": args.flood_notify})
    server = Server(sc, args.record, args.tokens, args.host)
    port = await server.start(args.port)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    print("PORT %d" % port, flush=True)
    ctl = None
    if args.control_port is not None:
        ctl, cport = await serve_control(server, args.host, args.control_port, stop)
        print("CONTROL %d" % cport, flush=True)
    if args.stdin_control:
        reader = asyncio.StreamReader()
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

        async def stdin_loop():
            while True:
                line = await reader.readline()
                if not line:
                    return
                reply = await control_command(server, line.decode("utf-8", "replace"), stop)
                print(reply, flush=True)
        loop.create_task(stdin_loop())
    logging.getLogger("access_server").info("scenario %r listening on %s:%d",
                                            sc.get("name"), args.host, port)
    await stop.wait()
    if ctl is not None:
        ctl.close()
    await server.stop()


def main(argv=None):
    args = parse_args(argv if argv is not None else sys.argv[1:])
    logging.basicConfig(stream=sys.stderr, level=logging.DEBUG if args.verbose else logging.INFO,
                        format="access_server %(asctime)s %(levelname)s %(message)s")
    asyncio.run(main_async(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
