"""Recording and snapshots through libBelmar.so, judged by real tools: ffprobe and ffmpeg for
the AVI files and the JPEG, Pillow for the BMP, xml.etree for the .lfi side files.

  test_belmar_record.py BELMAR_PUMP
"""

import math
import os
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "recorder"))
import recmedia as rm  # noqa: E402
from recmedia import check  # noqa: E402

from PIL import Image  # noqa: E402

PUID, RES_TYPE, RES_IDX = "151000000000123", "IV", 1


# --- the pump tool's script ---------------------------------------------------------------

def V(f): return b"V" + f
def R(split, path): return b"R" + struct.pack("<I", split) + path.encode()
def L(puid, idx, typ): return b"L" + struct.pack("<I", idx) + puid.encode() + b"\0" + typ.encode() + b"\0"
def S(path): return b"S" + path.encode()
def D(path): return b"D" + path.encode()
E, Q = b"E", b"Q"


def run(tool, records, tmp):
    script = os.path.join(tmp, "script.records")
    rm.frames.write_records(script, records)
    r = subprocess.run([tool, script], capture_output=True, text=True, timeout=240)
    if r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (tool, r.returncode, r.stderr[-3000:]))
    lines = r.stdout.splitlines()
    return {k: [int(l.split()[1]) for l in lines if l.split()[:1] == [k] and l.split()[1].lstrip("-").isdigit()]
            for k in "RSVA"} | {"done": "done" in lines, "stderr": r.stderr}


# --- judging ------------------------------------------------------------------------------

def lfi_ok(path, what):
    """The side file: parsed by xml.etree with its values, and the template's bytes."""
    raw = open(path, "rb").read()
    root = ET.fromstring(raw)
    vals = {c.tag: c.text for c in root}
    begin, end = int(vals["BeginTime"]), int(vals["EndTime"])
    template = ("<lfi>\r\n\t<PUID>%s</PUID>\r\n\t<ResType>%s</ResType>\r\n\t<ResIdx>%d</ResIdx>\r\n"
                "\t<BeginTime>%d</BeginTime>\r\n\t<EndTime>%d</EndTime>\r\n\t<Session>test</Session>\r\n</lfi>"
                % (PUID, RES_TYPE, RES_IDX, begin, end)).encode()
    ok = (vals["PUID"], vals["ResType"], vals["ResIdx"], vals["Session"]) == (PUID, RES_TYPE, str(RES_IDX), "test")
    check(f"{what}: values read back by xml.etree", ok, str(vals))
    check(f"{what}: the template's bytes", raw == template)
    return begin, end


def source_md5(aus, tmp, hevc):
    src = os.path.join(tmp, "source." + ("hevc" if hevc else "h264"))
    with open(src, "wb") as f:
        f.write(b"".join(a["data"] for a in aus))
    return rm.framemd5(src)


def psnr(a, b):
    mse = sum((x - y) ** 2 for x, y in zip(a, b)) / len(a)
    return 99.0 if mse == 0 else 10 * math.log10(255 * 255 / mse)


# --- the cases ----------------------------------------------------------------------------

def record_h264_with_audio(tool, tmp):
    p = lambda n: os.path.join(tmp, "rec264", n)
    os.makedirs(p(""))
    aus = rm.access_units(rm.clips.make_h264(os.path.join(tmp, "a.h264")), "h264")
    vf = rm.video_frames(aus, 3)
    af, _, _ = rm.audio_clips.make("g711a", 440, 2, rm.FIRST_TS, rm.FIRST_SECONDS)
    # Talk audio begins later: the stream made first is the first audio stream.
    talk, _, _ = rm.audio_clips.make("g711u", 1000, 1, rm.FIRST_TS + 500, rm.FIRST_SECONDS)
    res = run(tool, [L(PUID, RES_IDX, RES_TYPE), R(1000, p("rec.avi"))] + rm.script(vf, af, talk) + [Q, E], tmp)
    check("H.264: Belmar_StartRecord 0", res["R"] == [0], str(res["R"]))
    check("H.264: nothing on stderr", res["stderr"] == "", res["stderr"][-500:])
    avis = sorted(n for n in os.listdir(p("")) if n.endswith(".avi"))
    want = ["rec.avi"] + ["rec_%d.avi" % i for i in range(len(avis) - 1)]
    check("H.264: split by a 1 s period into rec.avi, rec_0.avi, ...", len(avis) >= 2 and avis == sorted(want),
          str(avis))
    ordered = sorted(avis, key=lambda n: (n != "rec.avi", len(n), n))
    # The stream's own audio runs on across each seam. The instance records audio as it
    # plays it, ahead of the pictures: a file's audio may reach past its last picture, and
    # the next file's audio then begins that much after its first picture. Nothing between
    # the two is missing (within one 60 ms block).
    spans = []  # (seconds of pictures, seconds of audio, audio heard from)
    for n in ordered:
        pcm = rm.pcm_of(p(n), "0:a:0")[0]
        onset = next((i for i, x in enumerate(pcm) if abs(x) > 1000), len(pcm)) / 8000
        spans.append((len(rm.framemd5(p(n))) * 0.04, len(pcm) / 8000, onset))
    for k in range(len(ordered) - 1):
        (pictures, audio, _), (_, _, onset) = spans[k], spans[k + 1]
        check(f"H.264 {ordered[k]} to {ordered[k + 1]}: no audio lost at the seam",
              onset <= 0.06 or audio + 0.06 >= pictures + onset, str(spans))
    md5 = []
    for n in ordered:
        st = rm.streams(p(n))
        video = [s for s in st if s["codec_type"] == "video"]
        check(f"H.264 {n}: read by ffprobe, handler H264", video and video[0].get("codec_tag_string") == "H264")
        check(f"H.264 {n}: decodes without a message", rm.decode_errors(p(n)) == "")
        md5 += rm.framemd5(p(n))
        begin, end = lfi_ok(p(n[:-4] + ".lfi"), f"H.264 {n[:-4]}.lfi")
        check(f"H.264 {n[:-4]}.lfi: begin <= end", 0 < begin <= end, "%d %d" % (begin, end))
    check("H.264: the files' pictures together are the source's", md5 == source_md5(aus, tmp, False),
          "%d pictures" % len(md5))
    first = [s for s in rm.streams(p("rec.avi")) if s["codec_type"] == "audio"]
    check("H.264 rec.avi: two pcm_s16le mono streams at 8000 Hz (own audio, talk)",
          [(s["codec_name"], s["sample_rate"], s["channels"]) for s in first] == [("pcm_s16le", "8000", 1)] * 2)
    # Each stream is placed at its first frame's time after the first picture: the talk,
    # 500 ms in, is heard from 500 ms (within one 60 ms block), and holds its tone from there.
    for i, hz, at in ((0, 440, 0.0), (1, 1000, 0.5)):
        pcm = rm.pcm_of(p("rec.avi"), "0:a:%d" % i)[0]
        onset = next((k for k, x in enumerate(pcm) if abs(x) > 1000), len(pcm)) / 8000
        check(f"H.264 rec.avi: audio stream {i} heard from {at} s", abs(onset - at) <= 0.06, "%.3f s" % onset)
        ok, f = rm.is_tone(pcm[int(at * 8000):], 8000, hz)
        check(f"H.264 rec.avi: audio stream {i} holds {hz} Hz", ok, "%.1f" % f)


def record_h265_size_change(tool, tmp):
    p = lambda n: os.path.join(tmp, "rec265", n)
    os.makedirs(p(""))
    big = rm.access_units(rm.clips.make_h265(os.path.join(tmp, "big.h265"), seconds=0.8), "h265")
    small = rm.access_units(rm.clips.make_h265(os.path.join(tmp, "small.h265"), width=160, height=120, seconds=0.8),
                            "h265")
    vf = rm.video_frames(big, 7) + rm.video_frames(small, 7, first_ts=rm.FIRST_TS + 800, width=160, height=120)
    res = run(tool, [R(0, p("cam.avi"))] + [V(f) for f in vf] + [Q, E], tmp)
    check("H.265: Belmar_StartRecord 0", res["R"] == [0])
    check("H.265: a new picture size continues in cam_0.avi", sorted(os.listdir(p(""))) == ["cam.avi", "cam_0.avi"],
          str(sorted(os.listdir(p("")))))
    for n, aus, size in (("cam.avi", big, (320, 240)), ("cam_0.avi", small, (160, 120))):
        v = [s for s in rm.streams(p(n)) if s["codec_type"] == "video"]
        check(f"H.265 {n}: K265 at {size[0]}x{size[1]}",
              v and (v[0].get("codec_tag_string"), v[0]["width"], v[0]["height"]) == ("K265",) + size)
        check(f"H.265 {n}: the source's pictures with the hevc decoder forced",
              rm.framemd5(p(n), "-c:v", "hevc") == source_md5(aus, tmp, True))


def snapshots(tool, tmp):
    p = lambda n: os.path.join(tmp, "shots", n)
    os.makedirs(p(""))
    os.symlink("/dev/full", p("full.jpg"))
    aus = rm.access_units(rm.clips.make_h264(os.path.join(tmp, "s.h264"), seconds=0.4), "h264")
    vf = rm.video_frames(aus, 3)
    records = [L(PUID, RES_IDX, RES_TYPE),
               S(p("a.bmp")), D(p("a.rgb")), V(vf[0]), Q,
               S(p("b.jpg")), D(p("b.rgb")), V(vf[1]), Q,
               S(p("full.jpg")), V(vf[2]), Q,
               S(p("c.png")), S(p("x" * 252 + ".jpg"))] + [V(f) for f in vf[3:]] + [Q]
    res = run(tool, records, tmp)
    check("snapshots: requests answer 0, a failed write included; .png and 256 characters -1",
          res["S"] == [0, 0, 0, -1, -1], str(res["S"]))
    check("snapshots: the process lives through the write to the full device", res["done"])
    bmp = Image.open(p("a.bmp"))
    rgb = open(p("a.rgb"), "rb").read()
    bgr_as_rgb = b"".join(rgb[i:i + 3][::-1] for i in range(0, len(rgb), 3))
    check("BMP: Pillow reads a 320x240 RGB picture", (bmp.format, bmp.mode, bmp.size) == ("BMP", "RGB", (320, 240)))
    check("BMP: equal to the RGB copy of the picture", bmp.tobytes() == bgr_as_rgb)
    check("BMP: 54 + 960 x 240 bytes", os.path.getsize(p("a.bmp")) == 54 + 960 * 240)
    dec = subprocess.run([rm.FFMPEG, "-v", "error", "-c:v", "mjpeg", "-i", p("b.jpg"), "-f", "rawvideo",
                          "-pix_fmt", "bgr24", "-"], capture_output=True, check=True).stdout
    ref = open(p("b.rgb"), "rb").read()
    db = psnr(dec, ref) if len(dec) == len(ref) else 0
    check("JPEG: ffmpeg's JPEG decoder gives the picture at 35 dB or more", db >= 35, "%.2f dB" % db)
    for n in ("a", "b"):
        begin, end = lfi_ok(p(n + ".lfi"), f"snapshot {n}.lfi")
        check(f"snapshot {n}.lfi: begin and end are the same moment", begin == end > 0)


def main():
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        record_h264_with_audio(tool, tmp)
        record_h265_size_change(tool, tmp)
        snapshots(tool, tmp)
    rm.finish()


if __name__ == "__main__":
    main()
