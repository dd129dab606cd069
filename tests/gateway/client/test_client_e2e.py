"""Client logins end to end: the Tarnway program logs in to the simulated access server
through the signalling client; the page's queries and commands reach the platform as the
exact documents the gateway builds and come back as JSON; notifications reach the page's
WebSocket; a refused password answers the login; the platform going away ends the session
and closes the page's WebSocket. One query is answered as JSONP and run by node."""
import asyncio
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from pagetest import (BIN_DIR, HANG_GUARD, SOURCE_DIR, Record, check, check_closed_with_platform,  # noqa: E402
                      check_notify_reaches, clean_up, free_port, get, interrupt, q, report, start_gateway)
from cas.launch import Peer  # noqa: E402

DECL = '<?xml version="1.0" encoding="UTF-8"?>\r\n'
TOKENS = []  # every session token the gateway answered
# Answered verbatim by the platform to the page's raw request: quotes of both kinds and
# line ends, which the JSONP wrapping must carry intact.
RAW_ANSWER = '<?xml version="1.0" encoding="utf-8"?>\r\n<M Type="ComRsp"><C SPError="0" Note="it\'s \\ "fine""></C>\n</M>'
# Secrets in every form a raw request or its answer may carry them; none may reach the log.
SECRETS = ["sq-attr-51", "blank-eq-52", "elem-53", "pwd-54", "passwd-55", "cdata-56", "ans-psw-57",
           "ans-elem-58", "ans-json-59"]
SECRET_REQUEST = ('<?xml version="1.0" encoding="UTF-8"?><M Type="ComReq"><C Type="C" Prio="3">'
                  "<Res Type=\"SG\" OptID=\"C_SG_Secrets\" Idx=\"0\"><Param Password='sq-attr-51' "
                  'UserPassword = "blank-eq-52" Pwd="pwd-54"><Password>elem-53</Password><Passwd>passwd-55</Passwd>'
                  '<Psw><![CDATA[cdata-56]]></Psw></Param></Res></C></M>')
SECRET_ANSWER = ('<?xml version="1.0" encoding="utf-8"?>\r\n<M Type="ComRsp"><C SPError="0" UserPsw=\'ans-psw-57\'>'
                 '<Password>ans-elem-58</Password><Note>{"password": "ans-json-59"}</Note></C></M>')


def run_checks(port, peer, record, tmp):
    login = "/zenoth/login?" + q(address="127.0.0.1", port=peer.port, user="alice", password="wrong-pass-771")
    status, body = get(port, login)
    # The platform refuses the answer with result 2, which the signalling client reports
    # as -302; the gateway moves it by 3000.
    check(body == b'{"errcode": -3302,"msg": "err"}', "wrong password: %r" % body)

    status, body = get(port, "/zenoth/login?" + q(address="127.0.0.1", port=peer.port, user="alice",
                                                 password="alice-pw", callback="cb"))
    check(status == "HTTP/1.1 200 OK" and body.startswith(b"cb('{\"msg\": \"OK\",\"token\": \""),
          "JSONP login: %r" % body)
    TOKENS.append(body[len(b"cb('{\"msg\": \"OK\",\"token\": \""):][:32].decode(errors="replace"))
    status, body = get(port, "/zenoth/login?" + q(address="127.0.0.1", port=peer.port, user="alice",
                                                 password="alice-pw"))
    reply = json.loads(body)
    token = reply.get("token", "")
    check(reply.get("msg") == "OK" and len(token) == 32, "login: %r" % body)
    if len(token) != 32:
        return
    TOKENS.append(token)

    async def page():
        async with websockets.connect("ws://127.0.0.1:%d/?token=%s" % (port, token), open_timeout=10) as ws:
            await check_notify_reaches(ws, peer.control_port, '<?xml version="1.0" encoding="UTF-8"?><M Type="ComNotify">'
                                       '<C Type="C" OptID="C_CAS_Hello"></C></M>')

            await asyncio.get_running_loop().run_in_executor(None, queries, port, token, record, tmp)

            # The page's own messages come back, up to 1 MiB each.
            big = "m" * (1024 * 1024)
            await ws.send(big)
            echoed = await asyncio.wait_for(ws.recv(), 20)
            check(echoed == big, "a 1 MiB WebSocket message is echoed (%d)" % len(echoed))

            await check_closed_with_platform(ws, peer.control_port, port, token)

    asyncio.run(page())

    # One byte more than 1 MiB closes the page's WebSocket with 1009 (and ends its session).
    status, body = get(port, "/zenoth/login?" + q(address="127.0.0.1", port=peer.port, user="alice",
                                                 password="alice-pw"))
    other = json.loads(body).get("token", "")
    TOKENS.append(other)

    async def oversized():
        async with websockets.connect("ws://127.0.0.1:%d/?token=%s" % (port, other), open_timeout=10,
                                      max_size=None) as ws:
            try:
                # A fast gateway closes before the send returns: the close shows in either call.
                await ws.send("m" * (1024 * 1024 + 1))
                await asyncio.wait_for(ws.recv(), 20)
            except websockets.exceptions.ConnectionClosed as e:
                return e.rcvd.code if e.rcvd else None
            except asyncio.TimeoutError:
                return "timeout"
            return "echoed"
    code = asyncio.run(oversized())
    check(code == 1009, "a WebSocket message of 1 MiB + 1 closes with 1009: %r" % (code,))


def request_text(record, optid, before):
    for ev in record.requests()[before:]:
        if ev.get("optid") == optid or (optid is None):
            return ev
    return None


def wait_requests(record, count, limit=HANG_GUARD):
    end = time.monotonic() + limit
    while time.monotonic() < end and len(record.requests()) < count:
        time.sleep(0.05)


def queries(port, token, record, tmp):
    cases = [
        ("/zenoth/CAS/C_CAS_QueryPUIDSets", q(offset=0, count=10, doMainRoad="", token=token),
         "C_CAS_QueryPUIDSets", 3, "",
         DECL + '<M Type="CusReq">\r\n <C Type="C" OptID="C_CAS_QueryPUIDSets">\r\n'
         '  <PUIDSets Count="10" DomainRoad="" Offset="0"></PUIDSets>\r\n </C>\r\n</M>\r\n'),
        ("/zenoth/PTZ/C_PTZ_Turn", q(puid="151000000000000001", idx=0, motion="left", token=token),
         "C_PTZ_StartTurnLeft", 201, "151000000000000001",
         DECL + '<M Type="ComReq">\r\n <C Type="C" Prio="3" EPID="system">\r\n'
         '  <Res Type="PTZ" OptID="C_PTZ_StartTurnLeft" Idx="0">\r\n   <Param></Param>\r\n  </Res>\r\n'
         ' </C>\r\n</M>\r\n'),
        ("/zenoth/CAS/C_CAS_QueryDomainRoad", q(token=token), "C_CAS_QueryDomainRoad", 3, "",
         DECL + '<M Type="CusReq">\r\n <C Type="C" OptID="C_CAS_QueryDomainRoad"></C>\r\n</M>\r\n'),
    ]
    replies = {}
    for uri, query, optid, dst_type, dst_id, expected in cases:
        before = len(record.requests())
        status, body = get(port, uri + "?" + query)
        check(status == "HTTP/1.1 200 OK", "%s status %r" % (uri, status))
        wait_requests(record, before + 1)
        ev = request_text(record, optid, before)
        check(ev is not None, "%s reached the platform as %s" % (uri, optid))
        if ev:
            check(ev.get("text", "").rstrip("\x00") == expected, "%s request text: %r" % (uri, ev.get("text")))
            check(ev.get("dst_type") == dst_type and ev.get("dst_id", "") == dst_id,
                  "%s destination %r %r" % (uri, ev.get("dst_type"), ev.get("dst_id")))
            check(ev.get("crypt") == 3, "%s enciphered with XOR: %r" % (uri, ev.get("crypt")))
        try:
            replies[optid] = json.loads(body)
        except ValueError:
            check(False, "%s reply is no JSON: %r" % (uri, body))
    devices = replies.get("C_CAS_QueryPUIDSets")
    check(isinstance(devices, list) and [d.get("$") for d in devices] ==
          ["151000000000000001", "151000000000000002", "151000000000000003"], "devices: %r" % devices)
    check(isinstance(devices, list) and devices and devices[0].get("Name") == "Gate camera", "device name")
    check(replies.get("C_PTZ_StartTurnLeft") == [], "PTZ reply: %r" % replies.get("C_PTZ_StartTurnLeft"))
    roads = replies.get("C_CAS_QueryDomainRoad")
    check(isinstance(roads, list) and len(roads) >= 1 and all("ID" in r for r in roads), "roads: %r" % roads)

    # The raw request: the page's document unchanged, the answer verbatim, as JSONP that
    # node runs.
    doc = DECL + '<M Type="ComReq"><C Type="C" Prio="3"><Res Type="SG" OptID="C_SG_Custom" Idx="0"><Param/></Res></C></M>'
    before = len(record.requests())
    status, body = get(port, "/zenoth/RawRequest?" + q(dstType=201, dstID="151000000000000002", xml=doc,
                                                      callback="page.cb", token=token))
    wait_requests(record, before + 1)
    ev = request_text(record, "C_SG_Custom", before)
    check(ev is not None and ev.get("text", "").rstrip("\x00") == doc, "raw request text: %r" % (ev,))
    check(ev is not None and ev.get("dst_id") == "151000000000000002", "raw request destination")
    script = os.path.join(tmp, "jsonp.js")
    with open(script, "wb") as f:
        f.write(b"const page = {cb: (s) => process.stdout.write(s)};\n" + body + b";\n")
    got = subprocess.run(["/usr/bin/node", script], capture_output=True, timeout=30)
    check(got.returncode == 0 and got.stdout.decode() == RAW_ANSWER,
          "JSONP run by node: %r (stderr %r)" % (got.stdout, got.stderr[-500:]))

    # Raw traffic with secrets in every form, the answer as plain text and as JSONP.
    for callback in ("", "cb"):
        before = len(record.requests())
        args = dict(dstType=201, dstID="151000000000000002", xml=SECRET_REQUEST, token=token)
        if callback:
            args["callback"] = callback
        status, body = get(port, "/zenoth/RawRequest?" + q(**args))
        wait_requests(record, before + 1)
        check(b"ans-elem-58" in body, "secret answer delivered to the page: %r" % body[:200])


def main():
    if not BIN_DIR:
        print("TW_BIN_DIR is not set")
        return 1
    tmp = tempfile.mkdtemp(prefix="tarnway_client_")
    gw = None
    try:
        shutil.copy2(os.path.join(BIN_DIR, "Tarnway"), tmp)
        if os.path.isdir(os.path.join(BIN_DIR, "apidoc")):
            shutil.copytree(os.path.join(BIN_DIR, "apidoc"), os.path.join(tmp, "apidoc"))
        # Every level: what must never be logged is looked for everywhere.
        with open(os.path.join(tmp, "Log.properties"), "w") as f:
            f.write("[logger]\nlevel = all\nflush = 1\n")
        with open(os.path.join(SOURCE_DIR, "tests", "peers", "scenarios", "basic.json")) as f:
            scenario = json.load(f)
        scenario["answers"] = [{"optid": "C_SG_Custom", "mode": "raw", "raw": RAW_ANSWER},
                               {"optid": "C_SG_Secrets", "mode": "raw", "raw": SECRET_ANSWER}]
        scenario_path = os.path.join(tmp, "scenario.json")
        with open(scenario_path, "w") as f:
            json.dump(scenario, f)
        record = Record(os.path.join(tmp, "record.jsonl"))
        with Peer("access_server.py", "--scenario", scenario_path, "--record", record.path,
                  "--control-port", "0") as peer:
            port = free_port()
            gw = start_gateway(tmp, port, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            check(gw.poll() is None, "gateway running")
            if gw.poll() is None:
                run_checks(port, peer, record, tmp)
            out, err = interrupt(gw)
            check(gw.returncode == 0, "exit status %r: %s" % (gw.returncode, err[-2000:]))
        with open(os.path.join(tmp, "DERER.log"), encoding="latin-1") as f:
            log = f.read()
        check("Session_CU::create_i llNK_Create.. ip=127.0.0.1" in log, "create logged")
        check("alice-pw" not in log and "wrong-pass-771" not in log, "passwords kept out of the log")
        leaked = [x for x in SECRETS if x in log]
        check(not leaked and "C_SG_Secrets" in log, "raw traffic logged with every secret masked: %r" % leaked)
        # Session tokens appear by their first 8 digits only.
        check(len(TOKENS) >= 3 and all(len(t) == 32 and t not in log and t[:8] + "..." in log for t in TOKENS),
              "session tokens logged by their first 8 digits only (%d)" % len(TOKENS))
    finally:
        clean_up(tmp, [gw])
    return report()


if __name__ == "__main__":
    sys.exit(main())
