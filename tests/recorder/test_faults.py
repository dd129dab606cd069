"""Faults of the three writers of libDremon.so (the pump tool runs under ASan and UBSan, so
any report fails the run): cut heads, sub-frames past the frame, a key frame of producer
2, a directory that cannot be written, a full disk, a symbolic link at the final name.

  test_faults.py DREMON_PUMP
"""

import os
import struct
import subprocess
import sys
import tempfile

import recmedia as rm
from recmedia import check


def pump_on_small_disk(tool, name, records, tmp):
    """Runs the pump with its file on a 256 KiB tmpfs mounted in a private mount namespace
    (gone with the run); None when this machine does not allow that."""
    d = os.path.join(tmp, "small")
    os.makedirs(d, exist_ok=True)
    wrapper = os.path.join(tmp, "small.sh")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\nmount -t tmpfs -o size=256k tmpfs "%s" || exit 97\nexec "$@"\n' % d)
    os.chmod(wrapper, 0o755)
    probe = subprocess.run(["unshare", "-m", wrapper, "/bin/true"], capture_output=True)
    if probe.returncode != 0:
        return None
    return rm.pump(tool, os.path.join(d, name), records, tmp, prefix=["unshare", "-m", wrapper])


def codes(res, kind):
    return [rc for k, rc in res["rc"] if k == kind]


def main():
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        p = lambda *n: os.path.join(tmp, *n)
        aus = rm.access_units(rm.clips.make_h264(p("v.h264")), "h264")
        video = rm.video_frames(aus[:20], 3)
        g711, _, _ = rm.audio_clips.make("g711a", 440, 1, rm.FIRST_TS, rm.FIRST_SECONDS)
        opus, _, _ = rm.audio_clips.make("opus", 440, 1, rm.FIRST_TS, rm.FIRST_SECONDS)
        good_audio = g711[5]
        # Two sub-frames announced, one there; an Opus item longer than the frame.
        past_count = good_audio[:18] + struct.pack("<H", 2) + good_audio[20:]
        past_item = opus[5][:-3]
        bad_audio = [good_audio[:27], past_count, past_item]

        # Cut heads and sub-frames past the frame: a negative code from every writer,
        # after the MP4 file exists.
        expect = {"mp4": (-1, -1), "avi": (-3, -3), "wav": (-1, -1)}
        for ext, (video_code, audio_code) in expect.items():
            records = [b"V" + video[0]] + [b"V" + video[0][:39]] + [b"A" + f for f in bad_audio] + \
                      [b"C" + f for f in bad_audio]
            res = rm.pump(tool, p("cut." + ext), records, tmp)
            v, a, c = codes(res, "V"), codes(res, "A"), codes(res, "C")
            talk_code = -1 if ext != "avi" else -3
            check(f"{ext}: cut video head {video_code}", v[1] == video_code, str(v))
            check(f"{ext}: cut audio head and sub-frames past the frame {audio_code}",
                  a == [audio_code] * 3 and c == [talk_code] * 3, f"{a} {c}")
            check(f"{ext}: closes after the bad frames", res["close"] == 0, str(res["close"]))

        # A key frame of producer 2: refused, no MP4 file; the AVI recorder refuses it too.
        other = rm.video_frames(aus[:3], 3, producer=2)
        res = rm.pump(tool, p("pid.mp4"), rm.script(other), tmp)
        check("mp4: key frame of producer 2 gives -3 and no file",
              codes(res, "V")[0] == -3 and not os.path.exists(p("pid.mp4")), str(codes(res, "V")))
        res = rm.pump(tool, p("pid.avi"), rm.script(other), tmp)
        check("avi: frames of producer 2 give -3", codes(res, "V") == [-3] * 3, str(codes(res, "V")))

        # A directory that cannot be written (missing: root writes anywhere that exists):
        # the MP4 key frame gives -1 and the next key frame tries the next name.
        missing = p("later", "rec.mp4")
        res = rm.pump(tool, missing, rm.script(video[:10]), tmp)
        check("mp4: unwritable directory opens (0), the key frame gives -1",
              res["open"] == 0 and codes(res, "V")[0] == -1 and res["close"] == 0, str(codes(res, "V")[:2]))
        # The directory appears after the first key frame: the next key frame makes rec_1.mp4.
        late_dir = p("appears")
        records = rm.script(video[:10]) + [b"D" + late_dir.encode()] + rm.script(video[10:20])
        res = rm.pump(tool, os.path.join(late_dir, "rec.mp4"), records, tmp)
        v = codes(res, "V")
        check("mp4: after the failed key frame the next key frame tries the next name",
              v[0] == -1 and v[10] == 0 and sorted(os.listdir(late_dir)) == ["rec_1.mp4"]
              and len(rm.packets(os.path.join(late_dir, "rec_1.mp4"), "v")) == 10, f"{v} {os.listdir(late_dir)}")
        for ext, code in (("wav", -2), ("avi", -1)):
            res = rm.pump(tool, p("later", "rec." + ext), [], tmp)
            check(f"{ext}: unwritable directory fails open with {code}", res["open"] == code, str(res["open"]))

        # The kernel's full device at the final name: the MP4 header cannot be written (the
        # key frame -1, the next key frame goes on in full_1.mp4); WAV and AVI fail to open.
        try:
            for ext in ("mp4", "wav", "avi"):
                os.mknod(p("full." + ext), 0o600 | 0o020000, os.makedev(1, 7))
            res = rm.pump(tool, p("full.mp4"), rm.script(video), tmp)
            v = codes(res, "V")
            check("mp4 on /dev/full: key frame -1, the next key frame writes full_1.mp4",
                  v[0] == -1 and v[10:] == [0] * 10 and os.path.getsize(p("full_1.mp4")) > 0, str(v))
            res_w = rm.pump(tool, p("full.wav"), [], tmp)
            res_a = rm.pump(tool, p("full.avi"), [], tmp)
            check("wav and avi on /dev/full: open -2 and -1", res_w["open"] == -2 and res_a["open"] == -1,
                  f"{res_w['open']} {res_a['open']}")
        except PermissionError:
            rm.skip("/dev/full cases: no mknod here")

        # A disk that fills while recording: a 256 KiB tmpfs in a mount namespace of the run.
        # MP4 and AVI report the writes that fail and the file that cannot be finished; the
        # WAV file stays valid (its header counts what was appended whole).
        long_video = rm.video_frames(aus * 30, 3)
        for ext, kind, frames_, code, close in (("mp4", "V", long_video, -5, -5), ("avi", "V", long_video, -5, -5),
                                                ("wav", "A", g711 * 40, -1, 0)):
            res = pump_on_small_disk(tool, "small." + ext, rm.script(**{"video" if kind == "V" else "audio": frames_}),
                                     tmp)
            if res is None:
                rm.skip("the filling disk: no private tmpfs here")
                break
            got = codes(res, kind)
            check(f"{ext} on a disk that fills: writes give {code}, close {close}",
                  got[0] == 0 and code in got and res["close"] == close, f"{sorted(set(got))} close {res['close']}")

        # A symbolic link at the final name: refused, its target untouched.
        with open(p("target"), "wb") as f:
            f.write(b"keep")
        for ext in ("mp4", "wav", "avi"):
            os.symlink(p("target"), p("link." + ext))
        res = rm.pump(tool, p("link.mp4"), rm.script(video[:10]), tmp)
        check("mp4: link at the final name, the key frame gives -1", codes(res, "V")[0] == -1, str(codes(res, "V")))
        res_w = rm.pump(tool, p("link.wav"), [], tmp)
        res_a = rm.pump(tool, p("link.avi"), [], tmp)
        check("wav and avi: link at the final name fails open (-2, -1)", res_w["open"] == -2 and res_a["open"] == -1,
              f"{res_w['open']} {res_a['open']}")
        with open(p("target"), "rb") as f:
            check("the link's target is untouched", f.read() == b"keep")
    rm.finish()


if __name__ == "__main__":
    main()
