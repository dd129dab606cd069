"""Decoding through a decoder plug-in and through the shared-memory decoder server against
the built-in decoder, on the same 1080p H.264 clip in the same run: time per frame of each.
The plug-in (the tests' stub OEM_VD.so) and the decoder server (the tests' server process)
decode with the same libavcodec layer as the built-in decoders, so the differences are the
loader's and the shared-memory exchange's own cost.

Clip: testsrc2 with moving noise, 1080p H.264 at 2 Mbit/s, a key picture every 2 s.

Usage: /usr/bin/python3 bench/render/bench_decoders.py --bin-dir build/rel/bin [--seconds 10]
       [--rounds 5] [--cores LIST]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_render_streams import make_clip, parse  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--cores", help="taskset core list for the decoding process (its decoders then thread over "
                                    "those cores only)")
    a = ap.parse_args()
    prefix = ["taskset", "-c", a.cores] if a.cores else []
    b = lambda n: os.path.join(a.bin_dir, n)
    tmp = tempfile.mkdtemp(prefix="belmar-decoders-")
    name = "benchdec_%d" % os.getpid()
    server = None
    try:
        clip = make_clip(os.path.join(tmp, "1080p.h264"), "h264", "1920x1080", a.seconds, 2000)
        plugins = os.path.join(tmp, "plugins")
        folder = os.path.join(plugins, "P00001_VY")
        os.makedirs(folder)
        os.chmod(plugins, 0o755)
        os.chmod(folder, 0o755)
        shutil.copy(b("bench_stub_tz_common.so"), os.path.join(folder, "tz_common.so"))
        shutil.copy(b("bench_stub_oem_vd.so"), os.path.join(folder, "OEM_VD.so"))
        server = subprocess.Popen([b("bench_decoder_server"), name], stdout=subprocess.PIPE, text=True)
        assert server.stdout.readline().strip() == "ready"
        out = subprocess.run(prefix + [b("bench_decoders"), clip + ".rec", plugins + "/", name, str(a.rounds)],
                             capture_output=True, text=True, check=True).stdout
        r = parse(out)
        base = float(r["builtin_mean_ms"])
        print("%s frames of 1080p H.264, %d rounds interleaved:" % (r["frames"], a.rounds))
        for k in ("builtin", "plugin", "shm"):
            mean = float(r[k + "_mean_ms"])
            print("  %-8s mean %.3f ms, median %s ms, p99 %s ms, mean over built-in %.3f"
                  % (k, mean, r[k + "_median_ms"], r[k + "_p99_ms"], mean / base))
    finally:
        if server:
            server.terminate()
            server.wait()
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
