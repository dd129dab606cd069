"""Attacks through the platform's signalling, from a platform of the hostile page's own:

  heldbodies   the hostile page (its own Origin) logs 64 sessions in to a platform that
               announces a 16 MiB message on each and holds its last byte: past the page's
               share of the memory total the bodies are refused and their sessions end (the
               page's WebSockets close), the gateway's memory grows by less than that share
               plus a stated overhead, and the user's page (another Origin) meanwhile logs
               in, plays and downloads;
  requestflood the hostile page's sessions on a platform that sends them 1 MiB requests as
               fast as they go: none is kept, the gateway's memory stays where it was, the
               sessions stay up, and the user's page logs in, plays and downloads.

Registered in attack.py; each is a function of the running gateway and the attacks' context.
"""
import os
import re
import time

from cas.launch import Peer
from pagetest import PageSocket, check, q, read_json_lines, wait_until

MiB = 1024 * 1024
SOURCE_DIR = os.environ.get("TW_SOURCE_DIR",
                            os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")))
SCENARIO = os.path.join(SOURCE_DIR, "tests", "peers", "scenarios", "basic.json")
HELD_BODY = 16 * MiB
# A session is charged 256 KiB before it is made, and its body from its header on.
SESSION_CHARGE = 256 * 1024
# Beside the page's share: the AddressSanitizer's shadow of what the bodies hold (an eighth),
# the allocator's slack, the user's page's play and download, 64 sessions' buffers.
HELD_RSS_OVERHEAD = 128 * MiB
# The flood's requests are read past in pieces of 4 KiB: nothing of them is held.
FLOOD_RSS_GROWTH = 64 * MiB


def _base():
    # The helpers of the attack script that registers these attacks (imported when first
    # needed: it imports this module as it starts).
    import attack
    return attack


def _sample_rss(gw, seconds, peak):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        peak = max(peak, gw.rss())
        time.sleep(0.25)
    return peak


def _flooded(record):
    """The floods' counts, one a session whose flood has ended."""
    return [r["requests"] for r in read_json_lines(record) if r.get("event") == "flooded"]


def _closed(ws):
    """True when the gateway has closed the page's WebSocket (its session ended)."""
    return _base().drain(ws) == -1


def user_page_works(gw, ctx, what):
    """The user's page logs in to its own platform, receives a play's stream and completes a
    download, beside the hostile page."""
    a = _base()
    t0 = time.monotonic()
    token, ws, attached = a.login_as(gw, a.USER_PAGE, "127.0.0.2", ctx["user_port"])
    check(attached and time.monotonic() - t0 < 5, "%s: the user's page logs in within 5 s (%.1f s)"
          % (what, time.monotonic() - t0))
    if not attached:
        return
    play_id = a.start_video(gw, token)
    check(len(play_id) == 32, "%s: the user's page starts a play" % what)
    if play_id:
        status, body = a.receive_stream(gw, play_id, 64 * 1024, a.STREAM_LIMIT)
        check(status == b"HTTP/1.1 200 OK" and body.startswith(b"FLV") and len(body) >= 64 * 1024,
              "%s: the user's page receives its stream: %r, %d bytes" % (what, status, len(body)))
    ws.close()
    token, _, _ = a.login_as(gw, a.USER_PAGE, "127.0.0.2", ctx["user_files_port"], attach=False)
    if not token:
        check(False, "%s: the user's page logs in to download" % what)
        return
    page = PageSocket(gw.port, token, origin=a.USER_PAGE)
    _, body = a.get_as(gw.port, "/zenoth/downloadCloudFile2?" + q(
        token=token, id="file-7", path="/pic/a.jpg", localPath="user/%s.jpg" % what, beginUTC=1700000000,
        endUTC=1700000004, size=len(ctx["picture"])), a.USER_PAGE)
    m = re.fullmatch(rb'\{"downloadID":"([0-9a-f]{32})"\}', body)
    check(m is not None, "%s: the user's page starts a download: %r" % (what, body))
    if m:
        done = 'DownloadID="%s" Status="3"' % m.group(1).decode()
        wait_until(lambda: any(isinstance(t, str) and done in t for _, t in list(page.messages)), 30)
        target = os.path.join(gw.workdir, "downloads", "user", "%s.jpg" % what)
        whole = os.path.exists(target) and open(target, "rb").read() == ctx["picture"]
        check(whole, "%s: the user's page's download completes" % what)
    page.close()


def attack_held_bodies(gw, ctx):
    a = _base()
    time.sleep(0.5)  # what earlier attacks held goes with their pages
    base = gw.rss()
    with Peer("access_server.py", "--host", "127.0.0.9", "--scenario", SCENARIO, "--inject", "held_body",
              "--inject-at-ms", "50") as platform:
        held, refused = [], 0
        for _ in range(64):
            token, ws, attached = a.login_as(gw, a.HOSTILE_ORIGIN, "127.0.0.9", platform.port)
            if attached:
                held.append(ws)
            else:
                refused += 1
        # Every body has come (all but its last byte) or been refused within a few seconds.
        peak = _sample_rss(gw, 3, gw.rss())
        ended = sum(_closed(ws) for ws in held)
        holding = len(held) - ended
        most = a.MEMORY_SHARE // (HELD_BODY + SESSION_CHARGE)
        check(1 <= holding <= most and ended + refused >= 64 - most,
              "64 sessions holding 16 MiB bodies: %d hold theirs (at most %d), %d ended, %d logins refused"
              % (holding, most, ended, refused))
        user_page_works(gw, ctx, "heldbodies")
        peak = _sample_rss(gw, 1, peak)
        check(peak - base < a.MEMORY_SHARE + HELD_RSS_OVERHEAD,
              "held 16 MiB bodies: RSS grew by %d MiB (bound %d MiB: the page's share and %d MiB)"
              % ((peak - base) // MiB, (a.MEMORY_SHARE + HELD_RSS_OVERHEAD) // MiB, HELD_RSS_OVERHEAD // MiB))
        for ws in held:
            ws.close()


def attack_request_flood(gw, ctx):
    a = _base()
    record = os.path.join(gw.workdir, "flood.jsonl")
    base = gw.rss()
    with Peer("access_server.py", "--host", "127.0.0.10", "--scenario", SCENARIO, "--record", record,
              "--inject", "request_flood", "--inject-at-ms", "50") as platform:
        pages = []
        for _ in range(4):
            token, ws, attached = a.login_as(gw, a.HOSTILE_ORIGIN, "127.0.0.10", platform.port)
            if attached:
                pages.append(ws)
        check(len(pages) == 4, "the hostile page logs 4 sessions in to a platform that floods them")
        peak = _sample_rss(gw, 4, gw.rss())
        user_page_works(gw, ctx, "requestflood")
        peak = _sample_rss(gw, 1, peak)
        up = sum(not _closed(ws) for ws in pages)
        check(up == len(pages), "the flooded sessions stay up: %d of %d" % (up, len(pages)))
        for ws in pages:
            ws.close()
        # The sessions go with their page; each flood then counts what it sent.
        wait_until(lambda: len(_flooded(record)) == len(pages), 15)
    sent = sum(_flooded(record))
    check(sent >= 100, "the platform sent %d requests of 1 MiB" % sent)
    check(peak - base < FLOOD_RSS_GROWTH, "%d requests of 1 MiB: RSS grew by %d MiB (bound %d MiB)"
          % (sent, (peak - base) // MiB, FLOOD_RSS_GROWTH // MiB))
