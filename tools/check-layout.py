#!/usr/bin/env python3
"""Checks of the source tree's layout, run by `make test` (layout-check).

layers: the folders of src/ form one order, and a file includes only from
its own folder and the folders below it:
  platform -> clipstore -> trace -> model -> host_interface -> ringbuffer
  -> recording -> cut -> filter -> module
(model/ holds the shared data headers, host_interface/ the declaration of
the host's interface). An include against the order fails, naming the file,
the line and the header, unless KNOWN_UPWARD lists it with its reason.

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
LAYERS = ["platform", "clipstore", "trace", "model", "host_interface", "ringbuffer", "recording", "cut",
          "filter", "module"]
# (including file, included header) -> why it may stay for now.
KNOWN_UPWARD = {}
INCLUDE = re.compile(r'\s*#\s*include\s+"([^"]+)"')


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


def check_layers():
    faults = []
    rank = {folder: i for i, folder in enumerate(LAYERS)}
    src = ROOT / "src"
    for path in sorted(src.rglob("*")):
        if not path.is_file() or path.parent == src:
            continue
        rel = path.relative_to(src)
        folder = rel.parts[0]
        if folder not in rank:
            faults.append(f"src/{folder}/: a folder the layer order does not name")
            continue
        if path.suffix not in {".h", ".cpp", ".c", ".rc", ".in"}:
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            header = match.group(1)
            target = header.split("/")[0]
            if target in rank and rank[target] > rank[folder]:
                if (f"src/{rel}", header) in KNOWN_UPWARD:
                    continue
                faults.append(f"src/{rel}:{number}: includes \"{header}\": {folder}/ is below {target}/")
    return sorted(set(faults))


def main():
    faults = check_sources() + check_layers()
    for fault in faults:
        print(f"layout-check: {fault}", file=sys.stderr)
    if faults:
        return 1
    print("layout-check: clean")
    return 0


if __name__ == "__main__":
    sys.exit(main())
