"""Checks the dynamic symbol tables: the static copy's carrier exports only its own
function, and the shared libraries export their own names and nothing else."""
import subprocess
import sys

PREFIXES = ("OBL", "YST", "DNS_", "LoopBuffer_", "xprintf", "xlprintf", "xvprintf",
            "xlvprintf", "nprintf")
# The small utilities that Yestra carries besides.
YESTRA_OWN = ("MiniBSC_", "MiniBSP_", "MiniList_", "MiniRate_", "MiniStat_", "MiniTimer_", "ALaw_", "GBKTo",
              "UnicodeToUTF8", "GPS_", "Utilities_")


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
    # Nothing beyond their own names, at any optimisation level (no standard library
    # instances or type information either).
    ombrel_extra = sorted(s for s in exported(ombrel) if not s.startswith("OBL"))
    if ombrel_extra:
        print("Ombrel exports beyond OBL*:", ombrel_extra)
        return 1
    yestra_names = tuple(p for p in PREFIXES if p != "OBL") + YESTRA_OWN
    yestra_extra = sorted(s for s in exported(yestra) if not s.startswith(yestra_names))
    if yestra_extra:
        print("Yestra exports beyond its names:", yestra_extra)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
