#!/usr/bin/python3
"""Lists which folders include which, and fails on a loop between folders or, over the whole
tree, on a folder that reaches up to a higher layer.

Usage: include_graph.py [GATEWAY_DIR]   the gateway's folders (default: gateway/ beside this
                                        script's folder)
       include_graph.py --tree [ROOT]   the product's top folders (default: the tree this
                                        script is in), checked against LAYERS

Gateway: a folder is a child of the gateway folder (api, app, core, http, session, ...). A
quoted #include counts when it names a file of the gateway: relative to the including file,
to the gateway folder, or to the include/ or src/ folder of one of its component libraries.
Angle includes and the other folders of the project are outside the graph.

Tree: a folder is one of LAYERS' top folders (tests, bench and scripts may include anything).
A quoted #include counts when it names a file relative to the including file, or a file of the
tree whose path ends with the included name (an include/ or src/ folder on the compiler's
path); where several top folders hold such a file, the including folder's own wins, and one
found in no folder or in several others is outside the graph.

Prints one line per edge ("http -> session  (12)"), then either "no loops" (exit 0) or
each loop, or each edge that reaches up, with the include lines that make it (exit 1).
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


# The product's top folders, lowest layer first: a folder includes only from the layers
# below its own. The frame heads every subsystem shares, then the OS abstraction and
# utilities (subsystem 1) with the text helpers, the stand-ins for platform interfaces, and
# the subsystems in the order their libraries link each other: the logger, the signalling
# client, the media data channel, audio, render, the recording writer, the media producer
# (with its own copies of the signalling and channel code), and the two programs on top.
LAYERS = [
    ["media"],
    ["base"],
    ["platform"],
    ["logger"],
    ["signalling"],
    ["datachannel"],
    ["audio"],
    ["render"],
    ["recorder"],
    ["producer"],
    ["gateway", "guard"],
]


def tree_edges(root, layers):
    """Edges between the top folders of the tree below root, as edges_of gives them."""
    tops = [name for layer in layers for name in layer if os.path.isdir(os.path.join(root, name))]
    files = []
    for top in tops:
        for where, _, names in os.walk(os.path.join(root, top)):
            files += [os.path.join(where, f) for f in sorted(names) if f.endswith(SOURCES)]
    by_suffix = {}
    for path in files:
        parts = os.path.relpath(path, root).split(os.sep)
        for i in range(1, len(parts)):
            by_suffix.setdefault("/".join(parts[i:]), set()).add(parts[0])
    edges = {}
    for path in files:
        src = os.path.relpath(path, root).split(os.sep)[0]
        with open(path, encoding="utf-8", errors="replace") as fh:
            for number, line in enumerate(fh, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                beside = os.path.normpath(os.path.join(os.path.dirname(path), m.group(1)))
                if os.path.isfile(beside):
                    owners = {os.path.relpath(beside, root).split(os.sep)[0]}
                else:
                    owners = by_suffix.get(os.path.normpath(m.group(1)).replace(os.sep, "/"), set())
                if src in owners or len(owners) != 1:
                    continue
                dst = next(iter(owners))
                if dst not in tops:
                    continue
                where = (os.path.relpath(path, root), number, line.strip())
                edges.setdefault((src, dst), []).append(where)
    return edges


def upward(edges, layers):
    """The edges whose target is not in a lower layer than their source."""
    rank = {name: i for i, layer in enumerate(layers) for name in layer}
    return sorted(e for e in edges if e[0] in rank and e[1] in rank and rank[e[1]] >= rank[e[0]])


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    tree = len(argv) > 1 and argv[1] == "--tree"
    if tree:
        root = os.path.abspath(argv[2] if len(argv) > 2 else os.path.join(here, ".."))
        edges = tree_edges(root, LAYERS)
    else:
        gateway = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(here, "..", "gateway"))
        edges = edges_of(gateway)
    for (src, dst), where in sorted(edges.items()):
        print("%-10s -> %-10s (%d)" % (src, dst, len(where)))
    found = loops(edges)
    up = upward(edges, LAYERS) if tree else []
    if not found and not up:
        print("no loops" + (", every folder includes only from lower layers" if tree else ""))
        return 0
    for cycle in found:
        print("LOOP: " + " -> ".join(cycle))
        for src, dst in zip(cycle, cycle[1:]):
            for path, number, text in edges[(src, dst)]:
                print("  %s:%d: %s" % (path, number, text))
    for src, dst in up:
        print("UP: %s -> %s" % (src, dst))
        for path, number, text in edges[(src, dst)]:
            print("  %s:%d: %s" % (path, number, text))
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
