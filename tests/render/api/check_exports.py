"""libBelmar.so exports exactly the Belmar_* calls of its header, 55 of them, and nothing else
(the engine, the timer service, the decoders and the C++ runtime's statics stay local)."""
import re
import subprocess
import sys


def main():
    header, lib = sys.argv[1:3]
    calls = set(re.findall(r"BELMAR_API [^;(]*?\b(Belmar_\w+)\(", open(header).read()))
    out = subprocess.run(["nm", "-D", "--defined-only", lib], check=True, capture_output=True, text=True).stdout
    names = [line.split()[-1] for line in out.splitlines() if line.strip()]
    ok = True
    if len(calls) != 55:
        print("header declares %d calls, not 55" % len(calls))
        ok = False
    if sorted(names) != sorted(calls):
        print("not exported:", sorted(calls - set(names)))
        print("exported beyond the header:", sorted(set(names) - calls))
        ok = False
    print("%d symbols exported" % len(names))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
