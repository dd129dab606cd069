#!/usr/bin/python3
"""Lists which folders of the gateway include which, and fails on a loop between folders.

Usage: include_graph.py [GATEWAY_DIR]   (default: gateway/ beside this script's folder)

A folder is a child of the gateway folder (api, app, core, http, session, ...). A quoted
#include counts when it names a file of the gateway: relative to the including file, to the
gateway folder, or to the include/ or src/ folder of one of its component libraries. Angle
includes and the other folders of the project are outside the graph.

Prints one line per edge ("http -> session  (12)"), then either "no loops" (exit 0) or
each loop with the include lines that close it (exit 1).
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCES = (".h", ".hpp", ".cpp", ".cc")


def folder_of(gateway, path):
    rel = os.path.relpath(path, gateway)
    return rel.split(os.sep)[0] if os.sep in rel else None


def search_roots(gateway):
    roots = [gateway]
    for name in sorted(os.listdir(gateway)):
        for sub in ("include", "src"):
            root = os.path.join(gateway, name, sub)
            if os.path.isdir(root):
                roots.append(root)
    return roots


def resolve(name, including, roots):
    for base in [os.path.dirname(including)] + roots:
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(candidate):
            return candidate
    return None


def edges_of(gateway):
    """{(from, to): [(file, line number, text), ...]} between different folders."""
    roots = search_roots(gateway)
    edges = {}
    for top, _, files in os.walk(gateway):
        for f in sorted(files):
            if not f.endswith(SOURCES):
                continue
            path = os.path.join(top, f)
            src = folder_of(gateway, path)
            if src is None:
                continue
            with open(path, encoding="utf-8", errors="replace") as fh:
                for number, line in enumerate(fh, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = resolve(m.group(1), path, roots)
                    dst = folder_of(gateway, target) if target else None
                    if dst is None or dst == src:
                        continue
                    where = (os.path.relpath(path, gateway), number, line.strip())
                    edges.setdefault((src, dst), []).append(where)
    return edges


def loops(edges):
    """The strongly connected groups of more than one folder, each as a cycle through it."""
    graph = {}
    for src, dst in edges:
        graph.setdefault(src, set()).add(dst)
        graph.setdefault(dst, set())
    index, low, on_stack, stack, groups = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return [cycle_in(graph, group) for group in groups]


def cycle_in(graph, group):
    """One cycle through the group's first folder, by breadth-first search back to it."""
    start = group[0]
    members = set(group)
    paths = {start: [start]}
    queue = [start]
    while queue:
        v = queue.pop(0)
        for w in sorted(graph[v]):
            if w == start:
                return paths[v] + [start]
            if w in members and w not in paths:
                paths[w] = paths[v] + [w]
                queue.append(w)
    return group


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    gateway = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(here, "..", "gateway"))
    edges = edges_of(gateway)
    for (src, dst), where in sorted(edges.items()):
        print("%-10s -> %-10s (%d)" % (src, dst, len(where)))
    found = loops(edges)
    if not found:
        print("no loops")
        return 0
    for cycle in found:
        print("LOOP: " + " -> ".join(cycle))
        for src, dst in zip(cycle, cycle[1:]):
            for path, number, text in edges[(src, dst)]:
                print("  %s:%d: %s" % (path, number, text))
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
