"""The player on ALSA's file device: what reaches the device is the input less the DC-offset
removal (computed here from its definition, with numpy), at 8020 Hz and then 16040 Hz after a
rate change (ALSA names the output files by the rate and channels it was opened with), left
mode leaves the right side silent, and no sound card fails the open with the console lines.

check_player_alsa.py PLAYER_TOOL"""
import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "alsa"))
sys.path.insert(0, HERE)
from asoundrc import Asoundrc  # noqa: E402
from audio_judge import DcFilter  # noqa: E402


def signal(rate, seconds, seed):
    rng = np.random.default_rng(seed)
    t = np.arange(int(rate * seconds)) / rate
    dc = 3000 + 2000 * np.sin(2 * np.pi * 0.7 * t)     # a wandering offset
    x = 8000 * np.sin(2 * np.pi * 440 * t) + dc + rng.normal(0, 500, len(t))
    return np.clip(np.round(x), -32768, 32767).astype(np.int16)


def run(tool, env, *args):
    return subprocess.run([tool, *map(str, args)], env=env, capture_output=True, text=True, timeout=60)


def main():
    tool = sys.argv[1]
    failures = []

    def check(ok, what):
        print(("ok   " if ok else "FAIL ") + what)
        if not ok:
            failures.append(what)

    with tempfile.TemporaryDirectory() as tmp:
        a, b = signal(8000, 1.2, 1), signal(16000, 0.6, 2)   # 20 blocks of 480 samples each
        fa, fb = os.path.join(tmp, "a.raw"), os.path.join(tmp, "b.raw")
        a.tofile(fa)
        b.tofile(fb)
        env = Asoundrc().file_pcm("out", os.path.join(tmp, "out_%r_%c.raw")).default_pcm("out").install(tmp)

        p = run(tool, env, 0, 960, 8000, fa, 16000, fb)
        check(p.returncode == 0, "mono: every block taken (%s)" % p.stdout.split())
        got_a = np.fromfile(os.path.join(tmp, "out_8020_1.raw"), dtype="<i2")
        got_b = np.fromfile(os.path.join(tmp, "out_16040_1.raw"), dtype="<i2")
        dc = DcFilter()
        want_a = dc.run(a, 480)
        # The first block at the new rate is filtered before the device reopens, which
        # re-arms the average for the blocks after it.
        want_b = [dc.block(b[:480])]
        dc.rearm()
        want_b.append(dc.run(b[480:], 480))
        check(np.array_equal(got_a, want_a), "8000 Hz blocks reach the device opened at 8020 Hz, DC removed")
        check(np.array_equal(got_b, np.concatenate(want_b)),
              "16000 Hz blocks reach the device reopened at 16040 Hz, DC removed")
        check(sorted(f for f in os.listdir(tmp) if f.startswith("out_")) == ["out_16040_1.raw", "out_8020_1.raw"],
              "one device per rate, nothing else opened")

        p = run(tool, env, 1, 960, 8000, fa)
        check(p.returncode == 0, "left mode: every block taken")
        st = np.fromfile(os.path.join(tmp, "out_8020_2.raw"), dtype="<i2").reshape(-1, 2)
        check(np.array_equal(st[:, 0], DcFilter().run(a, 480)) and not st[:, 1].any(),
              "left mode: stereo frames, the block on the left, zeros on the right")

        env = Asoundrc().no_sound_card().install(tmp)
        p = run(tool, env, 0, 960, 8000, fa)
        check(p.returncode == 1 and "open -1" in p.stdout, "no sound card: the open fails")
        check("InitWaveOut waveOutOpen failed! uiDevID=-1" in p.stdout
              and "InitWaveOut waveOutOpen2 failed! uiDevID=0" in p.stdout, "no sound card: both tries reported")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
