"""Host names whose lookup never answers, an attack of attack.py:

  dns          a hostile page (its own Origin) makes 64 logins to names whose lookup gets no
               answer for 5 s each (a name server that keeps silent): meanwhile the user's
               page logs in to its platform by name within 5 s, and starts a play whose relay
               is given by name, which delivers its stream; and again, by other names, once
               the hostile page's logins have all ended, their names failed and still in the
               gateway's table.

The gateway runs with a name server of the tests preloaded (dns_preload.c): names under
".silent.test" fail after 5 s of silence, names under ".answer.test" are 127.0.0.1 at once.
"""
import os
import secrets
import time

from cas.launch import Peer
from pagetest import check

HOSTILE_LOGINS = 64
LOGIN_LIMIT = 5.0          # the user's page's login by name, from its request to its WebSocket
LOGINS_END_LIMIT = 60.0    # the gateway ends a session that has not attached within 15 s


def gateway_env(bin_dir):
    """What the gateway's environment gains: the preloaded name server. The sanitizers'
    runtime wants to come first among the libraries; the preloaded one comes before it."""
    asan = os.environ.get("ASAN_OPTIONS", "")
    return {"LD_PRELOAD": os.path.abspath(os.path.join(bin_dir, "..", "tests", "libtw_dns_preload.so")),
            "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"}


def add_platforms(peers, tmp, clip, ctx):
    """Two platforms of the user's page, one for each of its logins, each giving its relay by
    a name of its own (the relay serves both)."""
    tokens = os.path.join(tmp, "dns-tokens.jsonl")
    relay = peers.enter_context(Peer("media_relay.py", "--tokens", tokens, "--clip", clip, "--codec", "h264",
                                     "--loop", "1000"))
    ctx["dns_platforms"] = []
    for turn in ("before", "after"):
        tag = secrets.token_hex(4)
        platform_name, relay_name = "platform-%s-%s.answer.test" % (turn, tag), "relay-%s-%s.answer.test" % (turn, tag)
        port = peers.enter_context(Peer(
            "access_server.py", "--scenario", os.path.join(tmp, "scenario.json"), "--tokens", tokens,
            "--set", "platform.relay.port=%d" % relay.port, "--set", "platform.relay.ip=%s" % relay_name)).port
        ctx["dns_platforms"].append((platform_name, port))


def user_page_by_name(gw, name, port, what):
    """The user's page logs in to its platform by name within the limit, starts a play whose
    relay is given by name and receives its stream."""
    import attack  # the script's helpers (it runs as __main__, so they load here by name)

    t0 = time.monotonic()
    token, ws, attached = attack.login_as(gw, attack.USER_PAGE, name, port)
    took = time.monotonic() - t0
    check(attached and took < LOGIN_LIMIT, "%s: the user's page logs in to %s within %.0f s (%.1f s)"
          % (what, name, LOGIN_LIMIT, took))
    if not attached:
        return
    play_id = attack.start_video(gw, token)
    check(len(play_id) == 32, "%s: the user's page starts a play" % what)
    if play_id:
        status, body = attack.receive_stream(gw, play_id, 64 * 1024, attack.STREAM_LIMIT)
        check(status == b"HTTP/1.1 200 OK" and body.startswith(b"FLV") and len(body) >= 64 * 1024,
              "%s: the user's page receives its stream from a relay given by name: %r, %d bytes"
              % (what, status, len(body)))
    ws.close()


def attack_dns(gw, ctx):
    import attack

    tag = secrets.token_hex(4)
    hostile = []
    try:
        for i in range(HOSTILE_LOGINS):
            s = attack.connect(gw.port)
            s.sendall(attack.request_as(attack.HOSTILE_ORIGIN,
                                        attack.login_query("h%d-%s.silent.test" % (i, tag), 9)))
            hostile.append(s)
        time.sleep(0.5)  # the logins are under way, their names in the gateway's table
        (before_name, before_port), (after_name, after_port) = ctx["dns_platforms"]
        user_page_by_name(gw, before_name, before_port, "beside 64 names that never answer")

        ready = attack.answered(hostile, HOSTILE_LOGINS, LOGINS_END_LIMIT)
        check(len(ready) == HOSTILE_LOGINS, "the hostile page's logins to names that never answer end: %d of %d"
              % (len(ready), HOSTILE_LOGINS))
        sessions = 0
        for s in hostile:
            if s.fileno() in ready:
                s.settimeout(5)
                try:
                    sessions += b'"token"' in attack.read_answer(s)[1]
                except OSError:
                    pass
        check(sessions == 0, "logins to names that never answer get no session (%d did)" % sessions)
        user_page_by_name(gw, after_name, after_port, "after the hostile page's logins")
    finally:
        for s in hostile:
            try:
                s.close()
            except OSError:
                pass


if __name__ == "__main__":
    raise SystemExit("run through attack.py dns")
