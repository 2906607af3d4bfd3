"""Every public class, method, property and function documents itself, and the module's help says exactly what the
shipped stub says; every example a docstring shows runs and is answered, not refused."""

import ast
import datetime
import io
import json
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
        if isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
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
    for name in ("read_cells_json", "find_text_json", "validate_edits_json", "apply_edits_json",
                 "export_structured_json", "export_markdown_json"):
        assert "Example:" in getattr(cx.Workbook, name).__doc__, name


def example_call(doc):
    """The call after "Example:" (its lines joined), up to the parenthesis that closes it."""
    text = " ".join(doc.split("Example", 1)[1].split(":", 1)[1].split())
    start = text.index("(")
    depth, quote = 0, None
    for end in range(start, len(text)):
        ch = text[end]
        if quote:
            quote = None if ch == quote else quote
        elif ch in "'\"":
            quote = ch
        elif ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
            if depth == 0:
                return text[:end + 1]
    raise AssertionError(f"no closed call in {text!r}")


EXAMPLES = [(label, doc) for _, doc, label in DOCS if doc and "Example" in doc]
# Members whose docstrings show no call: properties, read as attributes.
PROPERTIES = {label for obj, _, label in DOCS if isinstance(obj, (property, type(native.Workbook.sheet_count)))}


def test_every_method_and_function_shows_an_example():
    missing = [label for obj, doc, label in DOCS
               if "." in label and label not in PROPERTIES and "Example:" not in (doc or "")]
    missing += [label for obj, doc, label in DOCS if "." not in label and not isinstance(obj, type)
                and "Example:" not in (doc or "")]
    assert missing == []


def example_scope(tmp_path, monkeypatch):
    """The names examples use: `book` (sheet Data holding a small table, column C 12 wide, row 2 24 high, panes
    frozen at B2, A5:B5 merged, a link on C2, the name Price; sheet Notes; one edit to undo and one to redo; a staged `proposal`), its
    file's bytes `data` (also report.xlsx in the working directory), `png`, and two collaborative replicas of the
    same file, `replica` and `peer`, with `update`, the peer's edit the replica lacks."""
    openpyxl = pytest.importorskip("openpyxl")
    wb = openpyxl.Workbook()
    wb.active.title = "Data"
    for row in (["Item", "Amount", "Note", "Total"], ["Tea", 2.5, "hot", "=B2"]):
        wb.active.append(row)
    wb.active.column_dimensions["C"].width = 12
    wb.active.row_dimensions[2].height = 24
    wb.active.freeze_panes = "B2"
    wb.active.merge_cells("A5:B5")
    wb.active["C2"].hyperlink = "https://example.com/tea"
    wb.defined_names["Price"] = openpyxl.workbook.defined_name.DefinedName("Price", attr_text="Data!$B$2")
    wb.create_sheet("Notes")
    out = io.BytesIO()
    wb.save(out)
    data = out.getvalue()
    monkeypatch.chdir(tmp_path)
    (tmp_path / "report.xlsx").write_bytes(data)
    book = cx.Workbook.open_recalculated(data)
    book.set("Data", "C2", "warm")
    book.set("Data", "C2", "mild")
    book.undo()
    proposal = book.propose("budget-bot", [("Data", "C3", "cold")])
    replica = cx.Workbook.open_collaborative(data)
    peer = cx.Workbook.open_collaborative(data)
    peer.set("Data", "C2", "cold")
    return {"book": book, "data": data, "document_json": cx.export_xlsx_structured_json(data, "{}"),
            "datetime": datetime, "proposal": proposal, "png": book.render_png("Data", "A1:B2"),
            "replica": replica, "peer": peer, "update": peer.diff(replica.state_vector()),
            **{name: getattr(native, name) for name in native.__all__}}


@pytest.mark.parametrize("label, doc", EXAMPLES, ids=[label for label, _ in EXAMPLES])
def test_each_example_runs_and_is_answered(label, doc, tmp_path, monkeypatch):
    scope = example_scope(tmp_path, monkeypatch)
    book = scope["book"]
    call = example_call(doc).replace('"expectVersion": "..."', f'"expectVersion": "{book.version()}"')
    answer = eval(call, scope)  # noqa: S307 - the docstring's own example
    returns_none = label.endswith((".save_path", ".set_active_sheet", ".write"))
    if returns_none:
        assert answer is None
    elif isinstance(answer, str) and label.endswith(("_json", "render_xlsx_markdown_json")):
        answer = json.loads(answer)
        assert answer.get("ok", True) is True, answer
        assert answer.get("applied", answer.get("wouldApply", True)) is True, answer
    elif isinstance(answer, (list, dict, str, bytes, tuple)):
        assert answer and all(answer) if isinstance(answer, (list, dict)) else answer, answer
    elif isinstance(answer, native.Mutation):
        assert answer.applied
    elif isinstance(answer, native.Workbook):
        assert answer.sheet_count > 0
    else:
        # A number, a bool, a Png, a Calculation, a History or a Proposal: something, and no refusal.
        assert answer is not None and answer is not False, answer
