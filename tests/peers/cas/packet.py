"""Signalling packet headers (24- and 76-byte forms) and bodies, big-endian throughout.

Each field is packed explicitly with its own width so the layout reads like the wire.
The decoder reports every receive-check failure by the client's error number, so the
server can record exactly which rule a peer broke.
"""
import struct
from dataclasses import dataclass, field

SYNC_SHORT = 0x24   # "$": 24-byte header
SYNC_LONG = 0x23    # "#": 76-byte header
VERSION = 2
SHORT_LEN = 24
LONG_LEN = 76
ADDR_BLOCK_LEN = 52
PEER_ID_LEN = 48

PKT_MESSAGE = 1
PKT_KEEPALIVE = 2

MSG_REQUEST = 1
MSG_RESPONSE = 2
MSG_NOTIFY = 3
MSG_REPORT = 4
# 5, 6, 7: extended notifies, the number being the notify type.

# Error numbers of the receive checks, in the order they are applied.
ERR_SYNC = -201
ERR_VERSION = -202
ERR_CTRLFLAG = -203
ERR_MSGTYPE = -204
ERR_LENGTH = -205
ERR_PKTTYPE = -206
ERR_BLOCKLEN = -207


def header_len(platform_flag: int) -> int:
    return LONG_LEN if platform_flag else SHORT_LEN


@dataclass
class Header:
    long_form: bool = False
    sync: int = -1           # -1: the form's own sync byte
    version: int = VERSION
    crypt: int = 0
    pkt_type: int = PKT_MESSAGE
    msg_type: int = 0
    trans_id: int = 0
    body_len: int = 0
    body_offset: int = 0     # 24-byte form only
    peer_type: int = 0       # 76-byte form only
    domain_road: int = 0
    peer_id: bytes = b""
    reserved: dict = field(default_factory=dict)  # offset -> non-zero reserved byte seen

    def encode(self) -> bytes:
        sync = self.sync if self.sync >= 0 else (SYNC_LONG if self.long_form else SYNC_SHORT)
        b = bytearray()
        b += struct.pack(">B", sync)                 # 0: sync
        b += struct.pack(">B", self.version)         # 1: version
        b += struct.pack(">H", 0)                    # 2: reserved
        b += struct.pack(">B", self.crypt)           # 4: CtrlFlag
        b += struct.pack(">B", self.pkt_type)        # 5: packet type
        b += struct.pack(">B", self.msg_type)        # 6: message type
        b += struct.pack(">B", 0)                    # 7: reserved
        b += struct.pack(">I", self.trans_id & 0xFFFFFFFF)  # 8: transaction id
        b += struct.pack(">I", self.body_len & 0xFFFFFFFF)  # 12: body length
        if self.long_form:
            b += bytes(8)                            # 16: reserved (no body offset here)
            b += struct.pack(">B", self.peer_type)   # 24: peer type
            b += struct.pack(">B", self.domain_road)  # 25: domain-road flag
            b += struct.pack(">H", 0)                # 26: reserved
            b += peer_id_field(self.peer_id)         # 28: peer ID, NUL-padded
        else:
            b += struct.pack(">H", self.body_offset)  # 16: body offset
            b += bytes(6)                            # 18: reserved
        return bytes(b)


def peer_id_field(peer_id: bytes) -> bytes:
    """At most 47 characters, always NUL-terminated inside 48 bytes."""
    pid = peer_id[:PEER_ID_LEN - 1]
    return pid + bytes(PEER_ID_LEN - len(pid))


class HeaderError(Exception):
    def __init__(self, code: int, text: str):
        super().__init__(text)
        self.code = code


def decode_header(data: bytes, long_form: bool) -> Header:
    """Parse a header with the receive checks in the client's order."""
    need = LONG_LEN if long_form else SHORT_LEN
    if len(data) != need:
        raise ValueError("header needs %d bytes, got %d" % (need, len(data)))
    sync, version = data[0], data[1]
    if sync != (SYNC_LONG if long_form else SYNC_SHORT):
        raise HeaderError(ERR_SYNC, "unknown sync byte 0x%02X" % sync)
    if version != VERSION:
        raise HeaderError(ERR_VERSION, "unknown version %d" % version)
    crypt, pkt_type, msg_type = data[4], data[5], data[6]
    if crypt > 3:
        raise HeaderError(ERR_CTRLFLAG, "CtrlFlag %d" % crypt)
    (trans_id,) = struct.unpack_from(">I", data, 8)
    (body_len,) = struct.unpack_from(">I", data, 12)
    h = Header(long_form=long_form, sync=sync, version=version, crypt=crypt,
               pkt_type=pkt_type, msg_type=msg_type, trans_id=trans_id, body_len=body_len)
    reserved_at = [2, 3, 7] + (list(range(16, 24)) + [26, 27] if long_form else list(range(18, 24)))
    h.reserved = {i: data[i] for i in reserved_at if data[i]}
    if long_form:
        h.peer_type, h.domain_road = data[24], data[25]
        h.peer_id = data[28:76].split(b"\0", 1)[0]
    else:
        (h.body_offset,) = struct.unpack_from(">H", data, 16)
    if pkt_type == PKT_KEEPALIVE:
        return h
    if pkt_type != PKT_MESSAGE:
        raise HeaderError(ERR_PKTTYPE, "unknown packet type %d" % pkt_type)
    if not 1 <= msg_type <= 7:
        raise HeaderError(ERR_MSGTYPE, "unknown message type %d" % msg_type)
    if body_len & 0x80000000:
        raise HeaderError(ERR_LENGTH, "body length overflow 0x%08X" % body_len)
    return h


def pad16(message: bytes) -> bytes:
    """Zero padding up to the next multiple of 16 (none when already aligned)."""
    return message + bytes((-len(message)) % 16)


def build_packet(cipher, long_form: bool, crypt: int, msg_type: int, trans_id: int,
                 message: bytes, peer_type: int = 0, peer_id: bytes = b"",
                 domain_road: int = 0, addr_block: bytes = b"") -> bytes:
    """A complete message packet; the message normally carries its own NUL."""
    body = pad16(addr_block + message)
    if crypt:
        body = cipher.encrypt(crypt, body)
    h = Header(long_form=long_form, crypt=crypt, pkt_type=PKT_MESSAGE, msg_type=msg_type,
               trans_id=trans_id, body_len=len(body), peer_type=peer_type,
               peer_id=peer_id, domain_road=domain_road,
               body_offset=len(addr_block) if not long_form else 0)
    return h.encode() + body


def keepalive(long_form: bool) -> bytes:
    return Header(long_form=long_form, pkt_type=PKT_KEEPALIVE).encode()


def addr_block(peer_type: int, peer_id: bytes, domain_road: int = 0) -> bytes:
    """The 52-byte block a 24-byte-form sender puts before the message to name a peer."""
    return struct.pack(">BBH", peer_type, domain_road, 0) + peer_id_field(peer_id)


def open_body(cipher, h: Header, body: bytes) -> bytes:
    """Decrypt a received body after the block-length check; -207 on a bad length."""
    if h.crypt == 1 and len(body) % 8:
        raise HeaderError(ERR_BLOCKLEN, "invalid length %d for DES" % len(body))
    if h.crypt in (2, 3) and len(body) % 16:
        raise HeaderError(ERR_BLOCKLEN, "invalid length %d for CtrlFlag %d" % (len(body), h.crypt))
    plain = cipher.decrypt(h.crypt, body) if h.crypt else bytes(body)
    if not h.long_form and h.body_offset:
        plain = plain[h.body_offset:]
    return plain


def message_text(plain: bytes) -> bytes:
    """The message up to its first NUL (a body without NUL is taken whole)."""
    return plain.split(b"\0", 1)[0]
