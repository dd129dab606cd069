"""Media audio frames of every codec the recorders read, made at test time from a sine by
tools other than our own code: Debian's ffmpeg (G.711 A-law and mu-law, AAC-LC in ADTS,
Opus) and opencore-amr's encoder through ctypes (AMR-NB MR515; Debian's ffmpeg has no AMR
encoder). Each maker returns the frames and the 16-bit PCM they were coded from.

Timestamps are milliseconds of the sender's clock (what the recorders read), advancing by
each frame's real duration from first_ts; seconds (the wall clock) follow first_ts.

Run standalone: /usr/bin/python3 audio_clips.py --codec g711a --out DIR
"""

import argparse
import ctypes
import os
import struct
import subprocess
import tempfile

import frames

FFMPEG = "/usr/bin/ffmpeg"

# Part of the frame format: name -> (codec value, sub-frame size, PCM bytes per sub-frame,
# sub-frames per packet).
FIXED = {
    "g711a": (3, 488, 960, 1),
    "g711u": (4, 488, 960, 1),
    "amr": (5, 18, 320, 3),
}


def _ffmpeg(args, **kw):
    return subprocess.run([FFMPEG, "-hide_banner", "-loglevel", "error", "-y"] + args, check=True,
                          stdin=subprocess.DEVNULL, **kw)


def tone(frequency, rate, seconds):
    """A sine of the given frequency as 16-bit mono little-endian PCM."""
    out = _ffmpeg(["-f", "lavfi", "-i", f"sine=frequency={frequency}:sample_rate={rate}:duration={seconds}",
                   "-ac", "1", "-f", "s16le", "-"], stdout=subprocess.PIPE).stdout
    return out


def _coded(pcm, rate, codec, fmt, extra=()):
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "in.raw")
        with open(src, "wb") as f:
            f.write(pcm)
        return _ffmpeg(["-f", "s16le", "-ar", str(rate), "-ac", "1", "-i", src, "-c:a", codec, *extra, "-f", fmt,
                        "-"], stdout=subprocess.PIPE).stdout


def _seconds(first_seconds, ts, first_ts):
    return (first_seconds + (ts - first_ts) // 1000) & 0xFFFFFFFF


def _fixed_frames(payloads, name, first_ts, first_seconds, pcm, step_ms):
    codec, size, pcm_bytes, per = FIXED[name]
    out, ts, at = [], first_ts, 0
    samples = pcm_bytes // 2
    for i in range(0, len(payloads) - per + 1, per):
        body = b"".join(struct.pack("<B3x", codec) + p for p in payloads[i:i + per])
        chunk = struct.unpack_from("<%dh" % (samples * per), pcm, at * 2) if len(pcm) >= (at + samples * per) * 2 else []
        vol = frames.volume_byte(chunk)
        out.append(frames.MEDIA_HEAD.pack(_seconds(first_seconds, ts, first_ts), ts & 0xFFFFFFFF, 1)
                   + frames.AUDIO_HEAD.pack(size, 1, 16, 80, per, 1, pcm_bytes, vol) + body)
        at += samples * per
        ts += step_ms
    return out


def g711_frames(pcm, law="a", first_ts=0, first_seconds=0):
    """60-ms frames of one voice frame each (A-law codec 3, mu-law codec 4), 8 kHz PCM in."""
    coded = _coded(pcm, 8000, "pcm_alaw" if law == "a" else "pcm_mulaw", "alaw" if law == "a" else "mulaw")
    voice = [struct.pack("<HH", 0x0100, 240) + coded[i:i + 480] for i in range(0, len(coded) - 479, 480)]
    return _fixed_frames(voice, "g711" + law, first_ts, first_seconds, pcm, 60)


class _AmrEncoder:
    MR515 = 1

    def __init__(self):
        self.lib = ctypes.CDLL("libopencore-amrnb.so.0")
        self.lib.Encoder_Interface_init.restype = ctypes.c_void_p
        self.lib.Encoder_Interface_init.argtypes = [ctypes.c_int]
        self.lib.Encoder_Interface_exit.argtypes = [ctypes.c_void_p]
        self.lib.Encoder_Interface_Encode.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p,
                                                      ctypes.c_void_p, ctypes.c_int]
        self.state = self.lib.Encoder_Interface_init(0)

    def encode(self, samples160):
        speech = (ctypes.c_short * 160)(*samples160)
        out = (ctypes.c_ubyte * 64)()
        n = self.lib.Encoder_Interface_Encode(self.state, self.MR515, speech, out, 0)
        return bytes(out[:n])

    def close(self):
        self.lib.Encoder_Interface_exit(self.state)


def amr_frames(pcm, first_ts=0, first_seconds=0):
    """60-ms frames of three MR515 storage-format frames (1 + 13 bytes each), 8 kHz PCM in."""
    enc = _AmrEncoder()
    try:
        samples = struct.unpack("<%dh" % (len(pcm) // 2), pcm)
        coded = [enc.encode(samples[i:i + 160]) for i in range(0, len(samples) - 159, 160)]
    finally:
        enc.close()
    assert all(len(c) == 14 for c in coded), "MR515 storage frames are 14 bytes"
    return _fixed_frames(coded, "amr", first_ts, first_seconds, pcm, 60)


def adts_split(data):
    out, at = [], 0
    while at + 7 <= len(data):
        if data[at] != 0xFF or (data[at + 1] & 0xF6) != 0xF0:
            raise ValueError("not an ADTS header at %d" % at)
        length = ((data[at + 3] & 3) << 11) | (data[at + 4] << 3) | (data[at + 5] >> 5)
        out.append(data[at:at + length])
        at += length
    return out


def aac_frames(pcm, rate, first_ts=0, first_seconds=0):
    """AAC-LC frames (codec 6, variable form, one ADTS frame per item and per media frame)
    from PCM at rate, each 1024 samples."""
    adts = adts_split(_coded(pcm, rate, "aac", "adts", ("-b:a", "64k")))
    out = []
    for i, a in enumerate(adts):
        ts = first_ts + i * 1024 * 1000 // rate
        f = frames.variable_audio_frame([a], 6, _seconds(first_seconds, ts, first_ts), ts & 0xFFFFFFFF,
                                        size_field=1536, pcm_bytes=2048, rate_div100=rate // 100)
        out.append(f)
    return out


def ogg_packets(data):
    """The packets of an Ogg stream (one logical stream), in order."""
    packets, at, cur = [], 0, b""
    while at + 27 <= len(data):
        if data[at:at + 4] != b"OggS":
            raise ValueError("not an Ogg page at %d" % at)
        segments = data[at + 26]
        table = data[at + 27:at + 27 + segments]
        at += 27 + segments
        for lace in table:
            cur += data[at:at + lace]
            at += lace
            if lace < 255:
                packets.append(cur)
                cur = b""
    return packets


def opus_frames(pcm16k, first_ts=0, first_seconds=0):
    """20-ms Opus frames (codec 12, one item) of 16 kHz mono PCM, as the Opus writer frames
    them: size field 1500, PCM bytes 640, rate 160."""
    ogg = _coded(pcm16k, 16000, "libopus", "ogg", ("-ar", "16000", "-frame_duration", "20", "-b:a", "32k"))
    packets = [p for p in ogg_packets(ogg) if not p.startswith(b"OpusHead") and not p.startswith(b"OpusTags")]
    out = []
    for i, p in enumerate(packets):
        ts = first_ts + 20 * i
        out.append(frames.variable_audio_frame([p], 12, _seconds(first_seconds, ts, first_ts), ts & 0xFFFFFFFF,
                                               size_field=1500, pcm_bytes=640, rate_div100=160))
    return out


def make(codec, frequency=440, seconds=2, first_ts=0, first_seconds=0):
    """(frames, rate of the PCM, PCM) for a codec name: g711a, g711u, amr, aac8, aac16,
    aac48, opus."""
    if codec in ("g711a", "g711u", "amr"):
        pcm = tone(frequency, 8000, seconds)
        f = g711_frames(pcm, codec[-1], first_ts, first_seconds) if codec != "amr" else \
            amr_frames(pcm, first_ts, first_seconds)
        return f, 8000, pcm
    if codec.startswith("aac"):
        rate = int(codec[3:]) * 1000
        pcm = tone(frequency, rate, seconds)
        return aac_frames(pcm, rate, first_ts, first_seconds), rate, pcm
    if codec == "opus":
        pcm = tone(frequency, 16000, seconds)
        return opus_frames(pcm, first_ts, first_seconds), 16000, pcm
    raise ValueError(codec)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--codec", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    fr, rate, _ = make(args.codec)
    os.makedirs(args.out, exist_ok=True)
    frames.write_records(os.path.join(args.out, args.codec + ".frames"), fr)
    print(len(fr), "frames at", rate, "Hz")
