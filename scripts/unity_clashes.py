#!/usr/bin/env python3
"""Lists the sources that must stay out of the unity batches.

A unity build compiles a target's sources in batches, one translation unit
each, so two files' file-local names meet. Where both are functions with
different parameters they become overloads and a call may silently pick the
other file's helper; same-named types or constants merely fail to compile.
This reads the batches CMake generated in a build tree, finds every name a
batched file defines in an anonymous namespace that another batched file of
the same target defines at namespace scope, or that a header some other file
of the target includes declares, and prints the files to add to that folder's
cmx_compile_alone() list (fewest first: one file of each clash stays batched).
It reads the sources by their layout (namespace members start at column 0),
not by parsing C++; the compiler catches what it misses as a redefinition.

Usage: scripts/unity_clashes.py BUILD_DIR   (exit status 1 if any)
"""
import collections
import json
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TOKENS = re.compile(r'R"([^(\s]*)\((?:.|\n)*?\)\1"|"(?:\\.|[^"\\\n])*"'
                    r"|(?<![\w])'(?:\\.|[^'\\\n])+'|//[^\n]*|/\*(?:.|\n)*?\*/")
NAME_BEFORE = re.compile(r"([A-Za-z_]\w*)\s*(\(|=|\[|\{|;)")
TYPE_NAME = re.compile(r"(?:struct|class|enum class|enum struct|enum|union)\s+(\w+)")
ALIAS = re.compile(r"using\s+(\w+)\s*=|typedef\s.*?(\w+)\s*;")
NOT_NAMES = {"operator", "const", "return", "if", "for", "while", "sizeof", "decltype",
             "noexcept", "alignas"}
NOT_DEFINITIONS = ("namespace", "using", "typedef", "template", "extern", "static_assert",
                   "TEST", "INSTANTIATE", "TYPED_TEST")


def blank_literals(match):
    text = match.group(0)
    if text.startswith("/*"):
        return "\n" * text.count("\n")
    return "" if text.startswith("/") else '""'


def namespace_names(path):
    """(name, file_local) for each name defined at namespace scope."""
    found = []
    depth = 0
    namespaces = []  # brace depths that open a namespace
    anonymous = []
    text = TOKENS.sub(blank_literals, path.read_text(encoding="utf-8", errors="replace"))
    for line in text.split("\n"):
        stripped = line.strip()
        at_namespace_scope = len(namespaces) == depth
        if at_namespace_scope and line[:1] not in (" ", "\t", "#", "}", ""):
            local = bool(anonymous)
            alias = ALIAS.match(stripped)
            if alias:
                found.append((alias.group(1) or alias.group(2), local))
            elif stripped.startswith(("struct ", "class ", "enum ", "union ")):
                kind = TYPE_NAME.match(stripped)
                if kind and not stripped.endswith(";"):
                    found.append((kind.group(1), local))
            elif not stripped.startswith(NOT_DEFINITIONS):
                for name in NAME_BEFORE.finditer(stripped):
                    if name.group(1) not in NOT_NAMES:
                        found.append((name.group(1), local))
                        break
        for brace in re.finditer(r"namespace(\s+[\w:]+)?\s*\{|\{|\}", stripped):
            if brace.group(0) == "}":
                depth -= 1
                if namespaces and namespaces[-1] == depth + 1:
                    namespaces.pop()
                    if anonymous and anonymous[-1] == depth + 1:
                        anonymous.pop()
            else:
                depth += 1
                if brace.group(0).startswith("namespace"):
                    namespaces.append(depth)
                    if brace.group(1) is None:
                        anonymous.append(depth)
    return found


def includes(path):
    return set(re.findall(r'#include "([^"]+)"', path.read_text(encoding="utf-8", errors="replace")))


def batched_sources(build):
    targets = collections.defaultdict(list)
    for entry in json.loads((build / "compile_commands.json").read_text()):
        if "/Unity/" not in entry["file"]:
            continue
        target = entry["file"].split("/CMakeFiles/")[1].split(".dir")[0]
        for line in Path(entry["file"]).read_text().splitlines():
            included = re.match(r'#include "(.*)"', line)
            if included:
                targets[target].append(Path(included.group(1)))
    return targets


def main():
    build = Path(sys.argv[1])
    declared = collections.defaultdict(set)
    for header in list(ROOT.glob("src/**/*.h")) + list(ROOT.glob("tests/cpp/**/*.h")):
        for name, local in namespace_names(header):
            if not local:
                declared[name].add(str(header.relative_to(ROOT)))
    clashes = 0
    for target, files in sorted(batched_sources(build).items()):
        names = {f: namespace_names(f) for f in files}
        local = {f: {n for n, is_local in names[f] if is_local} for f in files}
        every = {f: {n for n, _ in names[f]} for f in files}
        own = {f: includes(f) for f in files}
        out = []
        for f in files:
            # Another file's call through the header would meet this helper.
            others = set().union(*(own[g] for g in files if g != f))
            via_header = {n for n in local[f]
                          if any(any(h.endswith(i) for i in others) for h in declared.get(n, ()))}
            if via_header:
                out.append((f, via_header))
        batched = {f for f in files} - {f for f, _ in out}

        def meet(a, b):
            return (local[a] & every[b]) | (local[b] & every[a])

        while True:
            degree = collections.Counter()
            for a in batched:
                for b in batched:
                    if str(a) < str(b) and meet(a, b):
                        degree[a] += 1
                        degree[b] += 1
            if not degree:
                break
            worst = degree.most_common(1)[0][0]
            out.append((worst, set().union(*(meet(worst, b) for b in batched if b != worst))))
            batched.discard(worst)
        for f, why in out:
            clashes += 1
            print(f"{target}: {f.relative_to(ROOT)} ({', '.join(sorted(why))})")
    return 1 if clashes else 0


if __name__ == "__main__":
    sys.exit(main())
