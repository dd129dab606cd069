"""Decode-and-play benchmark: one Tulvar instance playing 8-kHz G.711 A-law in real time
through the paced test sound card, against aplay playing the same decoded PCM through the
same card in the same run.

- CPU: user + system time of the pumping process (libTulvar's decode thread, the player,
  ALSA, and the pump loop itself) over the wall time, against aplay's. Two figures for
  Tulvar: while playing (first pump to close), and the whole process (with loading libTulvar
  and what the audio codec library pulls in, FFmpeg's libraries among them).
- Latency: from Tulvar_PumpFrame of a frame to the moment its first sample reached ALSA
  (the card's transfer log), against the 100-ms batching floor: a frame waits in the
  player until its buffer holds 100 ms, i.e. until the pump of the last frame of its
  batch (60-ms frames: every other frame waits 60 ms, the next none).

bench_tulvar.py BUILD_DIR [--seconds 60] [--repeats 3]
BUILD_DIR is a Release build with TW_BENCH=ON (it holds bin/libTulvar.so,
bin/bench_tulvar_pump and tests/alsa/libasound_module_pcm_twpaced.so)."""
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
sys.path.insert(0, os.path.join(ROOT, "tests", "peers", "media"))
from asoundrc import Asoundrc  # noqa: E402
import frames as mf  # noqa: E402

FRAME_SAMPLES = 480  # 60 ms at 8 kHz


def speech_like(seconds, rate=8000, seed=7):
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * rate)) / rate
    env = 0.5 + 0.5 * np.sin(2 * np.pi * 3 * t) ** 2
    x = env * (6000 * np.sin(2 * np.pi * 300 * t) + 3000 * np.sin(2 * np.pi * 1100 * t)) + rng.normal(0, 400, len(t))
    return np.clip(np.round(x), -32768, 32767).astype("<i2")


def run_timed(cmd, env):
    """Runs cmd; (wall s, CPU s of the child, stdout)."""
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = p.stdout.read()
    p.stderr.read()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        raise RuntimeError("%s failed: %s" % (cmd[0], out.decode()))
    return time.monotonic() - t0, usage.ru_utime + usage.ru_stime, out.decode()


def read_log(path):
    return [tuple(int(v) for v in line.split()) for line in open(path) if line.strip()]


def latencies(pump_log, card_log):
    pumps = read_log(pump_log)                     # (ns, k, result)
    transfers = read_log(card_log)                 # (ns, first frame, frames)
    starts = np.array([t[1] for t in transfers])
    lat, over = [], []
    for ns, k, result in pumps:
        if result != 0:
            continue
        sample = k * FRAME_SAMPLES
        i = int(np.searchsorted(starts, sample, side="right")) - 1
        if i < 0 or sample >= transfers[i][1] + transfers[i][2]:
            continue                               # not played (the last, gathering batch)
        batch_end = pumps[min(k | 1, len(pumps) - 1)][0]   # pairs of 60-ms frames make 120 ms
        lat.append((transfers[i][0] - ns) / 1e6)
        over.append((transfers[i][0] - batch_end) / 1e6)
    return np.array(lat), np.array(over)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    pump = os.path.join(build, "bin", "bench_tulvar_pump")
    plugin = os.path.join(build, "tests", "alsa", "libasound_module_pcm_twpaced.so")

    with tempfile.TemporaryDirectory() as tmp:
        pcm = speech_like(args.seconds)
        pcm.tofile(os.path.join(tmp, "in.s16le"))
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "s16le", "-ar", "8000", "-ac", "1",
                        "-i", os.path.join(tmp, "in.s16le"), "-c:a", "pcm_alaw", "-f", "alaw",
                        os.path.join(tmp, "in.alaw")], check=True)
        alaw = open(os.path.join(tmp, "in.alaw"), "rb").read()
        frames = mf.g711a_frames(alaw, pcm.tolist())
        mf.write_records(os.path.join(tmp, "frames.rec"), frames)
        # aplay's input: the same A-law decoded by ffmpeg.
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "alaw", "-ar", "8000", "-ac", "1",
                        "-i", os.path.join(tmp, "in.alaw"), "-f", "s16le", os.path.join(tmp, "dec.s16le")],
                       check=True)

        rows = []
        for rep in range(args.repeats):
            card_log, pump_log = os.path.join(tmp, "card%d.log" % rep), os.path.join(tmp, "pump%d.log" % rep)
            env = Asoundrc(plugin).paced_pcm("speaker", log=card_log).default_pcm("speaker").install(tmp)
            env["LD_LIBRARY_PATH"] = os.path.join(build, "bin")
            wall_t, cpu_t, out = run_timed([pump, os.path.join(tmp, "frames.rec"), "60", "500", pump_log], env)
            words = out.split()
            play_cpu, play_wall = (float(words[words.index(k) + 1]) for k in ("playing_cpu_ms", "wall_ms"))
            # The same card for aplay, its transfers logged alike.
            env_a = Asoundrc(plugin).paced_pcm("speaker", log=card_log + ".aplay").default_pcm("speaker").install(tmp)
            wall_a, cpu_a, _ = run_timed(["aplay", "-q", "-D", "default", "-t", "raw", "-f", "S16_LE", "-r", "8000",
                                          "-c", "1", os.path.join(tmp, "dec.s16le")], env_a)
            lat, over = latencies(pump_log, card_log)
            rows.append(dict(tulvar=100 * play_cpu / play_wall, process=100 * cpu_t / wall_t, aplay=100 * cpu_a / wall_a,
                             p50=np.percentile(lat, 50), p99=np.percentile(lat, 99),
                             o50=np.percentile(over, 50), o99=np.percentile(over, 99), n=len(lat)))
            r = rows[-1]
            print("run %d: Tulvar %.3f %% of a core playing (%.3f %% with start-up, %.1f s), aplay %.3f %% (%.1f s); "
                  "latency p50 %.1f ms p99 %.1f ms over %d frames; above the batching floor p50 %.1f ms p99 %.1f ms"
                  % (rep + 1, r["tulvar"], r["process"], wall_t, r["aplay"], wall_a, r["p50"], r["p99"], r["n"],
                     r["o50"], r["o99"]), flush=True)

        med = {k: statistics.median(r[k] for r in rows) for k in rows[0]}
        print("median of %d: Tulvar %.3f %% of a core playing (%.3f %% with start-up), aplay %.3f %% (ratio %.2f; "
              "%.2f with start-up); latency p50 %.1f ms, p99 %.1f ms; above the floor p50 %.1f ms, p99 %.1f ms"
              % (len(rows), med["tulvar"], med["process"], med["aplay"], med["tulvar"] / med["aplay"],
                 med["process"] / med["aplay"], med["p50"], med["p99"], med["o50"], med["o99"]))
        ok = med["tulvar"] < 1.0 and med["tulvar"] <= 3 * med["aplay"] and med["o99"] <= 10
        print("targets (under 1 %% and at most 3x aplay; p99 within the floor + 10 ms): %s" % ("met" if ok else "NOT met"))


if __name__ == "__main__":
    main()
