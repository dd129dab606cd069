#!/usr/bin/python3
"""Reads the files named on the command line with real parsers: *.xml with xml.etree,
*.json with the json module (strict UTF-8). Prints one line per file:
  <name> OK <compact JSON>   for JSON, the value re-written compactly in key order;
  <name> OK <compact JSON>   for XML, the list of [tag, attributes, text] in document order;
  <name> ERR <reason>        when the file does not parse."""
import json
import os
import sys
import xml.etree.ElementTree as ET


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def read_xml(path):
    root = ET.parse(path).getroot()
    return [[e.tag, dict(e.attrib), e.text if len(e) == 0 and e.text else ""] for e in root.iter()]


def read_json(path):
    with open(path, "rb") as f:
        return json.loads(f.read().decode("utf-8"))


def main():
    for path in sys.argv[1:]:
        name = os.path.basename(path)
        try:
            value = read_xml(path) if path.endswith(".xml") else read_json(path)
            line = "%s OK %s" % (name, compact(value))
        except Exception as exc:  # any failure to read is what the test reports
            line = "%s ERR %s" % (name, str(exc).replace("\n", " "))
        sys.stdout.buffer.write(line.encode("utf-8") + b"\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
