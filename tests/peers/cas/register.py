"""The registration exchange of a client ("POST /CAS"), server side.

Order on the wire: the client's HTTP-style request with an XML body; then either a
redirect (an HTTP head and a Redirect document) after which the client reconnects,
or a 56-byte challenge, the client's 32-byte answer, a 4-byte result and, on success,
a 4-byte extension length with the extension parameters.
"""
import struct

from . import xmlutil

MAX_HEAD = 4095
MAX_CONTENT = 4095


class RegisterError(Exception):
    pass


def parse_head(head: bytes):
    """Request line and headers of an HTTP/1.0 head (bytes up to the blank line)."""
    text = head.decode("latin-1")
    lines = text.split("\r\n")
    request_line = lines[0]
    headers = []
    for line in lines[1:]:
        if not line:
            continue
        if ":" not in line:
            raise RegisterError("malformed header line %r" % line)
        k, v = line.split(":", 1)
        headers.append((k.strip(), v.strip()))
    return request_line, headers


def content_length(headers) -> int:
    vals = [v for k, v in headers if k.lower() == "content-length"]
    if len(vals) != 1 or not vals[0].isdigit():
        raise RegisterError("missing or invalid Content-Length")
    n = int(vals[0])
    if n > MAX_CONTENT:
        raise RegisterError("Content-Length %d too large" % n)
    return n


# The head a client writes, line by line; Host is the only optional line.
EXPECTED_HEAD = [
    ("Accept", "*/*"),
    ("Content-Type", "application/x-www-form-urlencoded"),
    ("Connection", "Keep-Alive"),
]


def check_head(request_line: str, headers, path: str):
    """Differences from the exact head the client is meant to send (for the record)."""
    problems = []
    if request_line != "POST %s HTTP/1.0" % path:
        problems.append("request line %r" % request_line)
    names = [k for k, _ in headers]
    want = [k for k, _ in EXPECTED_HEAD] + (["Host"] if "Host" in names else []) + ["Content-Length"]
    if names != want:
        problems.append("header order %r" % names)
    for k, v in EXPECTED_HEAD:
        got = [hv for hk, hv in headers if hk == k]
        if got != [v]:
            problems.append("header %s=%r" % (k, got))
    return problems


def parse_register_body(body: bytes):
    """The Root attributes of the registration document."""
    root, _enc, _text = xmlutil.parse(body)
    if root.tag != "Root":
        raise RegisterError("registration document root is %r" % root.tag)
    return dict(root.attrib)


REGISTER_ATTRS = ["Term", "User", "EPID", "Client", "Area", "IP", "Port"]


def check_register_attrs(attrs, peer_host, peer_port):
    """Differences from the document a client terminal is meant to send.

    IP and Port name the client's own end of the connection, or 0.0.0.0 and 0 when
    it went through a proxy (the tunnel is taken over only after the document is built).
    """
    problems = []
    names = list(attrs)
    if names[:len(REGISTER_ATTRS)] != REGISTER_ATTRS:
        problems.append("Root attributes %r" % names)
    if attrs.get("Term") != "CU":
        problems.append("Term %r" % attrs.get("Term"))
    ip, port = attrs.get("IP"), attrs.get("Port")
    if (ip, port) != ("0.0.0.0", "0") and (ip, port) != (peer_host, str(peer_port)):
        problems.append("IP/Port %s:%s but the connection comes from %s:%s" % (ip, port, peer_host, peer_port))
    return problems


def redirect_response(addr: str, error: str = "0", content_length="auto", raw_content=None) -> bytes:
    """An HTTP head and a Redirect document; content_length "omit" leaves the header out."""
    if raw_content is not None:
        content = raw_content.encode("utf-8") if isinstance(raw_content, str) else raw_content
    else:
        m = xmlutil.Element("Redirect", [("Error", error)])
        if addr is not None:
            m.append(xmlutil.Element("Server", [("Addr", addr)]))
        content = xmlutil.document(m)
    head = "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n"
    if content_length == "auto":
        head += "Content-Length: %d\r\n" % len(content)
    elif content_length != "omit":
        head += "Content-Length: %s\r\n" % content_length
    head += "\r\n"
    return head.encode("latin-1") + content


def challenge_packet(challenge: bytes, kind: int = 2, status: int = 0) -> bytes:
    """56 bytes: kind, 3 unused, status (BE32), 32-byte challenge, 16 unused."""
    assert len(challenge) == 32
    return (struct.pack(">B", kind) + bytes(3) + struct.pack(">i", status)
            + challenge + bytes(16))


def result_packet(result: int) -> bytes:
    return struct.pack(">i", result)


def extension(keepalive_s=10, timeout_s=30, platform=0, compress=0, priority=1,
              user_index=None, cuid=None, length=None) -> bytes:
    """Extension parameters; length cuts them short (a client takes only what L covers)."""
    b = bytearray()
    b += struct.pack(">H", keepalive_s)    # 0: keepalive interval, s
    b += struct.pack(">H", timeout_s)      # 2: session time-out, s
    b += struct.pack(">B", platform)       # 4: platform flag (header form)
    b += struct.pack(">B", 0)              # 5: not used
    b += struct.pack(">B", compress)       # 6: compression algorithm
    b += struct.pack(">B", priority)       # 7: priority
    b += struct.pack(">i", user_index if user_index is not None else 0)  # 8: user index
    c = (cuid or "").encode("utf-8")[:27]
    b += c + bytes(28 - len(c))            # 12: CUID, NUL-padded
    if length is None:
        length = 40 if cuid is not None else (12 if user_index is not None else 8)
    if length <= len(b):
        body = bytes(b[:length])
    else:
        body = bytes(b) + bytes(length - len(b))
    return struct.pack(">I", length) + body
