"""Answer content of the platform services for the commands a client sends.

A responder returns the request document with its Type changed ("ComReq" ->
"ComRsp", "CusReq" -> "CusRsp"), SPError added to C and Error added to each Res,
and the results filled in where the reader of each command looks for them.
"""
import copy
import secrets
import time

from . import recorded, xmlutil
from .xmlutil import sub

DEFAULT_PLATFORM = {
    "encoding": "utf-8",
    "domain_roads": [{"id": "1001", "name": "Head office"}, {"id": "1002", "name": "Branch"}],
    "devices": [
        {"puid": "151000000000000001", "name": "Gate camera", "online": 1, "model": "IPC-200",
         "codec": "H264", "group": "1"},
        {"puid": "151000000000000002", "name": "Yard camera", "online": 1, "model": "IPC-300",
         "codec": "H265", "group": "2"},
        {"puid": "151000000000000003", "name": "Vehicle 7", "online": 0, "model": "MDVR-4",
         "codec": "H264", "group": "2"},
    ],
    "groups": [
        {"index": "1", "name": "Site A", "parent": "0", "sort": "1"},
        {"index": "2", "name": "Site B", "parent": "0", "sort": "2"},
    ],
    "relay": {"ip": "127.0.0.1", "port": 9000},
    "config": {},        # option id -> value answered to "G" (encoder options: the codec), set by "S"/"P"
    "files": 3,          # storage / record files per query
    "gps_points": 3,
}

EPOCH = 1700000000


class Context:
    """What an answer needs from its session: platform data, identity, token sink."""

    def __init__(self, platform, session_id, user, token_sink):
        self.p = platform
        self.session_id = session_id
        self.user = user
        self.token_sink = token_sink

    def device(self, puid):
        for d in self.p["devices"]:
            if d["puid"] == puid:
                return d
        return None

    def token(self, kind, **info):
        t = secrets.token_hex(16)
        rec = {"token": t, "kind": kind, "session": self.session_id, "user": self.user,
               "relay": "%s:%d" % (self.p["relay"]["ip"], self.p["relay"]["port"])}
        rec.update(info)
        self.token_sink(rec)
        return t


def command_of(root):
    """(message type, command class, OptID) of a request document."""
    c = root.find("C")
    if root.get("Type") == "CusReq":
        return "CusReq", (c.get("Type") if c is not None else ""), (c.get("OptID", "") if c is not None else "")
    res = c.find("Res") if c is not None else None
    return root.get("Type", ""), (c.get("Type", "") if c is not None else ""), \
        (res.get("OptID", "") if res is not None else "")


def resources(dev):
    rs = dev.get("resources")
    if rs is not None:
        return rs
    return [{"type": "ST", "idx": 0, "name": dev["name"]},
            {"type": "IV", "idx": 0, "name": dev["name"] + " video"},
            {"type": "IA", "idx": 0, "name": dev["name"] + " audio"},
            {"type": "OA", "idx": 0, "name": dev["name"] + " speaker"},
            {"type": "GPS", "idx": 0, "name": dev["name"] + " GPS"}]


def _osets(root):
    o = root.find("OSets")
    return list(o) if o is not None else []


def _int(v, default=0):
    try:
        return int(v)
    except (TypeError, ValueError):
        return default


def _param(res):
    p = res.find("Param")
    if p is None:
        p = sub(res, "Param")
    return p


# --- CAS queries (CusReq, the results under C) ------------------------------------

def cas_domain_road(ctx, root, c):
    sets = sub(c, "DomainRoadSets")
    for r in ctx.p["domain_roads"]:
        sub(sets, "DomainRoad", [("Name", r["name"]), ("ID", r["id"])], "")


def cas_puid_sets(ctx, root, c):
    sets = c.find("PUIDSets")
    if sets is None:
        sets = sub(c, "PUIDSets")
    off, cnt = _int(sets.get("Offset")), _int(sets.get("Count"), 1000)
    for d in ctx.p["devices"][off:off + max(cnt, 0)]:
        sub(sets, "PUID", [("AllowFlag", "1"), ("Longitude", ""), ("Latitude", ""), ("Remark", ""),
                           ("Name", d["name"]), ("Description", ""), ("Enable", "1"),
                           ("OnlineFlag", str(d["online"])), ("Model", d["model"]), ("Type", "ENC"),
                           ("ProducerID", "00001"), ("HardType", "IPC"), ("HardwareVersion", "1.0"),
                           ("SoftwareVersion", "2.0"), ("DeviceID", d["puid"][-6:])], d["puid"])


def cas_puid_res(ctx, root, c):
    for pe in c.findall("PUID"):
        puid = (pe.text or "").strip()
        d = ctx.device(puid)
        if d is None:
            continue
        pe.set("Name", d["name"])
        pe.set("OnlineFlag", str(d["online"]))
        for r in resources(d):
            sub(pe, "Res", [("Type", r["type"]), ("Idx", str(r["idx"])), ("Name", r["name"]),
                            ("Description", ""), ("Enable", "1")], "")


def cas_group_info(ctx, root, c):
    sub(c, "PUGroup", [("Index", "0"), ("Name", "Platform"), ("RefreshTime", "0"),
                       ("RefreshInterval", "0"), ("Remark", "")], "")


def cas_group_node(ctx, root, c):
    g = c.find("PUGroup")
    if g is None:
        g = sub(c, "PUGroup")
    off, cnt = _int(g.get("Offset")), _int(g.get("Count"), 1000)
    for n in ctx.p["groups"][off:off + max(cnt, 0)]:
        sub(g, "Node", [("Index", n["index"]), ("Name", n["name"]),
                        ("ParentNode_Index", n["parent"]), ("Remark", ""), ("No", n["sort"])], "")


def cas_group_resource(ctx, root, c):
    g = c.find("PUGroup")
    if g is None:
        g = sub(c, "PUGroup")
    off, cnt = _int(g.get("Offset")), _int(g.get("Count"), 1000)
    for d in ctx.p["devices"][off:off + max(cnt, 0)]:
        sub(g, "Res", [("PUID", d["puid"]), ("Type", "ST"), ("Idx", "0"),
                       ("OnlineFlag", str(d["online"])), ("Name", d["name"]), ("Description", ""),
                       ("Enable", "1"), ("Usable", "1"), ("Remark", ""), ("Longitude", ""),
                       ("Latitude", ""), ("ParentNode_Index", d.get("group", "0"))], "")


CUS_HANDLERS = {
    "C_CAS_QueryDomainRoad": cas_domain_road,
    "C_CAS_QueryPUIDSets": cas_puid_sets,
    "C_CAS_QueryPUIDRes": cas_puid_res,
    "C_CAS_QueryPUGroupInfo": cas_group_info,
    "C_CAS_QueryPUGroupNode": cas_group_node,
    "C_CAS_QueryPUGroupResource": cas_group_resource,
}


# --- ComReq commands (the results in the first Res's Param) -------------------------

def _files(ctx, p, pairs, begin, end, kind):
    n = ctx.p["files"]
    begin = begin or EPOCH
    end = end if end and end > begin else begin + 3600
    step = max((end - begin) // max(n, 1), 1)
    for i in range(n):
        puid, idx = pairs[i % len(pairs)] if pairs else ("", 0)
        b = begin + i * step
        name = "/rec/%s/%d/%d.mp4" % (puid or "dev", idx, b)
        if kind == "css":
            sub(p, "File", [("ID", str(1000 + i)), ("PUID", puid), ("Idx", str(idx)),
                            ("Pathname", name), ("Begin", str(b)), ("End", str(b + step - 1)),
                            ("Size", str(1048576 * (i + 1))), ("Type", "0"), ("Reason", "Manual")], "")
        else:
            sub(p, "File", [("Name", name), ("Begin", str(b)), ("End", str(b + step - 1)),
                            ("Size", str(1048576 * (i + 1))), ("Type", "0"), ("Reason", "Manual")], "")


def css_query_files(ctx, root, res):
    p = _param(res)
    pairs = [(r.get("OID", ""), _int(r.get("Idx"))) for r in _osets(root)]
    _files(ctx, p, pairs, _int(p.get("Begin")), _int(p.get("End")), "css")


def sg_query_files(ctx, root, res):
    p = _param(res)
    _files(ctx, p, [("", _int(p.get("Idx")))], _int(p.get("Begin")), _int(p.get("End")), "sg")


def gs_history(ctx, root, res):
    p = _param(res)
    begin = _int(p.get("Begin")) or EPOCH
    for i in range(ctx.p["gps_points"]):
        sub(p, "GPS", [("Time", str(begin + i * 10)), ("Longitude", "%.6f" % (117.2 + i * 0.001)),
                       ("Latitude", "%.6f" % (31.8 + i * 0.001)), ("Speed", str(30 + i)),
                       ("Bearing", "90"), ("Altitude", "25")], "")


def css_start_storage(ctx, root, res):
    _param(res).set("ID", "job-%s" % secrets.token_hex(4))


def css_start_snapshot(ctx, root, res):
    _param(res).set("ID", "snap-%s" % secrets.token_hex(4))


def sg_start_record(ctx, root, res):
    _param(res).set("FileName", "/rec/manual_%d.mp4" % int(time.time()))


def get_config(ctx, root, res, puid, optid, rule_codec=None):
    d = ctx.device(puid)
    codec = rule_codec or (d.get("codec", "H264") if d else "H264")
    if d is not None and optid in d.get("unreadable_options", []):
        return
    value = ctx.p.get("config", {}).get(optid)
    _param(res).set("Value", codec if value is None or rule_codec else value)


def set_config(ctx, root, res, optid):
    """A written value is what later reads of the option answer."""
    p = res.find("Param")
    if p is not None and p.get("Value") is not None:
        ctx.p.setdefault("config", {})[optid] = p.get("Value")


def _relay(p, ctx):
    p.set("IP", ctx.p["relay"]["ip"])
    p.set("Port", str(ctx.p["relay"]["port"]))


def start_stream(ctx, root, res, optid, dst_id=""):
    o = _osets(root)
    target = o[0] if o else None
    info = {"optid": optid, "stream": _int(res.get("Stream"), -1)}
    if target is None and dst_id:
        info.update(puid=dst_id, res_type=res.get("Type", ""), idx=_int(res.get("Idx")))  # asked of the device
    if target is not None:
        info.update(puid=target.get("OID", ""), res_type=target.get("Type", ""),
                    idx=_int(target.get("Idx")))
        if optid == "C_SCHEDULER_OpenChannel":
            info.update(recorded.open_channel_info(target))
    p = _param(res)
    _relay(p, ctx)
    p.set("Token", ctx.token("talk" if optid == "C_SCHEDULER_StartTalk" else
                             "channel" if optid == "C_SCHEDULER_OpenChannel" else "stream", **info))


def token_pair(ctx, root, res):
    p = _param(res)
    _relay(p, ctx)
    t1 = ctx.token("pair_client", optid="C_SCHEDULER_RequestTokenPair")
    t2 = ctx.token("pair_pusher", optid="C_SCHEDULER_RequestTokenPair", peer=t1)
    p.set("Token1", t1)
    p.set("Token2", t2)


def css_push(ctx, root, res, optid):
    """The storage service is asked to push a file to a relay with a token: tell the relay."""
    p = _param(res)
    ctx.token_sink({"kind": "push", "token": p.get("Token", ""), "optid": optid,
                    "session": ctx.session_id, "user": ctx.user,
                    "relay": "%s:%s" % (p.get("IP", ""), p.get("Port", "")),
                    "id": p.get("ID", ""), "pathname": p.get("Pathname", ""),
                    "start": p.get("Start", p.get("Offset", "")), "rate": p.get("Rate", "")})
    res.set("ID", p.get("ID", ""))


# --- EC commands of device-mode logins (results as children of Param) --------------

def ec_sub_domain(ctx, root, res):
    p = _param(res)
    for r in ctx.p["domain_roads"]:
        sub(p, "Domain", [("RoadName", r["name"]), ("Road", r["id"])])


def ec_user_devices(ctx, root, res):
    p = _param(res)
    off, cnt = _int(p.get("Offset")), _int(p.get("Count"), 1000)
    for d in ctx.p["devices"][off:off + max(cnt, 0)]:
        sub(p, "Device", [("PUID", d["puid"]), ("Name", d["name"]),
                          ("OnlineFlag", str(d["online"])), ("Mode", d["model"])])


def ec_device_group(ctx, root, res):
    p = _param(res)
    for n in ctx.p["groups"]:
        sub(p, "GroupNode", [("Index", n["index"]), ("Name", n["name"]),
                             ("ParentIndex", n["parent"]), ("Sort", n["sort"])])


def ec_group_resource(ctx, root, res):
    p = _param(res)
    for d in ctx.p["devices"]:
        sub(p, "Res", [("PUID", d["puid"]), ("OnlineFlag", str(d["online"])),
                       ("Name", d["name"]), ("NodeIndex", d.get("group", "0"))])


def ec_puid_res(ctx, root, res):
    p = _param(res)
    for pe in p.findall("PUID"):
        d = ctx.device((pe.text or "").strip())
        if d is None:
            continue
        pe.set("Name", d["name"])
        for r in resources(d):
            sub(pe, "Res", [("Type", r["type"]), ("Idx", str(r["idx"])), ("Name", r["name"])])


COM_HANDLERS = {
    "C_CSS_QueryStorageFiles": css_query_files,
    "C_SG_QueryRecordFiles": sg_query_files,
    "C_GS_QueryHistoryGPSData": gs_history,
    "C_CSS_StartManualStorage": css_start_storage,
    "C_CSS_StartManualSnapshot": css_start_snapshot,
    "C_SG_StartRecord": sg_start_record,
    "C_SCHEDULER_RequestTokenPair": token_pair,
    "C_EC_QuerySubDomainRoad": ec_sub_domain,
    "C_EC_QueryUserDevices": ec_user_devices,
    "C_EC_QueryDeviceGroup": ec_device_group,
    "C_EC_QueryDeviceGroupResouce": ec_group_resource,
    "C_EC_QueryPUIDRes": ec_puid_res,
}


def build_answer(ctx, req_root, dst_id, rule):
    """The answer document for a parsed request (a fresh tree; the request stays as it was).

    rule may set "sperror"/"error" (a number, or None to leave the attribute out),
    "param_xml" (replaces the first Res's Param, or is appended under C of a CusReq)
    and "codec" (the value of an encoder option).
    """
    root = xmlutil.strip_blank(copy.deepcopy(req_root))
    mtype, ctype, optid = command_of(root)
    c = root.find("C")
    if c is None:
        c = sub(root, "C")
    if mtype == "CusReq":
        root.set("Type", "CusRsp")
    elif mtype.endswith("Req"):
        root.set("Type", mtype[:-3] + "Rsp")
    sperror = rule.get("sperror", 0)
    error = rule.get("error", 0)
    ok = sperror in (0, None) and error in (0, None)
    res_list = c.findall("Res")

    if ok and "param_xml" not in rule:
        if mtype == "CusReq":
            h = CUS_HANDLERS.get(optid)
            if h:
                h(ctx, root, c)
        elif res_list:
            res = res_list[0]
            if ctype == "G":
                # Every entry of a read is answered, each by its own option id.
                for r in res_list:
                    get_config(ctx, root, r, dst_id, r.get("OptID", ""), rule.get("codec"))
            elif ctype in ("S", "P"):
                for r in res_list:
                    set_config(ctx, root, r, r.get("OptID", ""))
            elif optid in ("C_SCHEDULER_StartStream", "C_SCHEDULER_StartTalk", "C_SCHEDULER_OpenChannel"):
                start_stream(ctx, root, res, optid, dst_id)
            elif optid in ("C_CSS_VODFile", "C_CSS_DownloadFile"):
                css_push(ctx, root, res, optid)
            elif optid in COM_HANDLERS:
                COM_HANDLERS[optid](ctx, root, res)
    if "param_xml" in rule:
        frag = xmlutil.ET.fromstring(rule["param_xml"]) if rule["param_xml"] else None
        if mtype == "CusReq" or not res_list:
            if frag is not None:
                c.append(frag)
        else:
            old = res_list[0].find("Param")
            if old is not None:
                res_list[0].remove(old)
            if frag is not None:
                res_list[0].append(frag)
    if "attr_xml" in rule:
        for r in res_list:
            r.append(xmlutil.ET.fromstring(rule["attr_xml"]))
    if sperror is not None:
        c.set("SPError", str(sperror))
    # "res_errors" gives each entry its own Error (null leaves it out); "error" the rest.
    res_errors = rule.get("res_errors", [])
    for i, r in enumerate(res_list):
        e = res_errors[i] if i < len(res_errors) else error
        if e is not None:
            r.set("Error", str(e))
    return root


def event_document(ev):
    """A notification document from a short description."""
    m = xmlutil.Element("M", [("Type", "Event")])
    e = sub(m, "E", [("ID", ev.get("id", "E_PU_Online")), ("Time", str(ev.get("time", int(time.time())))),
                     ("Level", str(ev.get("level", 1)))])
    sub(e, "Src", [("Type", ev.get("res_type", "ST")), ("Idx", str(ev.get("idx", 0))),
                   ("OType", "201"), ("OID", ev.get("puid", "151000000000000001")),
                   ("Name", ev.get("name", ""))])
    d = sub(e, "Desc")
    for k, v in ev.get("details", {}).items():
        d.set(k, str(v))
    return m
