"""Checks the dynamic symbol tables: libWBT.so exports every WBT_* call of its header and
no other name of ours; a shared library carrying the static copy exports none of them."""
import re
import subprocess
import sys


def exported(path):
    out = subprocess.run(["nm", "-D", "--defined-only", path], check=True, capture_output=True, text=True).stdout
    return {(line.split()[-2], line.split()[-1]) for line in out.splitlines() if line.strip()}


def main():
    header, wbt, probe = sys.argv[1:4]
    calls = set(re.findall(r"WBT_API [^;(]*?\b(WBT_\w+)\(", open(header).read()))
    names = {n for _, n in exported(wbt)}
    missing = sorted(calls - names)
    # libstdc++ template statics are unique symbols ("u"): the toolchain keeps them global.
    extra = sorted(n for t, n in exported(wbt) if n not in calls and t != "u")
    leaked = sorted(n for _, n in exported(probe) if n.startswith("WBT_") or n.startswith(("YST", "OBL")))
    ok = True
    for what, items in (("not exported", missing), ("exported beyond WBT_*", extra), ("static copy leaks", leaked)):
        if items:
            print(what, items)
            ok = False
    if "WbtProbe_Run" not in {n for _, n in exported(probe)}:
        print("probe function missing")
        ok = False
    print("%d calls exported" % len(calls & names))
    return 0 if ok and len(calls) > 25 else 1


if __name__ == "__main__":
    sys.exit(main())
