"""libZRP.so exports every ZRP_* call of its header and no other name: its own copies of
the utilities, packet format, ciphers, XML helper, proxy client and channel code stay
inside, so they never merge with Ombrel, Yestra, NK or WBT loaded in the same process."""
import re
import subprocess
import sys


def main():
    header, lib = sys.argv[1:3]
    calls = set(re.findall(r"ZRP_API [^;(]*?\b(ZRP_\w+)\(", open(header).read()))
    out = subprocess.run(["nm", "-D", "--defined-only", lib], check=True, capture_output=True, text=True).stdout
    exported = {(line.split()[-2], line.split()[-1]) for line in out.splitlines() if line.strip()}
    names = {n for _, n in exported}
    # libstdc++ template statics are unique symbols ("u"): the toolchain keeps them global.
    extra = sorted(n for t, n in exported if n not in calls and t != "u")
    missing = sorted(calls - names)
    if missing:
        print("not exported:", missing)
    if extra:
        print("exported beyond ZRP_*:", extra)
    print("%d calls exported" % len(calls & names))
    return 0 if not missing and not extra and len(calls) >= 33 else 1


if __name__ == "__main__":
    sys.exit(main())
