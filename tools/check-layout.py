#!/usr/bin/env python3
"""Checks of the source tree's layout, run by `make test` (layout-check).

sources: the CMake lists name their files and folders one by one, so a file
or a suite folder that no list names would silently stay out of the build.
Every .cpp, .c and .rc under the built folders must be named in the
CMakeLists.txt of its folder or of a folder above it, and every folder with a
CMakeLists.txt in the list above it.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILT = ["src", "tests", "tools", "bench", "fuzz"]
SOURCE_SUFFIXES = {".cpp", ".c", ".rc"}


def words(path):
    text = path.read_text(errors="replace")
    text = "\n".join(line.split("#", 1)[0] for line in text.splitlines())
    return set(re.findall(r"[A-Za-z0-9_.+-]+", text)) | set(re.findall(r"[A-Za-z0-9_+-]+", text))


def lists_above(folder, top):
    """The CMakeLists.txt files from folder up to top, nearest first."""
    found = []
    while True:
        candidate = folder / "CMakeLists.txt"
        if candidate.is_file():
            found.append(candidate)
        if folder == top:
            return found
        folder = folder.parent


def check_sources():
    faults = []
    cache = {}

    def named(name, folder, top):
        for cmake in lists_above(folder, top):
            if cmake not in cache:
                cache[cmake] = words(cmake)
            if name in cache[cmake]:
                return True
        return False

    for top_name in BUILT:
        top = ROOT / top_name
        for path in sorted(top.rglob("*")):
            rel = path.relative_to(ROOT)
            if path.is_file() and path.suffix in SOURCE_SUFFIXES:
                if not (named(path.name, path.parent, top) or named(path.stem, path.parent, top)):
                    faults.append(f"{rel}: named in no CMakeLists.txt of its folder or above")
            elif path.is_dir() and (path / "CMakeLists.txt").is_file() and path != top:
                if not named(path.name, path.parent, top):
                    faults.append(f"{rel}/: its CMakeLists.txt is reached by no add_subdirectory above")
    return faults


def main():
    faults = check_sources()
    for fault in faults:
        print(f"layout-check: {fault}", file=sys.stderr)
    if faults:
        return 1
    print("layout-check: clean")
    return 0


if __name__ == "__main__":
    sys.exit(main())
