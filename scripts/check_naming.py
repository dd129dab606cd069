#!/usr/bin/python3
"""Checks the names on the lines a change adds against the naming rules of .clang-tidy.

Usage: check_naming.py [--base REV] [--build DIR]

The change is what the working tree adds against REV (default HEAD: the uncommitted change;
"--base origin/main" for a whole branch); files git does not track yet (and does not ignore)
count whole. Each changed C++ source is run through clang-tidy with the compile commands of
DIR (default build/test, made by the configure step); a changed header through one source
that includes it. Only what stands on an added line is reported: names the change did not
write are left as they are.

Prints each finding and exits 1, or prints "names ok" and exits 0; exits 2 when it cannot
run (no clang-tidy, no compile commands).
"""
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys

CPP = (".cpp", ".cc", ".h", ".hpp")
HUNK = re.compile(r"^@@ -\d+(?:,\d+)? \+(\d+)(?:,(\d+))? @@")
FINDING = re.compile(r"^(/[^:]+):(\d+):(\d+): (warning|error): (.*)$")


def git(root, *args):
    return subprocess.run(["git", "-C", root, *args], capture_output=True, text=True, check=True).stdout


def added_lines(root, base):
    """{absolute path: [[first, last], ...]} of the lines the change adds."""
    changed = {}
    path = None
    for line in git(root, "diff", "-U0", "--no-color", "--no-ext-diff", base, "--").splitlines():
        if line.startswith("+++ "):
            name = line[4:]
            path = os.path.join(root, name[2:]) if name.startswith("b/") else None
        elif path and path.endswith(CPP):
            m = HUNK.match(line)
            if m and m.group(2) != "0":
                first = int(m.group(1))
                count = int(m.group(2) or 1)
                changed.setdefault(path, []).append([first, first + count - 1])
    for name in git(root, "ls-files", "--others", "--exclude-standard").splitlines():
        if name.endswith(CPP):
            changed[os.path.join(root, name)] = [[1, 10 ** 9]]
    return {p: r for p, r in changed.items() if os.path.isfile(p)}


def sources_for(root, changed, database):
    """The sources to run: the changed ones, and one source including each changed header
    (one of the header's own top folder first)."""
    known = {os.path.normpath(os.path.join(e["directory"], e["file"])) for e in database}
    run = {p for p in changed if p in known}

    def top(path):
        return os.path.relpath(path, root).split(os.sep)[0]

    for header in (p for p in changed if p.endswith((".h", ".hpp"))):
        name = os.path.basename(header)
        pattern = re.compile(r'^\s*#\s*include\s+"([^"]*\b' + re.escape(name) + r')"', re.M)
        # A source already run first, then the header's own folder's.
        for source in sorted(known, key=lambda s: (s not in run, top(s) != top(header), s)):
            try:
                text = open(source, encoding="utf-8", errors="replace").read()
            except OSError:
                continue
            if any(header.endswith(m) for m in pattern.findall(text)):
                run.add(source)
                break
    return sorted(run)


def tidy(binary, build, line_filter, source):
    p = subprocess.run([binary, "-p", build, "--quiet", "--header-filter=.*", "--line-filter=" + line_filter,
                        "--extra-arg=-Wno-everything", source], capture_output=True, text=True)
    return p.stdout


def main(argv):
    base, build = "HEAD", None
    args = list(argv[1:])
    while args:
        opt = args.pop(0)
        if opt == "--base" and args:
            base = args.pop(0)
        elif opt == "--build" and args:
            build = args.pop(0)
        else:
            print(__doc__)
            return 2
    root = git(os.getcwd(), "rev-parse", "--show-toplevel").strip()
    build = os.path.abspath(build or os.path.join(root, "build", "test"))
    binary = shutil.which("clang-tidy") or shutil.which("clang-tidy-14")
    database_path = os.path.join(build, "compile_commands.json")
    if not binary or not os.path.isfile(database_path):
        print("cannot check: %s" % ("no clang-tidy" if not binary else "no " + database_path))
        return 2
    with open(database_path) as f:
        database = json.load(f)
    changed = added_lines(root, base)
    sources = sources_for(root, changed, database)
    line_filter = json.dumps([{"name": p, "lines": r} for p, r in sorted(changed.items())])
    findings = set()
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for out in pool.map(lambda s: tidy(binary, build, line_filter, s), sources):
            for line in out.splitlines():
                m = FINDING.match(line)
                if m and m.group(1) in changed:
                    findings.add((os.path.relpath(m.group(1), root), int(m.group(2)), m.group(5)))
    for path, number, text in sorted(findings):
        print("%s:%d: %s" % (path, number, text))
    if findings:
        return 1
    print("names ok (%d files changed, %d sources checked)" % (len(changed), len(sources)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
