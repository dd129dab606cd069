"""Attacks of a hostile page through the media its own platform's cameras send: frames whose
size the gateway holds before it has charged it. Each runs on a platform of the hostile
page's own (an access server and a media relay streaming what tests/peers/relay/hostile.py
makes), against the running gateway of attack.py, whose helpers it uses:

  lying265   nine live H.265 plays (what the page's share admits at the 1080p estimate)
             whose frame heads announce 320x240 over 8K pictures: the decoders make no
             picture larger than the heads allow, so the gateway's memory stays within the
             page's share plus a stated overhead and comes back once the page goes;
  bigkeys    64 unwatched live H.264 plays receiving 8 MiB key frames, all at once, each
             trickling in (its last packet 3 s late): every frame is charged before its
             channel holds it, the plays past the page's share end with PlayEvent 4, error
             -1, and the gateway's memory stays within the share plus a stated overhead.
  deep265    live 1080p H.265 plays whose pictures each refer to the 15 before them: a
             decoder's 18 pictures are charged from the parameter sets of the first frame
             before it is decoded, so that the plays past the page's share end with
             PlayEvent 4, error -1; then nine of the same stream whose parameter sets
             announce a buffer of one picture, each decoder keeping no more than three:
             either way the gateway's memory stays within the share plus a stated overhead.

Meanwhile the user's page (another Origin) logs in, plays and downloads.

bigkeys frees hundreds of MiB of frames as the plays past the share end: in the
AddressSanitizer build, whose quarantine keeps 256 MiB of freed blocks resident, that would
hide what it measures, so it runs on a gateway of its own whose quarantine is small.
"""
import concurrent.futures
import contextlib
import os
import re
import shutil
import tempfile
import time

from cas.launch import Peer
from pagetest import PageSocket, check, q, wait_until

MiB = 1024 * 1024
# Beside the page's share: the allocator's slack and the AddressSanitizer's shadow and
# quarantine (256 MiB of freed blocks it keeps before reusing them), as for the decoders.
LYING_RSS_GROWTH = 256 * MiB + 256 * MiB
# A live play of a 1080p stream of 16 reference pictures: its channel, and a decoder of 18
# pictures and the stream's tables (MemoryBudget::decoder_bytes).
DEEP_PLAY_CHARGE = 512 * 1024 + 4 * MiB + 19 * (1920 * 1080 * 3 // 2 * 25 // 16)
DEEP_PLAYS = 12
# 64 channels each holding its first 8 MiB frame before it is charged would come to
# 1 GiB; charged first, the page holds at most its share. Beside it (on a gateway whose
# sanitizer keeps a quarantine of QUARANTINE_MB): the pictures being muxed, the sanitizer's
# shadow of the share and the allocator's slack.
QUARANTINE_MB = 16
BIGKEYS_RSS_GROWTH = 256 * MiB + 128 * MiB
RSS_LEFT = 256 * MiB + 64 * MiB
WATCH_S = 10


def _helpers():
    """attack.py's pages, plays and memory helpers (the running script's own module)."""
    import attack
    return attack


@contextlib.contextmanager
def hostile_platform(gw, relay_args, host="127.0.0.1"):
    """An access server whose relay streams `relay_args`: its port."""
    tokens = os.path.join(gw.workdir, "hostile-%d-tokens.jsonl" % time.monotonic_ns())
    with Peer("media_relay.py", "--tokens", tokens, *relay_args) as relay, \
            Peer("access_server.py", "--host", host, "--scenario", os.path.join(gw.workdir, "scenario.json"),
                 "--tokens", tokens, "--set", "platform.relay.port=%d" % relay.port) as cas:
        yield cas.port


@contextlib.contextmanager
def own_gateway():
    """A gateway of the attack's own, beside attack.py's, with a small sanitizer quarantine."""
    a = _helpers()
    tmp = tempfile.mkdtemp(prefix="tarnway_media_attack_")
    options = os.environ.get("ASAN_OPTIONS")
    os.environ["ASAN_OPTIONS"] = (options + ":" if options else "") + "quarantine_size_mb=%d" % QUARANTINE_MB
    gw = None
    try:
        a.prepare(tmp)
        gw = a.Gateway(tmp, a.free_port())
    finally:
        if options is None:
            del os.environ["ASAN_OPTIONS"]
        else:
            os.environ["ASAN_OPTIONS"] = options
    try:
        yield gw
    finally:
        rc, err = gw.stop()
        check(rc == 0, "the attack's own gateway stops on SIGINT: %r %s" % (rc, err[-2000:]))
        shutil.rmtree(tmp, ignore_errors=True)


def user_page_downloads(gw, ctx, what):
    """The user's page downloads a picture file from its own platform."""
    a = _helpers()
    with contextlib.ExitStack() as own:
        port = ctx.get("user_files_port")
        picture = ctx.get("picture")
        if port is None:  # run without the attacks on the shares, which set it up
            picture = os.urandom(48 * 1024)
            path = os.path.join(gw.workdir, "user-picture.jpg")
            with open(path, "wb") as f:
                f.write(picture)
            port = own.enter_context(hostile_platform(gw, ["--picture", path], "127.0.0.2"))
        token, _, _ = a.login_as(gw, a.USER_PAGE, "127.0.0.2", port, attach=False)
        check(len(token) == 32, "%s: the user's page logs in to download" % what)
        if not token:
            return
        page = PageSocket(gw.port, token, origin=a.USER_PAGE)
        local = "user/%s.jpg" % what
        _, body = a.get_as(gw.port, "/zenoth/downloadCloudFile2?" + q(
            token=token, id="file-7", path="/pic/a.jpg", localPath=local, beginUTC=1700000000,
            endUTC=1700000004, size=len(picture)), a.USER_PAGE)
        m = re.fullmatch(rb'\{"downloadID":"([0-9a-f]{32})"\}', body)
        done = m and 'DownloadID="%s" Status="3"' % m.group(1).decode()
        finished = bool(m) and wait_until(
            lambda: any(isinstance(t, str) and done in t for _, t in list(page.messages)), 30)
        target = os.path.join(gw.workdir, "downloads", local)
        check(finished and os.path.exists(target) and open(target, "rb").read() == picture,
              "%s: the user's page downloads its file: %r" % (what, body))
        page.close()


def watch(gw, base, what, ctx):
    """The gateway's peak memory above `base` over WATCH_S seconds, while the user's page
    logs in, plays and downloads."""
    a = _helpers()
    peak = gw.rss()
    for i in range(WATCH_S):
        time.sleep(1)
        peak = max(peak, gw.rss())
        if i == 2:
            a.user_page_plays(gw, ctx, what)
            user_page_downloads(gw, ctx, what)
    return max(peak, gw.rss()) - base


def page_events(ws):
    """What the page's WebSocket has received so far (its PlayEvent texts)."""
    ws.setblocking(False)
    got = b""
    with contextlib.suppress(OSError):
        while True:
            chunk = ws.recv(1 << 20)
            if not chunk:
                break
            got += chunk
    return got


def attack_lying265(gw, ctx):
    a = _helpers()
    with hostile_platform(gw, ["--hostile", "lying-8k", "--loop", "100000"]) as cas_port:
        time.sleep(0.5)  # the plays of earlier attacks go with their pages
        base = gw.rss()
        token, ws, attached = a.page_login(gw, cas_port, a.HOSTILE_ORIGIN)
        check(attached, "the hostile page logs in to its platform of lying H.265 heads")
        if not attached:
            return
        plays, refusal = [], b""
        for _ in range(64):
            play_id, kind = a.page_play(gw, token, a.HOSTILE_ORIGIN, a.CAMERA_265)
            if not play_id:
                refusal = kind
                break
            plays.append(play_id)
        most = a.MEMORY_SHARE // a.DECODER_PLAY_CHARGE
        check(1 <= len(plays) <= most and a.refused_with_minus_one(refusal),
              "H.265 plays of 8K pictures under 320x240 heads: %d started (at most %d), then %r"
              % (len(plays), most, refusal))
        grown = watch(gw, base, "lying265", ctx)
        check(grown < LYING_RSS_GROWTH, "%d H.265 plays of 8K pictures under 320x240 heads: RSS grew by %d MiB"
              " (bound %d MiB)" % (len(plays), grown // MiB, LYING_RSS_GROWTH // MiB))
        ws.close()  # the page goes: its session, its plays and their decoders with it
        left = a.rss_back(gw, base, RSS_LEFT)
        check(left < RSS_LEFT, "after the hostile page: %d MiB above the start" % (left // MiB))


def attack_bigkeys(_, ctx):
    a = _helpers()
    with own_gateway() as gw, hostile_platform(gw, ["--hostile", "keys-8mib", "--last-piece-delay", "3", "--loop", "1000",
                                   "--fps", "2"]) as cas_port:
        time.sleep(0.5)
        base = gw.rss()
        token, ws, attached = a.page_login(gw, cas_port, a.HOSTILE_ORIGIN)
        check(attached, "the hostile page logs in to its platform of 8 MiB key frames")
        if not attached:
            return
        # All at once, so that their channels put their first key frames together at the
        # same time, as many cameras answering one page do.
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            answers = list(pool.map(lambda _: a.page_play(gw, token, a.HOSTILE_ORIGIN), range(64)))
        started = sum(1 for play_id, _ in answers if play_id)
        refused = [body for play_id, body in answers if not play_id]
        check(started and all(a.refused_with_minus_one(b) for b in refused),
              "64 unwatched plays of 8 MiB key frames asked for: %d started, %d refused with -1"
              % (started, len(refused)))
        grown = watch(gw, base, "bigkeys", ctx)
        check(grown < BIGKEYS_RSS_GROWTH, "64 unwatched plays of 8 MiB key frames: RSS grew by %d MiB (bound %d MiB)"
              % (grown // MiB, BIGKEYS_RSS_GROWTH // MiB))
        ended = page_events(ws).count(b'Status="4" Error="-1"')
        check(ended + len(refused) > 0, "plays past the page's share refused (%d) or ended with PlayEvent 4,"
              " error -1 (%d)" % (len(refused), ended))
        ws.close()


def attack_deep265(gw, ctx):
    a = _helpers()
    for mode in ("deep-16", "deep-16-as-1"):
        with hostile_platform(gw, ["--hostile", mode, "--loop", "100000"]) as cas_port:
            time.sleep(0.5)  # the plays of earlier attacks go with their pages
            base = gw.rss()
            token, ws, attached = a.page_login(gw, cas_port, a.HOSTILE_ORIGIN)
            check(attached, "%s: the hostile page logs in to its platform" % mode)
            if not attached:
                continue
            plays, refusal = [], b""
            for _ in range(DEEP_PLAYS):
                play_id, kind = a.page_play(gw, token, a.HOSTILE_ORIGIN, a.CAMERA_265)
                if not play_id:
                    refusal = kind
                    break
                plays.append(play_id)
                time.sleep(0.2)  # its first frame arrives before the next play is asked for
            events = [b""]

            def ended():
                events[0] += page_events(ws)
                return events[0].count(b'Status="4" Error="-1"')
            if mode == "deep-16":
                # Admitted as 1080p decoders, each charged its 18 pictures at its first frame.
                most = a.MEMORY_SHARE // DEEP_PLAY_CHARGE
                wait_until(lambda: len(plays) - ended() <= most, 30)
                check(len(plays) >= most + 1 and len(plays) - ended() <= most,
                      "%s: %d plays started, %d ended with PlayEvent 4, error -1 (at most %d left), then %r"
                      % (mode, len(plays), ended(), most, refusal))
            else:
                most = a.MEMORY_SHARE // a.DECODER_PLAY_CHARGE
                check(1 <= len(plays) <= most and a.refused_with_minus_one(refusal) and ended() == 0,
                      "%s: %d plays started (at most %d), then %r; %d ended" % (mode, len(plays), most, refusal,
                                                                                 ended()))
            grown = watch(gw, base, mode, ctx)
            check(grown < LYING_RSS_GROWTH, "%s: %d plays of 16 reference pictures: RSS grew by %d MiB (bound %d MiB)"
                  % (mode, len(plays), grown // MiB, LYING_RSS_GROWTH // MiB))
            ws.close()
            left = a.rss_back(gw, base, RSS_LEFT)
            check(left < RSS_LEFT, "after the hostile page of %s: %d MiB above the start" % (mode, left // MiB))


ATTACKS = [
    ("lying265", attack_lying265),
    ("bigkeys", attack_bigkeys),
    ("deep265", attack_deep265),
]
