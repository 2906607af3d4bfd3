#!/usr/bin/env python3
"""Writes src/pyext/docstrings.h from the docstrings of the shipped stub, so that the module's help and the
stub's say the same. Run it after changing a docstring in the stub; tests/python/test_docstrings.py fails until
the two agree.

Usage: scripts/gen_docstrings.py [--check]"""

import ast
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
STUB = ROOT / "python" / "cindermantle_xlsx" / "_cindermantle_xlsx.pyi"
HEADER = ROOT / "src" / "pyext" / "docstrings.h"


def docstrings():
    """(macro name, text) for every documented class, member and function of the stub, in stub order."""
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    out = []
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            doc = ast.get_docstring(node)
            if doc:
                out.append((f"CMX_DOC_{node.name}", doc))
            for member in node.body:
                if isinstance(member, ast.FunctionDef) and not member.name.startswith("__"):
                    doc = ast.get_docstring(member)
                    if doc:
                        out.append((f"CMX_DOC_{node.name}_{member.name}", doc))
        elif isinstance(node, ast.FunctionDef):
            doc = ast.get_docstring(node)
            if doc:
                out.append((f"CMX_DOC_{node.name}", doc))
    return out


def c_literal(text):
    escaped = text.replace("\\", "\\\\").replace('"', '\\"')
    lines = escaped.split("\n")
    return " \\\n    ".join(f'"{line}\\n"' if i + 1 < len(lines) else f'"{line}"' for i, line in enumerate(lines))


def render():
    parts = [
        "// Written by scripts/gen_docstrings.py from python/cindermantle_xlsx/_cindermantle_xlsx.pyi; edit the",
        "// stub and run the script again.",
        "#pragma once",
        "",
    ]
    for name, text in docstrings():
        parts.append(f"#define {name} {c_literal(text)}")
    return "\n".join(parts) + "\n"


def main():
    text = render()
    if "--check" in sys.argv[1:]:
        if HEADER.read_text(encoding="utf-8") != text:
            sys.exit(f"{HEADER} is out of date; run scripts/gen_docstrings.py")
        return
    HEADER.write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main()
