#!/usr/bin/python3
"""Simulated media relay: accepts "POST /VTDU" channels with a media token, answers with
one byte, streams a clip as media frames in channel packets (at the clip's rate, or as
fast as the socket takes them), sends keepalives and end of stream, records the frames
the client sends, and injects faults.

/usr/bin/python3 media_relay.py --port 0 [--host 127.0.0.1] [--tokens FILE] [--token T[:KIND] ...]
    [--clip FILE --codec h264|h265 [--codec-value N] [--size WxH] [--clip-audio RECORDS]] [--synthetic COUNT:SIZE]
    [--records FILE] [--hostile lying-8k|keys-8mib|deep-16|deep-16-as-1] [--last-piece-delay S]
    [--mode live|recorded] [--fps 25] [--loop 1] [--no-eos] [--close-after-eos S]
    [--keepalive-s 5] [--answer 0|2] [--refuse-byte 1] [--no-stream]
    [--fault CASE [--fault-at N] [--fault-conns N] [--oversize-bytes N]] [--events FILE [--frame-times]] [--talk-dir DIR]
    [--file RECORDS] [--picture FILE] [--udp-port 0] [--device-port 0 [--device-same-port] [--advertise-port N] [--seq-start N]]
    [--udp-fault CASE] [--udp-seed N] [--udp-burst 64] [--udp-timeout-s 30]
    [--push-dir DIR] [--talk-audio FILE [--talk-pace-ms 60] [--talk-oversize-at N [--talk-oversize-bytes 1200]]
     [--talk-type1-at N] [--talk-close-after N [--talk-close-conns N]]]
    [--netlog [--netlog-send LINE ...]] [--flood [--flood-seconds S] [--flood-bytes N] [--flood-audio]]
    [--unpaced | --trickle-ms N]

stdout: "PORT <n>" (flushed), followed on the same line by "UDP <n>" and "DEVICE <n>" when
those roles are asked for; log on stderr; SIGTERM ends it with status 0.
UDP roles (relay/udp.py): --udp-port serves shared-socket channels ("UDD1" frames; -1 binds
the TCP port's number, so that one address and port from a token answer serve both kinds),
--device-port stands for a device ("UDD2" pieces, an answer from another port).
--netlog (relay/netlog.py) serves an opening without the NUL as a producer's network log
channel: console texts are recorded, the --netlog-send lines go back after each prompt.
--flood (relay/flood.py) streams tiny frames without end on every channel, as fast as the
client takes them, with one seconds field.
--hostile (relay/hostile.py) streams what a hostile camera sends: H.265 whose heads announce
320x240 over 8K pictures, H.264 whose key frames are 8 MiB each, or 1080p H.265 of 16
reference pictures whose parameter sets announce them (or a buffer of one); --last-piece-delay holds
the last packet of every frame of several packets back for S seconds (frames that trickle in).
Recorded files (relay/recorded.py): a channel whose token asked for a recorded file (--file,
from the requested second) or a file's bytes (--picture, from the requested offset) streams
that instead, each frame sent a frame_out event.
Tokens: those the access server wrote to its --tokens file (read again for every request)
and those given with --token; with neither, every token is accepted. A token of kind
"talk" gets no stream: the relay records what the client sends and, with --talk-audio,
sends the talk audio back. --clip-audio puts media audio frames between the clip's
pictures by timestamp (live pacing counts the pictures; each sound frame follows the
picture before it at once). --unpaced and --trickle-ms (relay/unpaced.py) make a relay that loads
its client: the frames back to back in large writes, or the stream a byte at a time. Tokens of a device's
pushed media ("pushmedia") and talk ("call", "ptalk", "teamtalk") are served by relay/push.py.
"""
import argparse
import asyncio
import errno
import os
import signal
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "media"))

from relay import flood, hostile, netlog, push, server, udp, unpaced  # noqa: E402


def synthetic_frames(spec):
    """COUNT:SIZE video frames, a key frame every 10, with a 40-byte head and a counting
    pattern (so that any reordering or loss shows)."""
    count, size = (int(x) for x in spec.split(":"))
    out = []
    for i in range(count):
        key = 1 if i % 10 == 0 else 0
        head = struct.pack("<IIB3x", 0, i * 40, key) + struct.pack("<HHHBx4x4xBB2x4x4x", 1920, 1080, 1, 30, 4, 0)
        body = bytes((i + j) & 0xFF for j in range(min(size, 256)))
        body = (body * (size // max(len(body), 1) + 1))[:max(size - 40, 0)]
        out.append((1, head + body))
    return out


def record_frames(path):
    """Records of u8 frame type and the frame, each behind a u32 little-endian length."""
    out = []
    with open(path, "rb") as f:
        data = f.read()
    at = 0
    while at + 4 <= len(data):
        (n,) = struct.unpack_from("<I", data, at)
        rec = data[at + 4: at + 4 + n]
        if len(rec) != n or n < 1:
            raise SystemExit("records file cut short")
        out.append((rec[0], rec[1:]))
        at += 4 + n
    return out


def clip_frames(path, codec, codec_value, size):
    import clips
    width, height = (int(v) for v in size.split("x"))
    return [(1, f) for f in clips.video_frames(path, codec, codec_value, width=width, height=height)]


def with_sound(pictures, audio_path):
    """The clip's pictures with the media audio frames of a records file between them, in
    timestamp order (a picture first when both carry the same time)."""
    import frames as fmt
    sound = [(2, f) for f in fmt.read_records(audio_path)]
    ts = lambda f: struct.unpack_from("<I", f, 4)[0]
    out, i = [], 0
    for item in pictures:
        while i < len(sound) and ts(sound[i][1]) < ts(item[1]):
            out.append(sound[i])
            i += 1
        out.append(item)
    return out + sound[i:]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--tokens")
    ap.add_argument("--token", action="append", default=[])
    ap.add_argument("--clip")
    ap.add_argument("--clip-audio", help="records file of media audio frames carried between the clip's pictures")
    ap.add_argument("--codec", default="h264", choices=("h264", "h265"))
    ap.add_argument("--codec-value", type=int)
    ap.add_argument("--size", default="320x240", help="picture size written in the clip's video heads")
    ap.add_argument("--synthetic")
    ap.add_argument("--records")
    ap.add_argument("--hostile", choices=hostile.MODES, help="frames of a hostile camera (relay/hostile.py)")
    ap.add_argument("--last-piece-delay", type=float, default=0,
                    help="seconds the last packet of a frame of several packets waits (TCP)")
    ap.add_argument("--mode", default="live", choices=("live", "recorded"))
    ap.add_argument("--fps", type=float, default=25.0)
    ap.add_argument("--loop", type=int, default=1)
    ap.add_argument("--no-eos", dest="eos", action="store_false")
    ap.add_argument("--close-after-eos", type=float, default=0)
    ap.add_argument("--keepalive-s", type=float, default=5.0)
    ap.add_argument("--answer", type=int, default=0)
    ap.add_argument("--refuse-byte", type=int, default=1)
    ap.add_argument("--no-stream", action="store_true")
    ap.add_argument("--fault", choices=server.FAULTS)
    ap.add_argument("--fault-at", type=int, default=0)
    ap.add_argument("--fault-conns", type=int, default=0, help="the fault hits only the first N connections (0: all)")
    ap.add_argument("--file", help="records of a recorded file, streamed to channels that ask for one")
    ap.add_argument("--picture", help="a file whose bytes go as picture data to channels that ask for them")
    ap.add_argument("--oversize-bytes", type=int, default=9 << 20)
    ap.add_argument("--events")
    ap.add_argument("--frame-times", action="store_true",
                    help="an event per streamed frame: its number, timestamp and the monotonic time its last packet left")
    ap.add_argument("--talk-dir")
    ap.add_argument("--udp-port", type=int)
    ap.add_argument("--device-port", type=int)
    ap.add_argument("--device-same-port", action="store_true")
    ap.add_argument("--advertise-port", type=int)
    ap.add_argument("--seq-start", type=int, default=0)
    ap.add_argument("--udp-fault", choices=udp.UDP_FAULTS)
    ap.add_argument("--udp-seed", type=int, default=1)
    ap.add_argument("--udp-burst", type=int, default=64, help="datagrams sent before a 1 ms pause")
    ap.add_argument("--udp-timeout-s", type=int, default=30, help="TimeOutInterval of the answers")
    push.add_arguments(ap)
    netlog.add_arguments(ap)
    flood.add_arguments(ap)
    unpaced.add_arguments(ap)
    args = ap.parse_args()

    frames = []
    if args.clip:
        value = args.codec_value or (4 if args.codec == "h264" else 6)
        pictures = clip_frames(args.clip, args.codec, value, args.size)
        frames += with_sound(pictures, args.clip_audio) if args.clip_audio else pictures
    if args.synthetic:
        frames += synthetic_frames(args.synthetic)
    if args.records:
        frames += record_frames(args.records)
    if args.hostile:
        frames += hostile.frames(args.hostile)

    recording = record_frames(args.file) if args.file else None
    picture = None
    if args.picture:
        with open(args.picture, "rb") as f:
            picture = f.read()
    relay = server.Relay(args, frames, recording, picture)

    async def listen():
        # With -1 the UDP side takes the TCP port's number, so that one address serves both;
        # another program may hold that number for UDP already, so a new TCP port is tried.
        for attempt in range(50):
            srv = await asyncio.start_server(relay.serve, args.host, args.port, limit=4096)
            port = srv.sockets[0].getsockname()[1]
            roles = []
            line = "PORT %d" % port
            try:
                for name, want in (("relay", args.udp_port), ("device", args.device_port)):
                    if want is not None:
                        role = udp.UdpRole(relay, name, frames)
                        want = port if want == -1 else want
                        line += " %s %d" % ("UDP" if name == "relay" else "DEVICE", await role.start(want))
                        roles.append(role)
                return srv, port, roles, line
            except OSError as e:
                srv.close()
                await srv.wait_closed()
                for role in roles:
                    role.close()
                if e.errno != errno.EADDRINUSE or args.port != 0 or attempt == 49:
                    raise

    async def run():
        srv, port, roles, line = await listen()
        print(line, flush=True)
        server.log("listening on %s:%d, %d frames, mode %s" % (args.host, port, len(frames), args.mode))
        stop = asyncio.get_running_loop().create_future()
        for sig in (signal.SIGTERM, signal.SIGINT):
            asyncio.get_running_loop().add_signal_handler(sig, lambda: stop.done() or stop.set_result(None))
        await stop
        srv.close()
        for role in roles:
            role.close()
        for task in asyncio.all_tasks():
            if task is not asyncio.current_task():
                task.cancel()

    asyncio.run(run())
    return 0


if __name__ == "__main__":
    sys.exit(main())
