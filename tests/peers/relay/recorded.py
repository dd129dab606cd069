"""Recorded files served as the platform's storage pushes them to a relay. A download or a
recorded-file play asks the platform for a file; the storage service (cloud) or the device
then pushes it to the relay, and the relay streams it to the client's channel:

- a recording (C_CSS_VODFile from Start seconds, C_SG_VODFile_PushMode from StartTime): the
  video and audio frames of the relay's `--file` from the first frame whose timestamp lies
  that many whole seconds after the file's first, as fast as the client takes them;
- a file's bytes (C_CSS_DownloadFile, C_SG_DownLoadFile_PushMode from Offset): the bytes of
  the relay's `--picture` file from that offset, as picture data frames (type 3: a 12-byte
  media head, then at most PICTURE_CHUNK bytes);
then end of stream.

What was asked is read from the access server's tokens file: a cloud client's token
(kind pair_client) leads to its pusher token (pair_pusher, `peer`), whose `push` line names
the command and its start; a device channel's token line (kind channel) carries the inner
command and its parameters (cas/recorded.py)."""
import json
import os
import struct

MEDIA_HEAD = struct.Struct("<IIB3x")
PICTURE_CHUNK = 4000
PICTURE_COMMANDS = ("C_CSS_DownloadFile", "C_SG_DownLoadFile_PushMode")


def _int(v, default=0):
    try:
        return int(v)
    except (TypeError, ValueError):
        return default


def _lines(path):
    out = []
    if path and os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass
    return out


def request_of(tokens_path, token):
    """{"command", "start"} of the file pushed to the channel of `token`, or None when the
    token asked for no recorded file."""
    lines = _lines(tokens_path)
    rec = next((r for r in lines if r.get("token") == token and r.get("kind") != "push"), None)
    if rec is None:
        return None
    if rec.get("kind") == "pair_client":
        pusher = next((r["token"] for r in lines if r.get("kind") == "pair_pusher" and r.get("peer") == token), None)
        pushes = [r for r in lines if r.get("kind") == "push" and r.get("token") == pusher]
        if not pushes:
            return None
        p = pushes[-1]
        return {"command": p.get("optid", ""), "start": _int(p.get("start"))}
    if rec.get("kind") == "channel" and rec.get("inner"):
        params = rec.get("params", {})
        start = params.get("Offset") if rec["inner"] in PICTURE_COMMANDS else params.get("StartTime")
        return {"command": rec["inner"], "start": _int(start)}
    return None


def recording_from(frames, start_s):
    """The frames [(type, frame)] from the first whose timestamp is start_s whole seconds
    or more after the first frame's."""
    if not frames:
        return []
    first = MEDIA_HEAD.unpack_from(frames[0][1], 0)[1]
    at = next((i for i, (_, f) in enumerate(frames) if MEDIA_HEAD.unpack_from(f, 0)[1] - first >= start_s * 1000),
              len(frames))
    return frames[at:]


def picture_from(data, offset):
    """The bytes from `offset` as picture data frames."""
    out = []
    for n, at in enumerate(range(max(offset, 0), len(data), PICTURE_CHUNK)):
        out.append((3, MEDIA_HEAD.pack(0, n * 40, 1) + data[at:at + PICTURE_CHUNK]))
    return out


def serve(request, recording, picture):
    """What to stream for `request` (None: the whole recording), or None when the relay
    holds no such file."""
    if request is None:
        return recording or None
    if request["command"] in PICTURE_COMMANDS:
        return picture_from(picture, request["start"]) if picture is not None else None
    return recording_from(recording, request["start"]) if recording else None
