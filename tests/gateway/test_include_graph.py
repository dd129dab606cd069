"""The include graph between the gateway's folders, and between the product's top folders
against their layers: the real tree has no loop and no folder reaching up, and the script does
find both (through a component library's include folder too)."""
import os
import subprocess
import sys
import tempfile

from pagetest import check, report

SCRIPT = os.path.join(os.environ.get("TW_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                      "scripts", "include_graph.py")


def run(*args):
    p = subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True, timeout=60)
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

rc, out = run("--tree", os.path.join(os.path.dirname(SCRIPT), ".."))
print(out)
check(rc == 0 and "every folder includes only from lower layers" in out,
      "the product's top folders include only from lower layers")

with tempfile.TemporaryDirectory() as tree:
    # The utilities' list header reaching up into the signalling client, found through the
    # include folder on the compiler's path.
    write(tree, "base/utilities/include/utilities/extras.h", '#pragma once\n#include "list/list.h"\n')
    write(tree, "signalling/list/include/list/list.h", '#pragma once\n#include "obl/obl.h"\n')
    write(tree, "base/include/obl/obl.h", "#pragma once\n")
    write(tree, "gateway/app/main.cpp", '#include "obl/obl.h"\n#include "list/list.h"\n')
    rc, out = run("--tree", tree)
    print(out)
    check(rc == 1, "a lower floor reaching up fails the check")
    check("LOOP: base -> signalling -> base" in out, "the loop it makes is named")
    check("UP: base -> signalling\n  base/utilities/include/utilities/extras.h:2: #include \"list/list.h\"" in out,
          "the include that reaches up is named")
    check("UP: gateway" not in out and "gateway    -> signalling (1)" in out, "a higher folder may include lower ones")

sys.exit(report())
