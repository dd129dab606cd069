"""CPU per picture of a 1080p clip shown at 25 fps in a window under Xvfb: libBelmar.so (the
YUV texture road and the RGB road) against ffplay showing the same clip in the same Xvfb,
in the same run. Both draw through SDL's software renderer (SDL_RENDER_DRIVER=software:
Xvfb has no graphics processor) into a 1920x1080 window; both decode the clip themselves.
CPU is each process's own (wait4), the X server's work apart.

Clip: testsrc2 with moving noise, 1080p H.264 at 2 Mbit/s, a key picture every 2 s.
Rounds are interleaved; medians are printed with every round's figure.

Usage: /usr/bin/python3 bench/render/bench_display.py --bin-dir build/rel/bin [--seconds 10]
       [--rounds 3]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_render_streams import make_clip, run_cpu, parse  # noqa: E402

FFPLAY = "/usr/bin/ffplay"


def start_xvfb():
    r, w = os.pipe()
    p = subprocess.Popen(["/usr/bin/Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                         pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = os.read(r, 32).decode().strip()
    os.close(r)
    return p, ":" + number


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    tool = os.path.join(a.bin_dir, "bench_belmar_display")
    tmp = tempfile.mkdtemp(prefix="belmar-display-")
    xvfb, display = start_xvfb()
    env = dict(os.environ, DISPLAY=display, SDL_RENDER_DRIVER="software")
    os.environ.update(env)
    try:
        clip = make_clip(os.path.join(tmp, "1080p.h264"), "h264", "1920x1080", a.seconds, 2000)
        frames = a.seconds * 25
        rows = {"yuv": [], "rgb": [], "ffplay": []}
        for _ in range(a.rounds):
            for road in ("yuv", "rgb"):
                cpu, out, rc = run_cpu([tool, clip + ".rec", str(a.seconds), "1920", "1080"] +
                                       (["rgb"] if road == "rgb" else []))
                r = parse(out)
                rows[road].append(cpu * 1000 / max(int(r.get("pictures", 0)), 1))
                print("Belmar %s road: %.2f CPU-s, %s pictures of %s (exit %d)"
                      % (road.upper(), cpu, r.get("pictures"), r.get("frames"), rc), flush=True)
            cpu, _, rc = run_cpu([FFPLAY, "-v", "error", "-autoexit", "-an", "-sn", "-noborder", "-left", "0", "-top",
                                  "0", "-x", "1920", "-y", "1080", "-f", "h264", "-framerate", "25", clip])
            rows["ffplay"].append(cpu * 1000 / frames)
            print("ffplay: %.2f CPU-s for %d pictures (exit %d)" % (cpu, frames, rc), flush=True)
        base = statistics.median(rows["ffplay"])
        for name in ("yuv", "rgb", "ffplay"):
            m = statistics.median(rows[name])
            print("%-7s %.2f ms CPU per picture (rounds: %s), ratio to ffplay %.2f"
                  % (name, m, " ".join("%.2f" % v for v in rows[name]), m / base))
    finally:
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
