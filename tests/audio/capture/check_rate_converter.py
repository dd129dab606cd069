"""The rate converter against two judges:
- a reference of the block algorithm written here in numpy (float32): the filter designed
  from its definition, input blocks of B_in samples, the history of T samples, output n
  from phase (counter mod L); every output sample must agree within 1 LSB (only the
  summation order differs), for every pair, for stereo input (its left channel), for input
  pushed in odd chunk sizes, and with the output counter started just below 2^31;
- libsoxr at high quality on espeak-ng speech: at least 40 dB SNR once our filter's delay,
  (N - 1) / (2 M) output samples, is taken off, over the band below 0.9 times the lower
  Nyquist frequency. The two filters differ by design above it: ours is 6 dB down at the
  Nyquist frequency with its transition from 0.925 to 1.075 times it, soxr's is flat to
  about 0.91 and closed at 1.0. The SNR over the whole band is printed beside it.

check_rate_converter.py RATE_CONVERTER_TOOL"""
import os
import subprocess
import sys
import tempfile

import numpy as np

PAIRS = [(44100, 48000, 160, 147), (8000, 48000, 24, 4), (16000, 48000, 24, 8), (32000, 48000, 24, 16),
         (48000, 8000, 4, 24), (48000, 32000, 16, 24), (44100, 8000, 80, 441), (44100, 16000, 160, 441)]
F32 = np.float32
PI = F32(np.pi)


def design(L, M):
    """Blackman-windowed sinc, single precision: (P as L x T, N, T, B_in, B_out)."""
    wide = max(L, M)
    fc = F32(1) / F32(wide)
    delta = F32(0.15) * fc
    k = int(F32(6.6) / delta) // (2 * L)
    n_taps = 2 * k * L + 1
    t = n_taps // L + 1
    centre = (n_taps - 1) // 2
    n = np.arange(centre + 1)
    x = n.astype(F32) / F32(n_taps - 1)
    w = F32(0.42) - F32(0.5) * np.cos(F32(2) * PI * x) + F32(0.08) * np.cos(F32(4) * PI * x)
    offset = n - centre
    arg = fc * offset.astype(F32)
    with np.errstate(divide="ignore", invalid="ignore"):
        sinc = np.sin(PI * arg) / (PI * arg)
    sinc = np.where(offset == 0, F32(1), np.where(offset % wide == 0, F32(0), sinc)).astype(F32)
    half = fc * sinc * w
    h = np.concatenate([half, half[-2::-1]]).astype(F32)
    table = np.zeros((L, t), F32)
    for p in range(L):
        idx = np.arange(t) * L + (p * M) % L
        ok = idx < n_taps
        table[p, ok] = F32(L) * h[idx[ok]]
    block_in = L * M // np.gcd(L, M)
    while block_in < 1024:
        block_in *= 2
    return table, n_taps, t, int(block_in), int(block_in * L // M)


def block_reference(x, L, M, counter=0):
    table, _, t, b_in, b_out = design(L, M)
    history = np.zeros(t + b_in, F32)
    out = []
    i = np.arange(b_out)
    taps = np.arange(t)
    for b in range(len(x) // b_in):
        history[:t] = history[b_in:b_in + t].copy()
        history[t:] = x[b * b_in:(b + 1) * b_in]
        at = t + (i * M) // L
        phase = (counter + i) % L
        counter += b_out
        y = np.sum(history[at[:, None] - taps[None, :]] * table[phase], axis=1, dtype=F32)
        out.append(np.trunc(np.clip(y, -32768, 32767)).astype(np.int16))
    return np.concatenate(out)


def test_signal(rate, seconds, seed):
    """Speech-like tones and noise, then a full-scale square wave that the filter's overshoot clips."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * rate)) / rate
    env = 0.3 + 0.7 * np.sin(2 * np.pi * 1.7 * t) ** 2
    x = env * (6000 * np.sin(2 * np.pi * 220 * t) + 4000 * np.sin(2 * np.pi * 1370 * t)
               + 2500 * np.sin(2 * np.pi * 0.41 * rate * t)) + rng.normal(0, 1500, len(t))
    square = np.where(np.sin(2 * np.pi * 500 * t[:int(0.3 * rate)]) >= 0, 32767, -32768)
    return np.clip(np.round(np.concatenate([x, square])), -32768, 32767).astype(np.int16)


def run_tool(tool, *args):
    p = subprocess.run([tool] + [str(a) for a in args], capture_output=True, text=True)
    if p.returncode != 0:
        raise RuntimeError("%s failed: %s" % (args, p.stderr))
    return p.stdout.split()


def speech(rate, tmp):
    wav, raw = os.path.join(tmp, "speech.wav"), os.path.join(tmp, "speech%d.raw" % rate)
    if not os.path.exists(wav):
        subprocess.run(["espeak-ng", "-s", "150", "-w", wav, "The quick brown fox jumps over the lazy dog. "
                        "Seven cameras watch the gate; the guard answers every call within a minute."], check=True)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", wav, "-ac", "1", "-ar", str(rate), "-f", "s16le", raw],
                   check=True)
    return raw


def fractional_delay(x, d):
    """x delayed by d samples (band-limited: a linear phase in the spectrum)."""
    n = len(x)
    spectrum = np.fft.rfft(x.astype(np.float64), 2 * n)
    spectrum *= np.exp(-2j * np.pi * np.fft.rfftfreq(2 * n) * d)
    return np.fft.irfft(spectrum, 2 * n)[:n]


def main():
    tool = sys.argv[1]
    failures = []

    def check(ok, what):
        print(("ok   " if ok else "FAIL ") + what, flush=True)
        if not ok:
            failures.append(what)

    with tempfile.TemporaryDirectory() as tmp:
        src, out = os.path.join(tmp, "in.raw"), os.path.join(tmp, "out.raw")
        # (pair, channels, push chunk in frames, first counter value)
        cases = [(p, 1, 441, 0) for p in PAIRS]
        cases += [(PAIRS[4], 2, 337, 0), (PAIRS[6], 1, 1000, 0)]
        for in_rate, out_rate, L, M in (PAIRS[4], PAIRS[6], PAIRS[0]):
            cases.append(((in_rate, out_rate, L, M), 1, 480, (2 ** 31 - 3 * 1536) // L * L))
        for (in_rate, out_rate, L, M), channels, chunk, counter in cases:
            _, _, t, b_in, b_out = design(L, M)
            seconds = max(1.0, 2.2 * b_in / in_rate)
            x = test_signal(in_rate, seconds, in_rate + channels)
            if channels == 2:
                right = test_signal(in_rate, seconds, 7)[::-1]
                x = np.stack([x, right], axis=1).reshape(-1)
            x.tofile(src)
            got_design = run_tool(tool, "convert", in_rate, out_rate, channels, src, out, chunk, counter)
            ours = np.fromfile(out, dtype="<i2")
            _, n_taps, t, b_in, b_out = design(L, M)
            left = x[::channels].astype(F32)
            ref = block_reference(left, L, M, counter)
            n = min(len(ref), len(ours))
            diff = np.abs(ours[:n].astype(np.int32) - ref[:n].astype(np.int32))
            label = "%d -> %d, %d channel(s), chunks of %d, counter from %d" % (in_rate, out_rate, channels, chunk,
                                                                                counter)
            check(got_design == [str(v) for v in (n_taps, t, b_in, b_out)],
                  "%s: N T B_in B_out %s (numpy: %d %d %d %d)" % (label, " ".join(got_design), n_taps, t, b_in, b_out))
            check(n == len(ref) and n >= 2 * b_out and diff.max() <= 1,
                  "%s: %d samples within %d LSB of the block algorithm (%.4f %% differ by 1; %d clipped)"
                  % (label, n, diff.max(), 100.0 * np.count_nonzero(diff) / n, np.count_nonzero(np.abs(ref) >= 32767)))

        for in_rate, out_rate, L, M in PAIRS:
            raw = speech(in_rate, tmp)
            run_tool(tool, "convert", in_rate, out_rate, 1, raw, out)
            ours = np.fromfile(out, dtype="<i2").astype(np.float64)
            ref_path = os.path.join(tmp, "soxr.raw")
            run_tool(tool, "soxr", in_rate, out_rate, raw, ref_path)
            ref = np.fromfile(ref_path, dtype="<i2").astype(np.float64)
            _, n_taps, _, _, _ = design(L, M)
            n = min(len(ours), len(ref))
            ref = fractional_delay(ref[:n], (n_taps - 1) / (2 * M))
            edge = out_rate // 10
            a, b = np.fft.rfft(ref[edge:n - edge]), np.fft.rfft(ours[edge:n - edge])
            band = np.fft.rfftfreq(n - 2 * edge, 1.0 / out_rate) <= 0.9 * min(in_rate, out_rate) / 2
            snr = 10 * np.log10(np.sum(np.abs(a[band]) ** 2) / np.sum(np.abs(a[band] - b[band]) ** 2))
            whole = 10 * np.log10(np.sum(np.abs(a) ** 2) / np.sum(np.abs(a - b) ** 2))
            check(snr >= 40, "%d -> %d: %.1f dB SNR against soxr on speech below 0.9 x Nyquist (at least 40); "
                  "%.1f dB over the whole band" % (in_rate, out_rate, snr, whole))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
