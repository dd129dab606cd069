"""Attacks on what all pages share, each by a hostile page that takes all it is let:

  cycles       600 cycles of (log in, start a play, close the WebSocket a few milliseconds
               later) from one origin: no play outlives its session, so a fresh session of
               that origin then opens 64 of 64 plays;
  hostlogins   64 logins from the hostile origin to 4 ports of the user's platform host (its
               own loopback address) that accept and never answer: the user's page still logs
               in to its platform there within 5 s;
  frames       frames of 5, then of 16 hostile origins, each filling every session and play
               it is let: the user's page logs in within 5 s, and its play delivers pictures;
  referer      the hostile page's image loads (no Origin, no Referer) hold all the sessions
               they are given: the user's page, logging in by JSONP from a script load (no
               Origin, its Referer naming its own origin), is answered within 5 s.

attack.py runs them: attacks(kit) gives (name, function of the running gateway and the
context) with `kit` the attack module, whose helpers they use, and add_platforms starts the
platforms of their own.
"""
import os
import random
import re
import socket
import threading
import time

from pagetest import check, wait_until

NAMES = ["referer", "cycles", "hostlogins", "frames"]
CYCLES = 600
REQUESTER_SHARE = 64
SESSION_SHARE_GUARD = 80  # more logins than any share: a loop that is never refused stops here
USER_PAGE = "https://user.example"


def attacks(kit):
    return [
        ("referer", lambda gw, ctx: attack_referer(gw, ctx, kit)),
        ("cycles", lambda gw, ctx: attack_cycles(gw, ctx, kit)),
        ("hostlogins", lambda gw, ctx: attack_hostlogins(gw, ctx, kit)),
        ("frames", lambda gw, ctx: attack_frames(gw, ctx, kit)),
    ]


def add_platforms(peers, tmp, chosen, ctx):
    """The platforms of the hostile frames: 4 on addresses of their own (127.0.0.8 to
    127.0.0.11), so that the totals alone, not a platform host's count, stand in their way;
    their relays answer and then send nothing."""
    if "frames" not in chosen:
        return
    from cas.launch import Peer
    ctx["frames_platforms"] = []
    for i in range(4):
        host = "127.0.0.%d" % (8 + i)
        tokens = os.path.join(tmp, "frames-%d-tokens.jsonl" % i)
        relay = peers.enter_context(Peer("media_relay.py", "--tokens", tokens, "--no-stream", "--keepalive-s", "3600"))
        ctx["frames_platforms"].append((host, peers.enter_context(Peer(
            "access_server.py", "--host", host, "--scenario", os.path.join(tmp, "scenario.json"), "--tokens", tokens,
            "--set", "platform.relay.port=%d" % relay.port)).port))


def user_page_logs_in_and_plays(gw, ctx, kit, what):
    """The user's page logs in to its own platform (on 127.0.0.2) within 5 s, starts a play and
    receives its stream; its WebSocket is closed afterwards."""
    t0 = time.monotonic()
    token, ws, attached = kit.login_as(gw, USER_PAGE, "127.0.0.2", ctx["user_port"])
    took = time.monotonic() - t0
    check(attached and took < 5.0, "%s: the user's page logs in within 5 s (%.1f s)" % (what, took))
    if not attached:
        return
    play_id, body = kit.page_play(gw, token, USER_PAGE)
    check(len(play_id) == 32, "%s: the user's page starts a play: %r" % (what, play_id or body))
    if play_id:
        status, stream = kit.receive_stream(gw, play_id, 64 * 1024, kit.STREAM_LIMIT)
        check(status == b"HTTP/1.1 200 OK" and stream.startswith(b"FLV") and len(stream) >= 64 * 1024,
              "%s: the user's play delivers its stream: %r, %d bytes" % (what, status, len(stream)))
    ws.close()


# --- a play started as its session goes ---

def attack_cycles(gw, ctx, kit):
    origin = "https://cycles.hostile.example"
    done = []

    def cycle(rng):
        token, ws, attached = kit.login_as(gw, origin, "127.0.0.1", ctx["mute_port"])
        if not attached:
            return False
        ask = socket.create_connection(("127.0.0.1", gw.port), timeout=15)
        ask.sendall(kit.request_as(origin, "/zenoth/video/startVideo2?" + kit.q(
            token=token, puid="151000000000000001", idx=0, stream=0)))
        # The codec's answer, and with it the play, comes about now: the page goes meanwhile.
        time.sleep(rng.uniform(0, 0.008))
        ws.close()
        try:
            kit.read_answer(ask)
        except OSError:
            pass
        ask.close()
        return True

    def worker(seed, count):
        rng = random.Random(seed)
        done.append(sum(cycle(rng) for _ in range(count)))

    began = time.monotonic()
    workers = [threading.Thread(target=worker, args=(i, CYCLES // 4)) for i in range(4)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    check(sum(done) == CYCLES, "%d cycles of a login, a play and the page gone (%d logged in, %.1f s)"
          % (CYCLES, sum(done), time.monotonic() - began))
    time.sleep(0.5)  # an answer still on its way meets a session that has gone
    token, ws, attached = kit.login_as(gw, origin, "127.0.0.1", ctx["mute_port"])
    check(attached, "a fresh session of the origin")
    if not attached:
        return
    started = sum(bool(kit.page_play(gw, token, origin)[0]) for _ in range(REQUESTER_SHARE))
    check(started == REQUESTER_SHARE, "the fresh session opens %d of %d plays" % (started, REQUESTER_SHARE))
    ws.close()


# --- the user's platform host, filled by another page ---

def attack_hostlogins(gw, ctx, kit):
    origin = "https://hosts.hostile.example"
    silent = kit.SilentPorts(4, host="127.0.0.2")
    pending = []
    try:
        for i in range(REQUESTER_SHARE):
            s = socket.create_connection(("127.0.0.1", gw.port), timeout=10)
            s.sendall(kit.request_as(origin, kit.login_query("127.0.0.2", silent.ports()[i % 4])))
            pending.append(s)
        # They hang until their attach limit, holding their places.
        time.sleep(1)
        ready = kit.answered(pending, 1, 1)
        check(not ready, "64 logins to the user's platform host that never answer: all hang (%d answered)"
              % len(ready))
        user_page_logs_in_and_plays(gw, ctx, kit, "hostlogins")
    finally:
        for s in pending:
            s.close()
        silent.close()
    # The hanging sessions fail as their platform closes: the host has room for the origin again.
    freed = wait_until(lambda: bool(kit.login_as(gw, origin, "127.0.0.2", ctx["user_port"], attach=False)[0]), 20)
    check(freed, "the hanging sessions go once their platform closes")


# --- frames of many origins of one page ---

def fill(gw, kit, origin, platform, held):
    """Sessions of `origin` on `platform` (host, port), each with its WebSocket (kept in
    `held`), until one is refused; then plays on its first session until one is refused.
    (sessions, plays)."""
    tokens = []
    while len(tokens) < SESSION_SHARE_GUARD:
        token, ws, attached = kit.login_as(gw, origin, platform[0], platform[1])
        if not attached:
            break
        held.append(ws)
        tokens.append(token)
    plays = 0
    while tokens and plays < SESSION_SHARE_GUARD:
        play_id, body = kit.page_play(gw, tokens[0], origin)
        if not play_id:
            break
        plays += 1
    return len(tokens), plays


def attack_frames(gw, ctx, kit):
    held = []
    try:
        for first, last in ((0, 5), (5, 16)):
            began = time.monotonic()
            got = [fill(gw, kit, "https://f%d.hostile.example" % i, ctx["frames_platforms"][i % 4], held)
                   for i in range(first, last)]
            check(all(s > 0 and p > 0 for s, p in got),
                  "%d hostile origins fill what each is let: %r sessions and plays (%.1f s)"
                  % (last, got, time.monotonic() - began))
            user_page_logs_in_and_plays(gw, ctx, kit, "frames of %d origins" % last)
    finally:
        for ws in held:
            ws.close()


# --- loads without an Origin ---

def attack_referer(gw, ctx, kit):
    loads = {"Sec-Fetch-Site": "cross-site"}  # an image: no Origin, its Referer withheld
    held = []
    try:
        for _ in range(SESSION_SHARE_GUARD):
            token, ws, attached = kit.login_as(gw, None, "127.0.0.1", ctx["mute_port"], loads)
            if attached:
                held.append(ws)
        check(len(held) == REQUESTER_SHARE, "the hostile page's image loads hold %d sessions" % len(held))
        # The user's page logs in by JSONP: a script load, without CORS, naming its page.
        script = {"Sec-Fetch-Site": "cross-site", "Referer": USER_PAGE + "/app/index.html?view=1"}
        t0 = time.monotonic()
        status, body = kit.get_as(gw.port, kit.login_query("127.0.0.2", ctx["user_port"]) + "&callback=onLogin",
                                  None, script)
        took = time.monotonic() - t0
        answered = re.fullmatch(rb"onLogin\('\{\"msg\": \"OK\",\"token\": \"[0-9a-f]{32}\"\}'\)", body)
        check(answered is not None and took < 5.0,
              "the user's page logs in by JSONP beside them (%.1f s): %r" % (took, body))
    finally:
        for ws in held:
            ws.close()
