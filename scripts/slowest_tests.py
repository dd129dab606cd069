"""Prints the slowest tests of a ctest run from its JUnit file (ctest --output-junit).

  slowest_tests.py JUNIT_XML [COUNT]"""
import sys
import xml.etree.ElementTree as ET


def main():
    path = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    cases = []
    for case in ET.parse(path).getroot().iter("testcase"):
        try:
            seconds = float(case.get("time", "0"))
        except ValueError:
            continue
        cases.append((seconds, case.get("name", "?"), case.get("status", "")))
    cases.sort(key=lambda c: -c[0])
    total = sum(c[0] for c in cases)
    print("\nThe %d slowest of %d tests (%.0f s of %.0f s test time):" % (min(count, len(cases)), len(cases),
                                                                          sum(c[0] for c in cases[:count]), total))
    for seconds, name, status in cases[:count]:
        print("  %8.1f s  %s%s" % (seconds, name, "" if status in ("run", "") else "  (%s)" % status))
    return 0


if __name__ == "__main__":
    sys.exit(main())
