"""Device logins end to end: the Tarnway program registers itself as a device with the
simulated access server (named "localhost") through the producer library, with the device
password of its Tarnway.conf and the producer password of its ZRP.conf, then logs the page's
user in with C_EC_Register. The six device-mode queries answer through that session;
a platform notification reaches the page's WebSocket; a refused user login answers the page
with the platform's own number; a Tarnway.conf that others can read is refused; no password
or token reaches the gateway's log or console."""
import asyncio
import json
import os
import subprocess
import sys
import tempfile

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from pagetest import (BIN_DIR, Record, check, check_closed_with_platform, check_notify_reaches,  # noqa: E402
                      clean_up, free_port, get, interrupt, q, report, start_gateway)
from cas.launch import Peer  # noqa: E402
import device_gateway  # noqa: E402

PAGE_PASSWORD = "alice-pw-8812"
DEVICE_PASSWORD = "gw-dev-pw-4417"
PRODUCER_PASSWORD_HEX = "5c" * 64
EPID = "EP-7"
ECHOED_REGISTER_ANSWER = ('<?xml version="1.0" encoding="utf-8"?><M Type="ComRsp"><C Type="C" SPError="0">'
                          '<Res Type="ST" OptID="C_EC_Register" Idx="0" Error="0"><Param LoginID="alice" '
                          'Password="%s"></Param></Res></C></M>' % PAGE_PASSWORD)
PUIDS = ["151000000000000001", "151000000000000002", "151000000000000003"]



class Gateway:
    """The real program in its own directory, stopped with Ctrl+C; its log and console kept."""

    def __init__(self, workdir, env=None):
        self.workdir = workdir
        self.port = free_port()
        e = dict(os.environ)
        e.pop("TARNWAY_DEVICE_PASSWORD", None)
        e.update(env or {})
        self.proc = start_gateway(workdir, self.port, 60, env=e, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = self.err = b""

    def running(self):
        return self.proc.poll() is None

    def stop(self):
        self.out, self.err = interrupt(self.proc)
        return self.proc.returncode


def login(gw_port, peer_port, password=PAGE_PASSWORD, **extra):
    params = dict(address="localhost", port=peer_port, user="alice", password=password, epid=EPID, platform=2)
    params.update(extra)
    return get(gw_port, "/zenoth/login?" + q(**params))[1]


def query(gw_port, uri, **params):
    status, body = get(gw_port, uri + "?" + q(**params))
    check(status == "HTTP/1.1 200 OK", "%s status %r" % (uri, status))
    try:
        return json.loads(body)
    except ValueError:
        check(False, "%s reply is no JSON: %r" % (uri, body))
        return None


def queries(gw_port, token, record):
    """The six device-mode queries: each EC request reaches the enterprise service (24) and
    its answer comes back in the access server's shapes."""
    before = len(record.events("request"))
    roads = query(gw_port, "/zenoth/CAS/C_CAS_QueryDomainRoad", token=token)
    check(roads == [{"$": "", "Name": "Head office", "ID": "1001"}, {"$": "", "Name": "Branch", "ID": "1002"}],
          "domain roads: %r" % roads)
    res = query(gw_port, "/zenoth/CAS/C_CAS_QueryPUIDRes", puid=PUIDS[0], token=token)
    check(isinstance(res, dict) and res.get("Name") == "Gate camera"
          and [r.get("Type") for r in res.get("Res", [])] == ["ST", "IV", "IA", "OA", "GPS"],
          "PUID resources: %r" % res)
    devices = query(gw_port, "/zenoth/CAS/C_CAS_QueryPUIDSets", offset=0, count=10, token=token)
    check(isinstance(devices, list) and [d.get("$") for d in devices] == PUIDS, "devices: %r" % devices)
    check(isinstance(devices, list) and devices and devices[0].get("Model") == "IPC-200"
          and devices[0].get("Enable") == "1", "device keys: %r" % (devices[:1],))
    info = query(gw_port, "/zenoth/CAS/C_CAS_QueryPUGroupInfo", token=token)
    check(info == {"$": "", "Index": "0", "Name": "Ec System", "RefreshTime": "0", "RefreshInterval": "0",
                   "Remark": ""}, "group info: %r" % info)
    groups = query(gw_port, "/zenoth/CAS/C_CAS_QueryPUGroupNode", offset=0, count=10, token=token)
    check(isinstance(groups, list) and [(g.get("Index"), g.get("Name"), g.get("ParentNode_Index")) for g in groups]
          == [("1", "Site A", "0"), ("2", "Site B", "0")], "groups: %r" % groups)
    members = query(gw_port, "/zenoth/CAS/C_CAS_QueryPUGroupResource", offset=0, count=10, token=token)
    check(isinstance(members, list) and [m.get("PUID") for m in members] == PUIDS
          and all(m.get("Type") == "ST" for m in members), "group resources: %r" % members)

    sent = record.events("request")[before:]
    check([r.get("optid") for r in sent] == ["C_EC_QuerySubDomainRoad", "C_EC_QueryPUIDRes",
                                             "C_EC_QueryUserDevices", "C_EC_QueryDeviceGroup",
                                             "C_EC_QueryDeviceGroupResouce"],
          "EC requests in order (group info answered by the gateway): %r" % [r.get("optid") for r in sent])
    check(all(r.get("dst_type") == 24 for r in sent), "all to the enterprise service")
    # A query refused by the platform reaches the page with the platform's number.
    failed = get(gw_port, "/zenoth/CAS/C_CAS_QueryPUGroupNode?" + q(offset=7, count=1, token=token))[1]
    check(failed == b'{"errcode":"41","msg": "failed"}', "refused query: %r" % failed)


def run_checks(gw, peer, record):
    # The platform refuses the user: its own Error number, not moved.
    body = login(gw.port, peer.port, password="wrong-pass-5531")
    check(body == b'{"errcode": 20,"msg": "err"}', "refused user login: %r" % body)

    body = login(gw.port, peer.port)
    try:
        reply = json.loads(body)
    except ValueError:
        reply = {}
    token = reply.get("token", "")
    check(reply.get("msg") == "OK" and len(token) == 32, "device login: %r" % body)
    if len(token) != 32:
        return ""
    regs = record.events("register")
    check(len(regs) >= 2 and all(r["attrs"].get("PUID") == "alice@" + EPID for r in regs),
          "PUID user@EPID: %r" % [r["attrs"].get("PUID") for r in regs])
    check(all(r["attrs"].get("DevID") == "VUVIDA" for r in regs), "device id VUVIDA")
    ec = record.events("ec_register")
    check(len(ec) == 2 and [e.get("password_ok") for e in ec] == [False, True], "page passwords: %r" % ec)
    check(all(e.get("epid") == EPID and e.get("login_id") == "alice" for e in ec), "EPID and LoginID: %r" % ec)

    async def page():
        async with websockets.connect("ws://127.0.0.1:%d/?token=%s" % (gw.port, token), open_timeout=10) as ws:
            await check_notify_reaches(ws, peer.control_port, '<?xml version="1.0" encoding="UTF-8"?><M Type="ComNotify">'
                                       '<C Type="C" OptID="E_Hello"></C></M>')

            await asyncio.get_running_loop().run_in_executor(None, queries, gw.port, token, record)

            await check_closed_with_platform(ws, peer.control_port, gw.port, token)

    asyncio.run(page())
    return token


def secrets_absent(what, text, secrets):
    for s in secrets:
        check(s not in text, "%s holds no %r" % (what, s[:8] + "..."))


def main():
    if not BIN_DIR:
        print("TW_BIN_DIR is not set")
        return 1
    tmp = tempfile.mkdtemp(prefix="tarnway_device_")
    gw = None
    try:
        device_gateway.prepare(tmp, DEVICE_PASSWORD, PRODUCER_PASSWORD_HEX)
        scenario = {
            "users": {"alice": {"password": PAGE_PASSWORD}},
            "device": device_gateway.device_passwords(DEVICE_PASSWORD, PRODUCER_PASSWORD_HEX),
            # The accepted user login is answered with an echo of the page's password, which
            # the log must mask; the second group query is refused by the platform.
            "answers": [{"optid": "C_EC_Register", "times": 1},
                        {"optid": "C_EC_Register", "mode": "raw", "raw": ECHOED_REGISTER_ANSWER},
                        {"optid": "C_EC_QueryDeviceGroup", "times": 1},
                        {"optid": "C_EC_QueryDeviceGroup", "error": 41}],
        }
        scenario_path = os.path.join(tmp, "scenario.json")
        with open(scenario_path, "w") as f:
            json.dump(scenario, f)
        record = Record(os.path.join(tmp, "record.jsonl"))
        token = ""
        with Peer("access_server.py", "--scenario", scenario_path, "--record", record.path,
                  "--control-port", "0") as peer:
            gw = Gateway(tmp)
            check(gw.running(), "gateway running")
            if gw.running():
                token = run_checks(gw, peer, record)
            check(gw.stop() == 0, "exit status %r: %s" % (gw.proc.returncode, gw.err[-2000:]))
            console = (gw.out + gw.err).decode("latin-1")

            # Others may read the settings file: it is refused, so the device password is
            # unknown and the producer's registration is refused (certify result 5, -255).
            os.chmod(os.path.join(tmp, "Tarnway.conf"), 0o644)
            gw = Gateway(tmp)
            if gw.running():
                body = login(gw.port, peer.port)
                check(body == b'{"errcode": -9255,"msg": "err"}', "login with a refused settings file: %r" % body)
            gw.stop()
            check(b"refused" in gw.err and b"Tarnway.conf" in gw.err, "refusal on the console: %r" % gw.err[-500:])
            console += (gw.out + gw.err).decode("latin-1")
        with open(os.path.join(tmp, "DERER.log"), encoding="latin-1") as f:
            log = f.read()
        check("Session_PU::create_i ZRP_Create.. ip=localhost" in log and "puid=alice@" + EPID in log,
              "create logged")
        # The register answer is logged, the request (which carries the password) is not.
        check("Session_PU::get_connect_status_i ZRP_RecvResponse ok. rsp=<" in log
              and 'LoginID="alice" Password="***"' in log, "register answer logged, its password masked")
        check("holds a password that group or others can read" in log, "refusal logged")
        secrets = [PAGE_PASSWORD, "wrong-pass-5531", DEVICE_PASSWORD, PRODUCER_PASSWORD_HEX[:32]]
        if token:
            secrets.append(token)
        secrets_absent("the log", log, secrets)
        secrets_absent("the console", console, secrets)
    finally:
        clean_up(tmp, [gw.proc] if gw else [])
    return report()


if __name__ == "__main__":
    sys.exit(main())
