"""The include graph between the gateway's folders: the real tree has no loop, and the
script does find one (through a component library's include folder too)."""
import os
import subprocess
import sys
import tempfile

from pagetest import check, report

SCRIPT = os.path.join(os.environ.get("TW_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                      "scripts", "include_graph.py")


def run(gateway):
    p = subprocess.run([sys.executable, SCRIPT, gateway], capture_output=True, text=True, timeout=60)
    return p.returncode, p.stdout


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w") as f:
        f.write(text)


rc, out = run(os.path.join(os.path.dirname(SCRIPT), "..", "gateway"))
print(out)
check(rc == 0 and out.rstrip().endswith("no loops"), "the gateway's folders include each other without a loop")

with tempfile.TemporaryDirectory() as tree:
    write(tree, "a/x.h", '#pragma once\n#include "b/y.h"\n#include <vector>\n')
    write(tree, "b/y.h", '#pragma once\n#include "gwc/z.h"\n')
    write(tree, "b/y.cpp", '#include "b/y.h"\n#include "local.h"\n')
    write(tree, "b/local.h", "#pragma once\n")
    write(tree, "c/include/gwc/z.h", '#pragma once\n#include "a/x.h"\n')
    write(tree, "d/w.h", '#include "c/include/gwc/z.h"\n')
    rc, out = run(tree)
    print(out)
    check(rc == 1, "a loop fails the check")
    check("LOOP: a -> b -> c -> a" in out, "the loop is named folder by folder")
    check("  c/include/gwc/z.h:2: #include \"a/x.h\"" in out, "with the include lines that close it")
    check("d          -> c          (1)" in out and "b          -> b" not in out,
          "edges between folders only, counted")

sys.exit(report())
