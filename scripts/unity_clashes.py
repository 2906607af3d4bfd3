#!/usr/bin/env python3
"""Lists the sources that must stay out of the unity batches.

A unity build compiles a target's sources in batches, one translation unit
each, so two files' file-local names meet. Where both are functions with
different parameters they become overloads and a call may silently pick the
other file's helper; a file-local name in a namespace also hides a name of an
enclosing namespace from every later file of the batch. Same-named types or
constants merely fail to compile. This reads the batches CMake generated in a
build tree (libraries and test binaries alike) and finds every name a batched
file defines file-local (in an anonymous namespace or `static`) that another
batched file of the same target defines in the same or an enclosing
namespace, or that a header some other file of the target includes declares,
a macro one file defines and leaves defined that another file spells, and a
library source's `using namespace` at file scope (it reaches every later file
of its batch); it prints the files to add to that folder's
cmx_compile_alone() list (fewest first: one file of each clash stays
batched).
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
# Internal linkage without an anonymous namespace.
STATIC = re.compile(r"(?:static|(?:inline|constexpr)\s+static)\s")


def blank_literals(match):
    text = match.group(0)
    if text.startswith("/*"):
        return "\n" * text.count("\n")
    return "" if text.startswith("/") else '""'


def namespace_names(path):
    """(namespace, name, file_local) for each name defined at namespace scope;
    namespace is the tuple of the named namespaces around it."""
    found = []
    depth = 0
    namespaces = []  # (brace depth, names it opens; () for an anonymous one)
    text = TOKENS.sub(blank_literals, path.read_text(encoding="utf-8", errors="replace"))
    for line in text.split("\n"):
        stripped = line.strip()
        at_namespace_scope = len(namespaces) == depth
        if at_namespace_scope and line[:1] not in (" ", "\t", "#", "}", ""):
            scope = tuple(part for _, names in namespaces for part in names)
            local = any(not names for _, names in namespaces) or bool(STATIC.match(stripped))
            declaration = STATIC.sub("", stripped, count=1) if STATIC.match(stripped) else stripped
            alias = ALIAS.match(declaration)
            if alias:
                found.append((scope, alias.group(1) or alias.group(2), local))
            elif declaration.startswith(("struct ", "class ", "enum ", "union ")):
                kind = TYPE_NAME.match(declaration)
                if kind and not declaration.endswith(";"):
                    found.append((scope, kind.group(1), local))
            elif not declaration.startswith(NOT_DEFINITIONS):
                for name in NAME_BEFORE.finditer(declaration):
                    if name.group(1) not in NOT_NAMES:
                        found.append((scope, name.group(1), local))
                        break
        for brace in re.finditer(r"namespace(\s+[\w:]+)?\s*\{|\{|\}", stripped):
            if brace.group(0) == "}":
                depth -= 1
                if namespaces and namespaces[-1][0] == depth + 1:
                    namespaces.pop()
            else:
                depth += 1
                if brace.group(0).startswith("namespace"):
                    names = brace.group(1).strip().split("::") if brace.group(1) else []
                    namespaces.append((depth, tuple(names)))
    return found


def within(inner, outer):
    """Whether namespace inner is outer or lies in it: a file-local name of
    inner then overloads, or hides, outer's name of the same spelling for
    code of inner."""
    return inner[:len(outer)] == outer


def meeting(locals_, names):
    """The names of locals_ (file-local) that meet any of names."""
    return {name for scope, name in locals_
            if any(name == other and within(scope, other_scope) for other_scope, other in names)}


def macros_left_defined(path):
    text = path.read_text(encoding="utf-8", errors="replace")
    defined = set(re.findall(r"^\s*#\s*define\s+(\w+)", text, re.M))
    return defined - set(re.findall(r"^\s*#\s*undef\s+(\w+)", text, re.M))


def spelled(path):
    return set(re.findall(r"\w+", TOKENS.sub(blank_literals, path.read_text(encoding="utf-8", errors="replace"))))


def leaks_using_directive(path):
    """A library source whose `using namespace` at file scope would reach the
    files after it in a batch."""
    if not str(path.resolve()).startswith(str(ROOT / "src")):
        return False
    return re.search(r"^using namespace", path.read_text(encoding="utf-8", errors="replace"), re.M) is not None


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
        for scope, name, local in namespace_names(header):
            if not local:
                declared[name].add((str(header.relative_to(ROOT)), scope))
    clashes = 0
    for target, files in sorted(batched_sources(build).items()):
        names = {f: namespace_names(f) for f in files}
        local = {f: {(scope, n) for scope, n, is_local in names[f] if is_local} for f in files}
        every = {f: {(scope, n) for scope, n, _ in names[f]} for f in files}
        own = {f: includes(f) for f in files}
        out = []
        for f in files:
            # Another file's call through the header would meet this helper.
            others = set().union(*(own[g] for g in files if g != f))
            via_header = meeting(local[f], {(scope, n) for n in {n for _, n in local[f]}
                                            for h, scope in declared.get(n, ())
                                            if any(h.endswith(i) for i in others)})
            macros = {m for m in macros_left_defined(f)
                      if any(m in spelled(g) for g in files if g != f)}
            if via_header or macros or leaks_using_directive(f):
                out.append((f, via_header | macros | ({"using namespace"} if leaks_using_directive(f) else set())))
        batched = {f for f in files} - {f for f, _ in out}

        def meet(a, b):
            return meeting(local[a], every[b]) | meeting(local[b], every[a])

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
            print(f"{target}: {f.resolve().relative_to(ROOT)} ({', '.join(sorted(why))})")
    return 1 if clashes else 0


if __name__ == "__main__":
    sys.exit(main())
