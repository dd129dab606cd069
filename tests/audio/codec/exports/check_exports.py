"""A shared library carrying the audio codec library exports exactly its own prefix and
every AudioCodec_* call of the header: no voice codec, AMR, AAC, plug-in or libstdc++
name."""
import re
import subprocess
import sys


def exported(path):
    out = subprocess.run(["nm", "-D", "--defined-only", path], check=True, capture_output=True, text=True).stdout
    return sorted(line.split()[-1] for line in out.splitlines() if line.strip())


def main():
    header, prefix, library = sys.argv[1:4]
    calls = set(re.findall(r"AUDIOCODEC_API [^;(]*?\b(AudioCodec_\w+)\(", open(header).read()))
    names = exported(library)
    extra = [n for n in names if not n.startswith(prefix + "_") and not n.startswith("AudioCodec_")]
    missing = sorted(calls - set(names))
    unknown = sorted(n for n in names if n.startswith("AudioCodec_") and n not in calls)
    ok = True
    for what, items in (("exported beyond the prefixes", extra), ("AudioCodec_ calls missing", missing),
                        ("AudioCodec_ names not in the header", unknown)):
        if items:
            print(what, items)
            ok = False
    if not any(n.startswith(prefix + "_") for n in names):
        print("no", prefix, "function exported")
        ok = False
    print("%s: %d names exported, %d AudioCodec_ calls" % (library, len(names), len(calls & set(names))))
    return 0 if ok and len(calls) == 11 else 1


if __name__ == "__main__":
    sys.exit(main())
