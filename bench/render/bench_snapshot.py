"""JPEG snapshot of a 1080p picture through the render library's writer against
`cjpeg -quality 80` on the same picture as BMP, in the same run.

The picture: one frame of ffmpeg's testsrc2 with noise, 1920x1080. Ours: the median of
Snapshot_SaveToFileJPG calls in one process (compression and the file write). cjpeg: the
median wall time of whole runs (process start, BMP read, compression, file write), and the
median of cjpeg on a 16x16 BMP, the cost of a run with nothing to compress, taken off.
Interleaved rounds; the medians of the rounds are printed.

Usage: /usr/bin/python3 bench/render/bench_snapshot.py --bin-dir build/rel/bin [--rounds 5]
"""
import argparse
import os
import statistics
import subprocess
import tempfile
import time

FFMPEG, CJPEG = "/usr/bin/ffmpeg", "/usr/bin/cjpeg"


def picture(path, size):
    subprocess.run([FFMPEG, "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=%s:rate=25" % size,
                    "-vf", "noise=alls=8:allf=t", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "bgr24", path],
                   check=True, stdin=subprocess.DEVNULL)


def cjpeg_ms(bmp, out, runs):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        subprocess.run([CJPEG, "-quality", "80", "-outfile", out, bmp], check=True)
        times.append((time.perf_counter() - t0) * 1000)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--runs", type=int, default=31)
    a = ap.parse_args()
    tool = os.path.join(a.bin_dir, "bench_snapshot")
    with tempfile.TemporaryDirectory() as tmp:
        p = lambda n: os.path.join(tmp, n)
        picture(p("big.bgr"), "1920x1080")
        picture(p("tiny.bgr"), "16x16")
        subprocess.run([tool, p("tiny.bgr"), "16", "16", tmp, "1"], check=True, capture_output=True)
        os.rename(p("picture.bmp"), p("tiny.bmp"))
        ours, theirs, floor = [], [], []
        for _ in range(a.rounds):
            out = subprocess.run([tool, p("big.bgr"), "1920", "1080", tmp, str(a.runs)], check=True,
                                 capture_output=True, text=True).stdout.split()
            ours.append(float(out[out.index("median") + 1]))
            theirs.append(cjpeg_ms(p("picture.bmp"), p("cjpeg.jpg"), a.runs))
            floor.append(cjpeg_ms(p("tiny.bmp"), p("tiny.jpg"), a.runs))
        o, t, f = (statistics.median(v) for v in (ours, theirs, floor))
        print("1080p JPEG, quality 80, medians of %d rounds of %d:" % (a.rounds, a.runs))
        print("  Snapshot_SaveToFileJPG      %.2f ms  (rounds: %s)" % (o, " ".join("%.2f" % v for v in ours)))
        print("  cjpeg -quality 80 (run)     %.2f ms  (rounds: %s)" % (t, " ".join("%.2f" % v for v in theirs)))
        print("  cjpeg on 16x16 (run floor)  %.2f ms" % f)
        print("  cjpeg less its floor        %.2f ms  -> ours / cjpeg = %.2f" % (t - f, o / (t - f)))
        same = open(p("ours.jpg"), "rb").read() == open(p("cjpeg.jpg"), "rb").read()
        print("  files: ours %d bytes, cjpeg %d bytes, %s" % (os.path.getsize(p("ours.jpg")),
                                                             os.path.getsize(p("cjpeg.jpg")),
                                                             "byte for byte the same" if same else "different"))


if __name__ == "__main__":
    main()
