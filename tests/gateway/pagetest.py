"""What the gateway's end-to-end scripts share: the check list, free ports, a page's plain
HTTP requests, and the simulated access server's record file and control line."""
import json
import os
import socket
import urllib.parse

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def report():
    """Exit status of a script: 1 after any failed check."""
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("all passed")
    return 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def q(**params):
    return urllib.parse.urlencode(params)


def get(port, target, timeout=20.0):
    """One GET on its own connection: (status line, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(b"GET " + target.encode() + b" HTTP/1.1\r\nHost: t\r\n\r\n")
        data = b""
        while True:
            head_end = data.find(b"\r\n\r\n")
            if head_end >= 0:
                length = 0
                for line in data[:head_end].split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.lower() == b"content-length":
                        length = int(value.strip())
                if len(data) >= head_end + 4 + length:
                    return data.split(b"\r\n", 1)[0].decode(), data[head_end + 4:head_end + 4 + length]
            chunk = s.recv(65536)
            if not chunk:
                return "", b""
            data += chunk


def api(gw_port, uri, **params):
    """The body of one API call with its parameters in the query string (which may hold a
    parameter named port, hence the gateway's own is gw_port)."""
    return get(gw_port, uri + "?" + q(**params))[1]


class Record:
    """The access server's record file, read as it grows."""

    def __init__(self, path):
        self.path = path

    def events(self, kind):
        out = []
        if os.path.exists(self.path):
            with open(self.path, encoding="utf-8") as f:
                for line in f:
                    line = line.strip()
                    if line:
                        ev = json.loads(line)
                        if ev.get("event") == kind:
                            out.append(ev)
        return out

    def requests(self):
        return self.events("request")


def control(port, line):
    """One line on the access server's control port: its one-line answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(line.encode() + b"\n")
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        return data.decode().strip()
