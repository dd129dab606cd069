"""Talk benchmark: mouth-to-ear latency of one talk through the real gateway in each
direction, and its CPU, against `arecord | aplay` on the same paced test sound cards
(tests/alsa) in the same run.

- Uplink: the capture card plays a file of clicks (a 120-ms vowel-like burst with a sharp
  onset about every 600 ms, each at another place in its 60-ms packet) into the gateway's
  microphone (the first, after two silent seconds, is left out: the voice detector takes its
  first packet for silence); latency runs from the moment the card
  made a click's first sample available (its transfer log) to the arrival at the simulated
  relay of the talk frame that carries it. Floor: the 60-ms packet out, i.e. the moment the
  card made the last sample available of the packet in which the click is found (Sorvel
  encodes whole 60-ms packets).
- Downlink: the relay sends the same clicks as A-law frames; latency runs from the relay's send of the frame to the moment the card plays the
  click's first sample (the card plays each write after the one before it, from the moment
  it was written). Floor: the player's batching (Tulvar plays whole batches of at least
  100 ms: two 60-ms frames), i.e. the relay's send of the last frame of the click's batch,
  plus the click's place in that batch (a batch written at once still plays out in real
  time, so a sample 80 ms into it cannot be heard before 80 ms after the write).
- `arecord | aplay`: the same capture card into the same playback card through a pipe; the
  latency of a click from capture to play.
- CPU: user + system time of the gateway process over the talk (from /proc), against the
  sum of arecord's and aplay's over their run; and per thread of the gateway (threads have
  no names: the busiest first), its CPU and its wake-ups (voluntary context switches) a
  second, which tell the play thread, the capture thread and the player apart.
- --before OTHER_BUILD: each repeat runs the talk through OTHER_BUILD's gateway first, then
  through BUILD_DIR's, for a before-and-after in the same run.

bench_talk.py BUILD_DIR [--clicks 100] [--repeats 3] [--before OTHER_BUILD]
BUILD_DIR is a Release build (bin/Tarnway and its libraries, tests/alsa/libasound_module_pcm_twpaced.so)."""
import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
for sub in (("tests", "gateway", "video"), ("tests", "gateway"), ("tests", "alsa"), ("tests", "peers"),
            ("tests", "peers", "media")):
    sys.path.insert(0, os.path.join(ROOT, *sub))
import audio_clips  # noqa: E402
import frames as mf  # noqa: E402
import test_video_e2e as video  # noqa: E402
from asoundrc import Asoundrc  # noqa: E402
from cas.launch import Peer  # noqa: E402
from pagetest import api, free_port  # noqa: E402

RATE = 8000
PERIOD = 4837         # a click about every 600 ms, each at another place in its 60-ms frame
LEAD = 2 * RATE       # the talk connects during the first two seconds
FRAME = 480
CAMERA = video.CAMERA


def burst():
    """120 ms of a vowel-like sound (harmonics of 140 Hz under two formants) with a 1-ms attack."""
    t = np.arange(int(0.12 * RATE)) / RATE
    x = sum((1.0 / k) * (1.6 if 4 <= k <= 6 else 1.0) * (1.4 if 15 <= k <= 18 else 1.0) *
            np.sin(2 * np.pi * 140 * k * t) for k in range(1, 25))
    env = np.minimum(1.0, t / 0.001) * np.exp(-t / 0.08)
    return x * env / np.max(np.abs(x * env)) * 16000


def click_track(clicks):
    pcm = np.zeros(LEAD + clicks * PERIOD + 2 * RATE)
    b = burst()
    starts = [LEAD + i * PERIOD for i in range(clicks)]
    for s in starts:
        pcm[s:s + len(b)] += b
    return np.clip(np.round(pcm), -32768, 32767).astype("<i2"), starts


def onsets(x, threshold, quiet=1600):
    """Indexes where |x| first exceeds threshold after `quiet` samples below it."""
    loud = np.nonzero(np.abs(x.astype(np.int32)) > threshold)[0]
    out, last = [], -quiet - 1
    for i in loud:
        if i - last > quiet:
            out.append(int(i))
        last = i
    return out


def card_log(path):
    with open(path) as f:
        rows = [tuple(int(v) for v in line.split()) for line in f if line.strip()]
    return np.array(rows, dtype=np.int64).reshape(-1, 3)


def transfer_time(log, index):
    """Monotonic seconds of the transfer that holds frame `index` (since the card opened)."""
    i = int(np.searchsorted(log[:, 1], index, side="right")) - 1
    if i < 0 or index >= log[i, 1] + log[i, 2]:
        return None
    return log[i, 0] / 1e9


def play_times(log):
    """Per transfer of a playback card: (first frame, frames, when its first frame plays):
    each write plays after the one before it, and not before it was written."""
    out, end = [], None
    for ns, first, frames in log:
        t = ns / 1e9
        start = t if end is None else max(t, end)
        out.append((first, frames, start))
        end = start + frames / RATE
    return out


def heard_at(plays, index):
    """When sample `index` plays, its place in its write (seconds) and the write's last sample."""
    for first, frames, start in plays:
        if first <= index < first + frames:
            return start + (index - first) / RATE, (index - first) / RATE, first + frames - 1
    return None, None, None


def proc_cpu(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def proc_threads(pid):
    """{tid: (CPU seconds, voluntary context switches)} of every thread of pid."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                switches = [int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt_switches")][0]
        except (OSError, IndexError):
            continue  # a thread that ended meanwhile
        out[tid] = ((int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK"), switches)
    return out


def thread_rates(before, after, seconds):
    """[(CPU %, wake-ups a second)] of the threads alive at both ends, the busiest first."""
    rows = [(100 * (after[t][0] - before[t][0]) / seconds, (after[t][1] - before[t][1]) / seconds)
            for t in after if t in before]
    return sorted(rows, reverse=True)


def percentiles(v):
    return (float(np.percentile(v, 50)), float(np.percentile(v, 99))) if len(v) else (float("nan"),) * 2


def talk_run(build, tmp, rep, mic_file, starts, clicks):
    plugin = os.path.join(build, "tests", "alsa", "libasound_module_pcm_twpaced.so")
    d = os.path.join(tmp, "run%d" % rep)
    os.makedirs(d)
    mic_log, spk_log, spk = (os.path.join(d, n) for n in ("mic.log", "speaker.log", "speaker.raw"))
    rc = Asoundrc(plugin).paced_pcm("speaker", playback_file=spk, log=spk_log)
    rc.paced_pcm("mic", capture_file=mic_file, log=mic_log)
    rc.text += ('pcm.!default {\n  type asym\n  playback.pcm { type plug slave.pcm "speaker" }\n'
                '  capture.pcm { type plug slave.pcm "mic" }\n}\n')
    env = rc.install(d)
    env["LD_LIBRARY_PATH"] = os.path.join(build, "bin")
    shutil.copy2(os.path.join(build, "bin", "Tarnway"), d)
    with open(os.path.join(d, "Log.properties"), "w") as f:
        f.write("[logger]\nlevel = info\n")

    tokens, events = os.path.join(d, "tokens.jsonl"), os.path.join(d, "relay.jsonl")
    peers = []
    gw = None
    try:
        relay = Peer("media_relay.py", "--tokens", tokens, "--events", events, "--talk-dir", os.path.join(d, "talk"),
                     "--talk-audio", os.path.join(tmp, "clicks.rec"))
        peers.append(relay)
        scenario = os.path.join(ROOT, "tests", "peers", "scenarios", "basic.json")
        access = Peer("access_server.py", "--scenario", scenario, "--tokens", tokens, "--set",
                      "platform.relay.port=%d" % relay.port)
        peers.append(access)
        port = free_port()
        gw = subprocess.Popen([os.path.join(d, "Tarnway"), "-p", str(port)], env=env, cwd=d,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        video.wait_until(lambda: socket.socket().connect_ex(("127.0.0.1", port)) == 0, 15)
        token = video.login(port, access.port)
        page = video.Page(port, token)
        # The gateway idle with a logged-in session, for comparison.
        idle0, ti0 = proc_cpu(gw.pid), time.monotonic()
        time.sleep(5.0)
        idle = 100 * (proc_cpu(gw.pid) - idle0) / (time.monotonic() - ti0)
        wall_offset = time.time() - time.monotonic()
        cpu0, t0 = proc_cpu(gw.pid), time.monotonic()
        body = api(port, "/zenoth/audio/startTalk2", token=token, puid=CAMERA)
        play = body.split(b'"')[3].decode()
        # Per thread over the talk once its threads are there (the capture and the player
        # start with it), to the same end.
        time.sleep(1.0)
        threads0, tt0 = proc_threads(gw.pid), time.monotonic()
        time.sleep((LEAD + clicks * PERIOD) / RATE)
        cpu1, t1 = proc_cpu(gw.pid), time.monotonic()
        threads = thread_rates(threads0, proc_threads(gw.pid), t1 - tt0)
        api(port, "/zenoth/stopPlay2", token=token, playID=play)
        page.close()
        wall_offset = (wall_offset + time.time() - time.monotonic()) / 2
    finally:
        if gw is not None:
            gw.terminate()
            gw.wait(30)
        for p in reversed(peers):
            p.stop()

    with open(events) as f:
        evs = [json.loads(line) for line in f if line.strip()]
    conn = [e["conn"] for e in evs if e["event"] == "request" and e.get("kind") == "talk"][0]
    arrivals = [e["t"] - wall_offset for e in evs if e["event"] == "frame_in" and e["conn"] == conn]
    sent = {e["number"]: e["t"] - wall_offset for e in evs if e["event"] == "talk_out" and e["conn"] == conn}

    # Uplink: the received frames decoded in order; a click's frame is where its onset lies.
    recorded = mf.read_records(os.path.join(d, "talk", "conn-%d.frames" % conn))
    coded = os.path.join(d, "up.alaw")
    with open(coded, "wb") as f:
        f.write(b"".join(fr[36:516] for fr in recorded))
    heard = np.frombuffer(subprocess.run(["ffmpeg", "-v", "error", "-f", "alaw", "-ar", str(RATE), "-ac", "1", "-i",
                                          coded, "-f", "s16le", "-"], check=True, capture_output=True).stdout, "<i2")
    mlog = card_log(mic_log)
    up, up_floor = [], []
    # The first click follows two silent seconds: the voice detector lets its first packet go
    # as silence, so its onset is lost rather than late. It is left out.
    clicks_in = [(k, transfer_time(mlog, k)) for k in starts[1:]]
    for d_idx in onsets(heard, 0.25 * np.max(np.abs(heard.astype(np.int32)))):
        j = d_idx // FRAME
        if j >= len(arrivals):
            continue
        t_arr = arrivals[j]
        before = [(k, t) for k, t in clicks_in if t is not None and t <= t_arr and t_arr - t < 0.5]
        if not before:
            continue
        k, t_in = before[-1]
        # The floor is the end of the packet that carries the onset as found past the
        # threshold: noise suppression and gain control let a click's first milliseconds
        # through softened, so a click starting late in a packet is found in the next one.
        found = (k // FRAME) * FRAME + d_idx % FRAME
        if found < k:
            found += FRAME
        packet_end = transfer_time(mlog, (found // FRAME + 1) * FRAME - 1)
        if packet_end is None:
            continue
        up.append(t_arr - t_in)
        up_floor.append(packet_end - t_in)
        if os.environ.get("BENCH_TALK_VERBOSE"):
            print("up click %d: at %d (packet offset %d), latency %.1f ms, floor %.1f ms"
                  % (starts.index(k), k, k % FRAME, 1000 * (t_arr - t_in), 1000 * (packet_end - t_in)))

    # Downlink: played sample m belongs to relay frame m // 480 (every frame is played, in order).
    plays = play_times(card_log(spk_log))
    played = np.fromfile(spk, "<i2")
    down, down_floor = [], []
    for m in onsets(played, 4000):
        n = m // FRAME
        t_play, place, last = heard_at(plays, m)
        if t_play is None or n not in sent or last // FRAME not in sent:
            continue
        floor = sent[last // FRAME] - sent[n] + place
        down.append(t_play - sent[n])
        down_floor.append(floor)
        if os.environ.get("BENCH_TALK_VERBOSE"):
            print("down click at %d (frame %d, batch ends in frame %d): latency %.1f ms, floor %.1f ms"
                  % (m, n, last // FRAME, 1000 * (t_play - sent[n]), 1000 * floor))
    cpu = 100 * (cpu1 - cpu0) / (t1 - t0)
    return np.array(up), np.array(up_floor), np.array(down), np.array(down_floor), cpu, idle, threads


def pipe_run(build, tmp, rep, mic_file, starts, clicks):
    """arecord | aplay between the same two cards."""
    plugin = os.path.join(build, "tests", "alsa", "libasound_module_pcm_twpaced.so")
    d = os.path.join(tmp, "pipe%d" % rep)
    os.makedirs(d)
    mic_log, spk_log, spk = (os.path.join(d, n) for n in ("mic.log", "speaker.log", "speaker.raw"))
    rc = Asoundrc(plugin).paced_pcm("speaker", playback_file=spk, log=spk_log)
    rc.paced_pcm("mic", capture_file=mic_file, log=mic_log)
    rc.text += ('pcm.!default {\n  type asym\n  playback.pcm { type plug slave.pcm "speaker" }\n'
                '  capture.pcm { type plug slave.pcm "mic" }\n}\n')
    env = rc.install(d)
    fmt = ["-t", "raw", "-f", "S16_LE", "-r", str(RATE), "-c", "1", "-q", "-D", "default"]
    seconds = (LEAD + clicks * PERIOD) // RATE + 1
    t0 = time.monotonic()
    rec = subprocess.Popen(["arecord", "-d", str(seconds)] + fmt, env=env, stdout=subprocess.PIPE)
    play = subprocess.Popen(["aplay"] + fmt, env=env, stdin=rec.stdout)
    rec.stdout.close()
    cpu = 0.0
    for p in (rec, play):
        _, _, usage = os.wait4(p.pid, 0)
        cpu += usage.ru_utime + usage.ru_stime
    wall = time.monotonic() - t0
    mlog, plays = card_log(mic_log), play_times(card_log(spk_log))
    played = np.fromfile(spk, "<i2")
    lat = []
    for m in onsets(played, 4000):
        k = min(starts, key=lambda s: abs(s - m))
        t_in = transfer_time(mlog, k)
        t_play, _, _ = heard_at(plays, m)
        if abs(k - m) < 16 and t_in is not None and t_play is not None:
            lat.append(t_play - t_in)
    return np.array(lat), 100 * cpu / wall


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--clicks", type=int, default=100)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--before")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    before = os.path.abspath(args.before) if args.before else None
    with tempfile.TemporaryDirectory() as tmp:
        pcm, starts = click_track(args.clicks)
        mic = os.path.join(tmp, "mic.raw")
        pcm.tofile(mic)
        # The relay's talk audio: the same track from its first click on, as A-law frames.
        frames = audio_clips.g711_frames(pcm[LEAD:].tobytes(), "a")
        mf.write_records(os.path.join(tmp, "clicks.rec"), frames)
        rows = []
        for rep in range(args.repeats):
            print("repeat %d: load average %.1f %.1f %.1f" % ((rep + 1,) + os.getloadavg()), flush=True)
            extra = {}
            if before:
                b = talk_run(before, tmp, 1000 + rep, mic, starts, args.clicks)
                extra = {"before_cpu": b[4], "before_up_over99": 1000 * percentiles(b[0] - b[1])[1],
                         "before_down_over99": 1000 * percentiles(b[2] - b[3])[1]}
                print("  before: CPU talk %.2f %%; beyond the floor p50/p99 uplink %.1f/%.1f ms, downlink %.1f/%.1f ms; "
                      "threads (CPU %%, wake-ups/s): %s"
                      % ((b[4],) + tuple(1000 * x for x in percentiles(b[0] - b[1]) + percentiles(b[2] - b[3])) +
                         (", ".join("%.2f/%.0f" % t for t in b[6][:5]),)), flush=True)
            up, up_floor, down, down_floor, cpu, idle, threads = talk_run(build, tmp, rep, mic, starts, args.clicks)
            print("  threads (CPU %%, wake-ups/s): %s" % ", ".join("%.2f/%.0f" % t for t in threads[:5]), flush=True)
            pipe, pipe_cpu = pipe_run(build, tmp, rep, mic, starts, args.clicks)
            r = {"n_up": len(up), "n_down": len(down), "n_pipe": len(pipe), "cpu": cpu, "idle_cpu": idle,
                 "pipe_cpu": pipe_cpu, **extra}
            for name, v in (("up", up), ("up_floor", up_floor), ("up_over", up - up_floor), ("down", down),
                            ("down_floor", down_floor), ("down_over", down - down_floor), ("pipe", pipe)):
                r[name + "50"], r[name + "99"] = (1000 * x for x in percentiles(v))
            rows.append(r)
            print("run %d: uplink p50/p99 %.1f/%.1f ms (floor %.1f/%.1f, beyond %.1f/%.1f; %d clicks); downlink "
                  "%.1f/%.1f ms (floor %.1f/%.1f, beyond %.1f/%.1f; %d clicks); arecord|aplay %.1f/%.1f ms (%d); "
                  "CPU talk %.2f %% (idle gateway %.2f %%), arecord+aplay %.2f %%"
                  % (rep + 1, r["up50"], r["up99"], r["up_floor50"], r["up_floor99"], r["up_over50"], r["up_over99"],
                     r["n_up"], r["down50"], r["down99"], r["down_floor50"], r["down_floor99"], r["down_over50"],
                     r["down_over99"], r["n_down"], r["pipe50"], r["pipe99"], r["n_pipe"], r["cpu"], r["idle_cpu"], r["pipe_cpu"]),
                  flush=True)
        med = {k: statistics.median(r[k] for r in rows) for k in rows[0]}
        print("median of %d runs:" % len(rows))
        for k in sorted(med):
            print("  %-13s %.2f" % (k, med[k]))
        ok = med["up_over99"] < 30 and med["down_over99"] < 30
        print("target (under 30 ms beyond the floor, p99, each direction): %s" % ("met" if ok else "NOT met"))


if __name__ == "__main__":
    main()
