"""The README's checkable claims, and those of the limits it links to, hold: what Python can and cannot reach, typed
formulas that do not spill or do not parse, the caps that refuse a workbook and their errors, the structured
export's byte cap, what Mutation.changed lists, date serials in both date systems, a non-collaborative workbook's
updates, the quick start and the tour as a newcomer runs them, and the Threads example (which make typecheck checks
under mypy --strict)."""

import datetime
import io
import json
import pathlib
import re
import subprocess
import sys
import zipfile

import pytest
from tiny_package import MAIN, REL, package, worksheet

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text(encoding="utf-8")
# The limits the README links to are its claims as well.
LIMITS = (ROOT / "docs" / "limits.md").read_text(encoding="utf-8")
# The words with their line breaks and indents as single spaces, so a
# rewrapped paragraph keeps its claims.
WORDS = " ".join(README.split() + LIMITS.split())


def book_bytes(build, epoch=None):
    book = openpyxl.Workbook()
    if epoch is not None:
        book.epoch = epoch
    build(book.active)
    out = io.BytesIO()
    book.save(out)
    return out.getvalue()


def plain(sheet):
    sheet["A1"] = 1


def test_the_structural_edits_the_readme_names_are_python_methods():
    structural = re.compile(r"(insert|delete|remove|add|rename|move|copy)_|merge|freeze")
    assert [name for name in dir(cx.Workbook) if structural.search(name)] == [
        "add_sheet", "delete_columns", "delete_rows", "freeze_panes", "insert_columns", "insert_rows", "merge",
        "merged_ranges", "remove_name", "remove_sheet", "rename_sheet", "unmerge"]
    assert "rows and columns inserted and deleted" in WORDS and "`Workbook.new` starts an empty workbook" in WORDS


def test_a_typed_formula_is_evaluated_once_and_does_not_spill():
    book = cx.Workbook.open(book_bytes(plain))
    assert book.set(0, "C1", "=SEQUENCE(3)").applied
    assert book.value(0, "C1") == 1.0 and book.value(0, "C2") is None
    assert "`=SEQUENCE(3)` shows 1" in WORDS


@pytest.mark.parametrize("typed", ["=SUM(C2:C5", "=" + "+".join(["1"] * 5001)])
def test_a_formula_that_does_not_parse_is_kept_as_text_and_reported_applied(typed):
    book = cx.Workbook.open(book_bytes(plain))
    done = book.set(0, "B1", typed)
    assert done.applied
    assert book.formula(0, "B1") is None and book.value(0, "B1") == typed


def test_the_limits_named_in_their_errors():
    data = book_bytes(plain)
    book = cx.Workbook.open(data)
    for typed in ("x" * 32768, "=" + "1+" * 20000 + "1"):
        with pytest.raises(cx.XlsxError, match="^cell text exceeds the 32,767-character length limit$"):
            book.set(0, "B1", typed)
    with pytest.raises(cx.XlsxError, match="^collaboration payload is 67108865 bytes, exceeds the 67108864-byte limit$"):
        cx.Workbook.open_collaborative(data).apply_update(bytes(cx.MAX_COLLABORATION_BYTES + 1))
    assert '"cell text exceeds the 32,767-character length limit"' in WORDS


def rewritten(data, part, change):
    """The package with one part's text changed."""
    source, out = zipfile.ZipFile(io.BytesIO(data)), io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as package:
        for name in source.namelist():
            body = source.read(name)
            package.writestr(name, change(body.decode()) if name == part else body)
    return out.getvalue()


def more_formats(text):
    formats = '<xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>' * 65536
    return re.sub(r'<cellXfs count="\d+">', lambda m: f'<cellXfs count="65537">{formats}', text, count=1)


# A workbook one past a limit, each refused on opening with the error the README quotes (the caps
# with a boundary on both sides are in CAPS below).
FILE_LIMITS = [
    ("styles", "xl/styles.xml", more_formats, cx.ParseError, "style pool count exceeded cap"),
    ("sheet name", "xl/workbook.xml", lambda text: text.replace('name="Sheet"', 'name="' + "N" * 32 + '"'),
     cx.XlsxError, "invalid sheet name: "),
    ("formula length", "xl/worksheets/sheet1.xml",
     lambda text: re.sub(r'<c r="A1"[^>]*>.*?</c>', '<c r="A1"><f>' + "1+" * 16400 + "1</f><v>2</v></c>", text),
     cx.XlsxError, "workbook contains a formula above the length limit"),
]


@pytest.mark.parametrize("part, change, error, text", [c[1:] for c in FILE_LIMITS], ids=[c[0] for c in FILE_LIMITS])
def test_a_file_past_a_limit_is_refused_with_the_error_the_readme_names(part, change, error, text):
    data = book_bytes(plain)
    assert cx.Workbook.open(rewritten(data, part, lambda body: body)).value(0, "A1") == 1
    with pytest.raises(error, match="^" + re.escape(text)):
        cx.Workbook.open(rewritten(data, part, change))
    assert f'"{text}' in WORDS


def test_a_file_over_one_gib_is_refused_before_it_is_read(tmp_path):
    path = tmp_path / "large.xlsx"
    with open(path, "wb") as out:
        out.truncate(2**30 + 1)  # sparse: no disk is written
    with pytest.raises(OSError) as refused:
        cx.Workbook.open_path(path)
    assert (refused.value.strerror, refused.value.filename) == ("file is larger than the limit of 1073741824 bytes",
                                                                str(path))
    path.write_bytes(book_bytes(plain))
    assert cx.Workbook.open_path(path).value(0, "A1") == 1
    assert '"file is larger than the limit of 1073741824 bytes"' in WORDS

def with_parts(**parts):
    """The tiny package with its parts (xl/workbook.xml as workbook, the worksheet as sheet) replaced."""
    names = {"workbook": "xl/workbook.xml", "sheet": "xl/worksheets/sheet1.xml"}
    given = {names[key]: text for key, text in parts.items()}
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(package(worksheet(""))), "r") as source, \
            zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        for name in source.namelist():
            archive.writestr(name, given.get(name, source.read(name)))
    return out.getvalue()


def names(count):
    listed = "".join(f'<definedName name="n{i}">Sheet1!$A$1</definedName>' for i in range(count))
    return (f'<workbook xmlns="{MAIN}" xmlns:r="{REL}"><sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/>'
            f"</sheets><definedNames>{listed}</definedNames></workbook>")


def links(count):
    listed = "".join(f'<hyperlink ref="A{i + 1}" location="Sheet1!B1"/>' for i in range(count))
    return f'<worksheet xmlns="{MAIN}"><sheetData/><hyperlinks>{listed}</hyperlinks></worksheet>'


def nested(depth):
    """A worksheet whose deepest element stands `depth` elements deep."""
    inner = depth - 2
    return f'<worksheet xmlns="{MAIN}"><sheetData/><extLst>' + "<x>" * inner + "</x>" * inner + "</extLst></worksheet>"


CAPS = [
    # (the cap, a part at it, a part past it, the error)
    ("defined names", {"workbook": names(65536)}, {"workbook": names(65537)}, "defined name count exceeded cap"),
    ("hyperlinks", {"sheet": links(65536)}, {"sheet": links(65537)}, "worksheet hyperlink count exceeded cap"),
    ("xml depth", {"sheet": nested(64)}, {"sheet": nested(65)}, "xml nesting exceeded depth cap"),
]


@pytest.mark.parametrize("name,at,past,message", CAPS, ids=[c[0] for c in CAPS])
def test_a_cap_that_refuses_a_workbook_is_named_with_its_error(name, at, past, message):
    cx.Workbook.open(with_parts(**at))
    with pytest.raises(cx.ParseError, match=f"^{message}$"):
        cx.Workbook.open(with_parts(**past))
    assert f'"{message}"' in WORDS


def test_mutation_changed_lists_only_the_other_cells():
    def build(sheet):
        sheet["A1"] = 1
        sheet["B1"] = "=A1*2"
    book = cx.Workbook.open_recalculated(book_bytes(build))
    assert book.set(0, "A1", "5").changed == ["B1"]


@pytest.mark.parametrize("epoch, system, serial", [
    (openpyxl.utils.datetime.CALENDAR_WINDOWS_1900, "1900", 46000.0),
    (openpyxl.utils.datetime.CALENDAR_MAC_1904, "1904", 46000.0 - 1462),
])
def test_a_date_cell_is_a_serial_in_the_workbooks_date_system(epoch, system, serial):
    day = datetime.date(1899, 12, 30) + datetime.timedelta(days=46000)
    data = book_bytes(lambda sheet: sheet.__setitem__("A1", day), epoch)
    book = cx.Workbook.open(data)
    assert book.value(0, "A1") == serial
    content = json.loads(book.export_structured_json("{}"))["content"]
    assert content["dateSystem"] == system


def test_the_structured_export_stops_at_its_byte_cap():
    def build(sheet):
        for row in range(1, 1001):
            sheet.append([row * 1.25 + col for col in range(100)])
    data = book_bytes(build)
    content = json.loads(cx.export_xlsx_structured_json(data, '{"maxCells": 1000000, "maxBytes": 16777216}'))
    cells = sum(len(sheet["cells"]) for sheet in content["sheets"])
    assert content["truncated"] is True
    assert 60_000 < cells < 80_000, cells
    assert content["diagnostics"][-1]["code"] == "truncated"
    assert "about 68,000 number cells" in WORDS


def test_a_workbook_opened_without_a_client_id_hands_out_state_but_takes_no_update():
    data = book_bytes(plain)
    book = cx.Workbook.open(data)
    assert not book.is_collaborative
    state = book.state_as_update()
    assert book.diff(book.state_vector())
    replica = cx.Workbook.open_collaborative(data, client_id=7)
    with pytest.raises(cx.NotCollaborativeError):
        book.apply_update(replica.state_as_update())
    assert state


def test_the_threads_example_is_the_typed_one_and_runs(monkeypatch):
    shown = re.search(r"## Threads\n.*?```python\n(.*?)```", README, re.S).group(1)
    typed = (ROOT / "tests" / "typing" / "readme_threads.py").read_text(encoding="utf-8")
    assert shown == typed
    monkeypatch.chdir(ROOT)
    scope = {}
    exec(compile(typed, "readme_threads.py", "exec"), scope)  # noqa: S102 - the README's own example
    before = scope["book"].value("Budget", "B7")
    assert scope["add_expense"]("B3", 1300.0) == before + 100.0


def test_the_quick_start_runs_as_written_near_the_top(tmp_path, monkeypatch, capsys):
    found = re.search(r"## Quick start\n.*?```python\n(.*?)```", README, re.S)
    assert README[:found.start(1)].count("\n") < 120
    # Run from a copy of the project's root that holds the examples, so its outputs land in the copy.
    (tmp_path / "examples").symlink_to(ROOT / "examples")
    monkeypatch.chdir(tmp_path)
    exec(compile(found.group(1), "README quick start", "exec"), {})  # noqa: S102 - the README's own example
    printed = capsys.readouterr().out.splitlines()
    # A new workbook first: Python values written and read back.
    assert printed[0] == "[['Region', 'Amount'], ['North', 1200.0], ['South', 950.0], [None, 2150.0]]"
    assert printed[1:4] == ["['Budget', 'Notes'] SUM(B3:B6) 2070.5", "['C3', 'C4', 'C5', 'C6', 'B7'] 2170.5",
                            "Calculation(changed=0, cycles=0, limited=0)"]
    assert "<td>Rent</td><td>1,300.00</td><td>59.9%</td>" in "\n".join(printed[4:])
    out = tmp_path / "build" / "quickstart"
    saved = openpyxl.load_workbook(out / "budget.xlsx")["Budget"]
    assert (saved["B3"].value, saved["B7"].value) == (1300, "=SUM(B3:B6)")
    PIL = pytest.importorskip("PIL.Image")
    with PIL.open(out / "budget.png") as image:
        assert image.format == "PNG" and image.size[0] > 500


def test_the_tour_writes_into_the_folder_it_is_given(tmp_path):
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "tour.py"), str(tmp_path)],
                          capture_output=True, text=True, timeout=300, check=False)
    assert done.returncode == 0, done.stderr
    assert sorted(path.name for path in tmp_path.iterdir()) == ["budget.png", "edited.xlsx"]
    assert openpyxl.load_workbook(tmp_path / "edited.xlsx")["Budget"]["B4"].value == 650
    assert f"written to {tmp_path / 'budget.png'}" in done.stdout


def method_table():
    """The names the README's method table lists in its second column, qualified ones (`cx.f`, `Workbook.new`,
    `Png.write`) by their last part, with the class or module they name."""
    section = re.search(r"## Methods\n(.*?)\n## ", README, re.S).group(1)
    names = set()
    for line in section.splitlines():
        cells = line.split("|")
        if len(cells) < 4 or set(cells[2].strip()) <= {"-"}:
            continue
        for code in re.findall(r"`([^`]+)`", cells[2]):
            names.update(re.findall(r"(?:^|, |\b(?:cx|Workbook)\.)(\w+)(?=\(|$)", code))
    return names


def test_the_method_table_lists_every_public_method_and_nothing_else():
    listed = method_table()
    public = {name for name in dir(cx.Workbook) if not name.startswith("_")}
    functions = {name for name in dir(cx) if name.islower() and callable(getattr(cx, name))}
    assert public - listed == set(), "methods missing from the README's table"
    assert functions - listed == set(), "module functions missing from the README's table"
    # `len(book)` names the class's __len__.
    assert listed - public - functions == {"len"}, "the README's table names what the module does not have"
