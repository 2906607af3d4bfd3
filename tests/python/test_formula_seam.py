"""The formula engine's folders know each other in one direction but at the seam its build file names: formula/
includes of functions/ and arrayfns/ only the headers listed there."""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]
FORMULA = ROOT / "src" / "formula"
INCLUDE = re.compile(r'^#include "((?:functions|arrayfns)/[^"]+)"', re.M)


def seam_headers():
    build = (FORMULA / "CMakeLists.txt").read_text(encoding="utf-8")
    comment = "\n".join(line for line in build.splitlines() if line.startswith("#"))
    named = set(re.findall(r"(?:functions|arrayfns)/[\w/]+\.h", comment))
    # "arrayfns/frame.h, handlers.h" names the later headers in their folder's short form.
    for folder, rest in re.findall(r"((?:functions|arrayfns))/\w+\.h((?:, \w+\.h)+)", comment):
        named.update(f"{folder}/{name}" for name in re.findall(r"\w+\.h", rest))
    return named


def test_formula_reaches_functions_and_arrayfns_only_through_the_named_seam():
    named = seam_headers()
    assert "functions/dispatch.h" in named and "arrayfns/let_lambda.h" in named
    used = {}
    for source in sorted(FORMULA.glob("*.[ch]*")):
        for header in INCLUDE.findall(source.read_text(encoding="utf-8")):
            used.setdefault(header, []).append(source.name)
    outside = {header: files for header, files in used.items() if header not in named}
    assert not outside, f"name these in src/formula/CMakeLists.txt or reach them through the seam: {outside}"
    assert set(used) == named, f"the seam lists headers formula/ no longer includes: {named - set(used)}"
