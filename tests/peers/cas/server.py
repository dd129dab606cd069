"""The access server: listener, sessions, answer rules and the control port."""
import asyncio
import json
import logging

from . import answers, scenario as scenario_mod
from .record import JsonLines
from .session import ClientSession

log = logging.getLogger("access_server")


class Server:
    def __init__(self, scenario, record_path=None, tokens_path=None, host="127.0.0.1"):
        self.scenario = scenario
        self.platform = scenario_mod.merge(answers.DEFAULT_PLATFORM, scenario.get("platform", {}))
        self.recorder = JsonLines(record_path)
        self.tokens = JsonLines(tokens_path)
        self.host = host
        self.port = 0
        self.sessions = {}
        self.next_id = 1
        self.redirects_done = 0
        self.rule_uses = [0] * len(scenario["answers"])
        self._server = None
        self._online_waiters = []

    async def start(self, port):
        self._server = await asyncio.start_server(self._accept, self.host, port, limit=1 << 16)
        self.port = self._server.sockets[0].getsockname()[1]
        return self.port

    async def _accept(self, reader, writer):
        sid = self.next_id
        self.next_id += 1
        s = ClientSession(self, reader, writer, sid)
        self.sessions[sid] = s
        log.info("session %d: connection from %s", sid, s.peer)
        await s.run()

    async def stop(self):
        if self._server is not None:
            self._server.close()
        for s in list(self.sessions.values()):
            s.close()
        self.recorder.close()
        self.tokens.close()

    def match_rule(self, optid, h, rec):
        """The first rule that matches and still has uses left, or the default answer."""
        for i, r in enumerate(self.scenario["answers"]):
            if r.get("optid", "*") not in ("*", optid):
                continue
            if "dst_type" in r and rec.get("dst_type") != int(r["dst_type"]):
                continue
            if "dst_id" in r and rec.get("dst_id") != r["dst_id"]:
                continue
            if "trans" in r and rec.get("trans") != int(r["trans"]):
                continue
            times = r.get("times")
            if times is not None and self.rule_uses[i] >= int(times):
                continue
            self.rule_uses[i] += 1
            return r
        return {}

    def online(self):
        return [s for s in self.sessions.values() if s.state == "online" and not s.closed]

    def targets(self, which):
        on = self.online()
        if which == "*":
            return on
        if which == "last":
            return on[-1:] if on else []
        try:
            sid = int(which)
        except ValueError:
            return []
        return [s for s in on if s.id == sid]


HELP = ("commands: PING | SESSIONS | WAIT <n> [seconds] | NOTIFY <to> <crypt|-> <xml> | "
        "NOTIFYEX <to> <5|6|7> <crypt|-> <xml> | REPORT <to> <crypt|-> <xml> | "
        "REQUEST <to> <crypt|-> <xml> | EVENT <to> <json> | INJECT <to> <case> [json] | "
        "SILENCE <to> on|off | CLOSE <to> | ASK <to> <crypt|-> <seconds> <xml> | PUSH <to> <seconds> <json> | "
        "SHUTDOWN; "
        "<to> is a session id, * or last")


async def control_command(server, line, stop_event):
    """One control line -> one reply line ("OK ..." or "ERR ...")."""
    parts = line.strip().split(" ", 1)
    verb = parts[0].upper()
    rest = parts[1] if len(parts) > 1 else ""
    try:
        if verb == "" or verb == "HELP":
            return "OK " + HELP
        if verb == "PING":
            return "OK PONG"
        if verb == "SESSIONS":
            return "OK %d %s" % (len(server.online()), " ".join(
                "%d/%s/%s" % (s.id, s.user, s.epid) for s in server.online()))
        if verb == "WAIT":
            a = rest.split()
            n, limit = int(a[0]), float(a[1]) if len(a) > 1 else 10.0
            loop = asyncio.get_running_loop()
            end = loop.time() + limit
            while len(server.online()) < n:
                if loop.time() > end:
                    return "ERR timeout, %d online" % len(server.online())
                await asyncio.sleep(0.02)
            return "OK %d" % len(server.online())
        if verb == "SHUTDOWN":
            stop_event.set()
            return "OK"
        if verb == "ASK":
            from .device import control_ask   # device sessions (device.py)
            return await control_ask(server, rest)
        if verb == "PUSH":
            from .push import control_push    # push-mode commands to a device (push.py)
            return await control_push(server, rest)
        to, _, args = rest.partition(" ")
        targets = server.targets(to)
        if not targets:
            return "ERR no such session"
        if verb in ("NOTIFY", "REPORT", "REQUEST", "NOTIFYEX"):
            action = {"do": {"NOTIFYEX": "notify_ex"}.get(verb, verb.lower())}
            if verb == "NOTIFYEX":
                ntype, _, args = args.partition(" ")
                action["notify_type"] = int(ntype)
                if action["notify_type"] not in (5, 6, 7):
                    return "ERR notify type must be 5, 6 or 7"
            crypt, _, text = args.partition(" ")
            if crypt != "-":
                action["crypt"] = int(crypt)
            action["text"] = text
        elif verb == "EVENT":
            action = {"do": "event", "event": json.loads(args) if args else {}}
        elif verb == "INJECT":
            case, _, params = args.partition(" ")
            action = {"do": "inject", "case": case, "params": json.loads(params) if params else {}}
        elif verb == "SILENCE":
            action = {"do": "silence", "on": args.strip().lower() != "off"}
        elif verb == "CLOSE":
            action = {"do": "close"}
        else:
            return "ERR unknown command"
        for s in targets:
            await s.perform(action)
        return "OK %d" % len(targets)
    except Exception as e:   # a bad command line must not end the control connection
        return "ERR %s" % e


async def serve_control(server, host, port, stop_event):
    async def handle(reader, writer):
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                reply = await control_command(server, line.decode("utf-8", "replace"), stop_event)
                writer.write((reply + "\n").encode("utf-8"))
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            writer.close()
    srv = await asyncio.start_server(handle, host, port)
    return srv, srv.sockets[0].getsockname()[1]
