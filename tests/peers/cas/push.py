"""The platform's push-mode commands to a device: the access server asks a producer to open
media channels to the relay (C_RES_StartStream_PushMode for video, audio in, audio out and
GPS; C_OA_StartCall_PushMode, C_OA_StartTalk_PushMode, C_OA_StartTeamTalk_PushMode) with the
relay's IP, Port, UDPPort and a fresh media token that the relay accepts (written to the
tokens file with its kind), stops talk (C_OA_StopTalk, C_OA_StopTeamTalk), and records each
answer.

Control command:
  PUSH <to> <seconds> <json>
    json: {"cmd": "C_RES_StartStream_PushMode", "type": "IV", "idx": 0,
           "kind": token kind (default by command: pushmedia, call, ptalk, teamtalk),
           "omit": ["Token", ...]  Param attributes left out,
           "set": {"Port": "x", ...}  Param attributes given other values}
  reply: OK {"error": <Error of the Res>, "sperror", "token_len"} or ERR ...
Record: "push_answer" with cmd, type, idx, kind, error (the token is never recorded).
"""
import json
import xml.etree.ElementTree as ET
from xml.sax.saxutils import quoteattr

KIND_OF = {
    "C_RES_StartStream_PushMode": "pushmedia",
    "C_OA_StartCall_PushMode": "call",
    "C_OA_StartTalk_PushMode": "ptalk",
    "C_OA_StartTeamTalk_PushMode": "teamtalk",
}


def request_text(cmd, res_type, idx, params):
    """The ComReq of one control command; params None for a command without Param."""
    param = ""
    if params is not None:
        param = "<Param %s/>" % " ".join("%s=%s" % (k, quoteattr(str(v))) for k, v in params.items())
    return ('<?xml version="1.0" encoding="utf-8"?><M Type="ComReq"><C Type="C" Prio="0">'
            '<Res Type=%s Idx="%d" OptID=%s>%s</Res></C></M>' % (quoteattr(res_type), idx, quoteattr(cmd), param))


def answer_codes(text):
    """(SPError of C, Error of the first Res) of the device's answer, None where missing."""
    root = ET.fromstring(text.encode("utf-8"))
    c = root.find("C")
    res = c.find("Res") if c is not None else None
    sperror = c.get("SPError") if c is not None else None
    error = res.get("Error") if res is not None else None
    return (int(sperror) if sperror is not None else None, int(error) if error is not None else None)


async def control_push(server, rest):
    from .answers import Context
    from .device import DeviceSession
    to, seconds, text = rest.split(" ", 2)
    order = json.loads(text)
    targets = [s for s in server.targets(to) if isinstance(s, DeviceSession)]
    if not targets:
        return "ERR no such device session"
    s = targets[0]
    cmd = order["cmd"]
    res_type, idx = order.get("type", "OA"), int(order.get("idx", 0))
    kind = order.get("kind", KIND_OF.get(cmd))
    params = None
    token = ""
    if cmd in KIND_OF:
        relay = server.platform["relay"]
        ctx = Context(server.platform, s.id, s.user, server.tokens.write)
        token = ctx.token(kind, puid=s.puid, res_type=res_type, idx=idx, optid=cmd)
        params = {"IP": relay["ip"], "Port": relay["port"], "UDPPort": relay.get("udp_port", relay["port"]),
                  "Token": token}
        for k in order.get("omit", []):
            params.pop(k, None)
        params.update(order.get("set", {}))
    rec = await s.ask(int(server.scenario["crypt"]), request_text(cmd, res_type, idx, params), float(seconds))
    if rec is None:
        s.record("push_answer", cmd=cmd, type=res_type, idx=idx, kind=kind, error=None, timeout=True)
        return "ERR timeout"
    sperror, error = answer_codes(rec.get("text_raw", ""))
    s.record("push_answer", cmd=cmd, type=res_type, idx=idx, kind=kind, error=error, sperror=sperror)
    return "OK " + json.dumps({"error": error, "sperror": sperror, "token_len": len(token)})
