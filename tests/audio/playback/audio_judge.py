"""What the decode-and-play checks and benchmarks share: reading the speaker file, the
player's DC-offset removal (from its definition), alignment, SNR and tone measurements,
and the containers that let ffmpeg decode our payloads on its own (Ogg Opus, AMR storage)."""
import struct

import numpy as np


class DcFilter:
    """Block means through a 1000-value moving average whose first value fills the window;
    every block loses the average, saturated to 16 bits."""

    def __init__(self):
        self.window = None

    def rearm(self):
        self.window = None

    def block(self, x):
        x = x.astype(np.int64)
        mean = int(np.trunc(x.sum() / len(x)))        # C division: toward zero
        mean = ((mean + 32768) & 0xFFFF) - 32768         # to 16 bits
        if self.window is None:
            self.window = [mean] * 1000
            offset = mean
        else:
            self.window.pop(0)
            self.window.append(mean)
            offset = int(np.trunc(sum(self.window) / 1000))
        return np.clip(x - offset, -32768, 32767)

    def run(self, signal, block):
        return np.concatenate([self.block(signal[at:at + block]) for at in range(0, len(signal), block)])


def align(ref, got, max_lag=4096):
    """The lag of `got` against `ref` (got[i + lag] ~ ref[i]) with the best correlation."""
    n = min(len(ref), len(got)) - max_lag
    if n <= 0:
        return 0
    best, best_lag = -np.inf, 0
    r = ref[:n].astype(np.float64)
    for lag in range(-max_lag, max_lag + 1):
        lo = max(0, -lag)
        a = r[lo:n - max_lag]
        b = got[lo + lag:lo + lag + len(a)].astype(np.float64)
        c = float(np.dot(a, b))
        if c > best:
            best, best_lag = c, lag
    return best_lag


def snr_db(ref, got, lag=0):
    """SNR of `got` (shifted by lag) against `ref` over their common part."""
    lo = max(0, -lag)
    n = min(len(ref) - lo, len(got) - lo - lag)
    a = ref[lo:lo + n].astype(np.float64)
    b = got[lo + lag:lo + lag + n].astype(np.float64)
    noise = np.sum((a - b) ** 2)
    return float("inf") if noise == 0 else 10 * np.log10(np.sum(a ** 2) / noise)


def tone(x, rate):
    """Frequency (Hz, interpolated FFT peak under a Hann window) and RMS level (dBFS)."""
    x = x.astype(np.float64)
    w = np.hanning(len(x))
    spectrum = np.abs(np.fft.rfft(x * w, 8 * len(x)))
    k = int(np.argmax(spectrum[1:])) + 1
    a, b, c = np.log(spectrum[k - 1:k + 2])
    k += 0.5 * (a - c) / (a - 2 * b + c)
    freq = k * rate / (8 * len(x))
    level = 20 * np.log10(np.sqrt(np.mean(x ** 2)) / 32768)
    return freq, level


def _ogg_crc(data):
    crc = 0
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
    return crc


def _ogg_page(payload_packets, serial, seq, granule, flags):
    lacing = b""
    for p in payload_packets:
        lacing += b"\xff" * (len(p) // 255) + bytes([len(p) % 255])
    head = struct.pack("<4sBBqIII", b"OggS", 0, flags, granule, serial, seq, 0) + bytes([len(lacing)]) + lacing
    page = head + b"".join(payload_packets)
    crc = _ogg_crc(page)
    return page[:22] + struct.pack("<I", crc) + page[26:]


def ogg_opus(packets, rate=16000, samples_per_packet=320):
    """An Ogg Opus stream of mono packets, pre-skip 0 (ffmpeg then keeps every sample, as
    the decoder set does)."""
    serial = 0x7477
    head = b"OpusHead" + struct.pack("<BBHIhB", 1, 1, 0, rate, 0, 0)
    tags = b"OpusTags" + struct.pack("<I", 2) + b"tw" + struct.pack("<I", 0)
    pages = [_ogg_page([head], serial, 0, 0, 2), _ogg_page([tags], serial, 1, 0, 0)]
    granule_step = samples_per_packet * 48000 // rate
    for i, p in enumerate(packets):
        last = i == len(packets) - 1
        pages.append(_ogg_page([p], serial, i + 2, (i + 1) * granule_step, 4 if last else 0))
    return b"".join(pages)


def amr_storage(frames):
    """AMR-NB storage-format file: magic, then the frames as they are."""
    return b"#!AMR\n" + b"".join(frames)


def adts_frames(data):
    """Cuts an ADTS stream into its frames (headers included)."""
    out, at = [], 0
    while at + 7 <= len(data):
        if data[at] != 0xFF or data[at + 1] & 0xF0 != 0xF0:
            raise ValueError("lost ADTS sync at %d" % at)
        n = ((data[at + 3] & 3) << 11) | (data[at + 4] << 3) | (data[at + 5] >> 5)
        out.append(data[at:at + n])
        at += n
    return out
