#!/usr/bin/env python3
"""Checks that the sources include each other one way only.

A unit is a header with its source file (http/client/transport.h and .cpp are the unit
http/client/transport); unit A depends on unit B when a file of A has `#include "B.h"`. Every
set of units that reach each other round (a strongly connected part of that graph) is named,
with one include path that closes the round. The layers include downwards only:
app -> fanout -> http -> runtime; an include that runs back up is named too. The exit status
is 1 when there is either.
"""
import pathlib
import re
import sys

# The layers from the top down; a unit may include its own layer's units and those below.
LAYERS = ("app", "fanout", "http", "runtime")
INCLUDE = re.compile(r'^\s*#\s*include\s+"((?:%s)/[^"]+)\.h"' % "|".join(LAYERS), re.M)


def unit_graph(root):
    graph = {}
    files = sorted(f for layer in LAYERS for f in (root / layer).rglob("*"))
    for f in files:
        if f.suffix not in (".h", ".cpp"):
            continue
        unit = str(f.relative_to(root).with_suffix(""))
        deps = graph.setdefault(unit, set())
        for dep in INCLUDE.findall(f.read_text(encoding="utf-8")):
            if dep != unit:
                deps.add(dep)
    return graph


def strongly_connected(graph):
    """Tarjan's algorithm, iterative: the parts with more than one unit."""
    index, low, on_stack, stack, parts = {}, {}, set(), [], []
    counter = 0
    for start in graph:
        if start in index:
            continue
        work = [(start, iter(sorted(graph.get(start, ()))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is None:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[node])
                if low[node] == index[node]:
                    part = []
                    while True:
                        n = stack.pop()
                        on_stack.discard(n)
                        part.append(n)
                        if n == node:
                            break
                    if len(part) > 1:
                        parts.append(sorted(part))
                continue
            if child not in index:
                index[child] = low[child] = counter
                counter += 1
                stack.append(child)
                on_stack.add(child)
                work.append((child, iter(sorted(graph.get(child, ())))))
            elif child in on_stack:
                low[node] = min(low[node], index[child])
    return parts


def round_through(graph, part):
    """One include path from the part's first unit back to itself, inside the part."""
    members = set(part)
    start = part[0]
    paths = {start: [start]}
    queue = [start]
    while queue:
        node = queue.pop(0)
        for dep in sorted(graph.get(node, ())):
            if dep == start:
                return paths[node] + [start]
            if dep in members and dep not in paths:
                paths[dep] = paths[node] + [dep]
                queue.append(dep)
    return part


def layer_of(unit):
    return LAYERS.index(unit.split("/", 1)[0])


def upward(graph):
    """Includes from a unit of a lower layer to one of a higher layer."""
    return [(u, d) for u in sorted(graph) for d in sorted(graph[u]) if layer_of(d) < layer_of(u)]


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
    graph = unit_graph(root)
    parts = strongly_connected(graph)
    for part in parts:
        print(f"include cycle among {len(part)} units: {' '.join(part)}")
        print(f"  for one: {' -> '.join(round_through(graph, part))}")
        for unit in part:
            inside = sorted(set(part) & graph[unit])
            print(f"  {unit} includes {' '.join(inside)}")
    ups = upward(graph)
    for unit, dep in ups:
        print(f"include back up the layers: {unit} includes {dep}")
    if parts or ups:
        return 1
    print(f"{len(graph)} units include each other one way only, down the layers "
          f"{' -> '.join(LAYERS)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
