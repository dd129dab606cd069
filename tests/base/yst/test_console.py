#!/usr/bin/python3
"""The log console as its users meet it: a scripted TCP client (Python's socket module)
through the greeting, the password, every command and alias, and the ways a client is
dropped; then nc and socat sessions typed as a new user would.

test_console.py <console_host>
"""
import os
import re
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_client import PASSWORD, PROMPT, Client, FAILURES, check  # noqa: E402


class Host:
    def __init__(self, path):
        env = dict(os.environ, YST_TEST_CONSOLE_PASSWORD=PASSWORD)
        self.p = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.port = int(self.tagged(b"PORT"))
        self.buf = int(self.tagged(b"BUF"), 16)

    def tagged(self, tag):
        # The OS layer prints its own start line before the console exists.
        while True:
            words = self.p.stdout.readline().split()
            if not words or words[0] == tag:
                return words[1]

    def do(self, line):
        self.p.stdin.write((line + "\n").encode())
        self.p.stdin.flush()
        while True:
            answer = self.p.stdout.readline().strip()
            if answer in (b"OK", b""):
                return answer

    def stop(self):
        self.do("QUIT")
        self.p.wait(10)


GREETING = re.compile(r"Welcome to YST log system v2\.0, sock:\d+ YST Version: v2\.2020\.3\.6\.\r\n"
                      r"now: \d\d-\d\d-\d\d \d\d:\d\d:\d\d tick:0x[0-9A-F]{8}\.\r\n"
                      r"system has running for: 00 00:00:\d\d\.\r\n$")
TCS = re.compile(r"====TCS Report Begin====\r\ns_iInitCnt: 0\r\ns_cspThreads: 0x00000000\r\nNow: 0x[0-9A-F]{8}$")


def test_greeting_and_password(host):
    c = Client(host.port)
    greeting = c.until(b"system has running for: ") + c.until(b".\r\n")
    check(GREETING.match(greeting.decode()), "greeting", greeting)
    c.close()

    # 7 bytes and gone: dropped without the password line; the next client is served at once.
    c = Client(host.port)
    c.until(b"system has running for: ")
    c.until(b".\r\n")
    c.send(PASSWORD[:7])
    c.s.shutdown(socket.SHUT_WR)
    rest, closed = c.rest_until_closed(5)
    check(closed is not None and b"Please input" not in rest, "7 bytes then close: dropped silently", rest)
    c.close()

    # A wrong password: the line, then the close about a second later.
    c = Client(host.port)
    c.until(b"system has running for: ")
    c.until(b".\r\n")
    c.send("Pa55wore")
    c.until(b"Please input the correct password.\r\n")
    said = time.monotonic()
    rest, closed = c.rest_until_closed(5)
    check(closed is not None and 0.7 <= closed - said <= 2.5, "wrong password: closed about 1 s later",
          "%r after %s" % (rest, closed and closed - said))
    check(rest == b"", "nothing after the refusal", rest)
    c.close()

    # The right one: the log ring buffer first, then "ver" (no hook here: unknown), "tcs", the prompt.
    c = Client(host.port)
    c.login()
    check(c.command("elb 1") == "enable log buffer: 1.\r\n", "elb 1")
    c.send("exit\r\n")
    rest, closed = c.rest_until_closed(5)
    check(closed is not None and b"thanks, bye-bye.\r\n" in rest, "exit: bye and closed", rest)
    c.close()
    check(host.do("LOG 3 kept for the next client") == b"OK", "host logs")
    c = Client(host.port)
    after = c.login().decode("latin-1")
    kept = [m.group(1) for m in re.finditer(r"\]\[XX\]: kept for the next client (\d)\r\n", after)]
    check(kept == ["0", "1", "2"], "ring buffer flushed on login", after)
    tail = after[after.index("unkown command: ver.\r\n"):] if "unkown command: ver.\r\n" in after else ""
    check(after.rfind("kept for the next") < after.find("unkown command: ver."), "ring before ver", after)
    check(TCS.match(tail[len("unkown command: ver.\r\n"):-len("YST:>")]), "ver, tcs, prompt", tail)
    check(c.command("elb 0") == "enable log buffer: 0.\r\n", "elb 0")
    c.close()


def mem_dump(address, data):
    """The dump as the console prints it: a NUL byte prints as nothing ("%c" of a C text)."""
    out = "print memery at 0x%016X(%d):\r\n" % (address, len(data))
    for row in range(0, len(data), 16):
        chunk = data[row:row + 16]
        out += "%08X: " % row + "".join("%02X " % b for b in chunk) + "  " + chunk.replace(b"\0", b"").decode("latin-1") + "\r\n"
    return out


def test_command_table(host):
    c = Client(host.port)
    c.login()
    general = ("supportted command:\r\n"
               "    help(h):         print this message.\r\n"
               "    exit(e):         exit log system.\r\n"
               "    setlevel(sl):    set log level, enter 'help setlevel(sl) for detail.\r\n"
               "    listlevel(lsl):  list current log level.\r\n"
               "    listalllevel(lsal):  list all registered log level.\r\n"
               "    enablethread(et):enable thread log, enter 'help mem(m) for detail.\r\n"
               "    listenablethread(let): list log enable thread.\r\n"
               "    enablelog(el):   enable log.\r\n"
               "    now(n):          print now and system running time.\r\n"
               "    tcs(t):          print thread call stack.\r\n"
               "    mem(m):          print memory, enter 'help mem(m) for detail.\r\n"
               "    memrate(mr):     print used memory rate.\r\n"
               "    cpurate(ur):     print used cpu rate.\r\n"
               "    printproccpu(ppu):   print proc used cpu rate.\r\n"
               "    printthreadcpu(ptu): print thread used cpu rate.\r\n"
               "    enablelogbuffer(elb): enable log buffer.\r\n"
               "    setlogbuffersize(slbs): set log buffer size.\r\n")
    welcome = re.escape("Welcome to YST log system v2.0, sock:") + r"\d+" + re.escape(
        " YST Version: v2.2020.3.6.\r\n")
    sl_help = "[syntax]:   setlevel(sl) [level] [on/off]\r\n[function]: set log output level.\r\n"
    sl_tail = "    sl cr 0   ->switch cr log off.\r\n"
    et_help = ("[syntax]:   enablethread(et) [thread id]\r\n"
               "[function]: enable certain thread's log, other's off.\r\n"
               "[param]:\r\n"
               "    [thread id]: thread id, no this means all thread log enable.\r\n"
               "[example]:\r\n"
               "    et 234     ->enable thread 234's log.\r\n"
               "    et         ->enable all thread's log.\r\n")
    mem_help = ("[syntax]:   mem(m) <addr> <len>\r\n[function]: print memory.\r\n[param]:\r\n"
                "    <addr>: memory base address, prefix by '0x', in hex.\r\n"
                "    <len>: length of bytes to print.\r\n[example]:\r\n"
                "    m 0x00123456 128        ->print 128 bytes at address 0x00123456.\r\n")
    levels = lambda xx, im, ex, cr, uc, extra="": (
        "level\ton/off\tcustom no.\r\nXX:\t%d.\r\nIM:\t%d.\r\nEX:\t%d.\r\nCR:\t%d.\r\nUC:\t%d.\r\n%s" %
        (xx, im, ex, cr, uc, extra))
    all_levels = ("level\tmemo.\r\nXX:\tcommon log.\r\nIM:\timpossible log, like assert.\r\n"
                  "EX:\texecption log, such as protocol error, param error.\r\nCR:\tcritical flow log.\r\n"
                  "UC:\tuser operation(input) log.\r\nhost_lv:\ta level of the host.\r\n")
    now = r"now: \d\d-\d\d-\d\d \d\d:\d\d:\d\d tick:0x[0-9A-F]{8}\.\r\nsystem has running for: 00 00:\d\d:\d\d\.\r\n"
    wd = ("====WD Report Begin====\r\ns_iInitCnt:0\r\ns_csWDs:00000000\r\ns_clear_dog:00000000\r\n"
          "s_pWDs:00000000,0\r\n\tNo\tbUsed\tThreadName      \tWDCnt\tMaxWDCnt\tiTimeOut(s)\r\n"
          "====WD Report End====\r\n")
    buf = "0x%016X" % host.buf
    expected_mem = mem_dump(host.buf, bytes(range(20)))
    # (line, expected answer: exact text, or ("re", pattern) matched whole)
    table = [
        ("help", ("re", welcome + re.escape(general))),
        ("h", ("re", welcome + re.escape(general))),
        ("help sl", ("re", welcome + re.escape(sl_help) + r"(.|\r|\n)*" + re.escape(sl_tail))),
        ("h setlevel", ("re", welcome + re.escape(sl_help) + r"(.|\r|\n)*" + re.escape(sl_tail))),
        ("help et", ("re", welcome + re.escape(et_help))),
        ("h enablethread", ("re", welcome + re.escape(et_help))),
        ("help mem", ("re", welcome + re.escape(mem_help))),
        ("h m", ("re", welcome + re.escape(mem_help))),
        ("help stm", ("re", welcome)),  # a target nobody knows, and no help hook: the greeting line only
        ("lsl", levels(1, 1, 1, 1, 1)),
        ("sl im 0", "setlevel im 0 ok.\r\n"),
        ("listlevel", levels(1, 0, 1, 1, 1)),
        ("setlevel im 1", "setlevel im 1 ok.\r\n"),
        ("sl host_lv 1", "setlevel host_lv 1 ok.\r\n"),
        ("sl other_lv 1", "setlevel other_lv 1 ok.\r\n"),
        ("lsl", levels(1, 1, 1, 1, 1, "host_lv:\t1\t0.\r\nother_lv:\t1\t1.\r\n")),
        ("sl host_lv 1", "setlevel host_lv 1 ok.\r\n"),  # already on: nothing changes
        ("sl host_lv 0", "setlevel host_lv 0 ok.\r\n"),
        ("lsl", levels(1, 1, 1, 1, 1, "other_lv:\t1\t1.\r\n")),
        ("lsal", all_levels),
        ("listalllevel", all_levels),
        ("sl", "setlevel all off ok.\r\nsetlevel  0 ok.\r\n"),
        ("lsl", levels(0, 0, 0, 0, 0)),
        ("sl df", "setlevel default ok.\r\nsetlevel df 0 ok.\r\n"),
        ("lsl", levels(1, 1, 1, 1, 1)),
        ("sl xx 0", "setlevel xx 0 ok.\r\n"),
        ("sl nobody", "setlevel all off ok.\r\nsetlevel nobody 0 ok.\r\n"),
        ("sl df", "setlevel default ok.\r\nsetlevel df 0 ok.\r\n"),
        ("et 234", ""),
        ("let", "thread id.\r\n234.\r\n"),
        ("enablethread 234", "enable thread exist: 234.\r\n"),
        ("et", ""),
        ("listenablethread", "thread id.\r\n"),
        ("el 0", "log disabled.\r\n"),
        ("enablelog 1", "log enabled.\r\n"),
        ("el", "log disabled.\r\n"),
        ("el 1", "log enabled.\r\n"),
        ("now", ("re", now)),
        ("n", ("re", now)),
        ("tcs", ("re", TCS.pattern)),
        ("t", ("re", TCS.pattern)),
        ("wd", wd),
        ("w", wd),
        ("mem %s 20" % buf, expected_mem),
        ("m %s 20" % buf, expected_mem),
        ("m %s 0" % buf, "print memery at %s(0):\r\n" % buf),
        ("m 0x0000000000000010 16", "mem refused: 0x0000000000000010(16) is not readable.\r\n"),
        ("m 0x123 4", ""),  # an odd number of digits
        ("m 0x00zz1234 4", ""),
        ("m 00123456 4", ""),  # no 0x
        ("m 0x00123456", ""),  # no length
        ("m 0x00000000000000000010 4", ""),  # more than 16 digits
        ("memrate", "mem rate: 40%.\r\n"),
        ("mr", "mem rate: 40%.\r\n"),
        ("cpurate", "cpu rate: 30%.\r\n"),
        ("ur", "cpu rate: 30%.\r\n"),
        ("printproccpu", ""),
        ("ppu", ""),
        ("printthreadcpu 3", ""),
        ("ptu", ""),
        ("elb", ""),
        ("enablelogbuffer 1", "enable log buffer: 1.\r\n"),
        ("elb 0", "enable log buffer: 0.\r\n"),
        ("slbs", ""),
        ("setlogbuffersize 64", "set log buffer size: 64.\r\n"),
        ("slbs 0", "set log buffer size refused: 0.\r\n"),
        ("elb 0", "enable log buffer: 0.\r\n"),
        ("ver", "unkown command: ver.\r\n"),
        ("bogus with words", "unkown command: bogus with words.\r\n"),
        ("", ""),
    ]
    for line, want in table:
        got = c.command(line)
        if isinstance(want, tuple):
            check(re.fullmatch(want[1], got) is not None, "command %r" % line, got)
        else:
            check(got == want, "command %r" % line, "%r != %r" % (got, want))

    # The first 4096 bytes at most.
    got = c.command("m %s 5000" % buf)
    check(got.startswith("print memery at %s(4096):\r\n" % buf) and "\r\n00000FF0: " in got and
          "00001000: " not in got, "mem at most 4096", got[:200])
    # Backspace takes the last character off the line and off the screen.
    c.send("mr\b\bur\r\n")
    got = c.until(PROMPT).decode("latin-1")
    check(got == "mr\b \b\b \bur\r\ncpu rate: 30%.\r\nYST:>", "backspace", got)

    c.send("e\r\n")
    rest, closed = c.rest_until_closed(5)
    check(closed is not None and rest == b"e\r\nthanks, bye-bye.\r\n", "e: bye and closed", rest)
    c.close()


def test_overflow(host):
    c = Client(host.port)
    c.login()
    c.send("a" * 1023)
    rest, closed = c.rest_until_closed(5)
    check(closed is not None and rest.endswith(b"]: yst log recv command overflow.\r\n"), "1023 characters drop",
          rest[-200:])
    c.close()
    # And the console is free again.
    c = Client(host.port)
    c.login()
    check(c.command("mr") == "mem rate: 40%.\r\n", "next client after an overflow")
    c.close()


def typed_session(argv, port):
    """A new user's session: the password and Enter, two commands, exit; each line typed
    a moment after the previous."""
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(0.3)
    for line in (PASSWORD, "mr", "sl im 0", "lsl", "sl df", "exit"):
        p.stdin.write((line + "\n").encode())
        p.stdin.flush()
        time.sleep(0.3)
    try:
        out, err = p.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
    return out.decode("latin-1")


def test_nc_and_socat(host):
    for argv in (["nc", "127.0.0.1", str(host.port)], ["socat", "-", "TCP:127.0.0.1:%d" % host.port]):
        out = typed_session(argv, host.port)
        check("mem rate: 40%.\r\n" in out, "%s: mr answered" % argv[0], out)
        check("setlevel im 0 ok.\r\n" in out and "IM:\t0.\r\n" in out, "%s: sl and lsl answered" % argv[0], out)
        check(out.rstrip().endswith("thanks, bye-bye."), "%s: exit" % argv[0], out[-300:])
        check("unkown command" not in out.replace("unkown command: ver.", ""), "%s: no stray commands" % argv[0],
              out)


def main():
    host = Host(sys.argv[1])
    try:
        for t in (test_greeting_and_password, test_command_table, test_overflow, test_nc_and_socat):
            print("--", t.__name__, flush=True)
            try:
                t(host)
            except AssertionError as e:
                check(False, t.__name__, str(e))
    finally:
        host.stop()
    print("FAILED: %s" % FAILURES if FAILURES else "ok")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
