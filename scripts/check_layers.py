#!/usr/bin/env python3
"""Checks that every dependency between the source folders points down.

Each folder is one library at one level of the order below. A source file
may include headers of its own folder and of folders at lower levels, never
of a folder at its own level or above. The libraries' CMake dependencies
must say the same thing as their includes: a library lists (DEPS) exactly
the libraries whose headers its sources include (tests and benchmarks are
not counted; they may include whatever they test).

Usage: scripts/check_layers.py [--print-deps] [REPO]
Prints one line per fault and exits 1 when there is any; --print-deps
prints the dependency list each library's includes call for.
"""

import os
import re
import sys

# Lowest first. Folders on one line share a level only in name: the order
# within the line is the order of the levels (proc < polled < logmon < diag).
LAYERS = [
    ["abi"],                       # plain C shared with the intercept library: segment layout, /proc parsing
    ["base"],                      # the floor: agent log, clocks, paths, threads, signals, version
    ["util"],                      # JSON documents, file and path helpers, handle owners
    ["os"],                        # every reading of /proc, /sys, mounts and interfaces
    ["config"],                    # the configuration record, key-value files, filters
    ["output"],                    # JSON writer, snapshot records, upload items, disk budget
    ["proc", "polled", "logmon", "diag"],  # the producers of upload items
    ["data"],                      # metric collection, data files, the data collector thread
    ["collector"],                 # HTTPS, uploads, commands, the collector loop
    ["agent"],                     # the brivexd program
]
# Programs and whole-program tests sit above everything; they link what they
# use and are not checked for direction.
TOP = {"peers", "tests"}
# Leaves outside the order: the intercept library is loaded into foreign
# programs and is plain C over the C library, so it includes nothing of the
# other folders but abi/ (the plain C it shares with the agent), and no
# folder includes it.
LEAVES = {"intercept"}
LEAF_MAY_INCLUDE = {"abi"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"', re.M)
SOURCE = re.compile(r"\.(c|cc|cpp|h|hpp)$")
NOT_LIBRARY = re.compile(r"(_test|_bench|_test_support|test_support|_fuzz)\.(c|cc|cpp|h)$")
LIBRARY_CALL = re.compile(r"brivex_library\(\s*(\w+)(.*?)\)", re.S)


def levels():
    rank = {}
    for i, line in enumerate(LAYERS):
        for j, folder in enumerate(line):
            rank[folder] = (i, j)
    return rank


def library_files(repo, folder):
    """Non-test sources directly in folder (sub-folders are tests, fuzzers, data)."""
    path = os.path.join(repo, folder)
    for name in sorted(os.listdir(path)):
        full = os.path.join(path, name)
        if os.path.isfile(full) and SOURCE.search(name):
            yield name, full


def all_files(repo, folder):
    for root, _, names in os.walk(os.path.join(repo, folder)):
        for name in sorted(names):
            if SOURCE.search(name):
                yield os.path.join(root, name)


def cmake_deps(repo, folder):
    """{library name: set of brivex_* libraries it lists} of folder/CMakeLists.txt."""
    text = open(os.path.join(repo, folder, "CMakeLists.txt")).read()
    text = re.sub(r"#.*", "", text)
    out = {}
    for name, body in LIBRARY_CALL.findall(text):
        deps = set()
        m = re.search(r"\bDEPS\b(.*)", body, re.S)
        if m:
            deps = {d for d in m.group(1).split() if d.startswith("brivex_")}
        out[name] = deps
    # target_link_libraries(brivex_x PUBLIC brivex_y) adds to a library's list
    for name, body in re.findall(r"target_link_libraries\(\s*(brivex_\w+)(.*?)\)", text, re.S):
        if name in out:
            out[name] |= {d for d in body.split() if d.startswith("brivex_")}
    return out


def main(argv):
    print_deps = "--print-deps" in argv
    args = [a for a in argv if not a.startswith("--")]
    repo = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), ".."))
    rank = levels()
    faults = []

    # 1. Direction of every include, tests included: a test may include its
    # own folder and anything below, like the code it tests.
    for folder in rank:
        for path in all_files(repo, folder):
            text = open(path, errors="replace").read()
            for target in INCLUDE.findall(text):
                if target == folder or target not in rank and target not in TOP:
                    continue
                if target == "tests" and NOT_LIBRARY.search(path):
                    continue  # test support shared by the tests of every folder
                if target in TOP or rank[target] >= rank[folder]:
                    rel = os.path.relpath(path, repo)
                    faults.append(f"{rel}: includes {target}/, which is not below {folder}/")

    # 1b. The leaves include only themselves; nobody includes a leaf.
    for leaf in sorted(LEAVES):
        for path in all_files(repo, leaf):
            text = open(path, errors="replace").read()
            for target in INCLUDE.findall(text):
                if target != leaf and target not in LEAF_MAY_INCLUDE and (
                        target in rank or target in TOP or target in LEAVES):
                    faults.append(f"{os.path.relpath(path, repo)}: includes {target}/, but {leaf}/ stands alone")
    for folder in list(rank) + sorted(TOP):
        if not os.path.isdir(os.path.join(repo, folder)):
            continue
        for path in all_files(repo, folder):
            text = open(path, errors="replace").read()
            for target in INCLUDE.findall(text):
                if target in LEAVES:
                    faults.append(f"{os.path.relpath(path, repo)}: includes {target}/, a leaf of its own")

    # 2. CMake dependencies of each library match what its sources include.
    for folder in rank:
        wanted = set()
        for name, path in library_files(repo, folder):
            if NOT_LIBRARY.search(name) or name == "main.cpp":
                continue
            for target in INCLUDE.findall(open(path, errors="replace").read()):
                if target != folder and target in rank:
                    wanted.add(f"brivex_{target}")
        libraries = cmake_deps(repo, folder)
        main_library = f"brivex_{folder}"
        if print_deps:
            print(f"{main_library}: {' '.join(sorted(wanted, key=lambda d: rank[d[7:]], reverse=True))}")
        if main_library not in libraries:
            faults.append(f"{folder}/CMakeLists.txt: no library {main_library}")
            continue
        listed = libraries[main_library]
        for dep in sorted(wanted - listed):
            faults.append(f"{folder}/CMakeLists.txt: {main_library} includes {dep[7:]}/ but does not list {dep}")
        for dep in sorted(listed - wanted):
            faults.append(f"{folder}/CMakeLists.txt: {main_library} lists {dep}, which its sources never include")

    for f in faults:
        print(f)
    if not faults:
        print(f"layer order holds: {' < '.join('/'.join(l) for l in LAYERS)}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
