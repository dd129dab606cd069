"""Attacks on downloads, run by attack.py (each is a function of the running gateway, its
context and attack.py's own helpers, `kit`):

  tinyframes   a hostile page downloads into an MP4 and an AVI file from a relay of its own
               that sends tiny frames as fast as the gateway takes them, with one seconds
               field, without end: the writers' indexes (an entry per frame) are charged to
               the page as they grow (at least 16 bytes a frame, by the gateway's log), which
               fails them with Status 4, error -1, past its share; the gateway's memory grows
               by less than that share plus a stated overhead, and the user's page (another
               origin) meanwhile logs in, plays and downloads. The suite's sanitizer build
               takes frames too slowly to reach the share within its time (12 s); a release
               build does within seconds, and there the flood runs 30 s:
                 TW_ATTACK_TINY_SECONDS=30 TW_BIN_DIR=build/rel/bin attack.py tinyframes
  stopped      200 downloads into folders of their own, stopped before any frame: the
               download folder is as it was.
"""
import json
import os
import re
import time

from cas.launch import Peer
from pagetest import PageSocket, check, q, wait_until

MiB = 1024 * 1024
# What the suite's sanitizer build adds to a share held in many small blocks grown one by
# one: the allocator's quarantine of the blocks given back as they grow, and its shadow.
TINY_RSS_OVERHEAD = 384 * MiB
# How long the relay floods: 30 s against a release build; the suite's sanitizer
# build takes frames several times slower, so it reaches the share later or not at all, and
# the bound is judged on what the gateway holds meanwhile.
TINY_SECONDS = float(os.environ.get("TW_ATTACK_TINY_SECONDS", "12"))
EVENT = re.compile(rb'<M Type="DownlaodEvent" DownloadID="([0-9a-f]{32})" Status="(-?\d+)" Error="(-?\d+)"')
# The log names a download by the first 8 digits of its id.
CHARGED = re.compile(r"id=([0-9a-f]{8})\.\.\.\] Download::on_frame\.\. the writer's index is charged: (\d+) bytes")
FRAMES_PER_BLOCK = 2000  # relay/flood.py
INDEX_ENTRY = 16         # the least a frame's index entry takes (AVI's)


def platform(gw, relay_args, host="127.0.0.1", events=None):
    """A media relay and an access server whose tokens lead to it: (relay, access server)."""
    tokens = os.path.join(gw.workdir, "dl-%d-tokens.jsonl" % len(os.listdir(gw.workdir)))
    relay = Peer("media_relay.py", "--tokens", tokens, *relay_args, *(["--events", events] if events else []))
    access = Peer("access_server.py", "--host", host, "--scenario", os.path.join(gw.workdir, "scenario.json"),
                  "--tokens", tokens, "--set", "platform.relay.port=%d" % relay.port)
    return relay, access


def start_download(gw, kit, token, origin, local, path="/rec/a.mp4"):
    _, body = kit.get_as(gw.port, "/zenoth/downloadCloudFile2?" + q(
        token=token, id="file-7", path=path, localPath=local, beginUTC=1700000000, endUTC=1700000004,
        size=1000000), origin)
    m = re.fullmatch(rb'\{"downloadID":"([0-9a-f]{32})"\}', body)
    return m.group(1).decode() if m else "", body


def statuses(received, did):
    """(status, error) of the download's events in the WebSocket bytes received so far."""
    return [(int(s), int(e)) for i, s, e in EVENT.findall(received) if i.decode() == did]


def tiny_frames(gw, ctx, kit):
    picture = os.urandom(32 * 1024)
    with open(os.path.join(gw.workdir, "dl-picture.jpg"), "wb") as f:
        f.write(picture)
    events = os.path.join(gw.workdir, "dl-flood-events.jsonl")
    relay, access = platform(gw, ["--flood"], events=events)
    user_relay, user_access = platform(gw, ["--picture", os.path.join(gw.workdir, "dl-picture.jpg")], "127.0.0.2")
    try:
        base = gw.rss()
        token, ws, attached = kit.login_as(gw, kit.HOSTILE_ORIGIN, "127.0.0.1", access.port)
        check(attached, "tinyframes: the hostile page logs in")
        if not attached:
            return
        ids = [start_download(gw, kit, token, kit.HOSTILE_ORIGIN, "tiny/t." + ext)[0] for ext in ("mp4", "avi")]
        check(all(ids), "tinyframes: an MP4 and an AVI download start: %r" % ids)
        received = b""
        peak = 0
        began = time.monotonic()
        while time.monotonic() - began < TINY_SECONDS:
            peak = max(peak, gw.rss() - base)
            while kit.readable(ws, 0):
                chunk = ws.recv(65536)
                if not chunk:
                    break
                received += chunk
            if all(any(s == 4 for s, _ in statuses(received, d)) for d in ids):
                break  # both were failed at the share
            time.sleep(0.25)
        ended = {d: statuses(received, d) for d in ids}
        # What the relay sent (its count every 50 blocks per channel) against what the
        # gateway charged for the indexes (the last charge of each download in its log).
        blocks = {}
        for line in open(events, encoding="utf-8"):
            ev = json.loads(line)
            if ev.get("event") == "flood_blocks":
                blocks[ev["conn"]] = max(blocks.get(ev["conn"], 0), ev["blocks"])
        sent = FRAMES_PER_BLOCK * sum(blocks.values())
        charged = {}
        with open(os.path.join(gw.workdir, "DERER.log"), encoding="latin-1") as f:
            text = f.read()
        for did, n in CHARGED.findall(text):
            charged[did] = int(n)
        unseen = 2 * 50 * FRAMES_PER_BLOCK  # sent since each channel's last count, or still on the way
        check(set(charged) == {d[:8] for d in ids} and sum(charged.values()) >= INDEX_ENTRY * (sent - unseen),
              "tinyframes: the writers' indexes are charged as they grow: %r bytes for %d frames sent"
              % (sorted(charged.values()), sent))
        print("   tinyframes: %.1f s, peak growth %d MiB, events %r" %
              (time.monotonic() - began, peak // MiB, {d[:8]: e[-2:] for d, e in ended.items()}), flush=True)
        check(peak < kit.MEMORY_SHARE + TINY_RSS_OVERHEAD,
              "tinyframes: the gateway's memory grew by %d MiB (bound: the page's share %d MiB + %d MiB)"
              % (peak // MiB, kit.MEMORY_SHARE // MiB, TINY_RSS_OVERHEAD // MiB))
        for d, seen in ended.items():
            failed = [e for s, e in seen if s == 4]
            check(not failed or failed == [-1] and not any(s == 3 for s, _ in seen),
                  "tinyframes: a download ends only at the page's share (Status 4, -1): %r" % seen)

        # The user's page, another origin, meanwhile: it logs in, plays and downloads.
        user, _, _ = kit.login_as(gw, kit.USER_PAGE, "127.0.0.2", user_access.port, attach=False)
        check(len(user) == 32, "tinyframes: the user's page logs in beside them")
        if user:
            page = PageSocket(gw.port, user, origin=kit.USER_PAGE)
            did, body = start_download(gw, kit, user, kit.USER_PAGE, "user/tiny-picture.jpg", "/pic/a.jpg")
            done = 'DownloadID="%s" Status="3"' % did
            target = os.path.join(gw.workdir, "downloads", "user", "tiny-picture.jpg")
            wait_until(lambda: any(isinstance(t, str) and done in t for _, t in list(page.messages)), 30)
            whole = os.path.exists(target) and open(target, "rb").read() == picture
            check(did and whole, "tinyframes: the user's page's download completes: %r" % body)
            page.close()
        play_token, play_ws, play_attached = kit.login_as(gw, kit.USER_PAGE, "127.0.0.1", ctx["live_port"])
        if play_attached:
            play_id, _ = kit.page_play(gw, play_token, kit.USER_PAGE)
            check(len(play_id) == 32, "tinyframes: the user's page starts a play")
            if play_id:
                status, stream = kit.receive_stream(gw, play_id, 64 * 1024, kit.STREAM_LIMIT)
                check(status == b"HTTP/1.1 200 OK" and stream.startswith(b"FLV"),
                      "tinyframes: the user's page receives its stream: %r, %d bytes" % (status, len(stream)))
            play_ws.close()
        else:
            check(False, "tinyframes: the user's page logs in to its live platform")
        for d in ids:
            kit.get_as(gw.port, "/zenoth/stopDownload2?" + q(token=token, downloadID=d), kit.HOSTILE_ORIGIN)
        ws.close()
        # The stops answer at once; each download's files go right after its pass under way.
        check(wait_until(lambda: not os.path.exists(os.path.join(gw.workdir, "downloads", "tiny"))),
              "tinyframes: nothing of them is left in the download folder")
    finally:
        for p in (access, relay, user_access, user_relay):
            p.stop()


def stopped_downloads(gw, ctx, kit):
    relay, access = platform(gw, ["--no-stream", "--keepalive-s", "3600"])
    root = os.path.join(gw.workdir, "downloads")
    os.makedirs(root, exist_ok=True)
    before = sorted(os.walk(root))
    try:
        token, ws, attached = kit.login_as(gw, kit.USER_PAGE, "127.0.0.1", access.port)
        check(attached, "stopped: the page logs in")
        if not attached:
            return
        started = 0
        for batch in range(4):
            ids = []
            for i in range(50):
                did, _ = start_download(gw, kit, token, kit.USER_PAGE,
                                        "stopped/%d/%d/x.%s" % (batch, i, ("mp4", "avi", "wav", "jpg")[i % 4]))
                ids.append(did)
            started += len([d for d in ids if d])
            for did in ids:
                if did:
                    kit.get_as(gw.port, "/zenoth/stopDownload2?" + q(token=token, downloadID=did), kit.USER_PAGE)
        check(started == 200, "stopped: 200 downloads started (%d)" % started)
        wait_until(lambda: sorted(os.walk(root)) == before)
        after = sorted(os.walk(root))
        check(after == before, "stopped: the download folder is as it was (%d entries more)"
              % (sum(len(d) + len(f) for _, d, f in after) - sum(len(d) + len(f) for _, d, f in before)))
        ws.close()
    finally:
        access.stop()
        relay.stop()
