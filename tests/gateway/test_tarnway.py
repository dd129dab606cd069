"""The Tarnway program end to end: command line, listener, fixed reply texts, JSONP,
API documentation, WebSocket refusals and shut-down by signal."""
import asyncio
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pagetest import check, free_port, report  # noqa: E402

BIN_DIR = os.environ.get("TW_BIN_DIR", "")
# How long a reply that should come at once may take: it only guards a hang, so it holds on
# a loaded machine under the sanitizers.
HANG_GUARD = 30
# How long a stop by signal may take: the wait ends within a tenth of a second of the signal,
# but the shut-down of a sanitizer build on a loaded two-core machine takes more than a
# second; this tells a stop that acts from one that waits for a long sleep or never ends.
STOP_LIMIT = 10
# The six lines pages have always received, and the two a browser's preflight needs.
HEADER_BLOCK = (b"Content-Type: text/plain; charset=utf-8\r\n"
                b"Connection:keep-alive\r\n"
                b"Access-Control-Allow-Headers:X-Test-Cors\r\n"
                b"Access-Control-Allow-Headers:Content-Type\r\n"
                b"Access-Control-Max-Age:86400\r\n"
                b"Access-Control-Allow-Method:POST,GET,PUT,DELETE,OPTIONS\r\n"
                b"Access-Control-Allow-Methods:POST,GET,PUT,DELETE,OPTIONS\r\n"
                b"Access-Control-Allow-Origin:*\r\n")

started = []


class Gateway:
    """A Tarnway run from its own copy, so that its log file is its own."""

    def __init__(self, workdir, args):
        self.workdir = workdir
        self.proc = subprocess.Popen([os.path.join(workdir, "Tarnway")] + args,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        started.append(self.proc)

    def wait_listening(self, port, limit=15.0):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                    return True
            except OSError:
                time.sleep(0.05)
        return False

    def stop(self, sig=signal.SIGINT):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            out, err = self.proc.communicate(timeout=90)  # a hang guard
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
        return self.proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")


def exchange(port, raw, timeout=HANG_GUARD, head_only=False):
    """Sends raw request bytes and reads one reply (head plus Content-Length body). A server
    that answers before it has read everything may close meanwhile: its reply still counts."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(raw)
        except (BrokenPipeError, ConnectionResetError):
            pass
        data = b""
        while True:
            head_end = data.find(b"\r\n\r\n")
            if head_end >= 0:
                length = 0
                for line in data[:head_end].split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.lower() == b"content-length":
                        length = 0 if head_only else int(value.strip())
                if len(data) >= head_end + 4 + length:
                    return data[:head_end + 4 + length]
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                return data
            data += chunk


def get(port, target, method="GET", extra=b""):
    return exchange(port, method.encode() + b" " + target + b" HTTP/1.1\r\nHost: t\r\n" + extra + b"\r\n",
                    head_only=method == "HEAD")


def api_reply(status_line, body):
    return (status_line + b"\r\n" + HEADER_BLOCK + b"Content-Length: " + str(len(body)).encode() +
            b"\r\n\r\n" + body)


def status_of(reply):
    return reply.split(b"\r\n", 1)[0]


def body_of(reply):
    return reply.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in reply else b""


def serving_checks(port, workdir):
    ok200 = b"HTTP/1.1 200 OK"
    refused_1102 = api_reply(ok200, b'{"errcode": -1102,"msg": "err"}')
    cases = [
        ("unknown token", b"/zenoth/nothing?token=0123456789abcdef0123456789abcdef",
         api_reply(ok200, b'{"errcode": -1101,"msg": "err"}')),
        ("command without token", b"/zenoth/CAS/C_CAS_QueryDomainRoad", refused_1102),
        ("JSONP wrapped", b"/zenoth/stopPlay2?callback=cb",
         api_reply(ok200, b"cb('{\"errcode\": -1102,\"msg\": \"err\"}')")),
        ("bad callback refused unwrapped", b"/zenoth/stopPlay2?callback=alert(1)//", refused_1102),
        ("callback with markup refused", b"/zenoth/stopPlay2?callback=%3C%2Fscript%3E", refused_1102),
        ("apidoc elsewhere in the path goes to the API", b"/x/apidoc/index.html", refused_1102),
        ("apidoc-like prefix goes to the API", b"/apidocs/index.html", refused_1102),
        ("login without password", b"/zenoth/login?address=a&port=1&user=u", refused_1102),
        ("login with an unknown platform", b"/zenoth/login?address=a&port=1&user=u&password=p&platform=3",
         refused_1102),
        ("device login to a port where nobody listens",
         b"/zenoth/login?address=127.0.0.1&port=1&user=u&password=sekret&platform=2",
         api_reply(ok200, b'{"errcode": -9202,"msg": "err"}')),
        ("stream without session", b"/zenoth/stream.flv?token=x&puid=p&idx=1",
         api_reply(b"HTTP/1.1 401 Unauthorized", b"object not find")),
        ("stream2 unknown play", b"/stream2.flv?playID=x",
         api_reply(b"HTTP/1.1 404 Not Found", b"page not find")),
    ]
    for what, target, expected in cases:
        reply = get(port, target)
        check(reply == expected, "%s: got %r" % (what, reply))

    # A browser's CORS preflight carries no parameters.
    reply = get(port, b"/zenoth/CAS/C_CAS_QueryDomainRoad", method="OPTIONS")
    check(reply == refused_1102, "preflight: %r" % reply)
    # curl's preflight of a cross-origin JSON POST: the headers a browser reads.
    r = subprocess.run(["curl", "-s", "-i", "-X", "OPTIONS", "-H", "Origin: http://127.0.0.1:1",
                        "-H", "Access-Control-Request-Method: POST",
                        "-H", "Access-Control-Request-Headers: content-type",
                        "http://127.0.0.1:%d/zenoth/login" % port], capture_output=True, timeout=20)
    head = r.stdout.split(b"\r\n\r\n", 1)[0].split(b"\r\n")
    fields = {}
    for line in head[1:]:
        name, _, value = line.partition(b":")
        fields.setdefault(name.strip().lower(), []).append(value.strip())
    allowed = b",".join(fields.get(b"access-control-allow-headers", [])).lower()
    check(head[0] == b"HTTP/1.1 200 OK" and fields.get(b"access-control-allow-origin") == [b"*"]
          and b"content-type" in [h.strip() for h in allowed.split(b",")]
          and b"POST" in fields.get(b"access-control-allow-methods", [b""])[0].split(b","),
          "curl preflight carries the CORS headers: %r" % head)

    # The gateway's own limits: a body of 4 MiB is read, one byte more is refused with 413;
    # a head beyond 64 KiB gets 431.
    four = 4 * 1024 * 1024
    for size, status in ((four, b"HTTP/1.1 200 OK"), (four + 1, b"HTTP/1.1 413 Payload Too Large")):
        reply = exchange(port, b"POST /zenoth/stopPlay2 HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                         str(size).encode() + b"\r\n\r\n" + b"a" * size, timeout=30)
        check(status_of(reply) == status, "body of %d bytes: %r" % (size, status_of(reply)))
    for size, status in ((60 * 1024, b"HTTP/1.1 200 OK"), (65 * 1024, b"HTTP/1.1 431 Request Header Fields Too Large")):
        reply = get(port, b"/zenoth/stopPlay2", extra=b"X-Pad: " + b"p" * size + b"\r\n")
        check(status_of(reply) == status, "head of about %d bytes: %r" % (size, status_of(reply)))
    # A parameter holding a NUL byte, even one no command reads.
    reply = get(port, b"/zenoth/login?address=a&port=1&user=alice%00admin&password=p")
    check(reply == refused_1102, "NUL in a parameter: %r" % reply)
    # JSON and form bodies are read too.
    body = b'{"token":"0123456789abcdef0123456789abcdef"}'
    reply = exchange(port, b"POST /zenoth/stopPlay2 HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                     b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    check(body_of(reply) == b'{"errcode": -1101,"msg": "err"}', "JSON body token: %r" % reply)

    # API documentation beside the program; nothing else of that directory.
    with open(os.path.join(workdir, "apidoc", "index.html"), "rb") as f:
        doc = f.read()
    reply = get(port, b"/apidoc/index.html")
    check(status_of(reply) == ok200 and body_of(reply) == doc, "apidoc served")
    for target in [b"/apidoc", b"/apidoc/"]:
        reply = get(port, target)
        check(status_of(reply) == ok200 and body_of(reply) == doc, "%r serves the index" % target)
    reply = get(port, b"/apidoc/index.html", method="HEAD")
    check(status_of(reply) == ok200, "apidoc HEAD: %r" % status_of(reply))
    for target in [b"/apidoc/../Tarnway", b"/apidoc/%2e%2e/Tarnway", b"/apidoc/%2E%2E%2FTarnway",
                   b"/apidoc/..\\Tarnway", b"/apidoc/..%5cTarnway", b"/apidoc/%2e%2e/DERER.log",
                   b"/apidoc/nothing.html", b"/apidoc/index.html%00"]:
        reply = get(port, target)
        check(status_of(reply).startswith(b"HTTP/1.1 404"), "traversal %r: %r" % (target, status_of(reply)))

    # WebSocket upgrades that are refused.
    upgrade = (b"Upgrade: %s\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               b"Sec-WebSocket-Version: 13\r\n")
    cases = [
        (b"/?token=0123456789abcdef0123456789abcdef", b"websocket",
         api_reply(b"HTTP/1.1 404 Not Found", b"page not find")),
        (b"/", b"websocket", api_reply(b"HTTP/1.1 404 Not Found", b"page not find")),
        (b"/stream2.yuv?playID=x", b"websocket", api_reply(b"HTTP/1.1 404 Not Found", b"page not find")),
        (b"/other", b"websocket", api_reply(ok200, b'{"errcode": -1,"msg": "err"}')),
        (b"/other", b"WebSocket", api_reply(ok200, b'{"errcode": -1,"msg": "err"}')),
        (b"/other?callback=f", b"websocket", api_reply(ok200, b"f('{\"errcode\": -1,\"msg\": \"err\"}')")),
    ]
    for target, word, expected in cases:
        reply = get(port, target, extra=upgrade % word)
        check(reply == expected, "upgrade %r: %r" % (target, reply))

    async def real_client():
        try:
            async with websockets.connect("ws://127.0.0.1:%d/?token=nope" % port, open_timeout=HANG_GUARD):
                return "opened"
        except websockets.exceptions.InvalidStatus as e:
            return e.response.status_code
        except websockets.exceptions.InvalidStatusCode as e:  # older releases
            return e.status_code
    status = asyncio.run(real_client())
    check(status == 404, "real WebSocket client refused with 404, got %r" % (status,))


def main():
    if not BIN_DIR:
        print("TW_BIN_DIR is not set")
        return 1
    tmp = tempfile.mkdtemp(prefix="tarnway_test_")
    try:
        shutil.copy2(os.path.join(BIN_DIR, "Tarnway"), tmp)
        # The program finds its libraries beside itself, as it is installed.
        for name in os.listdir(BIN_DIR):
            if name.startswith("lib") and ".so" in name:
                shutil.copy2(os.path.join(BIN_DIR, name), tmp)
        shutil.copytree(os.path.join(BIN_DIR, "apidoc"), os.path.join(tmp, "apidoc"))
        # Debug lines too, so that what the log must never hold is looked for everywhere.
        with open(os.path.join(tmp, "Log.properties"), "w") as f:
            f.write("[logger]\nlevel = debug\nflush = 1\n")

        # Serving on a free port, then Ctrl+C.
        port = free_port()
        gw = Gateway(tmp, ["-p", str(port)])
        check(gw.wait_listening(port), "listens on -p port")
        if gw.proc.poll() is None:
            serving_checks(port, tmp)
        began = time.monotonic()
        rc, out, err = gw.stop(signal.SIGINT)
        check(rc == 0, "SIGINT exit status %r (stderr %s)" % (rc, err[-2000:]))
        check(time.monotonic() - began < STOP_LIMIT, "SIGINT ends it")
        # The OS library announces its own start and end on standard output as well.
        own = "".join(line for line in out.splitlines(True) if not line.startswith("OBL_"))
        check(own == "optind: 3\nWBT2YUV_Cleanup..\n", "standard output: %r" % out)
        with open(os.path.join(tmp, "DERER.log"), encoding="latin-1") as f:
            text = f.read()
        check("App startup.. " in text, "start-up logged")
        check("MG_EV_HTTP_MSG.. method=GET, uri=/zenoth/login, conn=" in text, "request logged by its path")
        check("sekret" not in text, "password kept out of the log")
        check("0123456789abcdef0123456789abcdef" not in text, "token kept out of the log")

        # Start-up and shut-down order, from the lines on standard output (the logger writes
        # its lines there too): the OS layer that the data channel and the signalling client
        # start comes up before the media libraries, which are cleaned up after the four
        # objects have gone and before that layer goes.
        with open(os.path.join(tmp, "Log.properties"), "w") as f:
            f.write("[logger]\nlevel = debug\nflush = 1\noutput = 3\n")
        port = free_port()
        gw = Gateway(tmp, ["-p", str(port)])
        check(gw.wait_listening(port), "listens with console output")
        rc, out, err = gw.stop(signal.SIGINT)
        marks = ["OBL_Startup ok", "App startup.. media libraries", "HttpServer::start mg_http_listen..",
                 "WBT2YUV_Cleanup..", "App cleanup.. media libraries", "OBL_Cleanup ok"]
        at = [out.find(m) for m in marks]
        check(rc == 0 and -1 not in at and at == sorted(at), "start-up and shut-down order: %r" % list(zip(marks, at)))
        with open(os.path.join(tmp, "Log.properties"), "w") as f:
            f.write("[logger]\nlevel = debug\nflush = 1\n")

        # -i 0.0.0.0 and the port glued to its letter; SIGTERM.
        for args_of, sig in [(lambda p: ["-i", "0.0.0.0", "-p", str(p)], signal.SIGTERM),
                             (lambda p: ["-p%d" % p], signal.SIGTERM)]:
            port = free_port()
            gw = Gateway(tmp, args_of(port))
            check(gw.wait_listening(port), "listens with %r" % args_of(port))
            began = time.monotonic()
            rc, out, err = gw.stop(sig)
            check(rc == 0 and time.monotonic() - began < STOP_LIMIT, "SIGTERM ends %r: %r" % (args_of(port), rc))

        # Unknown option and a trailing -p: messages, and the gateway starts anyway.
        port = free_port()
        gw = Gateway(tmp, ["-x", "-p", str(port), "-p"])
        check(gw.wait_listening(port), "starts despite option errors")
        rc, out, err = gw.stop()
        check("getopt: illegal option -- x\n" in err, "illegal option message: %r" % err)
        check("getopt: option requires an argument -- p\n" in err, "missing argument message: %r" % err)
        check(out.startswith("optind: 2\noptind: 4\noptind: 5\n"), "optind lines: %r" % out)

        # A port in use: two error lines in the log, exit status 255.
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen(1)
            port = busy.getsockname()[1]
            log = os.path.join(tmp, "DERER.log")
            gw = Gateway(tmp, ["-p", str(port)])
            rc, out, err = gw.stop(signal.SIGCONT)  # harmless; only waits for the exit
            check(rc == 255, "busy port exit status %r" % rc)
            with open(log, encoding="latin-1") as f:
                text = f.read()
            check("HttpServer::start mg_http_listen failed! url=http://127.0.0.1:%d" % port in text,
                  "listen failure logged")
            check("HttpServer start failed! ret=-1" in text, "start failure logged")

        # A port that is no port.
        for bad in ["0", "65536", "80x", "-1"]:
            gw = Gateway(tmp, ["-p", bad])
            rc, out, err = gw.stop(signal.SIGCONT)
            check(rc == 255 and "invalid port" in err, "bad port %s: %r %r" % (bad, rc, err))
    finally:
        for proc in started:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        shutil.rmtree(tmp, ignore_errors=True)
    return report()


if __name__ == "__main__":
    sys.exit(main())
