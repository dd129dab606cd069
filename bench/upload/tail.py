#!/usr/bin/python3
"""Where the upload's latency tail comes from: reads the files run_bench.py --trace keeps for
each upload run (writes.txt of the source, rx.jsonl of the receiver, trace.txt of trace.py)
and splits each frame's latency into

  queue   write to the first send of its first piece (frames and resends ahead of it, pacing)
  span    first send of its first piece to the first send of its last piece (pacing)
  repair  first send of its last piece to its arrival, less the path's one-way delay
          (pieces lost and sent again)

and, for the piece that completed the frame (the one whose last send was latest), how many
times it was sent and the wait before each resend.

  tail.py <run directory> [...]     one line per frame at or above the p99, then the totals
"""
import collections
import json
import os
import statistics
import sys


def load(d):
    writes = {}
    with open(os.path.join(d, "writes.txt")) as f:
        for line in f:
            w = line.split()
            if len(w) >= 3 and not (len(w) > 3 and w[3] == "1"):
                writes[int(w[0])] = (float(w[1]), int(w[2]))
    arrivals = {}
    with open(os.path.join(d, "rx.jsonl")) as f:
        for line in f:
            r = json.loads(line)
            if r["ev"] == "frame":
                arrivals.setdefault(r["no"], r["t"])
    sends = collections.defaultdict(list)  # pn -> send times
    frame_of, pieces = {}, collections.defaultdict(list)
    current = None
    acks = []
    with open(os.path.join(d, "trace.txt")) as f:
        for line in f:
            w = line.split()
            if len(w) < 3:
                continue
            t = float(w[0])
            if w[1] == "KD2":
                pn, flags, no = int(w[2]), int(w[4]), int(w[5])
                if pn not in sends:
                    if flags & 1:
                        current = no if no >= 0 else None
                    if current is not None:
                        frame_of[pn] = current
                        pieces[current].append(pn)
                    if flags & 2:
                        current = None
                sends[pn].append(t)
            elif w[1] in ("KA2", "KV2"):
                acks.append(t)
    return writes, arrivals, sends, pieces


def analyse(d, one_way):
    writes, arrivals, sends, pieces = load(d)
    rows = []
    for no, (tw, size) in writes.items():
        ta = arrivals.get(no)
        pns = pieces.get(no)
        if ta is None or not pns:
            continue
        first = sends[pns[0]][0]
        last_first = max(sends[p][0] for p in pns)
        crit = max(pns, key=lambda p: sends[p][-1])
        times = sends[crit]
        rows.append({"no": no, "size": size, "pieces": len(pns), "lat": (ta - tw) * 1000,
                     "queue": (first - tw) * 1000, "span": (last_first - first) * 1000,
                     "repair": max(0.0, (ta - last_first) * 1000 - one_way), "sends": len(times),
                     "waits": [round((b - a) * 1000) for a, b in zip(times, times[1:])],
                     "resent": sum(len(sends[p]) - 1 for p in pns)})
    return rows


def main():
    one_way = float(os.environ.get("ONE_WAY_MS", "20"))
    allrows = []
    for d in sys.argv[1:]:
        rows = analyse(d, one_way)
        if not rows:
            continue
        lat = sorted(r["lat"] for r in rows)
        p99 = lat[min(len(lat) - 1, int(0.99 * len(lat)))]
        print("%s: %d frames, p50 %.0f ms, p99 %.0f ms" % (d, len(rows), lat[len(lat) // 2], p99))
        print("  no  pieces  lat  queue  span  repair  sends  waits(ms)  resent-pieces")
        for r in sorted(rows, key=lambda r: -r["lat"]):
            if r["lat"] < p99:
                break
            print("  %4d %3d %6.0f %6.0f %5.0f %6.0f %4d  %-18s %d" % (
                r["no"], r["pieces"], r["lat"], r["queue"], r["span"], r["repair"], r["sends"],
                ",".join(str(x) for x in r["waits"]), r["resent"]))
        allrows.append((p99, rows))
    waits = [w for _, rows in allrows for r in rows for w in r["waits"]]
    tails = [r for p99, rows in allrows for r in rows if r["lat"] >= p99]
    if waits:
        waits.sort()
        print("resend waits of completing pieces: n %d, median %d, p90 %d, max %d ms" % (
            len(waits), waits[len(waits) // 2], waits[int(0.9 * len(waits))], waits[-1]))
    if tails:
        med = lambda k: statistics.median(r[k] for r in tails)
        print("frames at or above p99: %d; median queue %.0f, span %.0f, repair %.0f ms; sends of the completing "
              "piece: %s" % (len(tails), med("queue"), med("span"), med("repair"),
                             dict(collections.Counter(r["sends"] for r in tails))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
