"""Saves through the Python module change only what an edit names, read back by openpyxl: a style edit keeps the
cell's protection, text prefix, rotation and indent; a new cell takes its row's or column's format; a package without
a style sheet keeps its plain cells plain; the active sheet (a chart sheet or a sheet without views too) is the one
selected tab; the stored dimension covers every cell; texts that no saved part could hold are refused at the edit."""

import io
import json
import re
import warnings
import zipfile

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
from openpyxl.chart import BarChart, Reference  # noqa: E402
from openpyxl.styles import Alignment, Font, Protection  # noqa: E402


def peer(data, **options):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return openpyxl.load_workbook(io.BytesIO(data), **options)


def saved(wb):
    buffer = io.BytesIO()
    wb.save(buffer)
    return buffer.getvalue()


def parts(data):
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        return {name: archive.read(name) for name in archive.namelist()}


# --- a package without a style sheet ------------------------------------------------------------------------------

CONTENT_TYPES = (
    '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
    '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
    '<Default Extension="xml" ContentType="application/xml"/>'
    '<Override PartName="/xl/workbook.xml" '
    'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
    '<Override PartName="/xl/worksheets/sheet1.xml" '
    'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>{styles}</Types>'
)
STYLES_TYPE = ('<Override PartName="/xl/styles.xml" '
               'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>')
MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"


def bare_package(styles_part):
    """Three numbers in A1, B1 and A2; a styles part only when `styles_part` is given."""
    rels = (f'<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/'
            f'2006/relationships"><Relationship Id="rId1" Type="{REL}/worksheet" Target="worksheets/sheet1.xml"/>'
            + (f'<Relationship Id="rId2" Type="{REL}/styles" Target="styles.xml"/>' if styles_part else "")
            + "</Relationships>")
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("[Content_Types].xml", CONTENT_TYPES.format(styles=STYLES_TYPE if styles_part else ""))
        archive.writestr("_rels/.rels", '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.'
                         'openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.'
                         'openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>'
                         '</Relationships>')
        archive.writestr("xl/workbook.xml", f'<workbook xmlns="{MAIN}" xmlns:r="{REL}"><sheets>'
                         '<sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>')
        archive.writestr("xl/_rels/workbook.xml.rels", rels)
        archive.writestr("xl/worksheets/sheet1.xml", f'<worksheet xmlns="{MAIN}"><sheetData>'
                         '<row r="1"><c r="A1"><v>1</v></c><c r="B1"><v>2</v></c></row>'
                         '<row r="2"><c r="A2"><v>3</v></c></row></sheetData></worksheet>')
        if styles_part:
            archive.writestr("xl/styles.xml", styles_part)
    return out.getvalue()


@pytest.mark.parametrize("styles_part", [None, f'<styleSheet xmlns="{MAIN}"/>'], ids=["no part", "empty"])
@pytest.mark.parametrize("edit", ["style", "number format"])
def test_a_first_format_leaves_plain_cells_plain(styles_part, edit):
    book = cx.Workbook.open(bare_package(styles_part))
    if edit == "style":
        book.set_style(0, "A1", bold=True, fill_color="#ffff00")
    else:
        book.set_number_format(0, "A1", "0.00%")
    ws = peer(book.save())["S"]
    if edit == "style":
        assert ws["A1"].font.b and ws["A1"].fill.fgColor.rgb.upper().endswith("FFFF00")
    else:
        assert ws["A1"].number_format == "0.00%"
    for other in ("B1", "A2"):
        assert not ws[other].font.b, other
        assert ws[other].fill.fill_type in (None, "none"), other
        assert ws[other].number_format == "General", other


CALAMINE = __import__("pathlib").Path("/work/shared/corpus/calamine")
STYLELESS = [("bare", None), ("bare empty", f'<styleSheet xmlns="{MAIN}"/>'), ("nonstandard-xml-ns-prefix", ""),
             ("empty_shared_string_value", ""), ("inlineStr_cdata", "")]


def plain_font(cell):
    font = cell.font
    return (font.name, font.sz, font.family, font.scheme, font.b, cell.fill.fill_type, cell.border.left.style)


@pytest.mark.parametrize("name, styles_part", STYLELESS, ids=[name for name, _ in STYLELESS])
@pytest.mark.parametrize("edit", ["style", "number format"])
def test_a_styles_part_a_save_adds_holds_the_default_every_reader_assumes(name, styles_part, edit):
    if name.startswith("bare"):
        data = bare_package(styles_part)
    else:
        path = CALAMINE / f"{name}.xlsx"
        if not path.exists():
            pytest.skip("no corpus")
        data = path.read_bytes()
    source = peer(data).worksheets[0]
    cells = [cell.coordinate for row in source.iter_rows(max_row=4, max_col=4) for cell in row]
    book = cx.Workbook.open(data)
    if edit == "style":
        book.set_style(0, "A1", bold=True)
    else:
        book.set_number_format(0, "A1", "0.00")
    out = book.save()
    with zipfile.ZipFile(io.BytesIO(out)) as archive:
        styles = archive.read("xl/styles.xml").decode()
    assert 'patternType="gray125"' in styles and 'cellStyle name="Normal"' in styles
    ws = peer(out).worksheets[0]
    for a1 in cells:
        if a1 != "A1":
            assert plain_font(ws[a1]) == plain_font(source[a1]), a1
    edited = ws["A1"].font
    assert (edited.name, edited.sz) == ("Calibri", 11)
    assert edited.b == (edit == "style")


# --- a style edit keeps what it does not name ---------------------------------------------------------------------


def kept_markup(cell):
    return (cell.protection.locked, cell.protection.hidden, cell.quotePrefix, cell.alignment.text_rotation,
            cell.alignment.indent, cell.alignment.horizontal)


@pytest.fixture
def marked_source():
    wb = openpyxl.Workbook()
    ws = wb.active
    ws["A1"] = "=1+1"
    ws["A1"].protection = Protection(locked=False, hidden=True)
    ws["B1"] = "007"
    ws["B1"].quotePrefix = True
    ws["C1"] = "turned"
    ws["C1"].alignment = Alignment(horizontal="left", text_rotation=45, indent=2)
    ws["D1"] = 5
    ws["D1"].font = Font(bold=True)
    ws["D1"].protection = Protection(locked=False)
    ws["E1"] = "plain"
    ws.protection.sheet = True
    return saved(wb)


STYLE_EDITS = [
    ("italic", lambda b, a1: b.set_style(0, a1, italic=True), lambda c: c.font.i),
    ("fill", lambda b, a1: b.set_style(0, a1, fill_color="#00ff00"), lambda c: c.fill.fill_type == "solid"),
    ("wrap", lambda b, a1: b.set_style(0, a1, text_wrapping="wrap"), lambda c: c.alignment.wrap_text),
    ("not bold", lambda b, a1: b.set_style(0, a1, bold=False), lambda c: not c.font.b),
    ("number format", lambda b, a1: b.set_number_format(0, a1, "0.00"), lambda c: c.number_format == "0.00"),
]


@pytest.mark.parametrize("name, edit, applied", STYLE_EDITS, ids=[case[0] for case in STYLE_EDITS])
def test_a_style_edit_keeps_the_cells_other_markup(marked_source, name, edit, applied):
    book = cx.Workbook.open(marked_source)
    for a1 in ("A1", "B1", "C1", "D1", "E1"):
        edit(book, a1)
    old, new = peer(marked_source).active, peer(book.save()).active
    for a1 in ("A1", "B1", "C1", "D1", "E1"):
        assert applied(new[a1]), a1
        assert kept_markup(new[a1]) == kept_markup(old[a1]), a1


# --- new cells take their row's or column's format ----------------------------------------------------------------


@pytest.fixture
def lined_source():
    wb = openpyxl.Workbook()
    ws = wb.active
    ws["A1"] = "head"
    ws.column_dimensions["B"].number_format = "0.00%"
    ws.row_dimensions[3].font = Font(italic=True)
    ws.row_dimensions[3].number_format = "0.0"
    ws["A3"] = 1.5
    return saved(wb)


NEW_CELLS = [
    # address, input, number format, italic
    ("B5", "0.5", "0.00%", False),
    ("B6", "=1/4", "0.00%", False),
    ("D3", "2.25", "0.0", True),
    ("B3", "0.5", "0.0", True),  # the row wins over the column
    ("D7", "7", "General", False),
]


OPENERS = {"plain": cx.Workbook.open, "replica": lambda data: cx.Workbook.open_collaborative(data, client_id=31)}


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("a1, typed, code, italic", NEW_CELLS, ids=[case[0] for case in NEW_CELLS])
def test_a_new_cell_takes_its_rows_else_its_columns_format(lined_source, a1, typed, code, italic, opener):
    book = OPENERS[opener](lined_source)
    book.set(0, a1, typed)
    cell = peer(book.save()).active[a1]
    assert (cell.number_format, bool(cell.font.i)) == (code, italic)


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("a1, typed, code, italic", NEW_CELLS, ids=[case[0] for case in NEW_CELLS])
def test_an_agent_formula_in_a_new_cell_takes_its_rows_else_its_columns_format(lined_source, a1, typed, code, italic,
                                                                               opener):
    book = OPENERS[opener](lined_source)
    target = {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": a1}}
    agent(book, {"op": "setFormulas", "target": target, "formulas": [[typed.lstrip("=")]]})
    cell = peer(book.save()).active[a1]
    assert (cell.number_format, bool(cell.font.i)) == (code, italic)


def test_a_style_patch_on_an_empty_cell_of_a_formatted_row_starts_from_the_row(lined_source):
    book = cx.Workbook.open(lined_source)
    book.set_style(0, "F3", bold=True)
    cell = peer(book.save()).active["F3"]
    assert (cell.font.b, cell.font.i, cell.number_format) == (True, True, "0.0")


@pytest.fixture
def guarded_lines_source():
    """A protected sheet whose column B is unlocked and indented and whose row 4 is unlocked, hidden and turned."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws["A1"] = "head"
    ws.column_dimensions["B"].protection = Protection(locked=False)
    ws.column_dimensions["B"].alignment = Alignment(horizontal="left", indent=3)
    ws.row_dimensions[4].protection = Protection(locked=False, hidden=True)
    ws.row_dimensions[4].alignment = Alignment(text_rotation=90)
    ws.protection.sheet = True
    return saved(wb)


LINE_STYLE_EDITS = [
    # address, the line whose format the cell shows
    ("B6", lambda ws: ws.column_dimensions["B"]),
    ("D4", lambda ws: ws.row_dimensions[4]),
    ("B4", lambda ws: ws.row_dimensions[4]),  # the row wins over the column
]


# Unbolding an empty cell whose line is not bold changes nothing and writes no cell.
EMPTY_CELL_EDITS = [case for case in STYLE_EDITS if case[0] != "not bold"]


@pytest.mark.parametrize("name, edit, applied", EMPTY_CELL_EDITS, ids=[case[0] for case in EMPTY_CELL_EDITS])
@pytest.mark.parametrize("a1, line", LINE_STYLE_EDITS, ids=[case[0] for case in LINE_STYLE_EDITS])
def test_a_style_edit_on_an_empty_cell_keeps_its_lines_other_markup(guarded_lines_source, a1, line, name, edit,
                                                                    applied):
    book = cx.Workbook.open(guarded_lines_source)
    edit(book, a1)
    source_line = line(peer(guarded_lines_source).active)
    cell = peer(book.save()).active[a1]
    assert applied(cell)
    assert kept_markup(cell) == kept_markup(source_line)
    assert kept_markup(cell) != kept_markup(peer(guarded_lines_source).active["A1"])


# --- the active sheet is the one selected tab ---------------------------------------------------------------------


def selected_tabs(data):
    found = []
    for name, content in sorted(parts(data).items()):
        if re.fullmatch(r"xl/(worksheets/sheet|chartsheets/sheet)\d+\.xml", name) and re.search(
                rb'<sheetView\b[^>]*tabSelected="(1|true)"', content):
            found.append(name)
    return found


@pytest.mark.parametrize("active", [0, 1, 2])
def test_the_active_sheet_is_the_one_selected_tab(active):
    wb = openpyxl.Workbook()
    wb.active["A1"] = 1
    for title in ("Two", "Three"):
        wb.create_sheet(title)["A1"] = title
    wb.active.sheet_view.tabSelected = True
    source = saved(wb)
    book = cx.Workbook.open(source)
    book.set_active_sheet(active)
    data = book.save()
    assert selected_tabs(data) == [f"xl/worksheets/sheet{active + 1}.xml"]
    read = peer(data)
    assert read.index(read.active) == active
    if active == 0:
        assert data == source


def without_views(xml):
    return re.sub(rb"<sheetViews>.*?</sheetViews>", b"", xml, flags=re.S)


@pytest.fixture
def viewless_source():
    """A selected worksheet, a chart sheet and a worksheet that stores no views at all."""
    wb = openpyxl.Workbook()
    wb.active["A1"] = 1
    wb.active.sheet_view.tabSelected = True
    chart = BarChart()
    chart.add_data(Reference(wb.active, min_col=1, min_row=1, max_row=1))
    wb.create_chartsheet("Chart").add_chart(chart)
    wb.create_sheet("Bare")["A1"] = 2
    data = saved(wb)
    bare = next(name for name, content in parts(data).items()
                if name.startswith("xl/worksheets/") and b"<v>2</v>" in content)
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as source, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        for info in source.infolist():
            content = source.read(info.filename)
            archive.writestr(info.filename, without_views(content) if info.filename == bare else content)
    return out.getvalue(), bare


@pytest.mark.parametrize("active", [1, 2, 0])
def test_a_chart_sheet_or_a_sheet_without_views_becomes_the_one_selected_tab(viewless_source, active):
    source, bare = viewless_source
    book = cx.Workbook.open(source)
    book.set_active_sheet(2)
    book.set_active_sheet(active)
    data = book.save()
    expected = {0: "xl/worksheets/sheet1.xml", 1: "xl/chartsheets/sheet1.xml", 2: bare}[active]
    assert selected_tabs(data) == [expected]
    read = peer(data)
    assert read.sheetnames.index(read.active.title) == active
    assert read["Bare"]["A1"].value == 2
    if active == 2:  # the view is written where the part's order puts it, before the cells
        assert re.search(rb"<sheetViews><sheetView [^>]*/></sheetViews>.*<sheetData", parts(data)[bare], re.S)


# --- the dimension covers every cell ------------------------------------------------------------------------------


@pytest.mark.parametrize("a1", ["D10", "A30", "AA1", "C2"])
def test_read_only_readers_see_every_written_cell(a1):
    wb = openpyxl.Workbook()
    wb.active["A1"] = 1
    wb.active["B2"] = 2
    book = cx.Workbook.open(saved(wb))
    book.set(0, a1, "42")
    data = book.save()
    streamed = {cell.coordinate: cell.value for row in peer(data, read_only=True).active.iter_rows()
                for cell in row if getattr(cell, "value", None) is not None}
    assert streamed == {"A1": 1, "B2": 2, a1: 42}


# --- texts no saved part could hold -------------------------------------------------------------------------------

# set_style and set_number_format report every refused argument as ValueError; the agent path as formulas are
# refused.
UNSAVABLE = [
    ("font", lambda b: b.set_style(0, "A1", font_family="Ar\x01ial"), ValueError, "font family carries U+0001"),
    ("format", lambda b: b.set_number_format(0, "A1", '0"\x01"'), ValueError, "number format carries U+0001"),
    ("agent font", lambda b: agent(b, {"op": "patchStyle", "target": A1, "patch": {"fontFamily": "A\x02"}}),
     cx.XlsxError, "font family carries U+0002"),
    ("agent format", lambda b: agent(b, {"op": "setNumberFormat", "target": A1,
                                         "format": {"type": "custom", "pattern": "0\x1f"}}),
     cx.XlsxError, "number format carries U+001F"),
]
A1 = {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": "A1"}}


def agent(book, step):
    version = json.loads(book.find_text_json(json.dumps({"text": "?"})))["version"]
    answer = json.loads(book.apply_edits_json(json.dumps({"expectVersion": version, "steps": [step]})))
    if not answer["ok"]:
        raise cx.XlsxError(answer["failure"]["message"])
    return answer


@pytest.mark.parametrize("name, edit, error, message", UNSAVABLE, ids=[case[0] for case in UNSAVABLE])
def test_a_text_no_part_could_hold_is_refused_at_the_edit(name, edit, error, message):
    wb = openpyxl.Workbook()
    wb.active["A1"] = 1
    source = saved(wb)
    book = cx.Workbook.open(source)
    with pytest.raises(error, match=re.escape(message)):
        edit(book)
    assert not book.can_undo
    assert book.save() == source


# Cells whose fills differ only in their pattern keep each its own pattern and colours through a style edit that
# re-interns their formats, whichever of them the file lists first.
@pytest.mark.parametrize("order", [["solid", "lightHorizontal", "darkGrid", "gray125"],
                                   ["darkDown", "solid", "lightGray", "darkGrid"]], ids=["solid first", "solid second"])
def test_a_style_edit_keeps_each_cells_fill_pattern(order):
    from openpyxl.styles import PatternFill
    book = openpyxl.Workbook()
    sheet = book.active
    for row, kind in enumerate(order, start=1):
        sheet.cell(row, 1).fill = PatternFill(kind, fgColor="1F4E78", bgColor="FFF2CC")
    out = io.BytesIO()
    book.save(out)
    ours = cx.Workbook.open(out.getvalue())
    ours.set_style(sheet.title, f"A1:A{len(order)}", bold=True)
    back = peer(bytes(ours.save())).active
    fills = [back.cell(row, 1).fill for row in range(1, len(order) + 1)]
    assert [f.fill_type for f in fills] == order
    assert all(f.fgColor.rgb[-6:] == "1F4E78" for f in fills)
    assert all(f.bgColor.rgb[-6:] == "FFF2CC" for f in fills if f.fill_type != "solid")
    assert all(back.cell(row, 1).font.b for row in range(1, len(order) + 1))
