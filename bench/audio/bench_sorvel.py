"""Capture-and-encode benchmark: CPU of one Sorvel instance capturing 8-kHz G.711 A-law in
real time from the paced test sound card, read as the gateway reads it (a frame each time
the instance's ready descriptor wakes the reader), against arecord recording the same card
to A-law in the same run, the runs alternated.

- Sorvel with the gateway's settings (echo cancellation, noise suppression, gain control and
  voice detection on), and with all of them off (only the high-pass filter runs): CPU time
  of the process from Sorvel_Open to Sorvel_Close over that wall time, of the whole process
  (loading libSorvel and what the codec library pulls in, FFmpeg among it), and, over the
  reading loop, of the instance's capture thread apart from the program's reading thread
  (which sleeps on the ready descriptor, as the gateway's play thread does). With processing
  off also read the earlier way, every 10 ms whether a frame is there or not.
- arecord with the instance's device set-up: 10-ms periods, a 1-s ring, woken when 60 ms
  (one G.711 packet) are there, as the capture thread is; and arecord with its own defaults
  (periods of a quarter of a ring of at most 500 ms: a wake-up every 125 ms or so). CPU time
  of the whole process over its wall time.

bench_sorvel.py BUILD_DIR [--seconds 60] [--repeats 3]
BUILD_DIR is a Release build with TW_BENCH=ON (it holds bin/libSorvel.so,
bin/bench_sorvel_capture and tests/alsa/libasound_module_pcm_twpaced.so)."""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "alsa"))
from asoundrc import Asoundrc  # noqa: E402


def speech_like(seconds, rate=8000, seed=7):
    """Talk spurts and pauses: modulated tones and noise, 1.5 s on, 0.8 s off."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * rate)) / rate
    env = (0.5 + 0.5 * np.sin(2 * np.pi * 3 * t) ** 2) * ((t % 2.3) < 1.5)
    x = env * (6000 * np.sin(2 * np.pi * 300 * t) + 3000 * np.sin(2 * np.pi * 1100 * t)) + rng.normal(0, 200, len(t))
    return np.clip(np.round(x), -32768, 32767).astype("<i2")


def run_timed(cmd, env):
    """Runs cmd; (wall s, CPU s of the child, stdout)."""
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = p.stdout.read()
    p.stderr.read()
    _, status, usage = os.wait4(p.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("%s failed: %s" % (cmd[0], out.decode()))
    return time.monotonic() - t0, usage.ru_utime + usage.ru_stime, out.decode()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    tool = os.path.join(build, "bin", "bench_sorvel_capture")
    plugin = os.path.join(build, "tests", "alsa", "libasound_module_pcm_twpaced.so")

    keys = ("sorvel", "sorvel_process", "sorvel_thread", "sorvel_reader", "plain", "plain_process", "plain_thread",
            "plain_reader", "clock", "clock_process", "clock_thread", "clock_reader", "arecord_same", "arecord")
    results = {k: [] for k in keys}
    # arecord's options for the device set-up the capture stream asks for (alsa_capture.cpp,
    # alsa_pcm.cpp) with the wake-up the capture thread asks for (one 60-ms packet).
    same_setup = ["--period-time=10000", "--buffer-time=1000000", "--avail-min=60000"]
    with tempfile.TemporaryDirectory() as tmp:
        mic = os.path.join(tmp, "mic.raw")
        speech_like(args.seconds + 5).tofile(mic)
        env = Asoundrc(plugin).paced_pcm("mic", capture_file=mic).default_pcm("mic").install(tmp)
        records = os.path.join(tmp, "out.rec")

        def arecord(label, extra):
            wall, cpu, _ = run_timed(["arecord", "-q", "-D", "default", "-t", "raw", "-f", "A_LAW", "-r", "8000", "-c",
                                      "1", "-d", str(int(args.seconds))] + extra + [os.path.join(tmp, "arecord.al")],
                                     env)
            results[label].append(100 * cpu / wall)
            print("repeat %d %s: %.3f %%" % (r, label, results[label][-1]), flush=True)

        for r in range(args.repeats):
            print("repeat %d: load average %.1f %.1f %.1f" % ((r,) + os.getloadavg()), flush=True)
            for label, extra in (("sorvel", []), ("plain", ["plain"]), ("clock", ["plain", "clock"])):
                wall, cpu, out = run_timed([tool, "G711A", str(args.seconds), records] + extra, env)
                v = dict(zip(out.split()[::2], out.split()[1::2]))
                results[label].append(100 * float(v["cpu_ms"]) / float(v["wall_ms"]))
                results[label + "_process"].append(100 * cpu / wall)
                loop_wall = float(v["loop_wall_ms"])
                results[label + "_thread"].append(100 * (float(v["loop_cpu_ms"]) - float(v["reader_cpu_ms"])) / loop_wall)
                results[label + "_reader"].append(100 * float(v["reader_cpu_ms"]) / loop_wall)
                print("repeat %d %s: %s frames, %s silent, %s reader wake-ups, %.3f %% while capturing, %.3f %% whole "
                      "process, %.3f %% capture thread, %.3f %% reading thread"
                      % (r, label, v["frames"], v["silent"], v["wakes"], results[label][-1],
                         results[label + "_process"][-1], results[label + "_thread"][-1],
                         results[label + "_reader"][-1]), flush=True)
                if label == "sorvel":
                    arecord("arecord_same", same_setup)
                elif label == "plain":
                    arecord("arecord", [])
    print()
    print("| measure | CPU, %% of one core (median of %d) |" % args.repeats)
    print("|---|---|")
    names = {"sorvel": "Sorvel, gateway settings, while capturing", "sorvel_process": "Sorvel, gateway settings, "
             "whole process", "sorvel_thread": "Sorvel, gateway settings, capture thread", "sorvel_reader":
             "Sorvel, gateway settings, reading thread", "plain": "Sorvel, processing off, while capturing",
             "plain_process": "Sorvel, processing off, whole process", "plain_thread":
             "Sorvel, processing off, capture thread", "plain_reader": "Sorvel, processing off, reading thread",
             "clock": "Sorvel, processing off, read every 10 ms, while capturing", "clock_process":
             "the same, whole process", "clock_thread": "the same, capture thread", "clock_reader":
             "the same, reading thread",
             "arecord_same": "arecord, the instance's device set-up (10-ms periods, 1-s ring, 60-ms wake-ups)",
             "arecord": "arecord, its defaults"}
    for k, name in names.items():
        print("| %s | %.3f |" % (name, statistics.median(results[k])))

if __name__ == "__main__":
    main()
