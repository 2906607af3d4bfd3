"""Fidelity of a whole save into the source package, checked by openpyxl and Python's zipfile.

Our side is the test-only driver tests/cpp/writer/source_save, built by CMake into $CMX_BUILD_DIR (default
build/release): it opens an .xlsx as a session does and saves it back into its source package, unchanged, after
setting A1 of the first worksheet to 4242 (--set-a1), or after giving A1 a new bold font (--restyle).

Over the shared corpus (a sample; CMX_CORPUS_ALL=1 takes every file): the unchanged save holds the source's
entries, each copied raw (same CRC, compressed size and timestamp); the edited save keeps every part it did not
need to rewrite byte for byte, keeps every part reachable that was reachable (the calculation chain aside), and
openpyxl reads every other cell, formula, style, merge and defined name as in the source. The same through the
Python module, as users save: the unchanged save is the source file itself, and an edited one keeps every other
cell's value and format (font, fill, border, alignment, protection, number format).
"""

import datetime
import functools
import io
import json
import os
import posixpath
import re
import subprocess
import warnings
import weakref
import zipfile
from pathlib import Path

import pytest
from corpus_refusals import refused_for_cause
from drivers import driver

openpyxl = pytest.importorskip("openpyxl")
from openpyxl.formatting.rule import CellIsRule  # noqa: E402
from openpyxl.styles import Font  # noqa: E402
from openpyxl.styles.differential import DifferentialStyle  # noqa: E402
from openpyxl.utils import get_column_letter, range_boundaries  # noqa: E402
from openpyxl.worksheet.formula import ArrayFormula  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
TOOL = driver("writer", "source_save")
CORPUS = ROOT.parent / "shared" / "corpus"


SPINE = {"[content_types].xml", "_rels/.rels", "xl/workbook.xml", "xl/_rels/workbook.xml.rels"}


def spine_of(parts):
    """The package's spine, with the workbook part where its officeDocument relationship puts it."""
    rels = parts.get("_rels/.rels", b"").decode("utf-8", errors="replace")
    for match in re.finditer(r"<Relationship\b([^>]*)>", rels):
        attrs = dict(re.findall(r'(\w+)="([^"]*)"', match.group(1)))
        target = attrs.get("Target", "").lstrip("/").lower()
        if attrs.get("Type", "").endswith("/officeDocument") and target in {n.lower() for n in parts}:
            folder, base = posixpath.split(target)
            return {"[content_types].xml", "_rels/.rels", target, posixpath.join(folder, "_rels", base + ".rels")}
    return SPINE


def save(source, target, *flags):
    run = subprocess.run([str(TOOL), *flags, str(source), str(target)], capture_output=True, timeout=120)
    assert run.returncode == 0, run.stderr.decode(errors="replace")
    return json.loads(run.stdout)


def load(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return openpyxl.load_workbook(path)


@functools.lru_cache(maxsize=4)
def source_book(path):
    """openpyxl's reading of a corpus file, read once for the tests that compare their saves with it (and only read
    it): each kind of edit of a file is a test of its own."""
    return load(io.BytesIO(path.read_bytes()))


def corpus_files():
    if not CORPUS.exists():
        return []
    files = sorted(CORPUS.rglob("*.xlsx"))
    if os.environ.get("CMX_CORPUS_ALL") == "1":
        return files
    return files[::13]


def infos(path):
    """Entries that are parts: a directory entry names no part, and the reader passes over it."""
    with zipfile.ZipFile(path) as archive:
        return {i.filename: (i.CRC, i.compress_size, i.compress_type, i.date_time) for i in archive.infolist()
                if not i.filename.endswith("/")}


def contents(path):
    with zipfile.ZipFile(path) as archive:
        return {name: archive.read(name) for name in archive.namelist()}


def reachable(parts):
    """Keys of the parts reached from the package relationships, as a reader walks them."""
    by_key = {name.lower().lstrip("/"): data for name, data in parts.items()}
    seen, queue = set(), ["_rels/.rels"]
    while queue:
        key = queue.pop()
        if key in seen or key not in by_key:
            continue
        seen.add(key)
        if not key.endswith(".rels"):
            folder, base = posixpath.split(key)
            queue.append(posixpath.join(folder, "_rels", base + ".rels"))
            continue
        source_dir = posixpath.dirname(posixpath.dirname(key))
        text = by_key[key].decode("utf-8", errors="replace")
        for match in re.finditer(r"<Relationship\b([^>]*)>", text):
            attrs = dict(re.findall(r'(\w+)="([^"]*)"', match.group(1)))
            if attrs.get("TargetMode") == "External" or "Target" not in attrs:
                continue
            target = attrs["Target"]
            path = target.lstrip("/") if target.startswith("/") else posixpath.join(source_dir, target)
            queue.append(posixpath.normpath(path).lower())
    return seen


def color_form(color):
    if color is None:
        return None
    return (color.type, str(color.value))


ESCAPE = re.compile(r"_[xX]([0-9A-Fa-f]{4})_")
LINE_END = re.compile(r"\r*\n|\r")


def value_form(value):
    """Values as both sides mean them. openpyxl keeps `_xHHHH_` escapes undecoded and strips texts without
    xml:space, where a rewritten row holds decoded texts under xml:space="preserve": texts compare decoded, stripped,
    line ends folded.
    Numbers compare as doubles, array formulas by range and text."""
    if isinstance(value, str):
        value = ESCAPE.sub(lambda m: chr(int(m.group(1), 16)), value.replace("_x005F_", "_"))
        return LINE_END.sub("\n", value).strip()
    if isinstance(value, int) and not isinstance(value, bool):
        return float(value)
    if isinstance(value, ArrayFormula):
        return ("array", value.ref, value.text)
    return value


def cell_form(cell):
    return (value_form(cell.value), *format_form(cell))


# Forms by workbook and style record: openpyxl's style proxies cost more than the comparisons, and every cell of a
# record reads alike.
FORMS = weakref.WeakKeyDictionary()


def format_form(cell):
    """A cell's, row's or column's format as openpyxl reads it."""
    forms = FORMS.setdefault(cell.parent.parent, {})
    key = tuple(cell._style)
    if key not in forms:
        forms[key] = style_form(cell)
    return forms[key]


def style_form(cell):
    font, fill, border, align, guard = cell.font, cell.fill, cell.border, cell.alignment, cell.protection
    return (
        cell.number_format,
        (font.name, font.sz, font.b, font.i, font.u, font.strike, color_form(font.color), font.vertAlign,
         font.scheme, font.family, font.outline, font.shadow),
        (fill.fill_type, color_form(fill.fgColor)),
        tuple((side.style, color_form(side.color)) if side is not None else None
              for side in (border.left, border.right, border.top, border.bottom)),
        (align.horizontal, align.vertical, align.wrap_text, align.shrink_to_fit, align.indent, align.text_rotation),
        (guard.locked, guard.hidden, cell.quotePrefix),
    )


def sheet_form(ws, skip=()):
    # The cells the sheet stores (iter_rows would create every cell of its dimension) that hold a value or a style.
    cells = {c.coordinate: cell_form(c) for c in ws._cells.values()
             if c.coordinate not in skip and (c.value is not None or c.has_style)}
    return cells, sorted(str(r) for r in ws.merged_cells.ranges)


CACHE = re.compile(rb"<((?:\w+:)?)(num|str)Cache\b.*?</\1\2Cache>", re.S)


def without_caches(xml):
    return CACHE.sub(b"", xml)


def first_worksheet(wb):
    return wb.worksheets[0].title if wb.worksheets else None


@pytest.mark.parametrize("path", corpus_files(), ids=lambda p: p.name)
def test_corpus_save_keeps_what_it_does_not_change(path, tmp_path):
    unchanged, edited = tmp_path / "unchanged.xlsx", tmp_path / "edited.xlsx"
    answer = save(path, unchanged)
    if not answer["ok"]:
        refused_for_cause(path.read_bytes(), answer["error"])
        return
    assert list(infos(unchanged).items()) == list(infos(path).items())

    assert save(path, edited, "--set-a1") == {"ok": True}
    before, after = contents(path), contents(edited)
    old_reached, new_reached = reachable(before), reachable(after)
    # The calculation chain goes after an edit, and so does a shared-strings part without a single item.
    gone = {key for key in old_reached if "calcchain" in key}
    gone |= {name.lower() for name, data in before.items() if name.lower().endswith("sharedstrings.xml") and b"<si" not in data}
    assert old_reached - gone <= new_reached, "parts no longer reached"
    changed = {name for name in before if name in after and before[name] != after[name]}
    # A chart that reads A1 takes fresh caches, and nothing else of it changes.
    charts = {name for name in changed if re.search(r"charts/chart[^/]*\.xml$", name.lower())}
    for name in charts:
        assert without_caches(after[name]) == without_caches(before[name]), name
    # Beside the package's spine and those charts only the edited worksheet is rewritten.
    assert len({name.lower() for name in changed - charts} - spine_of(before)) <= 1, sorted(changed)
    assert set(after) <= set(before), "parts were added"

    try:
        old, new = source_book(path), load(edited)
    except Exception as error:  # noqa: BLE001 - openpyxl's own refusals of the source
        pytest.skip(f"openpyxl cannot read the file: {error}")
    assert new.sheetnames == old.sheetnames
    first = first_worksheet(old)
    for ws in old.worksheets:
        skip = {"A1"} if ws.title == first else ()
        assert sheet_form(new[ws.title], skip) == sheet_form(ws, skip), ws.title
    if first is not None:
        written = new[first]["A1"].value
        if isinstance(written, datetime.date):  # A1 carries a date format: back to its serial
            moment = written if isinstance(written, datetime.datetime) else datetime.datetime.combine(written, datetime.time())
            written = (moment - new.epoch) / datetime.timedelta(days=1)
        assert written == 4242
        if (1, 1) in old[first]._cells:  # a cell that was there keeps its style
            assert cell_form(new[first]["A1"])[1:] == cell_form(old[first]["A1"])[1:]
    assert {n: d.attr_text for n, d in new.defined_names.items()} == {n: d.attr_text for n, d in old.defined_names.items()}


@pytest.mark.parametrize("path", corpus_files(), ids=lambda p: p.name)
def test_corpus_session_saves_keep_every_cells_format(path):
    """Through the Python module, as users save: the unchanged save is the source file byte for byte, and after one
    cell is typed far from the others openpyxl reads every other cell's value and format as in the source."""
    cx = pytest.importorskip("cindermantle_xlsx")
    data = path.read_bytes()
    try:
        book = cx.Workbook.open(data)
    except cx.ParseError as error:
        refused_for_cause(data, error)
        return
    assert book.save() == data

    typed = None
    for index in range(book.sheet_count):
        try:
            book.set(index, "XA5000", "typed")
        except cx.XlsxError:  # a chart sheet takes no cells
            continue
        typed = index
        break
    if typed is None:
        pytest.skip("no sheet takes typed cells")
    saved = book.save()
    try:
        old, new = source_book(path), load(io.BytesIO(saved))
    except Exception as error:  # noqa: BLE001 - openpyxl's own refusals of the source
        pytest.skip(f"openpyxl cannot read the file: {error}")
    assert new.sheetnames == old.sheetnames
    for ws in old.worksheets:
        assert sheet_form(new[ws.title], {"XA5000"}) == sheet_form(ws, {"XA5000"}), ws.title
    if book.sheet_names[typed] in new.sheetnames:  # openpyxl reads no sheet of a strict-namespace workbook
        assert new[book.sheet_names[typed]]["XA5000"].value == "typed"


@pytest.fixture
def dxf_source(tmp_path):
    """Custom formats on cells, a conditional format whose differential style defines its own number format,
    and a listed number format whose id our reader cannot use (so it skips it) ahead of the others."""
    wb = openpyxl.Workbook()
    ws = wb.active
    formats = ["0.0%", "#,##0.000", "0.00E+00", "yyyy-mm-dd hh:mm"]
    for row, code in enumerate(formats, start=1):
        for col in range(1, 4):
            cell = ws.cell(row, col, row * col + 0.25)
            cell.number_format = code
    ws["B7"] = 3
    dxf = DifferentialStyle(font=Font(bold=True))
    dxf.numFmt = openpyxl.styles.numbers.NumberFormat(numFmtId=200, formatCode='0.0000"x"')
    rule = CellIsRule(operator="greaterThan", formula=["1"])
    rule.dxf = dxf
    ws.conditional_formatting.add("A1:C4", rule)
    path = tmp_path / "source.xlsx"
    wb.save(path)
    parts = contents(path)
    styles = parts["xl/styles.xml"].decode()
    assert '0.0000"x"' in styles.replace("&quot;", '"')
    styles = re.sub(r'<numFmts count="(\d+)">',
                    lambda m: f'<numFmts count="{int(m.group(1)) + 1}"><numFmt numFmtId="70000" formatCode="0.0"/>',
                    styles, count=1)
    parts["xl/styles.xml"] = styles.encode()
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in parts.items():
            archive.writestr(name, data)
    return path


def num_fmt_ids(path):
    styles = contents(path)["xl/styles.xml"].decode()
    listed = re.search(r"<numFmts[^>]*>(.*?)</numFmts>", styles, re.S)
    return re.findall(r'numFmtId="(\d+)"', listed.group(1)) if listed else []


def test_restyled_saves_keep_every_cells_number_format(dxf_source, tmp_path):
    old = load(dxf_source)["Sheet"]
    expected = {c.coordinate: c.number_format for c in old._cells.values()}
    listed = num_fmt_ids(dxf_source)
    current = dxf_source
    for round_idx in range(3):
        target = tmp_path / f"round{round_idx}.xlsx"
        assert save(current, target, "--restyle") == {"ok": True}
        ws = load(target)["Sheet"]
        assert {c.coordinate: c.number_format for c in ws._cells.values()} == expected
        assert ws["A1"].font.b and ws["A1"].font.sz == 13
        # The differential style's own format never joins the cell formats' list.
        assert num_fmt_ids(target) == listed
        assert contents(target)["xl/worksheets/sheet1.xml"].count(b"conditionalFormatting") == 2
        current = target


def formula_cell_attributes(data):
    """Per worksheet part, the attributes of every cell that holds a formula, as written."""
    out = {}
    for name, content in contents_of(data).items():
        if not re.fullmatch(r"xl/worksheets/[^/]+\.xml", name):
            continue
        cells = {}
        for match in re.finditer(rb"<(?:\w+:)?c\b([^>]*?)(?<!/)>(?:(?!</(?:\w+:)?c>).)*?<(?:\w+:)?f\b", content, re.S):
            attrs = dict(re.findall(rb'([\w:]+)="([^"]*)"', match.group(1)))
            if b"r" in attrs:
                cells[attrs[b"r"].decode()] = attrs
        out[name] = cells
    return out


def format_extensions(data):
    """Per worksheet part, the extension markup of each cell's format entry, where it has one, as written."""
    parts = contents_of(data)
    styles = next((content for name, content in parts.items() if name.endswith("styles.xml")), b"")
    block = re.search(rb"<(?:\w+:)?cellXfs\b[^>]*>(.*?)</(?:\w+:)?cellXfs>", styles, re.S)
    entries = re.findall(rb"<(?:\w+:)?xf\b[^>]*?(?:/>|>.*?</(?:\w+:)?xf>)", block.group(1), re.S) if block else []
    extensions = [re.search(rb"<(?:\w+:)?extLst\b.*?</(?:\w+:)?extLst>", entry, re.S) for entry in entries]
    out = {}
    for name, content in parts.items():
        if not re.fullmatch(r"xl/worksheets/[^/]+\.xml", name):
            continue
        cells = {}
        for tag in re.findall(rb"<(?:\w+:)?c\b([^>]*)>", content):
            attrs = dict(re.findall(rb'([\w:]+)="([^"]*)"', tag))
            index = int(attrs.get(b"s", b"0"))
            if b"r" in attrs and index < len(extensions) and extensions[index]:
                cells[attrs[b"r"].decode()] = extensions[index].group(0)
        out[name] = cells
    return out


def contents_of(data):
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        return {name: archive.read(name) for name in archive.namelist()}


def edit_markup(cell):
    align, guard = cell.alignment, cell.protection
    return (guard.locked, guard.hidden, cell.quotePrefix, align.text_rotation, align.indent)


def first_styled_cell(ws):
    for cell in sorted(ws._cells.values(), key=lambda c: (c.row, c.column)):
        if cell.has_style:
            return cell.coordinate
    return None


# Each kind of edit, on the first worksheet that takes cells: what it does, and the cell it writes (none for a
# change of the active sheet).
CORPUS_EDITS = {
    "italic": lambda book, sheet, a1: book.set_style(sheet, a1, italic=True),
    "number format": lambda book, sheet, a1: book.set_number_format(sheet, a1, "0.00"),
    "typed far away": lambda book, sheet, a1: book.set(sheet, "XA5000", "typed"),
    "active sheet": lambda book, sheet, a1: book.set_active_sheet(book.sheet_count - 1),
}


def opened_by_both(path):
    """The module, the file's bytes, our workbook and openpyxl's; None for a file our reader refuses for a cause
    corpus_refusals accepts, and skips a file openpyxl refuses."""
    cx = pytest.importorskip("cindermantle_xlsx")
    data = path.read_bytes()
    try:
        book = cx.Workbook.open(data)
    except cx.ParseError as error:
        refused_for_cause(data, error)
        return None
    try:
        old = source_book(path)
    except Exception as error:  # noqa: BLE001 - openpyxl's own refusals of the source
        pytest.skip(f"openpyxl cannot read the file: {error}")
    return cx, data, book, old


# Besides the sample, a file whose format entries carry extensions.
EDITED_FILES = sorted(set(corpus_files()) | set(CORPUS.rglob("checkbox01.xlsx")))


@pytest.mark.parametrize("kind", list(CORPUS_EDITS))
@pytest.mark.parametrize("path", EDITED_FILES, ids=lambda p: p.name)
def test_corpus_edits_change_only_what_they_name(path, kind):
    """After each kind of edit every other cell's format (protection, text prefix, rotation and indent included)
    and every formula cell's attributes read as in the source, a restyled cell keeps what the edit did not name,
    the active sheet is the one selected tab, and the stored dimension that openpyxl's streaming reader trusts
    covers every cell."""
    opened = opened_by_both(path)
    if opened is None:
        return
    cx, data, book, old = opened
    if not old.worksheets or old.sheetnames != book.sheet_names:
        pytest.skip("not every sheet is a worksheet openpyxl reads")
    sheet = 0
    title = old.sheetnames[sheet]
    a1 = first_styled_cell(old[title]) or "B2"
    if kind == "active sheet" and book.sheet_count < 2:
        pytest.skip("one sheet")
    try:
        CORPUS_EDITS[kind](book, sheet, a1)
    except cx.XlsxError as error:
        pytest.skip(f"the edit is refused: {error}")
    saved = book.save()
    new = load(io.BytesIO(saved))
    written = {"italic": a1, "number format": a1, "typed far away": "XA5000"}.get(kind)
    for ws in old.worksheets:
        skip = {written} if ws.title == title and written else set()
        assert sheet_form(new[ws.title], skip) == sheet_form(ws, skip), ws.title
    if written == a1 and (old[title][a1].row, old[title][a1].column) in old[title]._cells:
        assert edit_markup(new[title][a1]) == edit_markup(old[title][a1])
    before, after = formula_cell_attributes(data), formula_cell_attributes(saved)
    for name, cells in before.items():
        for ref, attrs in cells.items():
            if ref != written and ref in after.get(name, {}):
                assert after[name][ref] == attrs, (name, ref)
    # Extensions of a format entry that no edit names stay with every cell, the restyled one included.
    kept = format_extensions(saved)
    for name, cells in format_extensions(data).items():
        assert {ref: kept.get(name, {}).get(ref) for ref in cells} == cells, name
    if kind == "active sheet":
        chosen = book.sheet_names[book.sheet_count - 1]
        assert {ws.title: bool(ws.sheet_view.tabSelected) for ws in new.worksheets} == {
            ws.title: ws.title == chosen for ws in new.worksheets}
    if written:
        # The streaming reader reads the cells inside the stored dimension only: it must hold every one.
        streamed = load_read_only(saved)[title]
        try:
            first_col, first_row, last_col, last_row = range_boundaries(streamed.calculate_dimension())
        except ValueError:  # no dimension stored: the reader reads every row
            return
        outside = [c.coordinate for c in new[title]._cells.values() if c.value is not None and not (
            first_row <= c.row <= last_row and first_col <= c.column <= last_col)]
        assert outside == []


def sheet_parts(parts):
    """The part of each sheet, in the workbook's order, as its relationship names it."""
    workbook = next((name for name in spine_of(parts) if name.endswith(".xml") and "/" in name), None)
    by_key = {name.lower(): name for name in parts}
    if workbook is None or workbook not in by_key:
        return []
    folder, base = posixpath.split(by_key[workbook])
    rels = parts.get(by_key.get(posixpath.join(folder, "_rels", base + ".rels").lower(), ""), b"")
    targets = {}
    for tag in re.findall(rb"<(?:\w+:)?Relationship\b([^>]*)>", rels):
        attrs = dict(re.findall(rb'([\w:]+)="([^"]*)"', tag))
        target = attrs.get(b"Target", b"").decode()
        path = target.lstrip("/") if target.startswith("/") else posixpath.normpath(posixpath.join(folder, target))
        targets[attrs.get(b"Id", b"")] = by_key.get(path.lower())
    out = []
    for tag in re.findall(rb"<(?:\w+:)?sheet\b([^>]*)>", parts[by_key[workbook]]):
        rid = next((value for key, value in re.findall(rb'([\w:]+)="([^"]*)"', tag) if key.endswith(b":id")), None)
        out.append(targets.get(rid))
    return out


def formatted_line(ws, sheet_xml):
    """An empty cell of the first row that carries a format, else of the first column that does, with openpyxl's
    reading of that line; none when the sheet formats no line. A row's `s` counts only under customFormat."""
    rows = []
    for tag in re.findall(rb"<(?:\w+:)?row\b([^>]*)>", sheet_xml):
        attrs = dict(re.findall(rb'([\w:]+)="([^"]*)"', tag))
        if attrs.get(b"customFormat") in (b"1", b"true") and b"s" in attrs and b"r" in attrs:
            rows.append(int(attrs[b"r"]))
    if rows:
        col = next(c for c in range(1, 16385) if (rows[0], c) not in ws._cells)
        return f"{get_column_letter(col)}{rows[0]}", ws.row_dimensions[rows[0]]
    for tag in re.findall(rb"<(?:\w+:)?col\b([^>]*)>", sheet_xml):
        attrs = dict(re.findall(rb'([\w:]+)="([^"]*)"', tag))
        if int(attrs.get(b"style", b"0")) == 0 or b"min" not in attrs:
            continue
        first = int(attrs[b"min"])
        row = next((r for r in range(1, 1048577) if (r, first) not in ws._cells), None)
        if row is not None:
            return f"{get_column_letter(first)}{row}", ws.column_dimensions[get_column_letter(first)]
    return None


def formatted_line_files():
    """The corpus files whose worksheets format a row or a column."""
    out = []
    for path in sorted(CORPUS.rglob("*.xlsx")) if CORPUS.exists() else []:
        try:
            with zipfile.ZipFile(path) as archive:
                sheets = [archive.read(n) for n in archive.namelist() if re.fullmatch(r"xl/worksheets/[^/]+\.xml", n)]
        except (zipfile.BadZipFile, OSError):
            continue
        if any(re.search(rb'<(?:\w+:)?row\b[^>]*customFormat="(1|true)"', x) or
               re.search(rb'<(?:\w+:)?col\b[^>]*style="[1-9]', x) for x in sheets):
            out.append(path)
    return out


# Each edit, given the line's italic flag; the restyle turns it over, since one that changes nothing writes no cell.
LINE_EDITS = {
    "typed": lambda book, sheet, a1, italic: book.set(sheet, a1, "0.5"),
    "italic": lambda book, sheet, a1, italic: book.set_style(sheet, a1, italic=not italic),
}


@pytest.mark.parametrize("kind", list(LINE_EDITS))
@pytest.mark.parametrize("path", formatted_line_files(), ids=lambda p: p.name)
def test_corpus_new_cells_of_a_formatted_line_take_its_format(path, kind):
    """Typing into an empty cell of a formatted row (else column) gives it that line's whole format as openpyxl reads
    it; restyling one changes only what the edit names, keeping the line's protection, prefix, rotation and indent.
    Every other cell reads as in the source."""
    opened = opened_by_both(path)
    if opened is None:
        return
    cx, data, book, old = opened
    if old.sheetnames != book.sheet_names:
        pytest.skip("not every sheet is one openpyxl reads")
    parts = contents_of(data)
    found = None
    for index, part in enumerate(sheet_parts(parts)):
        title = old.sheetnames[index] if index < len(old.sheetnames) else None
        if part is None or title not in {ws.title for ws in old.worksheets}:
            continue
        found = formatted_line(old[title], parts[part])
        if found:
            break
    if found is None:
        pytest.skip("no worksheet openpyxl reads formats a line")
    a1, line = found
    LINE_EDITS[kind](book, index, a1, bool(line.font.i))
    new = load(io.BytesIO(book.save()))
    cell = new[title][a1]
    if kind == "typed":
        assert cell.value is not None  # a number, or a date or text where the line's format makes it one
        assert format_form(cell) == format_form(line)
    else:
        assert bool(cell.font.i) != bool(line.font.i)
        assert edit_markup(cell) == edit_markup(line)
    for ws in old.worksheets:
        skip = {a1} if ws.title == title else set()
        assert sheet_form(new[ws.title], skip) == sheet_form(ws, skip), ws.title


def load_read_only(data):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return openpyxl.load_workbook(io.BytesIO(data), read_only=True)


@pytest.mark.parametrize("path", corpus_files(), ids=lambda p: p.name)
def test_corpus_style_edit_taken_back_saves_the_source(path):
    """A style edit and its undo change nothing: the save is the source, unless the file asks for a full
    calculation on load, which the first edit performs."""
    cx = pytest.importorskip("cindermantle_xlsx")
    data = path.read_bytes()
    try:
        book = cx.Workbook.open(data)
    except cx.ParseError as error:
        refused_for_cause(data, error)
        return
    try:
        book.set_style(0, "A1", bold=True)
    except cx.XlsxError as error:
        pytest.skip(f"the style edit is refused: {error}")
    book.undo()
    if b'fullCalcOnLoad="1"' in contents_of(data).get("xl/workbook.xml", b""):
        pytest.skip("the file asks for a full calculation")
    assert book.save() == data
