"""Cross-check of the frame heads and packets: the Python helpers (written from the format
alone) and our C++ readers and writers must agree, byte for byte, in both directions.

Usage: crosscheck.py FRAMES_TOOL
"""

import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peers", "media"))
import clips  # noqa: E402
import frames  # noqa: E402

TOOL = sys.argv[1]
SECONDS = 0x5F5E1000
failures = []


def tool(*args):
    r = subprocess.run([TOOL] + [str(a) for a in args], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("frames_tool %s failed (%d): %s" % (args[0], r.returncode, r.stderr))
    return r.stdout.splitlines()


def check(what, ok):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def video(tmp, name, path, codec_name, codec_value):
    aus = clips.access_units(open(path, "rb").read(), codec_name)
    check(f"{name}: key frames every {clips.GOP} pictures",
          len(aus) == clips.FPS * clips.SECONDS and [a["key"] for a in aus] == [i % clips.GOP == 0 for i in range(len(aus))])
    ts = [1000 + 40 * i for i in range(len(aus))]
    ours = [frames.video_frame(a["data"], SECONDS, t, a["key"], clips.WIDTH, clips.HEIGHT, codec_value)
            for a, t in zip(aus, ts)]

    # Python-built frames read by the C++ reader.
    rec = os.path.join(tmp, name + ".frames")
    frames.write_records(rec, ours)
    lines = tool("check-video", rec)
    expect = ["%d %d %d %d %d 1 30 %d 0 %d %d" % (SECONDS, t, 1 if a["key"] else 0, clips.WIDTH, clips.HEIGHT,
                                                  codec_value, len(a["data"]), frames.fnv1a(a["data"]))
              for a, t in zip(aus, ts)]
    check(f"{name}: C++ reads the Python frames", lines == expect)

    # C++-built frames read by Python, and equal to the Python ones byte for byte.
    pics = os.path.join(tmp, name + ".pics")
    frames.write_records(pics, [struct.pack("<IB", t, 1 if a["key"] else 0) + a["data"] for a, t in zip(aus, ts)])
    out = os.path.join(tmp, name + ".built")
    tool("build-video", pics, out, SECONDS, codec_value, clips.WIDTH, clips.HEIGHT)
    built = frames.read_records(out)
    check(f"{name}: C++ frames equal the Python ones", built == ours)
    check(f"{name}: clip frames helper agrees",
          clips.video_frames(path, codec_name, codec_value, 1000, SECONDS) == ours)
    parsed = [frames.parse_video_frame(f) for f in built]
    check(f"{name}: Python reads the C++ frames",
          all(p["picture"] == a["data"] and p["key"] == (1 if a["key"] else 0) and p["codec"] == codec_value
              for p, a in zip(parsed, aus)))

    # Packets: both sides cut alike, and each puts the other's packets together again.
    stream_py = b"".join(b"".join(frames.packetize(f, 1, i)) for i, f in enumerate(ours))
    stream_cc = os.path.join(tmp, name + ".packets")
    tool("packetize", rec, stream_cc)
    check(f"{name}: C++ packets equal the Python ones", open(stream_cc, "rb").read() == stream_py)
    back = os.path.join(tmp, name + ".back")
    py_stream = os.path.join(tmp, name + ".pypackets")
    open(py_stream, "wb").write(stream_py)
    tool("reassemble", py_stream, back)
    got = [(r[0], r[1] | (r[2] << 8), r[3], r[4:]) for r in frames.read_records(back)]
    check(f"{name}: C++ reassembles the Python packets",
          got == [(1, i, 1 if a["key"] else 0, f) for i, (a, f) in enumerate(zip(aus, ours))])
    check(f"{name}: Python reassembles the C++ packets",
          frames.reassemble(open(stream_cc, "rb").read()) == got)

    # UDP: whole-frame "UDD1" datagrams where a frame fits, numbered "UDD2" pieces.
    session = 0x01020304
    d1 = os.path.join(tmp, name + ".udd1")
    tool("udd1", rec, d1, session)
    py1 = []
    for i, f in enumerate(ours):
        try:
            py1.append(frames.udd1(session, f, 1, i))
        except ValueError:
            py1.append(b"")
    check(f"{name}: C++ UDD1 datagrams equal the Python ones ({sum(1 for d in py1 if d)} fit)",
          frames.read_records(d1) == py1)
    d2 = os.path.join(tmp, name + ".udd2")
    tool("udd2", rec, d2, session, 65530)  # the numbers wrap past 65535
    py2, seq = [], 65530
    for i, f in enumerate(ours):
        pieces, seq = frames.udd2(session, f, 1, i, seq)
        py2 += pieces
    c2 = frames.read_records(d2)
    check(f"{name}: C++ UDD2 datagrams equal the Python ones", c2 == py2 and all(len(d) <= 1400 for d in c2))
    check(f"{name}: UDD2 pieces parse in order",
          [frames.parse_datagram(d)["seq"] for d in c2[:8]] == [65530, 65531, 65532, 65533, 65534, 65535, 0, 1])
    # The receiver takes the first number it sees, then counts on modulo 2^16.
    udp_back = os.path.join(tmp, name + ".udpback")
    tool("udp-reassemble", d2, udp_back)
    check(f"{name}: C++ reassembles the UDD2 pieces across the wrap", frames.read_records(udp_back) ==
          [bytes([1, i & 0xFF, i >> 8, 1 if a["key"] else 0]) + f for i, (a, f) in enumerate(zip(aus, ours))])


def audio(tmp, c):
    alaw = open(c["alaw"], "rb").read()
    pcm = clips.read_pcm(c["pcm"])
    for name in ("G711A", "G711A10"):
        ours = frames.g711a_frames(alaw, pcm, name, SECONDS, 77)
        out = os.path.join(tmp, name + ".built")
        tool("build-audio", c["alaw"], c["pcm"], name, SECONDS, 77, out)
        built = frames.read_records(out)
        check(f"{name}: C++ frames equal the Python ones ({len(ours)} frames)", built == ours and len(ours) > 10)
        rec = os.path.join(tmp, name + ".frames")
        frames.write_records(rec, ours)
        lines = tool("check-audio", rec)
        expect = []
        for f in ours:
            p = frames.parse_audio_frame(f)
            codec = p["subs"][0][0]
            expect.append("%d %d %d %d %d %d %d" % (p["seconds"], p["ts"], codec, p["count"], p["size"], p["pcm"], p["volume"])
                          + "".join(" %d:%d" % (len(d), frames.fnv1a(d)) for _, d in p["subs"]))
        check(f"{name}: C++ reads the Python frames", lines == expect)
        step = 15 if name == "G711A" else 18
        check(f"{name}: timestamps step by {step}",
              [frames.parse_audio_frame(f)["ts"] for f in ours[:3]] == [77, 77 + step, 77 + 2 * step])


def variable(tmp):
    opus = frames.variable_audio_frame([bytes(range(57))], 12, SECONDS, 5)
    aac = frames.variable_audio_frame([b"\xff\xf1" + bytes(298), b"\xff\xf1" + bytes(15)], 6, SECONDS, 6,
                                      size_field=1536, pcm_bytes=2048, rate_div100=80)
    rec = os.path.join(tmp, "variable.frames")
    frames.write_records(rec, [opus, aac])
    expect = ["%d 5 12 1 1500 640 0 57:%d" % (SECONDS, frames.fnv1a(bytes(range(57)))),
              "%d 6 6 2 1536 2048 0 300:%d 17:%d" % (SECONDS, frames.fnv1a(b"\xff\xf1" + bytes(298)),
                                                    frames.fnv1a(b"\xff\xf1" + bytes(15)))]
    check("Opus and AAC items: C++ reads the Python frames", tool("check-audio", rec) == expect)
    check("AAC: the producer's 300-byte frame is 336 bytes", len(frames.variable_audio_frame([bytes(300)], 6)) == 336)


def gps(tmp):
    f = frames.gps_frame(SECONDS, SECONDS + 1, -122.4194155, 37.7749295, 359.99, 12.37, -15.9, 3, 1.5)
    rec = os.path.join(tmp, "gps.frames")
    frames.write_records(rec, [f])
    check("GPS: C++ reads the Python frame",
          tool("check-gps", rec) == ["%d 0 1 %d -1224194155 377749295 35999 123 -15 3 1.500" % (SECONDS, SECONDS + 1)])
    stream = os.path.join(tmp, "gps.packets")
    tool("packetize", rec, stream)
    data = open(stream, "rb").read()
    check("GPS: sent raw as one packet of its 32-byte head", data == b"".join(frames.packetize(f, 4, 0)) and len(data) == 40)


def main():
    with tempfile.TemporaryDirectory(prefix="tw-frames-") as tmp:
        c = clips.make_clips(os.path.join(tmp, "clips"))
        video(tmp, "h264", c["h264"], "h264", 5)
        video(tmp, "h264_slices", c["h264_slices"], "h264", 3)
        video(tmp, "h265", c["h265"], "h265", 6)
        audio(tmp, c)
        variable(tmp)
        gps(tmp)
    if failures:
        print("%d checks failed" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
