#!/usr/bin/env python3
"""The largest call cycle over the built objects of the library.

Reads the objects of `panelcore` with nm: an object calls another when it
takes a symbol (function or variable) that the other defines. Objects that
call each other, directly or around a loop, form one cycle (a strongly
connected component of that graph). Prints the size of the largest cycle
against the number of objects; with --members its objects, with --edges the
edges that enter a folder from inside the cycle.

  tools/callcycle/callcycle.py build/test
  tools/callcycle/callcycle.py build/test --members
  tools/callcycle/callcycle.py build/test --edges core/run/
"""
import argparse
import os
import subprocess
import sys


def objects_of(build):
    base = os.path.join(build, "CMakeFiles", "panelcore.dir")
    if not os.path.isdir(base):
        sys.exit(f"no library objects under {base}: build first")
    found = {}
    src_root = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
    for top in ("src", "sim"):
        for folder, _, files in os.walk(os.path.join(base, top)):
            for name in files:
                if not name.endswith(".o"):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, base)[: -len(".o")]  # "src/data/cfm.cpp"
                # An object whose source moved away stays in the build folder.
                if os.path.exists(os.path.join(src_root, rel)):
                    found[rel.split("/", 1)[1] if rel.startswith("src/") else rel] = path
    return found


def symbol_graph(objects):
    names = {path: name for name, path in objects.items()}
    defined, uses = {}, {name: set() for name in objects}
    paths = sorted(objects.values())
    for i in range(0, len(paths), 200):
        out = subprocess.run(["nm", "-A", "-g", "-P"] + paths[i : i + 200], check=True,
                             capture_output=True, text=True).stdout
        for line in out.splitlines():
            head, _, rest = line.partition(": ")
            fields = rest.split()
            if len(fields) < 2 or head not in names:
                continue
            symbol, kind = fields[0], fields[1]
            if kind == "U":
                uses[names[head]].add(symbol)
            elif kind not in ("W", "V", "w", "v"):
                defined.setdefault(symbol, names[head])
    graph = {name: set() for name in objects}
    for name, symbols in uses.items():
        for s in symbols:
            target = defined.get(s)
            if target and target != name:
                graph[name].add(target)
    return graph, uses, defined


def components(graph):
    """Strongly connected components (Tarjan, without recursion)."""
    index, low, on_stack, stack, result = {}, {}, set(), [], []
    counter = 0
    for root in graph:
        if root in index:
            continue
        work = [(root, iter(sorted(graph[root])))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph[child]))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                members = []
                while True:
                    m = stack.pop()
                    on_stack.discard(m)
                    members.append(m)
                    if m == node:
                        break
                result.append(sorted(members))
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", help="build folder (build/test or build/release)")
    parser.add_argument("--members", action="store_true", help="list the objects of the largest cycle")
    parser.add_argument("--edges", metavar="FOLDER",
                        help="list the edges of the largest cycle into FOLDER (e.g. core/run/)")
    args = parser.parse_args()

    objects = objects_of(args.build)
    graph, uses, defined = symbol_graph(objects)
    largest = max(components(graph), key=len)
    total = len(objects)
    print(f"largest call cycle: {len(largest)} of {total} objects ({100.0 * len(largest) / total:.0f} %)")
    if args.members:
        for m in largest:
            print(f"  {m}")
    if args.edges:
        inside = set(largest)
        for m in largest:
            for t in sorted(graph[m]):
                if t in inside and t.startswith(args.edges) and not m.startswith(args.edges):
                    sample = sorted(s for s in uses[m] if defined.get(s) == t)
                    print(f"  {m} -> {t}: {' '.join(sample[:4])}{' ...' if len(sample) > 4 else ''}")


if __name__ == "__main__":
    main()
