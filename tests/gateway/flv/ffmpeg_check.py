"""Our FLV output checked by FFmpeg's own tools: clips made at test time are cut into video
frames, muxed by flv_tool the way a play does, and the FLV must probe as the clip, decode to
the very same pictures, carry the device's timestamps across the 24-bit boundary, start
cleanly for a late connection, and follow a change of SPS and PPS.

Usage: ffmpeg_check.py FLV_TOOL
"""

import json
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "peers", "media"))
import clips  # noqa: E402
import frames  # noqa: E402

TOOL = sys.argv[1]
FFMPEG, FFPROBE = "/usr/bin/ffmpeg", "/usr/bin/ffprobe"
# The stream crosses 0xFFFFFF (where the extended timestamp byte takes over) half-way.
FIRST_TS = 0xFFFFFF - 25 * 40 + 7
HEAD_RATE = 30  # the producer always writes 30
CTS = 1000 // HEAD_RATE
failures = []


def check(what, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + what + ("" if ok or not detail else ": " + str(detail)))
    if not ok:
        failures.append(what)


def run(args):
    return subprocess.run(args, capture_output=True, check=False, stdin=subprocess.DEVNULL)


def decoded_md5s(path, fmt=None):
    """MD5 of each decoded picture, and FFmpeg's complaints."""
    args = [FFMPEG, "-hide_banner", "-v", "error"] + (["-f", fmt] if fmt else []) + ["-i", path, "-f", "framemd5", "-"]
    r = run(args)
    md5s = [line.split(b",")[-1].strip().decode() for line in r.stdout.splitlines() if line and not line.startswith(b"#")]
    return md5s, r.stderr.decode(errors="replace") + ("" if r.returncode == 0 else " exit %d" % r.returncode)


def probe(path):
    # The metadata tag carries the device's timestamp, which FFmpeg's reader (unlike the
    # browser players) takes for a subtitle stream when it is not 0: look at video only.
    r = run([FFPROBE, "-v", "error", "-select_streams", "v", "-count_frames", "-show_entries",
             "stream=codec_name,width,height,nb_read_frames", "-show_packets", "-of", "json", path])
    return json.loads(r.stdout or b"{}"), r.stderr.decode(errors="replace")


def mux(tmp, name, frame_list, attach_after=None):
    rec = os.path.join(tmp, name + ".frames")
    frames.write_records(rec, frame_list)
    out = os.path.join(tmp, name + ".flv")
    late = os.path.join(tmp, name + ".late.flv")
    args = [TOOL, rec, out] + ([str(attach_after), late] if attach_after is not None else [])
    r = run(args)
    if r.returncode != 0:
        raise RuntimeError("flv_tool failed: %s" % r.stderr.decode(errors="replace"))
    return out, late


def tags(path):
    """[(type, timestamp, data)] of an FLV file, checking every size field on the way."""
    data = open(path, "rb").read()
    assert data[:3] == b"FLV" and struct.unpack_from(">I", data, 5)[0] == 9
    at, out = 13, []
    while at < len(data):
        t, size, lo, ext = data[at], int.from_bytes(data[at + 1:at + 4], "big"), int.from_bytes(data[at + 4:at + 7], "big"), data[at + 7]
        body = data[at + 11: at + 11 + size]
        assert len(body) == size, "tag past the end"
        assert struct.unpack_from(">I", data, at + 11 + size)[0] == size + 11, "previous-tag-size"
        out.append((t, lo | (ext << 24), body))
        at += 15 + size
    return out


def clip_checks(tmp, name, path):
    source_md5, err = decoded_md5s(path, "h264")
    n = clips.FPS * clips.SECONDS
    check(f"{name}: source decodes to {n} pictures", len(source_md5) == n and not err, err)
    frame_list = clips.video_frames(path, "h264", 4, FIRST_TS)
    attach = 13  # the next key picture is number 20
    flv, late = mux(tmp, name, frame_list, attach)

    info, err = probe(flv)
    stream = (info.get("streams") or [{}])[0]
    check(f"{name}: ffprobe sees h264 {clips.WIDTH}x{clips.HEIGHT} with {n} pictures",
          (stream.get("codec_name"), stream.get("width"), stream.get("height"), stream.get("nb_read_frames"))
          == ("h264", clips.WIDTH, clips.HEIGHT, str(n)) and not err, (stream, err))
    packets = info.get("packets", [])
    want_dts = [FIRST_TS + 40 * i for i in range(n)]
    check(f"{name}: packet timestamps run across 0xFFFFFF",
          [int(p["dts"]) for p in packets] == want_dts and [int(p["pts"]) for p in packets] == [d + CTS for d in want_dts],
          [(p.get("dts"), p.get("pts")) for p in packets[18:23]])
    check(f"{name}: key pictures flagged every {clips.GOP}",
          [p.get("flags", "").startswith("K") for p in packets] == [i % clips.GOP == 0 for i in range(n)])
    video = [t for t in tags(flv) if t[0] == 9 and t[2][1] == 1]
    check(f"{name}: one tag per picture", len(video) == n, len(video))
    # ffprobe takes its key flag from the H.264 data; a player seeking or joining reads the
    # tag's own first byte: frame type in the high nibble (1 key, 2 inter), codec 7 (AVC).
    check(f"{name}: each tag's frame-type nibble marks its key pictures",
          [(t[2][0] >> 4, t[2][0] & 0x0F) for t in video] == [(1 if i % clips.GOP == 0 else 2, 7) for i in range(n)],
          [t[2][0] for t in video[:12]])
    sequence = [t for t in tags(flv) if t[0] == 9 and t[2][1] == 0]
    check(f"{name}: the sequence header is marked key", [t[2][0] for t in sequence] == [0x17],
          [t[2][0] for t in sequence])

    md5, err = decoded_md5s(flv)
    check(f"{name}: FLV decodes to the source's pictures", md5 == source_md5 and not err, err)

    late_md5, err = decoded_md5s(late)
    check(f"{name}: late connection decodes cleanly from the next key picture",
          late_md5 == source_md5[20:] and not err, (len(late_md5), err))
    return frame_list


def parameter_change(tmp, first_frames):
    """A second clip with other SPS and PPS (baseline, one reference) follows the first."""
    other = os.path.join(tmp, "baseline.h264")
    subprocess.run([FFMPEG, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc2=size={clips.WIDTH}x{clips.HEIGHT}:rate={clips.FPS}:duration=1",
                    "-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v", "baseline", "-x264-params",
                    f"keyint={clips.GOP}:min-keyint={clips.GOP}:scenecut=0:bframes=0:ref=1", "-f", "h264", other],
                   check=True, stdin=subprocess.DEVNULL)
    first = os.path.join(tmp, "single.h264")
    joined = os.path.join(tmp, "joined.h264")
    open(joined, "wb").write(open(first, "rb").read() + open(other, "rb").read())
    source_md5, _ = decoded_md5s(joined, "h264")
    second = clips.video_frames(other, "h264", 4, FIRST_TS + 40 * len(first_frames))
    flv, _ = mux(tmp, "joined", first_frames + second)
    headers = [t for t in tags(flv) if t[0] == 9 and t[2][1] == 0]
    check("SPS and PPS change: a second sequence header, at the change",
          len(headers) == 2 and headers[1][1] == FIRST_TS + 40 * len(first_frames) and headers[1][2][6] == 66,
          [(h[1], h[2][6]) for h in headers])
    # FFmpeg's H.264 parser keeps the first PPS and complains about the second clip's slice
    # headers while the decoder itself takes the new sequence header; so the pictures are
    # compared, not the log.
    md5, _ = decoded_md5s(flv)
    check("SPS and PPS change: decodes to the source's pictures", md5 == source_md5 and len(md5) > 50,
          (len(md5), len(source_md5)))


def main():
    with tempfile.TemporaryDirectory(prefix="gwflv-") as tmp:
        single = clip_checks(tmp, "single slice", clips.make_h264(os.path.join(tmp, "single.h264")))
        clip_checks(tmp, "four slices", clips.make_h264(os.path.join(tmp, "slices.h264"), slices=4))
        parameter_change(tmp, single)
    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()
