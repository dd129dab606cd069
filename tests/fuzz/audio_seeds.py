"""Writes seed inputs for the audio fuzz targets: frames of every built-in codec shape and
AAC streams made by ffmpeg at run time. Usage: audio_seeds.py <frame seeds dir> <aac seeds dir>"""
import os
import struct
import subprocess
import sys
import tempfile


def frame(sub_size, count, pcm, codec, payloads, producer=1):
    head = struct.pack("<IIB3x", 1, 2, 1) + struct.pack("<HBBHHHHB3x", sub_size, 1, 16, 80, count, producer, pcm, 0)
    body = b"".join(bytes([codec, 0, 0, 0]) + p for p in payloads)
    return head + body


def items(pcm, codec, payloads):
    head = frame(1536, 0, pcm, codec, [])
    return head + b"".join(struct.pack("<HH", len(p) + 4, 0) + bytes([codec, 0, 0, 0]) + p for p in payloads)


def main():
    frames_dir, aac_dir = sys.argv[1:3]
    voice = lambda n: struct.pack("<HH", 0x0100, n // 2) + bytes((i * 37) & 0xFF for i in range(n))
    with tempfile.TemporaryDirectory() as tmp:
        aac = os.path.join(tmp, "a.aac")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "sine=frequency=500:sample_rate=16000:duration=0.3", "-c:a", "aac", "-f", "adts", aac],
                       check=True)
        stream = open(aac, "rb").read()
    adts = []
    at = 0
    while at + 7 <= len(stream):
        n = ((stream[at + 3] & 3) << 11) | (stream[at + 4] << 3) | (stream[at + 5] >> 5)
        adts.append(stream[at:at + n])
        at += n
    seeds = {
        "g711a": frame(488, 1, 960, 3, [voice(480)]),
        "adpcm10": frame(52, 9, 160, 7, [voice(44)] * 9),
        "amr": frame(18, 3, 320, 5, [bytes([0x0C]) + bytes(13)] * 3),
        "pcm": frame(36, 2, 0, 2, [bytes(32)] * 2),
        "aac": items(2048, 6, adts[2:4]),
        "opus": items(640, 12, [bytes([0x48, 0x01, 0x02, 0x03])]),
    }
    for name, data in seeds.items():
        for speed in range(3):
            open(os.path.join(frames_dir, "%s_%d" % (name, speed)), "wb").write(bytes([speed]) + data)
    open(os.path.join(aac_dir, "adts"), "wb").write(b"".join(adts[:6]))
    open(os.path.join(aac_dir, "junk_adts"), "wb").write(b"\x00\x12\xff" + b"".join(adts[:3]))


if __name__ == "__main__":
    main()
