"""Checks the dynamic symbol tables: the static copy's carrier exports only its own
function, and the shared libraries export their prefixes."""
import subprocess
import sys

PREFIXES = ("OBL", "YST", "DNS_", "LoopBuffer_", "xprintf", "xlprintf", "xvprintf",
            "xlvprintf", "nprintf")


def exported(path):
    out = subprocess.run(["nm", "-D", "--defined-only", path], check=True,
                         capture_output=True, text=True).stdout
    return {line.split()[-1] for line in out.splitlines() if line.strip()}


def main():
    probe, yestra, ombrel = sys.argv[1:4]
    leaked = sorted(s for s in exported(probe) if s.startswith(PREFIXES))
    if leaked:
        print("static copy leaks:", leaked)
        return 1
    if "ProbeLib_Run" not in exported(probe):
        print("probe function missing")
        return 1
    for lib, must in ((ombrel, ["OBL_Startup", "OBL_TCPConnectNB", "OBLMutex_Create"]),
                      (yestra, ["YST_Startup", "xlprintf", "DNS_QueryIP", "LoopBuffer_Create"])):
        missing = [m for m in must if m not in exported(lib)]
        if missing:
            print(lib, "does not export", missing)
            return 1
    ombrel_extra = sorted(s for s in exported(ombrel) if s.startswith(("YST", "DNS_")))
    if ombrel_extra:
        print("Ombrel exports Yestra's names:", ombrel_extra)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
