"""Encoded test audio made at test time, independently of the project's code: G.711 A-law
and mu-law voice frames (ffmpeg), AMR-NB MR515 storage-format frames (opencore-amr's own
encoder through ctypes: Debian's ffmpeg has no AMR encoder), AAC-LC ADTS frames (ffmpeg),
and A-law tone, noise and silence from sox's synth. Also what the checks need: the codec
containers ffmpeg reads back, a tone's frequency, and the A-law expansion.

Voice frames are what the producer is given for G.711: a 4-byte head (u16 0x0100, u16 the
coded length in 16-bit words) and the coded bytes.
"""
import ctypes
import math
import struct
import subprocess

FFMPEG = "/usr/bin/ffmpeg"
SOX = "/usr/bin/sox"
RATE = 8000


def _run(args, stdin=None):
    return subprocess.run(args, check=True, capture_output=True, input=stdin).stdout


def sine_pcm(frequency=440, seconds=2.0, rate=RATE):
    """16-bit little-endian mono PCM of a sine (ffmpeg's lavfi source)."""
    return _run([FFMPEG, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                 "sine=frequency=%g:sample_rate=%d:duration=%g" % (frequency, rate, seconds),
                 "-ac", "1", "-f", "s16le", "-"])


def g711(pcm, law="alaw"):
    """Raw G.711 bytes of 8 kHz s16le PCM; law "alaw" or "mulaw"."""
    return _run([FFMPEG, "-hide_banner", "-loglevel", "error", "-f", "s16le", "-ar", str(RATE), "-ac", "1",
                 "-i", "-", "-c:a", "pcm_" + law, "-f", law, "-"], stdin=pcm)


def voice_frames(coded, samples=480):
    """Voice frames of `samples` coded bytes each (60 ms for G.711); the tail is left."""
    return [struct.pack("<HH", 0x0100, samples // 2) + coded[at:at + samples]
            for at in range(0, len(coded) - samples + 1, samples)]


def amr_frames(pcm):
    """MR515 storage-format frames (14 bytes each) of 8 kHz s16le PCM, 160 samples apiece."""
    lib = ctypes.CDLL("libopencore-amrnb.so.0")
    lib.Encoder_Interface_init.restype = ctypes.c_void_p
    lib.Encoder_Interface_init.argtypes = [ctypes.c_int]
    lib.Encoder_Interface_Encode.restype = ctypes.c_int
    lib.Encoder_Interface_Encode.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_short),
                                             ctypes.POINTER(ctypes.c_ubyte), ctypes.c_int]
    lib.Encoder_Interface_exit.argtypes = [ctypes.c_void_p]
    mr515 = 1
    state = lib.Encoder_Interface_init(0)
    out = []
    try:
        for at in range(0, len(pcm) - 320 + 1, 320):
            speech = (ctypes.c_short * 160).from_buffer_copy(pcm[at:at + 320])
            buf = (ctypes.c_ubyte * 64)()
            n = lib.Encoder_Interface_Encode(state, mr515, speech, buf, 0)
            out.append(bytes(buf[:n]))
    finally:
        lib.Encoder_Interface_exit(state)
    return out


def amr_file(frames):
    """An AMR storage file ffmpeg reads: the magic line and the frames."""
    return b"#!AMR\n" + b"".join(frames)


def aac_frames(pcm, rate=RATE):
    """AAC-LC ADTS frames (each with its header) of s16le mono PCM at `rate`."""
    adts = _run([FFMPEG, "-hide_banner", "-loglevel", "error", "-f", "s16le", "-ar", str(rate), "-ac", "1",
                 "-i", "-", "-c:a", "aac", "-b:a", "32k", "-f", "adts", "-"], stdin=pcm)
    frames, at = [], 0
    while at + 7 <= len(adts):
        if adts[at] != 0xFF or adts[at + 1] & 0xF0 != 0xF0:
            raise ValueError("no ADTS sync at %d" % at)
        length = ((adts[at + 3] & 3) << 11) | (adts[at + 4] << 3) | (adts[at + 5] >> 5)
        frames.append(adts[at:at + length])
        at += length
    return frames


def sox_alaw(kind, seconds=1.0):
    """Raw A-law of sox's synth: "tone" (440 Hz sine), "noise" (white) or "silence"."""
    synth = {"tone": ["synth", str(seconds), "sine", "440"], "noise": ["synth", str(seconds), "whitenoise", "vol", "0.5"],
             "silence": ["trim", "0", str(seconds)]}[kind]
    src = ["-n"] if kind != "silence" else ["-r", str(RATE), "-c", "1", "-n"]
    return _run([SOX, "-q", *(["-r", str(RATE), "-c", "1"] if kind != "silence" else []), *src,
                 "-t", "al", "-r", str(RATE), "-c", "1", "-", *synth])


def decode_to_pcm(path, fmt=None, rate=None):
    """s16le mono 8 kHz PCM of a file through ffmpeg's own decoders."""
    args = [FFMPEG, "-hide_banner", "-loglevel", "error"]
    if fmt:
        args += ["-f", fmt]
    if rate:
        args += ["-ar", str(rate), "-ac", "1"]
    return _run(args + ["-i", path, "-f", "s16le", "-ac", "1", "-ar", str(RATE), "-"])


def samples(pcm):
    return struct.unpack("<%dh" % (len(pcm) // 2), pcm[:len(pcm) // 2 * 2])


def tone_frequency(pcm, rate=RATE, skip=800):
    """Frequency of a tone from its rising zero crossings, counted where the signal is loud
    (above a quarter of its peak) after the first `skip` samples, where codecs start up;
    0 for silence."""
    s = samples(pcm)[skip:]
    peak = max((abs(v) for v in s), default=0)
    loud = [i for i, v in enumerate(s) if abs(v) > peak // 4]
    if not loud or peak < 64:
        return 0.0
    s = s[loud[0]:loud[-1] + 1]
    crossings = [i for i in range(1, len(s)) if s[i - 1] < 0 <= s[i]]
    if len(crossings) < 3:
        return 0.0
    return (len(crossings) - 1) * rate / (crossings[-1] - crossings[0])


def rms(pcm):
    s = samples(pcm)
    return math.sqrt(sum(v * v for v in s) / len(s)) if s else 0.0


def alaw_expand(code):
    """G.711 A-law to a 16-bit sample (the standard's table)."""
    a = code ^ 0x55
    t = (a & 0x0F) << 4
    seg = (a & 0x70) >> 4
    if seg == 0:
        t += 8
    elif seg == 1:
        t += 0x108
    else:
        t = (t + 0x108) << (seg - 1)
    return t if a & 0x80 else -t
