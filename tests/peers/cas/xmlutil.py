"""Reading and writing platform documents.

A document that declares gb2312 is decoded as GBK (a superset the platform's names
use); everything else must be UTF-8. Attributes keep the order they were added in.
"""
import re
import xml.etree.ElementTree as ET

_DECL = re.compile(rb"^\s*<\?xml[^>]*\?>", re.S)
_ENC = re.compile(rb"""encoding\s*=\s*["']([^"']*)["']""")


class XmlError(Exception):
    pass


def declared_encoding(data: bytes) -> str:
    m = _DECL.match(data)
    if not m:
        return ""
    e = _ENC.search(m.group(0))
    return e.group(1).decode("latin-1").lower() if e else ""


def parse(data: bytes):
    """(root element, encoding, decoded text) of a document; the text keeps the declaration."""
    enc = declared_encoding(data)
    codec = "gbk" if enc == "gb2312" else "utf-8"
    try:
        text = data.decode(codec)
    except UnicodeDecodeError as e:
        raise XmlError("not %s: %s" % (codec, e))
    body = _DECL.sub(b"", text.encode("utf-8"), count=1).decode("utf-8")
    try:
        root = ET.fromstring(body)
    except ET.ParseError as e:
        raise XmlError(str(e))
    return root, (enc or "utf-8"), text


def Element(tag, attrs=(), text=None):
    e = ET.Element(tag)
    for k, v in attrs:
        e.set(k, str(v))
    if text is not None:
        e.text = text
    return e


def sub(parent, tag, attrs=(), text=None):
    e = Element(tag, attrs, text)
    parent.append(e)
    return e


def strip_blank(e):
    """Drop whitespace-only text and tails (the gateway indents its requests)."""
    if e.text is not None and not e.text.strip() and len(e):
        e.text = None
    for c in e:
        if c.tail is not None and not c.tail.strip():
            c.tail = None
        strip_blank(c)
    return e


def to_text(e) -> str:
    return ET.tostring(e, encoding="unicode", short_empty_elements=False)


def document(root, encoding="utf-8") -> bytes:
    """Declaration plus the compact tree, encoded as declared (no NUL)."""
    codec = "gbk" if encoding == "gb2312" else "utf-8"
    decl = '<?xml version="1.0" encoding="%s"?>' % encoding
    return (decl + to_text(root)).encode(codec)


def to_json(e):
    """An element as plain data for the record: tag, attributes in order, text, children."""
    d = {"tag": e.tag, "attrs": dict(e.attrib)}
    if e.text is not None and e.text.strip():
        d["text"] = e.text.strip()
    if len(e):
        d["children"] = [to_json(c) for c in e]
    return d
