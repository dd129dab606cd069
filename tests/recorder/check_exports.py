"""libDremon.so exports exactly the twelve Dremon_* calls of its header and the AudioCodec_*
calls of the audio codec library it carries, nothing else.

  check_exports.py DREMON_H AUDIO_CODEC_H LIBDREMON
"""
import re
import subprocess
import sys


def declared(header, macro):
    return set(re.findall(r"^\s*" + macro + r" [^;(]*?\b(\w+)\(", open(header).read(), re.M))


def main():
    dremon_h, codec_h, library = sys.argv[1:4]
    want = declared(dremon_h, "DREMON_API") | declared(codec_h, "AUDIOCODEC_API")
    out = subprocess.run(["nm", "-D", "--defined-only", library], check=True, capture_output=True, text=True).stdout
    got = {line.split()[-1] for line in out.splitlines() if line.strip()}
    ok = got == want and len([n for n in want if n.startswith("Dremon_")]) == 12
    print("exported beyond the headers:", sorted(got - want))
    print("declared but not exported:", sorted(want - got))
    print("%d names exported" % len(got))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
