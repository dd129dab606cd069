"""A scripted client of the log console (Python's socket module), shared by the console's
tests and the producer's."""
import socket
import time

PASSWORD = "Pa55word"
PROMPT = b"YST:>"
FAILURES = []


def check(cond, what, detail=""):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        FAILURES.append(what)
        print("     ", detail[:2000] if isinstance(detail, (str, bytes)) else detail, flush=True)


class Client:
    def __init__(self, port, password=PASSWORD):
        self.password = password
        self.s = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.data = b""

    def until(self, token, timeout=10):
        """Everything up to and including token (consumed)."""
        end = time.monotonic() + timeout
        while token not in self.data:
            self.s.settimeout(max(end - time.monotonic(), 0.01))
            try:
                chunk = self.s.recv(65536)
            except socket.timeout:
                raise AssertionError("no %r in %r" % (token, self.data[-300:]))
            if not chunk:
                raise AssertionError("closed before %r: %r" % (token, self.data[-300:]))
            self.data += chunk
        at = self.data.index(token) + len(token)
        out, self.data = self.data[:at], self.data[at:]
        return out

    def rest_until_closed(self, timeout=10):
        """What comes until the console closes the connection, and when it did."""
        end = time.monotonic() + timeout
        while True:
            self.s.settimeout(max(end - time.monotonic(), 0.01))
            try:
                chunk = self.s.recv(65536)
            except socket.timeout:
                return self.data, None
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                out, self.data = self.data, b""
                return out, time.monotonic()
            self.data += chunk

    def send(self, data):
        self.s.sendall(data if isinstance(data, bytes) else data.encode())

    def login(self):
        self.until(b"system has running for: ")
        self.until(b".\r\n")
        self.send(self.password)
        return self.until(PROMPT)

    def command(self, line):
        """The console's answer to one line: its echo checked and taken off."""
        self.send(line + "\r\n")
        out = self.until(PROMPT)[:-len(PROMPT)].decode("latin-1")
        echo = line + "\r\n"
        check(out.startswith(echo), "echo of %r" % line, out)
        return out[len(echo):]

    def close(self):
        self.s.close()
