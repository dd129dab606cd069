#!/usr/bin/python3
"""Reads XML files named on the command line with xml.etree and prints each tree in the
same canonical form the DOM test prints, so the test can compare the two readings."""
import sys
import xml.etree.ElementTree as ET


def dump(elem, depth, out):
    out.append("%d|%s" % (depth, elem.tag.encode("utf-8").hex()))
    for name, value in elem.attrib.items():
        out.append(" @%s=%s" % (name.encode("utf-8").hex(), value.encode("utf-8").hex()))
    children = list(elem)
    if not children:
        out.append(" $%s" % (elem.text or "").encode("utf-8").hex())
    for child in children:
        dump(child, depth + 1, out)


def main():
    for path in sys.argv[1:]:
        out = []
        try:
            root = ET.parse(path).getroot()
            dump(root, 0, out)
        except ET.ParseError as exc:
            out.append("PARSE ERROR %s" % exc)
        sys.stdout.write("".join(line + "\n" for line in out))
        sys.stdout.write("--\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
