"""The media channel's TCP wire format as the relay speaks it: the opening request, the
8-byte packet header, cutting frames into packets and putting them together again."""
import struct
import xml.etree.ElementTree as ET

PACKET_HEAD = struct.Struct(">BBBBBxH")   # version, type, first, last, key, length (BE)
FRAME_HEAD = struct.Struct("<HHxxxB")     # marker 0xFFFF, number, type
MAX_PAYLOAD = 1392                        # what a sender puts in one packet
MAX_RECV_PAYLOAD = 1400                   # what a receiver accepts
MAX_REQUEST = 2800                        # head and XML stay under this

T_KEEPALIVE, T_MESSAGE, T_FRAME, T_RAW = 0, 1, 10, 11

HEAD_FIELDS = ["Accept", "Content-Type", "Connection", "Host", "Content-Length"]
HEAD_VALUES = {"Accept": "*/*", "Content-Type": "application/x-www-form-urlencoded",
               "Connection": "Keep-Alive"}


def packet(ptype, first, last, key, payload=b"", version=2, length=None):
    n = len(payload) if length is None else length
    return PACKET_HEAD.pack(version, ptype, first, last, key, n) + payload


KEEPALIVE = packet(T_KEEPALIVE, 0, 0, 0)
END_OF_STREAM = packet(T_FRAME, 1, 1, 1)


def packets_of(frame, frame_type, number):
    """The packets of one frame: type 10 with the frame header, or raw (type 11) for GPS."""
    key = 1 if len(frame) > 8 and frame[8] else 0
    if frame_type == 4:
        stream, ptype = frame[12:], T_RAW
        if len(stream) > MAX_PAYLOAD:
            raise ValueError("raw frame over one packet")
    else:
        stream, ptype = FRAME_HEAD.pack(0xFFFF, number & 0xFFFF, frame_type) + frame, T_FRAME
    out = []
    for at in range(0, len(stream), MAX_PAYLOAD):
        piece = stream[at:at + MAX_PAYLOAD]
        out.append(packet(ptype, 1 if at == 0 else 0, 1 if at + len(piece) == len(stream) else 0, key, piece))
    return out


class RequestError(Exception):
    pass


def parse_head(head):
    """(request line, [(name, value)]) of the opening request's head, or RequestError."""
    text = head.decode("latin-1")
    if not text.endswith("\r\n\r\n"):
        raise RequestError("head without an empty line")
    lines = text[:-4].split("\r\n")
    fields = []
    for line in lines[1:]:
        name, sep, value = line.partition(": ")
        if not sep:
            raise RequestError("bad head line %r" % line)
        fields.append((name, value))
    return lines[0], fields


def check_head(request_line, fields):
    """Problems of the head as the client must write it; the Content-Length value."""
    problems = []
    if request_line != "POST /VTDU HTTP/1.0":
        problems.append("request line %r" % request_line)
    names = [n for n, _ in fields]
    expected = [n for n in HEAD_FIELDS if n != "Host" or "Host" in names]
    if names != expected:
        problems.append("head fields %r" % names)
    values = dict(fields)
    for n, v in HEAD_VALUES.items():
        if values.get(n) != v:
            problems.append("%s: %r" % (n, values.get(n)))
    try:
        length = int(values.get("Content-Length", ""))
    except ValueError:
        raise RequestError("Content-Length %r" % values.get("Content-Length"))
    return problems, length


def parse_body(body):
    """The Root document: {'token', 'chid', 'chdata' (attributes or None), 'chdata_xml' (the
    element as text or None), 'xml'}."""
    if not body.endswith(b"\0"):
        raise RequestError("body without its NUL")
    xml = body[:-1]
    if b"\0" in xml:
        raise RequestError("NUL inside the XML")
    if xml.startswith(b"<?"):
        raise RequestError("XML declaration present")
    try:
        root = ET.fromstring(xml)
    except ET.ParseError as e:
        raise RequestError("XML: %s" % e)
    if root.tag != "Root":
        raise RequestError("top element %r" % root.tag)
    chdata = root.find("ChData")
    return {"token": root.get("Token"), "chid": root.get("ChID"),
            "chdata": dict(chdata.attrib) if chdata is not None else None,
            "chdata_xml": ET.tostring(chdata, encoding="unicode") if chdata is not None else None,
            "attrs": list(root.attrib.keys()), "xml": xml.decode("utf-8", "replace")}


class Reassembler:
    """Frames out of the client's packets. feed() returns a list of events:
    ('frame', type, number, key, bytes), ('raw', payload), ('keepalive',), ('eos',),
    ('message', payload) or ('violation', text); a fatal violation raises ValueError."""

    def __init__(self, max_frame=16 << 20):
        self.buf = bytearray()
        self.started = False
        self.max_frame = max_frame

    def on_packet(self, version, ptype, first, last, key, payload):
        if version != 2:
            raise ValueError("version %d" % version)
        if ptype not in (T_KEEPALIVE, T_MESSAGE, T_FRAME, T_RAW):
            raise ValueError("packet type %d" % ptype)
        if len(payload) > MAX_PAYLOAD:
            return [("violation", "payload of %d bytes over %d" % (len(payload), MAX_PAYLOAD))]
        if ptype == T_KEEPALIVE:
            if first or last or key or payload:
                return [("violation", "keepalive with non-zero fields")]
            return [("keepalive",)]
        if not payload:
            self.buf, self.started = bytearray(), False
            return [("eos", first, last, key)]
        if ptype == T_MESSAGE:
            return [("message", bytes(payload))]
        if ptype == T_RAW:
            return [("raw", bytes(payload))]
        events = []
        if first:
            if self.started:
                events.append(("violation", "frame dropped: new first packet"))
            self.buf, self.started = bytearray(), True
        elif not self.started:
            raise ValueError("piece without first packet")
        self.buf += payload
        if len(self.buf) > self.max_frame:
            raise ValueError("frame over %d bytes" % self.max_frame)
        if last:
            self.started = False
            if len(self.buf) < 8 + 12:
                raise ValueError("frame shorter than its heads")
            marker, number, ftype = FRAME_HEAD.unpack_from(self.buf, 0)
            if marker != 0xFFFF:
                events.append(("violation", "frame marker %04X" % marker))
            fkey = 1 if self.buf[16] else 0
            if fkey != key:
                events.append(("violation", "packet key %d, frame key %d" % (key, fkey)))
            events.append(("frame", ftype, number, fkey, bytes(self.buf[8:])))
            self.buf = bytearray()
        return events
