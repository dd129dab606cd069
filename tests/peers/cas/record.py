"""JSON-lines sinks: what the server was asked (--record) and the media tokens it
issued (--tokens). Each line is flushed at once so a test can read it while the
server runs."""
import json
import threading
import time


class JsonLines:
    def __init__(self, path):
        self._f = open(path, "a", encoding="utf-8") if path else None
        self._lock = threading.Lock()

    def write(self, rec):
        if self._f is None:
            return
        rec = dict(rec)
        rec.setdefault("t", round(time.time(), 3))
        line = json.dumps(rec, ensure_ascii=False)
        with self._lock:
            self._f.write(line + "\n")
            self._f.flush()

    def close(self):
        if self._f is not None:
            self._f.close()
            self._f = None
