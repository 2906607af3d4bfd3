"""Every public class, method, property and function documents itself, and the module's help says exactly what the
shipped stub says."""

import ast
import pathlib
import subprocess
import sys

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
native = pytest.importorskip("cindermantle_xlsx._cindermantle_xlsx")

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUB = ROOT / "python" / "cindermantle_xlsx" / "_cindermantle_xlsx.pyi"


def stub_docs():
    """(runtime object, its stub docstring or None, a label) for every public name of the stub."""
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            cls = getattr(native, node.name)
            yield cls, ast.get_docstring(node), node.name
            for member in node.body:
                if isinstance(member, ast.FunctionDef) and not member.name.startswith("_"):
                    yield cls.__dict__[member.name], ast.get_docstring(member), f"{node.name}.{member.name}"
        elif isinstance(node, ast.FunctionDef):
            yield getattr(native, node.name), ast.get_docstring(node), node.name


DOCS = list(stub_docs())


def runtime_doc(obj):
    target = obj.__func__ if isinstance(obj, staticmethod) else obj
    return target.__doc__


@pytest.mark.parametrize("obj, doc, label", DOCS, ids=[label for _, _, label in DOCS])
def test_stub_and_runtime_say_the_same(obj, doc, label):
    assert doc, f"{label} has no docstring in the stub"
    assert runtime_doc(obj) == doc


def test_every_public_runtime_member_is_in_the_stub():
    labels = {label for _, _, label in DOCS}
    for name in native.__all__:
        obj = getattr(native, name)
        if isinstance(obj, type):
            assert name in labels
            for member in vars(obj):
                if not member.startswith("_"):
                    assert f"{name}.{member}" in labels, f"{name}.{member}"
        elif callable(obj):
            assert name in labels


def test_generated_header_is_current():
    run = subprocess.run([sys.executable, str(ROOT / "scripts" / "gen_docstrings.py"), "--check"],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr


def test_json_methods_show_an_example():
    for name in ("read_cells_json", "find_text_json", "validate_edits_json", "export_structured_json",
                 "export_markdown_json"):
        assert "Example:" in getattr(cx.Workbook, name).__doc__, name
