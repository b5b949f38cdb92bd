#!/usr/bin/env python3
"""Checks that the C++ code's includes point one way, down the floors, and form no cycle.

Floors, top to bottom: shell/ (the wiring), engine/ and updates/ (the areas),
versions/, platform/. A file may include its own floor and the floors below;
the areas do not include each other; the window-free platform/ does not
include platform/window/. Among the sources' own headers no include chain
leads back to where it started.

usage: check_includes.py <source folder>
"""
import os
import re
import sys

FLOORS = {'shell': 3, 'engine': 2, 'updates': 2, 'versions': 1, 'platform/window': 0.5, 'platform': 0}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def area_of(path):
    for area in sorted(FLOORS, key=len, reverse=True):
        if path == area or path.startswith(area + '/'):
            return area
    return None


def allowed(source_area, target_area):
    if source_area == target_area:
        return True
    if source_area == 'platform' and target_area == 'platform/window':
        return False
    return FLOORS[target_area] < FLOORS[source_area]


def main(root):
    includes = {}
    for area in FLOORS:
        folder = os.path.join(root, area)
        for directory, _, files in os.walk(folder):
            for name in files:
                if name.endswith(('.h', '.cpp', '.h.in', '.cpp.in')):
                    path = os.path.relpath(os.path.join(directory, name), root)
                    with open(os.path.join(root, path), encoding='utf-8') as source:
                        includes[path] = INCLUDE.findall(source.read())
    problems = []
    for path, targets in sorted(includes.items()):
        for target in targets:
            target_area = area_of(target)
            if target_area and not allowed(area_of(path), target_area):
                problems.append(f'{path} includes {target}: {area_of(path)}/ may not reach {target_area}/')

    # Header cycles: depth-first search over the headers that exist in the tree.
    graph = {path: [t for t in targets if t in includes] for path, targets in includes.items()}
    state = {}

    def visit(node, trail):
        state[node] = 'open'
        for following in graph.get(node, []):
            if state.get(following) == 'open':
                cycle = trail[trail.index(following):] + [following]
                problems.append('include cycle: ' + ' -> '.join(cycle))
            elif following not in state:
                visit(following, trail + [following])
        state[node] = 'done'

    for node in sorted(graph):
        if node not in state:
            visit(node, [node])
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == '__main__':
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
