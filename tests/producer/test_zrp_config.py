#!/usr/bin/python3
"""The producer's configuration and request service, driven by the simulated access server.

A device made of libZRP (zrp_device) registers with the access server; the platform's
requests are sent through the server's control port (ASK) in every CtrlFlag and read
back with the server's own ciphers; answers are checked with xml.etree against the
option tables typed here from the description of the service.

Usage: test_zrp_config.py <path of zrp_device>
"""
import json
import os
import queue
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ET
from xml.sax.saxutils import quoteattr

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
from cas.launch import Peer  # noqa: E402

TOOL = None
PPW_HEX = "5a" * 64

ALIGN = [("LeftTop", "左上对齐"), ("RightTop", "右上对齐"), ("LeftBottom", "左下对齐"), ("RightBottom", "右下对齐")]
# (id, type, English, Chinese, extra): extra is Setable for strings, (unit, min, max) for ints
# (unit zh for GPS), the items for enums.
ST = [
    ("F_ST_Model", "string", "Model", "设备型号", 0),
    ("F_ST_Category", "string", "Category", "设备类别", 0),
    ("F_ST_SoftwareVersion", "string", "Firmware Version", "固件版本", 0),
    ("F_ST_HardwareModel", "string", "Firmware Name", "固件包名", 0),
    ("F_ST_HardwareVersion", "string", "Hard Version", "硬件版本", 0),
    ("F_ST_ProducerID", "string", "Producer ID", "厂商ID", 0),
    ("F_ST_DeviceID", "string", "Device ID", "设备ID", 0),
    ("F_ST_TransmitMode", "enum", "VA Transmit Mode", "音视频流传输方式",
     [("Wired", "有线传输"), ("Wireless", "无线传输"), ("Adaptive", "自适应无线传输")]),
    ("F_ST_AuthStatus", "string", "Auth Status", "认证状态", 0),
    ("F_ST_AuthType", "string", "Auth Type", "认证类型", 0),
    ("F_OA_TransmitMode", "enum", "Talk Transmit Mode", "对讲传输方式", [("TCP", "TCP传输"), ("UDP", "UDP传输")]),
]
ST_VALUES = {"F_ST_Model": "M-100", "F_ST_SoftwareVersion": "v1.0", "F_ST_HardwareModel": "HT",
             "F_ST_HardwareVersion": "v2.0", "F_ST_ProducerID": "00001", "F_ST_DeviceID": "ABCDEFGH-IJ",
             "F_ST_TransmitMode": "Adaptive", "F_ST_AuthStatus": "", "F_ST_AuthType": "",
             "F_OA_TransmitMode": "UDP"}
IV = [
    ("F_IV_BitRate", "int", "Bitrate", "目标码率", ("Kbps", 64, 10240)),
    ("F_IV_FrameRate", "int", "Frame Rate", "目标帧率", (None, 1, 30)),
    ("F_IV_ABRPriority", "int", "ABR Priority", "连贯清晰系数", (None, 0, 100)),
    ("F_IV_EnableMirror", "bool", "Enable Mirror", "启用镜像", None),
    ("F_IV_EnableUpset", "bool", "Enable Upset", "启用翻转", None),
    ("F_IV_RotateMode", "enum", "Rotate Mode", "旋转模式", [("None", "不旋转"), ("DEG90", "90度旋转"), ("DEG270", "270度旋转")]),
    ("F_IA_EnableAudio", "bool", "Enable Audio", "启用伴音", None),
    ("F_IV_AddText", "bool", "Add Name", "叠加名称", None),
    ("F_IV_AddCustomText", "bool", "Add Custom Text", "叠加自定义文字", None),
    ("F_IV_AddTime", "bool", "Add Time", "叠加时间", None),
    ("F_IV_AddGPS", "bool", "Add GNSS", "叠加定位信息", None),
    ("F_IV_AddLumiBattery", "bool", "Add Luminosity and Battery", "叠加光强电量", None),
    ("F_IV_TextAdd", "string", "Text Add", "叠加的名称", 1),
    ("F_IV_CustomTextAdd", "string", "Custom Text", "自定义文字", 1),
    ("F_IV_TextAlign", "enum", "Name Align", "名称对齐方式", ALIGN),
    ("F_IV_TextAddXPos", "int", "Name X Position", "名称的X坐标", ("%", 0, 100)),
    ("F_IV_TextAddYPos", "int", "Name Y Position", "名称的Y坐标", ("%", 0, 100)),
    ("F_IV_CustomTextAlign", "enum", "Custom Text Align", "自定义文字对齐方式", ALIGN),
    ("F_IV_CustomTextAddXPos", "int", "Custom Text X Position", "自定义文字的X坐标", ("%", 0, 100)),
    ("F_IV_CustomTextAddYPos", "int", "Custom Text Y Position", "自定义文字的Y坐标", ("%", 0, 100)),
    ("F_IV_TimeAlign", "enum", "Time Align", "时间对齐方式", ALIGN),
    ("F_IV_TimeAddXPos", "int", "Time X Position", "时间的X坐标", ("%", 0, 100)),
    ("F_IV_TimeAddYPos", "int", "Time Y Position", "时间的Y坐标", ("%", 0, 100)),
    ("F_IV_GPSAlign", "enum", "GNSS Align", "定位信息对齐方式", ALIGN),
    ("F_IV_GPSAddXPos", "int", "GNSS X Position", "定位信息的X坐标", ("%", 0, 100)),
    ("F_IV_GPSAddYPos", "int", "GNSS Y Position", "定位信息的Y坐标", ("%", 0, 100)),
    ("F_IV_AddRatio", "int", "Add Text Ratio", "叠加字体大小", (None, 1, 5)),
]
IV_DEFAULTS = {"F_IV_BitRate": "4096", "F_IV_FrameRate": "25", "F_IV_ABRPriority": "60", "F_IV_AddText": "1",
               "F_IV_AddCustomText": "0", "F_IV_AddTime": "1", "F_IV_AddGPS": "1", "F_IV_AddLumiBattery": "0",
               "F_IV_TextAdd": "M-100_01", "F_IV_TextAlign": "RightBottom", "F_IV_TextAddXPos": "2",
               "F_IV_TextAddYPos": "2", "F_IV_CustomTextAdd": "", "F_IV_CustomTextAlign": "LeftBottom",
               "F_IV_CustomTextAddXPos": "2", "F_IV_CustomTextAddYPos": "2", "F_IV_TimeAlign": "LeftTop",
               "F_IV_TimeAddXPos": "2", "F_IV_TimeAddYPos": "2", "F_IV_GPSAlign": "RightTop",
               "F_IV_GPSAddXPos": "2", "F_IV_GPSAddYPos": "2", "F_IV_AddRatio": "1", "F_IV_EnableMirror": "0",
               "F_IV_EnableUpset": "0", "F_IV_RotateMode": "None", "F_IA_EnableAudio": "1"}
CATEGORIES = {
    "ST": [("Info", "Info.", "设备信息", [o[0] for o in ST])],
    "IV": [("Encoder", "Encoder", "视频编码", ["F_IV_BitRate", "F_IV_FrameRate", "F_IV_ABRPriority",
                                              "F_IV_EnableMirror", "F_IV_EnableUpset", "F_IV_RotateMode",
                                              "F_IA_EnableAudio"]),
           ("OSD", "OSD", "字幕叠加", ["F_IV_AddText", "F_IV_AddCustomText", "F_IV_AddTime", "F_IV_AddGPS",
                                      "F_IV_AddLumiBattery", "F_IV_TextAdd", "F_IV_CustomTextAdd"]),
           ("OSDPos", "OSDPos", "叠加位置", ["F_IV_TextAlign", "F_IV_TextAddXPos", "F_IV_TextAddYPos",
                                          "F_IV_CustomTextAlign", "F_IV_CustomTextAddXPos",
                                          "F_IV_CustomTextAddYPos", "F_IV_TimeAlign", "F_IV_TimeAddXPos",
                                          "F_IV_TimeAddYPos", "F_IV_GPSAlign", "F_IV_GPSAddXPos",
                                          "F_IV_GPSAddYPos", "F_IV_AddRatio"])],
    "GPS": [("GNNS", "GNNS", "卫星定位", ["F_GPS_SendCycle"])],
}


def expected_attr(opt, english):
    """(attributes in order, [(item, Desc or None)]) of an option's Attr."""
    oid, typ, en, zh, extra = opt
    attrs = [("Name", en if english else zh)]
    items = []
    if typ == "string":
        attrs += [("Setable", str(extra)), ("Type", "string")]
        if extra:
            attrs.append(("MaxLen", "255"))
    else:
        attrs += [("Setable", "1"), ("Type", typ)]
    if typ == "int":
        unit, lo, hi = extra
        if unit:
            attrs.append(("Unit", unit))
        attrs += [("Max", str(hi)), ("Min", str(lo))]
    if typ == "enum":
        attrs.append(("MaxLen", "63"))
        items = [(v, None if english else d) for v, d in extra]
    return attrs, items


def request(kind, resources, lang=None, prio=None, mtype="ComReq"):
    c = ET.Element("C", {"Type": kind})
    if lang is not None:
        c.set("Lang", lang)
    if prio is not None:
        c.set("Prio", prio)
    for r in resources:
        res = ET.SubElement(c, "Res", r[0])
        if len(r) > 1 and r[1] is not None:
            res.append(ET.fromstring(r[1]))
    m = ET.Element("M", {"Type": mtype})
    m.append(c)
    return '<?xml version="1.0" encoding="utf-8"?>' + ET.tostring(m, encoding="unicode")


def res(type_, idx, optid, **extra):
    d = {"Type": type_, "Idx": str(idx), "OptID": optid}
    d.update(extra)
    return d


class DeviceRun:
    """One access server and one zrp_device registered with it."""

    def __init__(self, *args, scenario=None):
        self.dir = tempfile.mkdtemp()
        self.rec = os.path.join(self.dir, "rec.jsonl")
        sc = {"device": {"passwords": {"PU-1": {"password": "devpw"}}, "producer_passwords": {"1": PPW_HEX}}}
        sc.update(scenario or {})
        path = os.path.join(self.dir, "sc.json")
        with open(path, "w") as f:
            json.dump(sc, f)
        self.peer = Peer("access_server.py", "--scenario", path, "--record", self.rec, "--control-port", "0")
        env = dict(os.environ, ZRP_TEST_DEVICE_PASSWORD="devpw", ZRP_PRODUCER_PASSWORD_1=PPW_HEX)
        self.proc = subprocess.Popen([TOOL, "--port", str(self.peer.port), *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env)
        self.events = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        try:
            self.ctl = socket.create_connection(("127.0.0.1", self.peer.control_port), timeout=30)
            self.ctl_in = self.ctl.makefile("r", encoding="utf-8")
            self.wait("registered")
        except BaseException:
            self.proc.kill()
            self.proc.wait()
            self.peer.stop()
            raise

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("{"):   # the utilities print a start-up line of their own
                self.events.put(json.loads(line))

    def wait(self, ev, timeout=15):
        end = time.time() + timeout
        while time.time() < end:
            try:
                e = self.events.get(timeout=0.1)
            except queue.Empty:
                continue
            if e["ev"] == ev:
                return e
            if e["ev"] == "failed":
                raise AssertionError("device failed: %r" % e)
        raise AssertionError("no %s event" % ev)

    def drain(self):
        out = []
        while True:
            try:
                out.append(self.events.get(timeout=0.3))
            except queue.Empty:
                return out

    def control(self, line):
        self.ctl.sendall(line.encode("utf-8") + b"\n")
        return self.ctl_in.readline().strip()

    def ask(self, text, crypt=3, timeout=30):
        """(answer root, CtrlFlag, raw text) or None when no answer came (the default limit only
        guards a hang; a test that expects silence gives its own)."""
        reply = self.control("ASK last %d %g %s" % (crypt, timeout, text))
        if reply == "ERR timeout":
            return None
        assert reply.startswith("OK "), reply
        a = json.loads(reply[3:])
        return ET.fromstring(a["text"].split("?>", 1)[1]), a["crypt"], a["text"]

    def records(self, event):
        with open(self.rec, encoding="utf-8") as f:
            return [r for r in map(json.loads, f) if r["event"] == event]

    def wait_records(self, event, count, timeout=30):
        """The records of `event` once `count` are there (all there are when the time, which
        only guards a hang, runs out first)."""
        end = time.time() + timeout
        while len(self.records(event)) < count and time.time() < end:
            time.sleep(0.05)
        return self.records(event)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)
        self.proc.stdout.close()
        self.ctl_in.close()
        self.ctl.close()
        self.peer.stop()


class Base(unittest.TestCase):
    ARGS = ()

    @classmethod
    def setUpClass(cls):
        cls.dev = DeviceRun(*cls.ARGS)

    @classmethod
    def tearDownClass(cls):
        cls.dev.close()

    def ask_one(self, kind, r, **kw):
        root, _, _ = self.dev.ask(request(kind, [r], **{k: v for k, v in kw.items() if k in ("lang", "prio")}))
        return root.find("C/Res")

    def set_code(self, type_, idx, optid, value=None, param=None):
        p = param if param is not None else (None if value is None else '<Param Value=%s/>' % quoteattr(value))
        r = self.ask_one("S", (res(type_, idx, optid), p))
        return r.get("Error")


class Answers(Base):
    ARGS = ("--gps",)

    def check_option(self, type_, opt, lang, value):
        english = lang.lower() == "en"
        r = self.ask_one("G", (res(type_, 0, opt[0]),), lang=lang)
        self.assertEqual(r.get("Error"), "0", opt[0])
        self.assertEqual([c.tag for c in r], ["Param", "Attr"])
        attr = r.find("Attr")
        want_attrs, want_items = expected_attr(opt, english)
        self.assertEqual(list(attr.attrib.items()), want_attrs, (opt[0], lang))
        items = [(it.text, it.get("Desc")) for it in attr.findall("its/it")]
        self.assertEqual(items, want_items, (opt[0], lang))
        self.assertEqual(r.find("Param").get("Value"), value, (opt[0], lang))

    def test_every_option_in_english_and_chinese(self):
        for lang in ("en", "EN", "zh"):
            for opt in ST:
                v = ST_VALUES.get(opt[0])
                if opt[0] == "F_ST_Category":
                    v = "ENC" if lang.lower() == "en" else "有线编码器"
                self.check_option("ST", opt, lang, v)
            for opt in IV:
                self.check_option("IV", opt, lang, IV_DEFAULTS[opt[0]])
        gps = ("F_GPS_SendCycle", "int", "Send Interval", "定位数据发送间隔", None)
        for lang, unit in (("en", "s"), ("zh", "秒")):
            r = self.ask_one("G", (res("GPS", 0, "F_GPS_SendCycle"),), lang=lang)
            self.assertEqual(list(r.find("Attr").attrib.items()),
                             [("Name", gps[2] if lang == "en" else gps[3]), ("Setable", "1"), ("Type", "int"),
                              ("Unit", unit), ("Min", "1")])
            self.assertEqual(r.find("Param").get("Value"), "10")

    def test_categories_lists_and_unsupported(self):
        for type_, cats in CATEGORIES.items():
            for lang in ("en", "zh"):
                r = self.ask_one("G", (res(type_, 0, "F_RES_ConfigIDSets"),), lang=lang)
                got = [(c.get("ID"), c.get("Name"), [i.text for i in c.findall("ID")])
                       for c in r.findall("Param/Category")]
                self.assertEqual(got, [(i, en if lang == "en" else zh, ids) for i, en, zh, ids in cats])
        r = self.ask_one("G", (res("IV", 0, "F_IV_SupportedStreamNum"),))
        self.assertEqual(r.find("Param").get("Value"), "1")
        r = self.ask_one("G", (res("ST", 0, "F_ST_ResDescSets"),))
        st = r.find("Param/Station")
        self.assertEqual([(x.get("Type"), x.get("Idx")) for x in st.findall("Res")],
                         [("IV", "0"), ("IA", "0"), ("OA", "0"), ("GPS", "0")])
        for r in [res("GPS", 0, "F_IV_BitRate"), res("ST", 0, "F_IV_BitRate"), res("OA", 0, "F_OA_Volume"),
                  res("XX", 0, "F_RES_Desc")]:
            self.assertEqual(self.ask_one("G", (r,)).get("Error"), "1002", r)
        root, _, _ = self.dev.ask(request("P", [(res("IV", 0, "F_IV_BitRate"),), (res("ST", 0, "F_ST_Model"),)]))
        self.assertEqual([x.get("Error") for x in root.findall("C/Res")], ["1002", "1002"])
        self.assertEqual(root.get("Type"), "ComRsp")
        self.assertEqual(root.find("C").get("SPError"), "0")

    def test_every_ctrlflag_is_answered_in_its_mode(self):
        for crypt in range(4):
            got = self.dev.ask(request("G", [(res("IV", 0, "F_IV_FrameRate"),)]), crypt=crypt)
            self.assertIsNotNone(got, crypt)
            root, answered, _ = got
            self.assertEqual(answered, crypt)
            self.assertEqual(root.find("C/Res/Param").get("Value"), "25")

    def test_no_xml_and_no_comreq_get_no_answer(self):
        self.assertIsNone(self.dev.ask("not xml at all", timeout=1))
        self.assertIsNone(self.dev.ask(request("G", [(res("IV", 0, "F_IV_BitRate"),)], mtype="ComRsp"), timeout=1))
        self.assertIsNotNone(self.dev.ask(request("G", [(res("IV", 0, "F_IV_BitRate"),)])))

    def test_station_report_lists_the_resources_in_order(self):
        # Sent after the registration, which is all the set-up waits for.
        reports = self.dev.wait_records("report", 1)
        self.assertEqual(len(reports), 1)
        root = ET.fromstring(reports[0]["text"].split("?>", 1)[1])
        self.assertEqual(root.get("Type"), "ComRpt")
        r = root.find("Res")
        self.assertEqual(list(r.attrib.items()), [("Type", "ST"), ("Idx", "0"), ("OptID", "F_ST_ResDescSets")])
        st = r.find("Param/Station")
        self.assertEqual((st.get("Name"), st.get("Desc")), ("Station", ""))
        self.assertEqual([list(x.attrib.items()) for x in st.findall("Res")],
                         [[("Type", t), ("Idx", "0"), ("Name", n), ("Desc", ""), ("Enable", "1"), ("Usable", "1")]
                          for t, n in (("IV", "Camera1"), ("IA", "AudioIn1"), ("OA", "AudioOut"), ("GPS", "GPS"))])


class Sets(Base):
    ARGS = ("--gps",)

    def writes(self):
        return [(e["key"], e["value"]) for e in self.dev.drain() if e["ev"] == "write"]

    def test_codes_and_the_keys_written(self):
        self.dev.drain()
        cases = [
            ("IV", 0, "F_IV_BitRate", "20000", "1001"), ("IV", 0, "F_IV_BitRate", "2048abc", "1001"),
            ("IV", 0, "F_IV_BitRate", "63", "1001"), ("IV", 0, "F_IV_FrameRate", "31", "1001"),
            ("IV", 0, "F_IV_AddText", "2", "1001"), ("IV", 0, "F_IV_RotateMode", "DEG45", "1001"),
            ("IV", 0, "F_IV_TextAlign", "lefttop", "1001"), ("IV", 0, "F_IV_TextAdd", "a\nb", "1001"),
            ("IV", 0, "F_IV_TextAdd", "x" * 256, "1001"), ("GPS", 0, "F_GPS_SendCycle", "0", "1001"),
            ("GPS", 0, "F_GPS_SendCycle", "86401", "1001"), ("ST", 0, "F_ST_TransmitMode", "Cable", "1001"),
            ("ST", 0, "F_ST_Model", "X", "1002"), ("IV", 0, "F_IV_Unknown", "1", "1002"),
            ("IV", 7, "F_IV_BitRate", "2048", "1005"), ("XX", 0, "F_IV_BitRate", "1", "1005"),
            ("IV", 0, "F_IV_BitRate", None, "1004"),
        ]
        for type_, idx, opt, value, code in cases:
            self.assertEqual(self.set_code(type_, idx, opt, value), code, (type_, idx, opt, value))
        self.assertEqual(self.writes(), [])
        ok = [("IV", 0, "F_IV_BitRate", "2048", "0_F_IV_BitRate"),
              ("IV", 0, "F_IV_TextAdd", 'Gate "A" <1> & 监控', "0_F_IV_TextAdd"),
              ("IV", 0, "F_IV_GPSAlign", "LeftTop", "0_F_IV_GPSAlign"),
              ("GPS", 0, "F_GPS_SendCycle", "86400", "0_F_GPS_SendCycle"),
              ("ST", 0, "F_OA_TransmitMode", "TCP", "0_F_OA_TransmitMode")]
        for type_, idx, opt, value, key in ok:
            self.assertEqual(self.set_code(type_, idx, opt, value), "0", opt)
        self.assertEqual(self.writes(), [(key, v) for _, _, _, v, key in ok])
        # The transport already in use: 0 and nothing written; another one is written.
        self.assertEqual(self.set_code("ST", 0, "F_ST_TransmitMode", "Adaptive"), "0")
        self.assertEqual(self.writes(), [])
        self.assertEqual(self.set_code("ST", 0, "F_ST_TransmitMode", "Wired"), "0")
        self.assertEqual(self.writes(), [("0_F_ST_TransmitMode", "Wired")])
        # Under Wired transport a bitrate reaches the encoder at once.
        self.assertEqual(self.set_code("IV", 0, "F_IV_FrameRate", "15"), "0")
        events = self.dev.drain()
        self.assertIn({"ev": "rate", "idx": 0, "bitrate": 2048, "framerate": 15}, events)

    def test_strict_idx_and_prio_and_missing_attributes(self):
        for text in (request("S", [({"Type": "IV", "Idx": "0x1", "OptID": "F_IV_BitRate"}, '<Param Value="100"/>')]),
                     request("S", [(res("IV", 0, "F_IV_BitRate"), '<Param Value="100"/>')], prio="1a"),
                     request("G", [({"Type": "IV", "OptID": "F_IV_BitRate"},)])):
            root, _, _ = self.dev.ask(text)
            self.assertEqual(root.find("C/Res").get("Error"), "1004", text)
        root, _, _ = self.dev.ask(request("G", [({"Type": "IV", "OptID": "F_IV_BitRate"}, "<Keep/>")]))
        self.assertIsNotNone(root.find("C/Res/Keep"))

    def test_resource_names_and_their_event(self):
        self.dev.drain()
        name, desc = 'Gate "1" <north> & \'east\'', "front <door>"
        p = ET.Element("Param")
        ET.SubElement(p, "Res", {"Name": name, "Desc": desc, "Enable": "0"})
        self.assertEqual(self.set_code("IV", 0, "F_RES_Desc", param=ET.tostring(p, encoding="unicode")), "0")
        self.assertEqual(self.writes(), [("IV_0_Name", name), ("IV_0_Desc", desc), ("IV_0_Enable", "0")])
        ev = self.dev.wait_records("notify", 1)[-1]
        self.assertEqual(ev["msg_type"], 3)
        self.assertEqual(ev["crypt"], 3)
        root = ET.fromstring(ev["text"].split("?>", 1)[1])
        e = root.find("E")
        self.assertEqual(e.get("ID"), "E_RES_DescChanged")
        self.assertEqual(dict(root.find("E/Src/Res").attrib), {"Type": "IV", "Idx": "0", "Name": name, "Desc": desc})
        self.assertEqual(root.find("E/Src").get("ID"), "PU-1")
        d = root.find("E/Desc")
        self.assertEqual((d.get("PUName"), d.get("Name"), d.get("Desc"), d.get("Enable")), ("Station", name, desc, "0"))
        self.assertTrue(ev["text"].endswith("</M>\r\n"))
        # Ordinary values give the event line for line as the platform reads it.
        self.assertEqual(self.set_code("IV", 0, "F_RES_Desc",
                                       param='<Param><Res Name="Cam" Desc="Front" Enable="1"/></Param>'), "0")
        text = self.dev.wait_records("notify", 2)[-1]["text"]
        when = text.split('Time="', 1)[1].split('"', 1)[0]
        self.assertLess(abs(int(when) - time.time()), 60)
        self.assertEqual(text, (
            '<?xml version="1.0" encoding="utf-8"?>\r\n<M Type="Event">\r\n'
            '\t<E ID="E_RES_DescChanged" Time="%s" Ignore="1" Level="Notify">\r\n'
            '\t\t<Src Type="201" ID="PU-1">\r\n'
            '\t\t\t<Res Type="IV" Idx="0" Name="Cam" Desc="Front" />\r\n'
            '\t\t</Src>\r\n'
            '\t\t<Desc PUName="Station" PUDesc="" Name="Cam" Desc="Front" Enable="1"/>\r\n'
            '\t</E>\r\n</M>\r\n') % when)
        self.dev.drain()
        # Only a name: description "Default", enabled.
        self.assertEqual(self.set_code("IA", 0, "F_RES_Desc", param='<Param><Res Name="Mic"/></Param>'), "0")
        self.assertEqual(self.writes(), [("IA_0_Name", "Mic"), ("IA_0_Desc", "Default"), ("IA_0_Enable", "1")])
        r = self.ask_one("G", (res("IA", 0, "F_RES_Desc"),))
        self.assertEqual(dict(r.find("Param/Res").attrib), {"Name": "Mic", "Desc": "Default", "Enable": "1",
                                                            "Usable": "1"})
        # The longest name (63 characters) and description (255) are taken whole; one more is
        # refused, never cut.
        self.dev.drain()
        for name, desc, code in (("n" * 63, "d" * 255, "0"), ("m" * 64, "d", "1001"), ("m", "e" * 256, "1001")):
            p = ET.Element("Param")
            ET.SubElement(p, "Res", {"Name": name, "Desc": desc})
            self.assertEqual(self.set_code("OA", 0, "F_RES_Desc", param=ET.tostring(p, encoding="unicode")), code,
                             (len(name), len(desc)))
        self.assertEqual(self.writes(), [("OA_0_Name", "n" * 63), ("OA_0_Desc", "d" * 255), ("OA_0_Enable", "1")])


class Controls(Base):
    ARGS = ("--store", "--model", "M" * 63)

    def control(self, r, param=None, stream=None):
        if stream is not None:
            r = dict(r, Stream=str(stream))
        root, _, _ = self.dev.ask(request("C", [(r, param)], prio="3"))
        return root.find("C/Res")

    def test_ia_parameters_round_trip_through_the_store(self):
        got = self.control(res("IV", 0, "C_IV_GetIAParam"))
        self.assertEqual(got.get("Error"), "0")
        self.assertEqual(ET.tostring(got.find("Param/IAParam"), encoding="unicode"), "<IAParam />")
        ia = '<Param><IAParam Mode="2"><Zone X="1" Y="2"/></IAParam></Param>'
        self.assertEqual(self.control(res("IV", 0, "C_IV_SetIAParam"), ia).get("Error"), "0")
        got = self.control(res("IV", 0, "C_IV_GetIAParam"))
        self.assertEqual(got.find("Param/IAParam").get("Mode"), "2")
        self.assertEqual(got.find("Param/IAParam/Zone").attrib, {"X": "1", "Y": "2"})
        big = "<Param><IAParam>%s</IAParam></Param>" % ("<Z/>" * 3000)
        self.assertEqual(self.control(res("IV", 0, "C_IV_SetIAParam"), big).get("Error"), "1001")
        self.assertEqual(self.control(res("IV", 0, "C_IV_SetIAParam")).get("Error"), "1006")

    def test_commands_the_application_handles(self):
        self.dev.drain()
        r = self.control(res("IV", 0, "C_PTZ_Turn"), '<Param Dir="left"/>', stream=1)
        self.assertEqual((r.get("Error"), r.find("Param").get("Handled"), r.find("Param").get("Stream")),
                         ("0", "C_PTZ_Turn", "1"))
        ev = [e for e in self.dev.drain() if e["ev"] in ("control", "control_free")]
        self.assertEqual(ev[0]["prio"], 3)
        self.assertEqual((ev[0]["type"], ev[0]["idx"], ev[0]["cmd"], ev[0]["stream"]), ("IV", 0, "C_PTZ_Turn", 1))
        self.assertIn('Dir="left"', ev[0]["param"])
        self.assertEqual(ev[1]["ev"], "control_free")
        self.assertEqual(self.control(res("IV", 0, "C_TEST_Fail")).get("Error"), "1234")
        self.assertEqual(self.control(res("IV", 0, "C_TEST_Bad")).get("Error"), "1006")
        self.assertEqual(self.control(res("IV", 0, "C_IV_StartKeyFrame")).get("Error"), "0")
        self.assertEqual(self.dev.wait("keyframe")["idx"], 0)
        self.assertEqual(self.control(res("OA", 0, "C_OA_StopTalk")).get("Error"), "0")

    def test_text_add_default_holds_a_long_model(self):
        r = self.ask_one("G", (res("IV", 0, "F_IV_TextAdd"),))
        self.assertEqual(r.find("Param").get("Value"), "M" * 63 + "_01")


class NoControl(Base):
    ARGS = ("--no-control",)

    def test_unknown_command_without_callbacks(self):
        root, _, _ = self.dev.ask(request("C", [(res("IV", 0, "C_PTZ_Turn"), None)]))
        self.assertEqual(root.find("C/Res").get("Error"), "1002")
        # Without a store the IA parameters stay the default.
        root, _, _ = self.dev.ask(request("C", [(res("IV", 0, "C_IV_SetIAParam"), '<Param><IAParam A="1"/></Param>')]))
        root, _, _ = self.dev.ask(request("C", [(res("IV", 0, "C_IV_GetIAParam"), None)]))
        self.assertEqual(root.find("C/Res/Param/IAParam").attrib, {})


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main(verbosity=2)
