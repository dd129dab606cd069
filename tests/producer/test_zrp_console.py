#!/usr/bin/python3
"""The producer's log console as a maintainer meets it: a device made of libZRP starts the
library (the console on TCP port 2496, password and listen address from the environment),
registers with the simulated access server, and a scripted client logs in and types the
producer's commands: versions, help lists, reports, the upload's tuning and transmit mode.

Usage: test_zrp_console.py <path of zrp_device>
"""
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
sys.path.insert(0, os.path.join(HERE, "..", "base", "yst"))
from cas.launch import Peer  # noqa: E402
from console_client import PROMPT, Client, FAILURES, check  # noqa: E402

PORT = 2496
PPW_HEX = "5a" * 64


def scenario(tmp):
    path = os.path.join(tmp, "sc.json")
    with open(path, "w") as f:
        f.write('{"device": {"passwords": {"*": {"password": "devpw"}}, "producer_passwords": {"1": "%s"}}}' % PPW_HEX)
    return path


def start_device(tool, port, extra_env):
    env = dict(os.environ, ZRP_TEST_DEVICE_PASSWORD="devpw", ZRP_PRODUCER_PASSWORD_1=PPW_HEX, **extra_env)
    env.pop("ZRP_RAW_SENDER_DESTINATION", None)
    p = subprocess.Popen([tool, "--port", str(port), "--startup"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         env=env)
    seen = b""
    end = time.monotonic() + 15
    while b'{"ev":"registered"}' not in seen and time.monotonic() < end:
        line = p.stdout.readline()
        if not line:
            break
        seen += line
    check(b'{"ev":"registered"}' in seen, "device registered", seen[-500:])
    return p


def drain(stream):
    while stream.readline():
        pass


def stop_device(p):
    p.stdin.close()
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def test_console(tool, peer):
    dev = start_device(tool, peer.port, {"ZRP_CONSOLE_PASSWORD": "Pa55word",
                                         "ZRP_CONSOLE_LISTEN_ADDRESS": "127.0.0.1"})
    # stdout carries the log too while no console client is there: drained in the background.
    threading.Thread(target=drain, args=(dev.stdout,), daemon=True).start()
    try:
        c = Client(PORT)
        after = c.login().decode("latin-1")
        check(re.search(r"YSTLog on command in: cmd=ver param=\.\r\n\tVersion=v2\.2021\.06\.08\.\r\n\tBuild=.*\r\n"
                        r"\tLib Version:\r\n\t\tOBL\tv2\.2021\.1\.24\r\n\t\tYST\tv2\.2020\.3\.6\r\n"
                        r"\t\tUtilities\tv2\.2019\.6\.3\r\n\t\tMS\tv2\.2021\.1\.26\r\n\t\tWBT\tv2\.2021\.1\.26\r\n"
                        r"\t\tKRUC\tv2\.2017\.12\.18\r\n====TCS Report Begin====", after) is not None,
              "login: ver through the producer's hook, then tcs", after[-800:])

        out = c.command("help")
        check(out.endswith("    setlogbuffersize(slbs): set log buffer size.\r\n"
                           "    report(r):                report module status.\r\n"
                           "    sfm:             set flowctrl mode.\r\n    std:             set target delay.\r\n"
                           "    smd:             set min delay.\r\n    sdr:             set drop rate.\r\n"
                           "    smsb:            set max send bitrate.\r\n    spl:             set packet len.\r\n"
                           "    scbr:            set cb rate.\r\n    stm:             set trans mode.\r\n"),
              "help: the console's list, then the producer's", out)
        out = c.command("help stm")
        check("[syntax]:   stm [mode] [dstip] [dstport] [pktsize] [bitrate] [localport]\r\n" in out and
              "    [dstport]: send destination port, default 8250.\r\n" in out, "help stm", out)
        out = c.command("h smd")
        check(out.split("\r\n", 1)[1].startswith("unkown help target: smd.\r\nsupportted command:\r\n"),
              "help smd: no extra help", out)

        out = c.command("r zrp")
        check(out.startswith("YSTLog on command in: cmd=r param=zrp.\r\nhZRP: 0x") and "szPUID: PU-1.\r\n" in out
              and "iStatus: 2.\r\n" in out and "devpw" not in out and PPW_HEX[:16] not in out.lower(),
              "r zrp: the instance report from the run step", out)
        out = c.command("report")
        check(out.endswith("invalid target: , valid list:\r\n    zrp:          zrp report.\r\n"
                           "    kruc:         kruc report.\r\n    asu:\t       main report.\r\n"), "report alone", out)

        # The tuning commands: nothing without a value, a good value, refused ones.
        table = [
            ("sfm", "", ""), ("sfm", "1", "set flowctrl mode to: 1.\r\n"),
            ("sfm", "x", "sfm refused: x is not a number.\r\n"),
            ("std", "", ""), ("std", "200", "set target delay to: 200.\r\n"),
            ("std", "-1", "std refused: -1 is not a number of at least 0.\r\n"),
            ("smd", "", ""), ("smd", "50", "set min delay to: 50.\r\n"),
            ("smd", "-5", "smd refused: -5 is not a number of at least 0.\r\n"),
            ("sdr", "", ""), ("sdr", "20", "set drop rate to: 20.\r\n"),
            ("sdr", "101", "sdr refused: 101 is not a number from 0 to 100.\r\n"),
            ("smsb", "", ""), ("smsb", "2000", "set max send bitrate to: 2000.\r\n"),
            ("smsb", "63", "smsb refused: 63 is not a number of at least 64.\r\n"),
            ("spl", "", ""), ("spl", "1000", "set packet len to: 1000.\r\n"),
            ("spl", "0", "spl refused: 0 is not a number from 1 to 1484.\r\n"),
            ("spl", "1485", "spl refused: 1485 is not a number from 1 to 1484.\r\n"),
            ("scbr", "", ""), ("scbr", "120", "set cb rate to: 120.\r\n"),
            ("scbr", "99", "scbr refused: 99 is not a number from 100 to 500.\r\n"),
            ("scbr", "501", "scbr refused: 501 is not a number from 100 to 500.\r\n"),
        ]
        logs = {"sfm": "FlowctrlMode", "std": "TargetDelay", "smd": "MinDelay", "sdr": "DropRate",
                "smsb": "MaxSendBitrate", "spl": "PacketLen", "scbr": "CBRate"}
        for cmd, value, want in table:
            line = (cmd + " " + value).strip()
            out = c.command(line)
            head = "YSTLog on command in: cmd=%s param=%s.\r\n" % (cmd, value)
            # A value taken is also logged (a log line with its head).
            logged = re.findall(r"== [^\r\n]*\]\[XX\]: ([^\r\n]*)\r\n", out)
            answer = re.sub(r"== [^\r\n]*\]\[XX\]: [^\r\n]*\r\n", "", out)
            check(answer == head + want, "%r answered" % line, "%r" % out)
            taken = want.startswith("set ")
            check(logged == (["Uploader_KRUC_Set%s: %s." % (logs[cmd], value)] if taken else []),
                  "%r logged" % line, "%r" % out)

        # The values taken are the sender's now (its report prints them); refused ones changed nothing.
        out = c.command("r kruc")
        want = ["g_XRU_iFlowctrlMode: 1.", "g_XRU_iTargetDelay: 200.", "g_XRU_iMinDelay: 50.",
                "g_XRU_iDropRate: 20.", "g_XRU_iMaxSendBitrate: 2000.", "g_XRU_iXRUPacketLen: 1000.",
                "g_XRU_iCBRate: 120."]
        check("=== KRUC_Report begin ===\r\n" in out and all(w + "\r\n" in out for w in want),
              "r kruc: the session client's report with the tuning set", out[:3000])
        out = c.command("r asu")
        check("s_hKRUC: 0x" in out and "s_iIVNum: 1.\r\n" in out and "\tcpszType: IV.\r\n" in out,
              "r asu: the uploader's report", out[:3000])

        # The transmit mode: without words the normal mode; the raw send test needs a destination
        # (none is set here) and a packet size of 6..8192.
        for line, refused in (("stm", False), ("stm 1", True), ("stm 1 127.0.0.1 8250 9000", True),
                              ("stm 0", False)):
            out = c.command(line)
            check(("stm refused.\r\n" in out) == refused and "]: Uploader_SetTransMode: %s.\r\n" %
                  (line.split() + ["0"])[1] in out, "%r" % line, out)
        out = c.command("stm x")
        check(out.endswith("stm refused: mode x is not a number.\r\n"), "stm with a mode that is no number", out)

        c.send("exit\r\n")
        rest, closed = c.rest_until_closed(5)
        check(closed is not None and b"thanks, bye-bye.\r\n" in rest, "exit", rest)
        c.close()
    finally:
        stop_device(dev)


def main():
    tool = sys.argv[1]
    tmp = tempfile.mkdtemp(prefix="zrp-console-")
    with Peer("access_server.py", "--scenario", scenario(tmp)) as peer:
        test_console(tool, peer)
    print("FAILED: %s" % FAILURES if FAILURES else "all ok")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
