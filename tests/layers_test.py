#!/usr/bin/env python3
"""The tree's layering, as the code's own includes state it.

host/CMakeLists.txt adds the host's parts in layer order; a part may include
only parts added before it. Every include of host/ or programs/ names its
folder (or is the interface header), and the driver process includes only
what runs beside a driver: the loader, observe and the protocol.
    layers_test.py SOURCE_DIR
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
RAW_STRING = re.compile(r'R"([^()\\ ]{0,16})\((.*?)\)\1"', re.S)  # a program's text of another program's source
CHILD_PARTS = {"loader", "observe", "protocol"}  # what ptzhost-driver may include
PROGRAM_PARTS = {"ptzdevice": {"simulated_device", "text", "session"}}  # beyond its own files (session: the move mode)


def layer_order(source):
    with open(os.path.join(source, "host", "CMakeLists.txt")) as cmake:
        return re.findall(r"^add_subdirectory\(([\w/]+)\)", cmake.read(), re.M)


def part_of(path, parts):
    """The part a host-relative path lies in: the longest folder that matches."""
    matches = [part for part in parts if path == part or path.startswith(part + "/")]
    return max(matches, key=len) if matches else None


def includes_of(path):
    with open(path) as file:
        return INCLUDE.findall(RAW_STRING.sub('""', file.read()))


def sources(root):
    for folder, _, files in os.walk(root):
        for name in files:
            if name.endswith((".h", ".cpp", ".S")):
                yield os.path.join(folder, name)


def main():
    source = sys.argv[1]
    order = layer_order(source)
    rank = {part: i for i, part in enumerate(order)}
    programs = sorted(os.listdir(os.path.join(source, "programs")))
    programs = [p for p in programs if os.path.isdir(os.path.join(source, "programs", p))]
    problems = []

    def check(path, includes, allowed, own_program=None):
        for name in includes:
            if name == "pddll.h":
                continue
            head = name.split("/", 1)[0]
            if "/" not in name:
                problems.append(f"{path}: #include \"{name}\" does not name its folder")
            elif own_program is not None and head == own_program:
                continue
            elif head in programs:
                problems.append(f"{path}: #include \"{name}\" reaches into another program")
            else:
                part = part_of(name.rsplit("/", 1)[0], order)
                if part is None:
                    problems.append(f"{path}: #include \"{name}\" names no part of host/")
                elif not allowed(part):
                    problems.append(f"{path}: #include \"{name}\" runs against the layers")

    for path in sources(os.path.join(source, "host")):
        relative = os.path.relpath(path, os.path.join(source, "host"))
        own = part_of(os.path.dirname(relative), order)
        if own is None:
            problems.append(f"{path}: lies in no part of host/CMakeLists.txt")
            continue
        check(path, includes_of(path), lambda part, own=own: part == own or rank[part] < rank[own])

    for program in programs:
        for path in sources(os.path.join(source, "programs", program)):
            includes = includes_of(path)
            if program == "ptzhost-driver":
                allowed = lambda part: part in CHILD_PARTS
            elif program in PROGRAM_PARTS:
                allowed = lambda part, program=program: part in PROGRAM_PARTS[program]
            else:
                allowed = lambda part: True
            check(path, includes, allowed, own_program=program)

    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) break the layering")
        return 1
    print(f"layers: {' < '.join(order)}; includes of host/ and programs/ keep to them")
    return 0


if __name__ == "__main__":
    sys.exit(main())
