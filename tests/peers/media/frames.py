"""Media frame heads and the media channel's packets, written from the format's own
description (little-endian heads; the packet header's length big-endian). Used to check
the C++ readers and writers from the outside."""

import struct

MEDIA_HEAD = struct.Struct("<IIB3x")                 # seconds, timestamp, key
VIDEO_HEAD = struct.Struct("<HHHBx4x4xBB2x4x4x")     # width, height, producer, rate, codec, flags
AUDIO_HEAD = struct.Struct("<HBBHHHHB3x")            # size, channels, bits, rate/100, count, producer, pcm, volume
GPS_HEAD = struct.Struct("<IiiHHhB5xf4x")
PACKET_HEAD = struct.Struct(">BBBBBxH")
FRAME_HEAD = struct.Struct("<HHxxxB")

# name: (codec value, sub-frame size, PCM bytes per sub-frame, sub-frames per packet)
AUDIO_CODECS = {
    "G711A": (3, 488, 960, 1),
    "G711A10": (8, 88, 160, 9),
}


def video_frame(picture, seconds, timestamp, key, width, height, codec, producer=1, rate=30, flags=0):
    return (MEDIA_HEAD.pack(seconds, timestamp, 1 if key else 0)
            + VIDEO_HEAD.pack(width, height, producer, rate, codec, flags) + picture)


def parse_video_frame(frame):
    if len(frame) < 40:
        raise ValueError("short video frame")
    seconds, ts, key = MEDIA_HEAD.unpack_from(frame, 0)
    w, h, pid, rate, codec, flags = VIDEO_HEAD.unpack_from(frame, 12)
    return dict(seconds=seconds, ts=ts, key=key, width=w, height=h, producer=pid, rate=rate,
                codec=codec, flags=flags, picture=frame[40:])


def volume_byte(samples):
    peak = max((abs(s) for s in samples), default=0)
    return min(peak >> 5, 255)


def g711a_frames(alaw, pcm, name="G711A", seconds=0, first_ts=0):
    """Whole fixed-form frames of A-law voice frames; the tail that fills no packet is left."""
    codec, size, pcm_bytes, per = AUDIO_CODECS[name]
    samples_per_sub = pcm_bytes // 2
    step = pcm_bytes * 1000 // 64000 * per
    frames, ts, at = [], first_ts, 0
    while at + samples_per_sub * per <= len(alaw):
        body = b""
        for i in range(per):
            coded = alaw[at + i * samples_per_sub: at + (i + 1) * samples_per_sub]
            voice = struct.pack("<HH", 0x0100, len(coded) // 2) + coded
            assert len(voice) == size - 4
            body += struct.pack("<B3x", codec) + voice
        vol = volume_byte(pcm[at: at + samples_per_sub * per])
        frames.append(MEDIA_HEAD.pack(seconds, ts, 1)
                      + AUDIO_HEAD.pack(size, 1, 16, 80, per, 1, pcm_bytes, vol) + body)
        at += samples_per_sub * per
        ts = (ts + step) & 0xFFFFFFFF
    return frames


def variable_audio_frame(payloads, codec, seconds=0, timestamp=0, size_field=1500, pcm_bytes=640,
                         rate_div100=160, volume=0):
    """Count 0: one item per payload, {u16 4 + length, u16 0}, codec byte and 3 zeros.
    Opus writers put one item and size field 1500; the producer's AAC 1536 and 2048."""
    body = b"".join(struct.pack("<HHB3x", 4 + len(p), 0, codec) + p for p in payloads)
    return (MEDIA_HEAD.pack(seconds, timestamp, 1)
            + AUDIO_HEAD.pack(size_field, 1, 16, rate_div100, 0, 1, pcm_bytes, volume) + body)


def parse_audio_frame(frame):
    seconds, ts, key = MEDIA_HEAD.unpack_from(frame, 0)
    size, ch, bits, rate, count, pid, pcm, vol = AUDIO_HEAD.unpack_from(frame, 12)
    subs = []
    for i in range(count):
        at = 28 + i * size
        if at + size > len(frame):
            raise ValueError("sub-frame past the end")
        tag, words = struct.unpack_from("<HH", frame, at + 4)
        assert tag == 0x0100
        subs.append((frame[at], frame[at + 8: at + 8 + words * 2]))
    return dict(seconds=seconds, ts=ts, key=key, size=size, count=count, pcm=pcm, volume=vol, subs=subs)


def gps_frame(seconds, fix_time, lon, lat, bearing, speed, altitude, typ, distance):
    t = lambda v: int(v)  # truncation toward zero
    return (MEDIA_HEAD.pack(seconds, 0, 1)
            + GPS_HEAD.pack(fix_time, t(lon * 1e7), t(lat * 1e7), t(bearing * 100) & 0xFFFF,
                            t(speed * 10) & 0xFFFF, t(altitude), typ, distance))


# --- media channel packets -------------------------------------------------------------

def packetize(frame, frame_type, number):
    """The packets of one frame on a TCP channel (raw for frame type 4)."""
    key = 1 if frame[8] else 0
    if frame_type == 4:
        stream, ptype = frame[12:], 11
        if len(stream) > 1392:
            raise ValueError("raw frame over one packet")
    else:
        stream, ptype = struct.pack("<HHxxxB", 0xFFFF, number, frame_type) + frame, 10
    packets = []
    for at in range(0, len(stream), 1392):
        piece = stream[at: at + 1392]
        packets.append(PACKET_HEAD.pack(2, ptype, 1 if at == 0 else 0,
                                        1 if at + len(piece) == len(stream) else 0, key, len(piece)) + piece)
    return packets


def reassemble(stream):
    """Frames out of a TCP packet stream: [(type, number, key, frame)], None for an end
    of stream; keepalives and messages are skipped."""
    frames, at, buf, started = [], 0, b"", False
    while at < len(stream):
        version, ptype, first, last, key, length = PACKET_HEAD.unpack_from(stream, at)
        payload = stream[at + 8: at + 8 + length]
        if version != 2 or length > 1400 or len(payload) != length:
            raise ValueError("bad packet at %d" % at)
        at += 8 + length
        if ptype == 0:
            continue
        if length == 0:
            frames.append(None)
            buf, started = b"", False
            continue
        if ptype == 1:
            continue
        if ptype == 11:
            frames.append((4, 0, 1, MEDIA_HEAD.pack(struct.unpack_from("<I", payload)[0], 0, 1) + payload))
            continue
        if first:
            buf, started = b"", True
        if not started:
            raise ValueError("piece without first")
        buf += payload
        if last:
            _, number, ftype = FRAME_HEAD.unpack_from(buf, 0)
            frames.append((ftype, number, 1 if buf[16] else 0, buf[8:]))
            started = False
    return frames


# --- UDP datagrams ---------------------------------------------------------------------

def _payload_stream(frame, frame_type, number):
    if frame_type == 4:
        return frame[12:], 11
    return struct.pack("<HHxxxB", 0xFFFF, number, frame_type) + frame, 10


def udd1(session, frame, frame_type, number):
    """One whole frame in one "UDD1" datagram (at most 1300 bytes)."""
    stream, ptype = _payload_stream(frame, frame_type, number)
    d = b"UDD1" + struct.pack(">I", session) + PACKET_HEAD.pack(2, ptype, 1, 1, 1 if frame[8] else 0, len(stream)) + stream
    if len(d) > 1300:
        raise ValueError("frame over one datagram")
    return d


def udd2(session, frame, frame_type, number, seq):
    """The numbered "UDD2" pieces of one frame (at most 1400 bytes each); returns
    (datagrams, next sequence number)."""
    stream, ptype = _payload_stream(frame, frame_type, number)
    out = []
    for at in range(0, len(stream), 1380):
        piece = stream[at: at + 1380]
        out.append(b"UDD2" + struct.pack(">I", session) + struct.pack("<Hxx", seq)
                   + PACKET_HEAD.pack(2, ptype, 1 if at == 0 else 0, 1 if at + len(piece) == len(stream) else 0,
                                      1 if frame[8] else 0, len(piece)) + piece)
        seq = (seq + 1) & 0xFFFF
    return out, seq


def parse_datagram(d):
    """{'tag', 'session', 'seq', 'header', 'payload'}; header (version, type, first, last,
    key, length) for "UDD1" and "UDD2"."""
    tag, (session,) = d[:4].decode("latin-1"), struct.unpack_from(">I", d, 4)
    out = {"tag": tag, "session": session, "seq": None, "header": None, "payload": d[8:]}
    if tag == "UDD1":
        out["header"], out["payload"] = PACKET_HEAD.unpack_from(d, 8), d[16:]
    elif tag == "UDD2":
        out["seq"] = struct.unpack_from("<H", d, 8)[0]
        out["header"], out["payload"] = PACKET_HEAD.unpack_from(d, 12), d[20:]
    return out


def write_records(path, records):
    with open(path, "wb") as f:
        for r in records:
            f.write(struct.pack("<I", len(r)) + r)


def read_records(path):
    out = []
    with open(path, "rb") as f:
        data = f.read()
    at = 0
    while at < len(data):
        (n,) = struct.unpack_from("<I", data, at)
        out.append(data[at + 4: at + 4 + n])
        at += 4 + n
    return out


def fnv1a(data):
    h = 0x811C9DC5
    for b in data:
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return h
