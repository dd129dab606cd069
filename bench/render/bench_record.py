"""A render instance's AVI recording against `ffmpeg -c copy out.avi`, on the same 1080p
H.264 clip, in the same run; each repetition runs both one after the other and the medians
are printed.

  bench_record.py BENCH_BELMAR_RECORD WORKDIR [REPEATS] [SECONDS]

The clip and its frames are made as for bench/recorder/bench_recorder.py (which this
reuses): SECONDS (60) of 1920x1080 testsrc2 at 25 fps in H.264, a key frame every 50
pictures. Ours: bench_belmar_record pumps the frames from memory (load not timed) into one
recording without split period. Comparison: the wall time of the whole ffmpeg command.
"""
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "recorder"))
import bench_recorder as br  # noqa: E402


def main():
    tool, work = sys.argv[1], sys.argv[2]
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    seconds = int(sys.argv[4]) if len(sys.argv) > 4 else 60
    os.makedirs(work, exist_ok=True)
    clip, _, alaw, _, speech = br.make_media(work, seconds)
    _, v_only, _, n, size = br.scripts(work, clip, alaw, speech)
    print(f"clip: {n} pictures 1920x1080, {size / 1e6:.1f} MB of H.264")
    ours_avi, theirs_avi = os.path.join(work, "belmar.avi"), os.path.join(work, "ffmpeg.avi")
    ta, tb = [], []
    for _ in range(repeats):
        ta.append(br.ours(tool, v_only, ours_avi))
        tb.append(br.theirs(["-i", clip, "-c", "copy", theirs_avi]))
    # Loop against loop: our recording's CPU from start to close, ffmpeg's -benchmark figure.
    cpu_a, cpu_b = statistics.median(t[0] for t in ta), statistics.median(t[0] for t in tb)
    wall_a, wall_b = statistics.median(t[1] for t in ta), statistics.median(t[1] for t in tb)
    print("| case | ours: CPU, wall (median ms) | ffmpeg's loop: CPU, wall (median ms) | ffmpeg / ours (CPU) |")
    print("|---|---|---|---|")
    print(f"| AVI recording, video | {cpu_a:.1f}, {wall_a:.1f} | {cpu_b:.1f}, {wall_b:.1f} | {cpu_b / cpu_a:.2f} |")


if __name__ == "__main__":
    main()
