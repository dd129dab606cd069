"""Streams whose sequence parameter sets say other than the encoder wrote: one field of
every SPS rewritten, or the SPS cut short after it. FFmpeg's trace_headers locates the field
(its bit position in the NAL unit without emulation prevention bytes, and its coded bits),
so that nothing here knows the syntax but Exp-Golomb codes.

  rewrite_sps(path, codec, field, value)   the stream's bytes, every SPS's `field` set to
                                           `value` (an Exp-Golomb code, or for a flag 0/1)
  rewrite_sps(path, codec, field, 0, cut=True)  ... and the SPS ending after that field
  sps_field(path, codec, field)            the field's value as FFmpeg reads it

Run standalone: /usr/bin/python3 parameter_sets.py STREAM h264|h265 FIELD VALUE OUT
"""
import re
import subprocess
import sys

import clips

_TRACE = re.compile(r"^\[trace_headers[^\]]*\]\s+(\d+)\s+(\S+)\s+([01]+)\s+=\s+(-?\d+)")


def _trace(path, codec):
    """[(position, name, bits, value)] of the stream's first SPS, in the order FFmpeg reads them."""
    fmt = "h264" if codec == "h264" else "hevc"
    out = subprocess.run([clips.FFMPEG, "-hide_banner", "-f", fmt, "-i", path, "-c", "copy", "-bsf:v",
                          "trace_headers", "-f", "null", "-"], capture_output=True, text=True,
                         stdin=subprocess.DEVNULL).stderr
    fields, inside = [], False
    for line in out.splitlines():
        if line.endswith("Sequence Parameter Set"):
            if fields:
                break
            inside = True
            continue
        if inside:
            m = _TRACE.match(line)
            if m:
                fields.append((int(m.group(1)), m.group(2), m.group(3), int(m.group(4))))
            elif fields:
                break
    return fields


def sps_field(path, codec, field):
    for _, name, _, value in _trace(path, codec):
        if name == field:
            return value
    raise KeyError(field)


def _ue(value):
    code = bin(value + 1)[2:]
    return "0" * (len(code) - 1) + code


def _unescape(nal):
    out, zeros = bytearray(), 0
    for b in nal:
        if zeros >= 2 and b == 3:
            zeros = 0
            continue
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def _escape(rbsp):
    out, zeros = bytearray(), 0
    for b in rbsp:
        if zeros >= 2 and b <= 3:
            out.append(3)
            zeros = 0
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def _rewritten(nal, position, old_bits, new_bits, cut):
    bits = "".join(format(b, "08b") for b in _unescape(nal))
    if bits[position:position + len(old_bits)] != old_bits:
        raise ValueError("the SPS does not hold the traced field")
    payload = bits.rstrip("0")[:-1]  # without the stop bit and the alignment
    tail = "" if cut else payload[position + len(old_bits):]
    out = payload[:position] + new_bits + tail + "1"
    out += "0" * (-len(out) % 8)
    return _escape(bytes(int(out[i:i + 8], 2) for i in range(0, len(out), 8)))


def rewrite_sps(path, codec, field, value, cut=False):
    data = open(path, "rb").read()
    trace = [f for f in _trace(path, codec) if f[1] == field]
    if not trace:
        raise KeyError(field)
    position, _, old_bits, _ = trace[0]
    new_bits = str(value) if len(old_bits) == 1 and field.endswith("flag") else _ue(value)
    out, last = bytearray(), 0
    for begin, end in clips.split_nal_units(data):
        nal = data[begin:end]
        is_sps = (nal[0] & 0x1F) == 7 if codec == "h264" else ((nal[0] >> 1) & 0x3F) == 33
        if is_sps:
            out += data[last:begin] + _rewritten(nal, position, old_bits, new_bits, cut)
            last = end
    out += data[last:]
    return bytes(out)


if __name__ == "__main__":
    stream, codec, field, value, out_path = sys.argv[1:6]
    with open(out_path, "wb") as f:
        f.write(rewrite_sps(stream, codec, field, int(value)))
