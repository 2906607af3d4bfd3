"""The formula engine's libraries know each other in one direction: each folder includes its own headers and
those of the libraries before it in the order src/formula/CMakeLists.txt sets, but at the seam it names, where
the evaluation meets a call."""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]
SRC = ROOT / "src"
BUILD = SRC / "formula" / "CMakeLists.txt"
INCLUDE = re.compile(r'^#include "([^"]+)"', re.M)


def libraries():
    return re.search(r"set\(CMX_FORMULA_LIBRARIES ([\w ]+)\)", BUILD.read_text(encoding="utf-8")).group(1).split()


def seam_headers():
    comment = "\n".join(line for line in BUILD.read_text(encoding="utf-8").splitlines() if line.startswith("#"))
    named = set(re.findall(r"(?:functions|arrayfns|formula/\w+)/\w+\.h", comment))
    # "arrayfns/frame.h, handlers.h" names the later headers in their folder's short form.
    for folder, rest in re.findall(r"((?:functions|arrayfns))/\w+\.h((?:, \w+\.h)+)", comment):
        named.update(f"{folder}/{name}" for name in re.findall(r"\w+\.h", rest))
    return named


def library_of(path):
    """The library a source or an included header belongs to; None outside the engine."""
    parts = path.split("/")
    if parts[0] in ("functions", "arrayfns"):
        return "functions"
    if parts[0] == "formula" and len(parts) == 3:
        return parts[1]
    return None


def engine_sources():
    for folder in ("formula/*", "functions", "arrayfns"):
        yield from sorted(SRC.glob(f"{folder}/*.[ch]*"))


def test_every_engine_file_lies_in_a_library():
    order = libraries()
    assert order == ["text", "eval", "indexes", "functions", "graph", "recalc"]
    loose = [p.name for p in (SRC / "formula").iterdir() if p.is_file() and p.name != "CMakeLists.txt"]
    assert not loose, f"put these in one of the libraries {order}: {loose}"
    for library in order:
        if library != "functions":
            assert (SRC / "formula" / library / "CMakeLists.txt").is_file(), library


def test_libraries_include_only_those_before_them_but_at_the_seam():
    order = libraries()
    named = seam_headers()
    assert "functions/dispatch.h" in named and "formula/indexes/shared_calls.h" in named
    upward, seam_used = [], set()
    for source in engine_sources():
        rel = source.relative_to(SRC).as_posix()
        mine = library_of(rel)
        for header in INCLUDE.findall(source.read_text(encoding="utf-8")):
            theirs = library_of(header)
            if theirs is None or order.index(theirs) <= order.index(mine):
                continue
            if header in named and mine in ("eval", "indexes"):
                seam_used.add(header)
            else:
                upward.append(f"{rel} -> {header}")
    assert not upward, f"these include a library after their own; move the code or name the seam: {upward}"
    assert seam_used == named, f"the seam in src/formula/CMakeLists.txt lists headers no longer used: {named - seam_used}"


def test_the_evaluator_reaches_names_through_its_own_header():
    # Name evaluation is declared with the evaluator and defined beside the bindings (names.cpp), so the evaluator
    # and the names do not include each other.
    for source in (SRC / "formula/eval").glob("evaluator.*"):
        assert '"formula/eval/names.h"' not in source.read_text(encoding="utf-8"), source.name
    assert "eval_name_value" in (SRC / "formula/eval/evaluator.h").read_text(encoding="utf-8")
