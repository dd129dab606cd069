"""Scenario files: what the simulated platform knows and how it misbehaves.

A scenario is one JSON object; every key is optional and falls back to DEFAULTS
(see tests/peers/README.md for the full format).
"""
import copy
import json

DEFAULTS = {
    "name": "default",
    # user id -> {"password": text} or {"password_md5": 32 hex digits}; "*" matches any user.
    "users": {"admin": {"password": "admin"}},
    "register": {
        "redirect": None,          # {"addr": "127.0.0.1:{port}", "times": 1, ...}
        "challenge_kind": 2,
        "challenge_status": 0,
        "challenge_hex": None,     # fixed 32-byte challenge, else random
        "result": None,            # forced registration result; None: by the password check
        "refuse_result": 2,        # result sent for a wrong password or unknown user
        "extension": {"keepalive_s": 10, "timeout_s": 30, "platform": 1, "compress": 0,
                      "priority": 1, "user_index": 7, "cuid": "CU-0000000000000001"},
        "extension_len": None,     # None: 40 bytes; else cut short or padded with zeros
        "stall_at": None,          # "challenge", "result", "extension": stop sending there
        "close_at": None,          # the same points, closing the connection
        "timeout_s": 30,           # a registration not finished by then is dropped
    },
    "crypt": 3,                    # CtrlFlag of packets the server starts (notifies, reports)
    "response_crypt": "same",      # "same" as the request, or 0..3
    "server_keepalive_ms": None,   # None: the announced keepalive interval; 0: never
    "idle_grace_ms": 2000,         # added to the announced time-out before closing an idle client
    "expect_crypt": None,          # CtrlFlag every client request must carry (else a violation)
    "platform": {},                # answer content, see answers.DEFAULT_PLATFORM
    "answers": [],                 # rules, first match wins
    "actions": [],                 # timed or triggered pushes and injections
}


def merge(base, over):
    out = copy.deepcopy(base)
    for k, v in over.items():
        if isinstance(v, dict) and isinstance(out.get(k), dict) and k not in ("users",):
            out[k] = merge(out[k], v)
        else:
            out[k] = copy.deepcopy(v)
    return out


def load(path=None):
    data = {}
    if path:
        with open(path, "r", encoding="utf-8") as f:
            data = json.load(f)
        if not isinstance(data, dict):
            raise ValueError("scenario must be a JSON object")
    return merge(DEFAULTS, data)


def apply_setting(sc, setting):
    """One "a.b.c=value" override from the command line; the value is JSON when it
    parses as JSON, else a plain string."""
    path, sep, raw = setting.partition("=")
    if not sep or not path:
        raise ValueError("expected key.path=value, got %r" % setting)
    try:
        value = json.loads(raw)
    except ValueError:
        value = raw
    keys = path.split(".")
    node = sc
    for k in keys[:-1]:
        if not isinstance(node.get(k), dict):
            node[k] = {}
        node = node[k]
    node[keys[-1]] = value
