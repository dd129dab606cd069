"""libBelmar.so exports exactly the 55 Belmar_* calls of its header and the 11 AudioCodec_*
calls of the audio codec library it carries, and nothing else (the engine, the timer
service, the decoders, the player and the C++ runtime's statics stay local)."""
import re
import subprocess
import sys


def main():
    header, audio_header, lib = sys.argv[1:4]
    calls = set(re.findall(r"BELMAR_API [^;(]*?\b(Belmar_\w+)\(", open(header).read()))
    audio = set(re.findall(r"AUDIOCODEC_API [^;(]*?\b(AudioCodec_\w+)\(", open(audio_header).read()))
    out = subprocess.run(["nm", "-D", "--defined-only", lib], check=True, capture_output=True, text=True).stdout
    names = [line.split()[-1] for line in out.splitlines() if line.strip()]
    ok = True
    if len(calls) != 55 or len(audio) != 11:
        print("headers declare %d Belmar_ and %d AudioCodec_ calls, not 55 and 11" % (len(calls), len(audio)))
        ok = False
    if sorted(names) != sorted(calls | audio):
        print("not exported:", sorted((calls | audio) - set(names)))
        print("exported beyond the headers:", sorted(set(names) - calls - audio))
        ok = False
    print("%d symbols exported" % len(names))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
