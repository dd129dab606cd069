"""Small test clips made at test time with Debian's ffmpeg, and their cutting into frames.

Clips: H.264 with one slice and with four slices per picture, H.265, each 320x240 at
25 fps for 2 s with a key frame every 10 pictures and no B-frames (so decode order is
display order), and G.711 A-law audio at 8 kHz mono with the 16-bit PCM it was coded from.

Run standalone: /usr/bin/python3 clips.py --out DIR
"""

import argparse
import os
import subprocess

WIDTH, HEIGHT, FPS, SECONDS, GOP = 320, 240, 25, 2, 10
AUDIO_RATE = 8000
FFMPEG = "/usr/bin/ffmpeg"


def _ffmpeg(args):
    subprocess.run([FFMPEG, "-hide_banner", "-loglevel", "error", "-y"] + args, check=True,
                   stdin=subprocess.DEVNULL)


def _video_source(width=WIDTH, height=HEIGHT, seconds=SECONDS):
    return ["-f", "lavfi", "-i",
            f"testsrc=size={width}x{height}:rate={FPS}:duration={seconds}", "-pix_fmt", "yuv420p"]


def make_h264(path, slices=1, width=WIDTH, height=HEIGHT, seconds=SECONDS, gop=GOP):
    params = f"keyint={gop}:min-keyint={gop}:scenecut=0:bframes=0"
    if slices > 1:
        params += f":slices={slices}"
    _ffmpeg(_video_source(width, height, seconds) + ["-c:v", "libx264", "-x264-params", params, "-f", "h264", path])
    return path


def make_h265(path, width=WIDTH, height=HEIGHT, seconds=SECONDS):
    params = f"keyint={GOP}:min-keyint={GOP}:scenecut=0:bframes=0:log-level=error"
    _ffmpeg(_video_source(width, height, seconds) + ["-c:v", "libx265", "-x265-params", params, "-f", "hevc", path])
    return path


def make_alaw(pcm_path, alaw_path, frequency=440):
    """A sine as 16-bit little-endian PCM, and the same coded as raw G.711 A-law."""
    _ffmpeg(["-f", "lavfi", "-i", f"sine=frequency={frequency}:sample_rate={AUDIO_RATE}:duration={SECONDS}",
             "-ac", "1", "-ar", str(AUDIO_RATE), "-f", "s16le", pcm_path])
    _ffmpeg(["-f", "s16le", "-ar", str(AUDIO_RATE), "-ac", "1", "-i", pcm_path,
             "-c:a", "pcm_alaw", "-f", "alaw", alaw_path])
    return pcm_path, alaw_path


def make_clips(out_dir):
    """Makes every clip in out_dir; returns {name: path}."""
    os.makedirs(out_dir, exist_ok=True)
    p = lambda name: os.path.join(out_dir, name)
    clips = {
        "h264": make_h264(p("single.h264")),
        "h264_slices": make_h264(p("slices.h264"), slices=4),
        "h265": make_h265(p("clip.h265")),
    }
    clips["pcm"], clips["alaw"] = make_alaw(p("tone.s16le"), p("tone.alaw"))
    return clips


# --- Annex-B ---------------------------------------------------------------------------

def split_nal_units(data):
    """[(start, end)] of each NAL unit (after its 3- or 4-byte start code)."""
    starts = []
    i, n = 0, len(data)
    while i + 3 <= n:
        if data[i] == 0 and data[i + 1] == 0 and data[i + 2] == 1:
            starts.append((i, i + 3))  # (start code position, unit start)
            i += 3
        else:
            i += 1
    units = []
    for k, (_, begin) in enumerate(starts):
        end = starts[k + 1][0] if k + 1 < len(starts) else n
        # A 4-byte start code's leading zero belongs to the next start code, not the unit.
        while end > begin and k + 1 < len(starts) and data[end - 1] == 0:
            end -= 1
        units.append((begin, end))
    return units


def _h264_info(unit):
    t = unit[0] & 0x1F
    vcl = t in (1, 5)
    # first_mb_in_slice is ue(v); value 0 is the single bit 1.
    first_of_picture = vcl and len(unit) > 1 and (unit[1] & 0x80) != 0
    starts_au = t in (6, 7, 8, 9) or 14 <= t <= 18
    return t, vcl, first_of_picture, starts_au, t == 5


def _h265_info(unit):
    t = (unit[0] >> 1) & 0x3F
    vcl = t < 32
    first_of_picture = vcl and len(unit) > 2 and (unit[2] & 0x80) != 0
    starts_au = t in (32, 33, 34, 35, 39) or 41 <= t <= 44 or 48 <= t <= 55
    return t, vcl, first_of_picture, starts_au, 16 <= t <= 23


def access_units(data, codec):
    """Cuts an Annex-B stream into access units: [{'data', 'key', 'types'}]. Each unit's
    bytes are the stream's own, start codes (3 or 4 bytes) included, so the units joined
    give the stream back. codec: 'h264' or 'h265'."""
    info = _h264_info if codec == "h264" else _h265_info
    aus, cur, prev_end = [], None, 0
    for begin, end in split_nal_units(data):
        unit = data[begin:end]
        if not unit:
            continue
        t, vcl, first, starts_au, key = info(unit)
        if cur is None or (cur["vcl"] and (starts_au or first)):
            if cur is not None:
                cur["end"] = prev_end
            cur = {"begin": 0 if cur is None else prev_end, "key": False, "types": [], "vcl": False}
            aus.append(cur)
        cur["types"].append(t)
        cur["vcl"] |= vcl
        cur["key"] |= key
        prev_end = end
    if cur is not None:
        cur["end"] = len(data)
    return [{"data": data[a["begin"]:a["end"]], "key": a["key"], "types": a["types"]} for a in aus]


def video_frames(path, codec_name, codec_value, first_ts=0, seconds=0, width=WIDTH, height=HEIGHT):
    """The clip's access units as video frames with their 40-byte heads (picture size
    width x height), timestamps in milliseconds from first_ts, one picture every 1000 / FPS
    ms. codec_value: 3, 4 or 5 for H.264, 6 or 7 for H.265."""
    import frames
    with open(path, "rb") as f:
        aus = access_units(f.read(), codec_name)
    return [frames.video_frame(a["data"], seconds, first_ts + i * 1000 // FPS, a["key"], width, height,
                               codec_value) for i, a in enumerate(aus)]


def read_pcm(path):
    import array
    samples = array.array("h")
    with open(path, "rb") as f:
        samples.frombytes(f.read())
    return samples  # little-endian host (x86_64)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    for name, path in make_clips(args.out).items():
        print(name, path)
