"""Two device logins through the real gateway share its session thread. The platform of one
asks its device to open the network log channel to a relay that takes the opening request
and never answers; meanwhile the other page's queries are answered, before that relay's
time limit ends the opening, and the opening's answer (1006) reaches its platform after
the limit. The relay sees the opening request as a media channel's, token and all."""
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from pagetest import (BIN_DIR, HANG_GUARD, PageSocket, Record, api, check, clean_up, control, free_port,  # noqa: E402
                      get, interrupt, q, report, start_gateway, wait_until)
from cas.launch import Peer  # noqa: E402
import device_gateway  # noqa: E402

DEVICE_PASSWORD = "gw-dev-pw-2291"
PRODUCER_PASSWORD_HEX = "3a" * 64
EPID = "EP-9"
USERS = {"alice": "alice-pw-1", "mallory": "mallory-pw-2"}
NETLOG_TOKEN = "0123456789abcdef"



class SilentRelay:
    """Accepts one connection, reads the opening request up to its document's end, then
    says nothing until the other side closes."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.port = self.sock.getsockname()[1]
        self.request = b""
        self.got_request = threading.Event()
        self.closed = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        self.sock.settimeout(HANG_GUARD * 2)
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(HANG_GUARD * 2)
            try:
                while b'" />' not in self.request:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    self.request += chunk
                self.got_request.set()
                while conn.recv(4096):
                    pass
            except OSError:
                pass
        self.closed.set()

    def stop(self):
        self.sock.close()


def login(gw_port, peer_port, user, puid):
    body = get(gw_port, "/zenoth/login?" + q(address="127.0.0.1", port=peer_port, user=user, password=USERS[user],
                                            epid=EPID, platform=2, puid=puid))[1]
    try:
        return json.loads(body).get("token", "")
    except ValueError:
        return ""


def session_id(control_port, puid):
    """The access server's id of the device session that registered with that PUID."""
    answer = control(control_port, "SESSIONS")
    for entry in answer.split()[2:]:
        sid, user, _ = (entry.split("/") + ["", ""])[:3]
        if user == puid:
            return sid
    return None


def netlog_answers(record):
    return [r for r in record.events("response") if 'OptID="C_ST_StartNetLog"' in r.get("text", "")]


def run_checks(gw_port, peer, record, relay):
    tokens = {user: login(gw_port, peer.port, user, "PU-" + user) for user in USERS}
    check(all(len(t) == 32 for t in tokens.values()), "both device logins: %r" % list(tokens.values()))
    if not all(len(t) == 32 for t in tokens.values()):
        return
    pages = [PageSocket(gw_port, t) for t in tokens.values()]
    try:
        hostile = session_id(peer.control_port, "PU-mallory")
        check(hostile is not None, "the second device session at the access server")
        request = ('<M Type="ComReq"><C Type="C"><Res Type="ST" Idx="0" OptID="C_ST_StartNetLog">'
                   '<Param IP="127.0.0.1" Port="%d" Token="%s"/></Res></C></M>' % (relay.port, NETLOG_TOKEN))
        check(control(peer.control_port, "REQUEST %s - %s" % (hostile, request)) == "OK 1", "the platform's request")
        check(relay.got_request.wait(HANG_GUARD), "the opening request reaches the relay")
        document = '<Root Token="%s" />' % NETLOG_TOKEN
        check(relay.request == ("POST /VTDU HTTP/1.0\r\nAccept: */*\r\nContent-Type: application/x-www-form-urlencoded"
                                "\r\nConnection: Keep-Alive\r\nContent-Length: %d\r\n\r\n%s"
                                % (len(document), document)).encode(), "the opening request: %r" % relay.request)

        # The relay holds the opening now: the other page's queries are answered before its
        # time limit has ended the opening (and with it the answer to its platform).
        for _ in range(2):
            roads = json.loads(api(gw_port, "/zenoth/CAS/C_CAS_QueryDomainRoad", token=tokens["alice"]) or b"null")
            check(isinstance(roads, list) and len(roads) == 2, "the other page's query: %r" % roads)
        check(netlog_answers(record) == [], "answered while the opening still waits")

        check(wait_until(lambda: netlog_answers(record)), "the opening's answer after its limit")
        answers = netlog_answers(record)
        check(answers and answers[0].get("user") == "PU-mallory" and ' Error="1006"' in answers[0].get("text", ""),
              "the opening failed: %r" % answers)
        check(relay.closed.wait(HANG_GUARD), "the relay's connection closed")
    finally:
        for p in pages:
            p.close()


def main():
    if not BIN_DIR:
        print("TW_BIN_DIR is not set")
        return 1
    tmp = tempfile.mkdtemp(prefix="tarnway_netlog_")
    gw = None
    relay = SilentRelay()
    try:
        device_gateway.prepare(tmp, DEVICE_PASSWORD, PRODUCER_PASSWORD_HEX)
        scenario = {
            "users": {u: {"password": p} for u, p in USERS.items()},
            "device": device_gateway.device_passwords(DEVICE_PASSWORD, PRODUCER_PASSWORD_HEX),
        }
        scenario_path = os.path.join(tmp, "scenario.json")
        with open(scenario_path, "w") as f:
            json.dump(scenario, f)
        record = Record(os.path.join(tmp, "record.jsonl"))
        with Peer("access_server.py", "--scenario", scenario_path, "--record", record.path,
                  "--control-port", "0") as peer:
            env = dict(os.environ)
            env.pop("TARNWAY_DEVICE_PASSWORD", None)
            port = free_port()
            gw = start_gateway(tmp, port, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            check(gw.poll() is None, "gateway running")
            if gw.poll() is None:
                run_checks(port, peer, record, relay)
            interrupt(gw)
            check(gw.returncode == 0, "exit status %r" % gw.returncode)
    finally:
        relay.stop()
        clean_up(tmp, [gw] if gw else [])
    return report()


if __name__ == "__main__":
    sys.exit(main())
