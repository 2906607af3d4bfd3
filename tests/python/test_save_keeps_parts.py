"""What a save through the Python module keeps of the parts an edit touches, checked with zipfile, openpyxl and the
corpus: a rewritten cell keeps the attributes the edit did not change, a cell outside any row is rewritten with the edit, line ends read as XML reads them, chart caches follow the cells they
read, a format step leaves stored results and shared formulas as written, and an unchanged save is the source
file."""

import io
import json
import re
import warnings
import zipfile
from pathlib import Path

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
xlsxwriter = pytest.importorskip("xlsxwriter")
from openpyxl.chart import BarChart, Reference  # noqa: E402

from test_save_keeps_formats import parts, peer, saved  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
CORPUS = ROOT.parent / "shared" / "corpus"


def repack(data, replace):
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as source, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as target:
        for name in source.namelist():
            target.writestr(name, replace.get(name, source.read(name)))
    return out.getvalue()


def corpus(name):
    path = next(CORPUS.rglob(name), None)
    if path is None:
        pytest.skip(f"{name} is not in the corpus")
    return path.read_bytes()


def cell_tags(xml):
    return {m.group(1).decode(): m.group(0) for m in re.finditer(rb'<c\b[^>]*?\br="([A-Z]+[0-9]+)"[^>]*>', xml)}


# --- rewritten cells keep their other attributes ------------------------------------------------------------------


@pytest.mark.parametrize("name", ["dynamic_array01.xlsx", "dynamic_array02.xlsx"])
def test_a_recalculated_dynamic_array_keeps_its_cell_metadata(name):
    data = corpus(name)
    book = cx.Workbook.open(data)
    before = cell_tags(parts(data)["xl/worksheets/sheet1.xml"])
    arrays = [a1 for a1, tag in before.items() if b'cm="1"' in tag]
    assert arrays
    book.recalculate()
    book.set(0, "Z100", "1")
    after = cell_tags(parts(book.save())["xl/worksheets/sheet1.xml"])
    for a1 in arrays:
        assert b'cm="1"' in after[a1], a1


# --- a cell outside any row ---------------------------------------------------------------------------------------


def test_an_edit_to_a_cell_outside_any_row_is_saved():
    wb = openpyxl.Workbook()
    wb.active["B2"] = 2
    source = saved(wb)
    sheet = parts(source)["xl/worksheets/sheet1.xml"].decode()
    sheet = sheet.replace("<sheetData>", '<sheetData>stray <c r="A1"><v>7</v></c> text', 1)
    source = repack(source, {"xl/worksheets/sheet1.xml": sheet.encode()})
    book = cx.Workbook.open(source)
    assert book.value(0, "A1") == 7
    edits = {"A1": 11, "B2": 22, "C3": 33}
    for a1, value in edits.items():
        book.set(0, a1, str(value))
    data = book.save()
    ws = peer(data).active
    assert {a1: ws[a1].value for a1 in edits} == edits
    again = cx.Workbook.open(data)
    assert {a1: again.value(0, a1) for a1 in edits} == edits


# --- line ends ----------------------------------------------------------------------------------------------------

LINE_ENDS = [
    (b"ABC\r\nDEF", "ABC\nDEF"),
    (b"ABC\rDEF", "ABC\nDEF"),
    (b"ABC\r\r\nDEF", "ABC\n\nDEF"),
    (b"ABC_x000D_\r\nDEF", "ABC\r\nDEF"),
    (b"ABC&#13;\nDEF", "ABC\r\nDEF"),
]


@pytest.mark.parametrize("written, read", LINE_ENDS, ids=[case[1].encode("unicode_escape").decode() for case in LINE_ENDS])
@pytest.mark.parametrize("where", ["shared", "inline"])
def test_line_ends_read_as_xml_reads_them(written, read, where):
    buffer = io.BytesIO()
    book = xlsxwriter.Workbook(buffer)
    book.add_worksheet().write_string("A1", "PLACEHOLDER")
    book.close()
    source = buffer.getvalue()
    sheet = parts(source)["xl/worksheets/sheet1.xml"]
    if where == "shared":
        strings = b'<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>' + written + b"</t></si></sst>"
        source = repack(source, {"xl/sharedStrings.xml": strings})
    else:
        sheet = re.sub(rb'<c r="A1"[^>]*>.*?</c>', b'<c r="A1" t="inlineStr"><is><t>' + written + b"</t></is></c>", sheet)
    source = repack(source, {"xl/worksheets/sheet1.xml": sheet})
    assert cx.Workbook.open(source).value(0, "A1") == read


ATTRIBUTE_WHITE_SPACE = [b"\t", b"\r\n", b"\r", b"\n", b"\r\n\t"]


@pytest.mark.parametrize("written", ATTRIBUTE_WHITE_SPACE, ids=[w.decode().encode("unicode_escape").decode()
                                                                 for w in ATTRIBUTE_WHITE_SPACE])
def test_attribute_values_read_as_xml_reads_them(written):
    # A sheet name and a number format code, each with white space written in the attribute: as an XML reader
    # gives them, every tab, LF and line end a space.
    wb = openpyxl.Workbook()
    wb.active.title = "Sales Q1"
    wb.active["A1"] = 5
    wb.active["A1"].number_format = '0" x y"'
    source = saved(wb)
    content = parts(source)
    workbook = content["xl/workbook.xml"].replace(b"Sales Q1", b"Sales" + written + b"Q1")
    styles = content["xl/styles.xml"].replace(b" x y", b" x" + written + b"y")
    source = repack(source, {"xl/workbook.xml": workbook, "xl/styles.xml": styles})
    theirs = peer(source)
    ws = theirs.worksheets[0]
    book = cx.Workbook.open(source)
    assert book.sheet_names == theirs.sheetnames == ["Sales" + " " * len(written.replace(b"\r\n", b"\n")) + "Q1"]
    request = json.dumps({"ranges": [{"sheetId": "sheet:0", "range": {"kind": "a1", "a1": "A1"}}]})
    shown = json.loads(book.read_cells_json(request))["ranges"][0]["cells"][0][0]["displayText"]
    spaces = " " * len(written.replace(b"\r\n", b"\n"))
    assert ws["A1"].number_format == f'0" x{spaces}y"'
    assert shown == f"5 x{spaces}y"


def test_the_corpus_x000d_file_reads_as_xml_readers_read_it():
    # The string is "ABC_x000D_" then a literal CR LF: an XML reader gives LF for the CR LF (openpyxl leaves the
    # escape as written), and the escape stands for CR.
    data = corpus("calamine/has_x000D_.xlsx")
    theirs = peer(data).active["A1"].value
    assert theirs == "ABC_x000D_\nDEF"
    assert cx.Workbook.open(data).value(0, "A1") == theirs.replace("_x000D_", "\r") == "ABC\r\nDEF"


# --- chart caches -------------------------------------------------------------------------------------------------


def chart_source():
    wb = openpyxl.Workbook()
    ws = wb.active
    for row, (label, value) in enumerate([("a", 1), ("b", 2), ("c", 3)], start=1):
        ws.cell(row, 1, label)
        ws.cell(row, 2, value)
    chart = BarChart()
    chart.add_data(Reference(ws, min_col=2, min_row=1, max_row=3))
    chart.set_categories(Reference(ws, min_col=1, min_row=1, max_row=3))
    ws.add_chart(chart, "D2")
    source = saved(wb)
    # openpyxl writes no caches: give the chart the ones a spreadsheet would.
    content = parts(source)
    name = next(n for n in content if n.startswith("xl/charts/chart"))
    chart_xml = content[name].decode()
    # openpyxl writes the chart vocabulary unprefixed; the caches follow its form.
    c = "c:" if "<c:chartSpace" in chart_xml else ""
    num = (f"<{c}numCache><{c}formatCode>General</{c}formatCode><{c}ptCount val=\"3\"/>"
           + "".join(f'<{c}pt idx="{i}"><{c}v>{v}</{c}v></{c}pt>' for i, v in enumerate((1, 2, 3))) + f"</{c}numCache>")
    text = (f'<{c}strCache><{c}ptCount val="3"/>'
            + "".join(f'<{c}pt idx="{i}"><{c}v>{v}</{c}v></{c}pt>' for i, v in enumerate("abc")) + f"</{c}strCache>")
    chart_xml = re.sub(rf"(<{c}val><{c}numRef><{c}f>[^<]*</{c}f>)", lambda m: m.group(1) + num, chart_xml, count=1)
    chart_xml = re.sub(rf"(<{c}cat><{c}(?:str|num)Ref><{c}f>[^<]*</{c}f>)", lambda m: m.group(1) + text, chart_xml,
                       count=1)
    assert "numCache" in chart_xml and "strCache" in chart_xml
    return repack(source, {name: chart_xml.encode()}), name


CHART_EDITS = [
    ("value", {"B2": "20"}, ["1", "20", "3"], ["a", "b", "c"]),
    ("label", {"A3": "z"}, ["1", "2", "3"], ["a", "b", "z"]),
    ("elsewhere", {"F20": "9"}, ["1", "2", "3"], ["a", "b", "c"]),
]


def edited_here(source, edits):
    book = cx.Workbook.open(source)
    for a1, typed in edits.items():
        book.set(0, a1, typed)
    return book


def edited_by_a_peer(source, edits):
    """The edits made on one replica and merged into a second one, whose save is checked."""
    theirs = cx.Workbook.open_collaborative(source, client_id=41)
    ours = cx.Workbook.open_collaborative(source, client_id=42)
    for a1, typed in edits.items():
        theirs.set(0, a1, typed)
    ours.apply_update(theirs.diff(ours.state_vector()))
    assert {a1: ours.value(0, a1) for a1 in edits} == {a1: theirs.value(0, a1) for a1 in edits}
    return ours


@pytest.mark.parametrize("editor", [edited_here, edited_by_a_peer], ids=["here", "by a peer"])
@pytest.mark.parametrize("name, edits, values, labels", CHART_EDITS, ids=[case[0] for case in CHART_EDITS])
def test_a_save_refreshes_the_caches_of_changed_cells_only(name, edits, values, labels, editor):
    source, part = chart_source()
    book = editor(source, edits)
    before, after = parts(source)[part], parts(book.save())[part]
    num = re.search(rb"<(?:c:)?numCache>.*?</(?:c:)?numCache>", after).group(0)
    text = re.search(rb"<(?:c:)?strCache>.*?</(?:c:)?strCache>", after).group(0)
    assert [v.decode() for v in re.findall(rb"<(?:c:)?v>([^<]*)</(?:c:)?v>", num)] == values
    assert [v.decode() for v in re.findall(rb"<(?:c:)?v>([^<]*)</(?:c:)?v>", text)] == labels
    # Every byte outside the caches is the source's.
    strip = lambda xml: re.sub(rb"<((?:c:)?)(num|str)Cache>.*?</\1\2Cache>", b"", xml)  # noqa: E731
    assert strip(after) == strip(before)
    if name == "elsewhere":
        assert after == before


# --- unchanged saves ----------------------------------------------------------------------------------------------


@pytest.mark.parametrize("name", ["calamine/issue_530.xlsx"])
def test_an_unchanged_save_is_the_source(name):
    data = corpus(name)
    assert cx.Workbook.open(data).save() == data


# --- format steps ---------------------------------------------------------------------------------------------------


def restyled(book):
    book.set_style(0, "A1", bold=True)


def typed(book):
    book.set(0, "Z99", "5")


# optimize03 stores 0 as the result of SIN(PI()/4): a typed value calculates every formula, and the save keeps the
# true result, so only a style edit (which calculates nothing there) is taken back to the source bytes.
TAKEN_BACK = [("optimize03.xlsx", restyled), ("issue644.xlsx", restyled), ("issue_644.xlsx", restyled),
              ("issue644.xlsx", typed), ("issue_644.xlsx", typed)]


@pytest.mark.parametrize("name, edit", TAKEN_BACK, ids=[f"{name}-{edit.__name__}" for name, edit in TAKEN_BACK])
def test_an_edit_taken_back_saves_the_source(name, edit):
    data = corpus(name)
    book = cx.Workbook.open(data)
    edit(book)
    book.undo()
    assert book.save() == data


@pytest.mark.parametrize("opener", [cx.Workbook.open, cx.Workbook.open_collaborative], ids=["plain", "replica"])
def test_a_style_edit_calculates_a_file_that_asks_for_it(opener):
    # dynamic_array01 asks for a full calculation on load and stores 0 where AVERAGE(TIMEVALUE(...)) gives 0.5: its
    # first edit, a style step as any other, calculates every formula, and its undo keeps the calculated results.
    data = corpus("dynamic_array01.xlsx")
    book = opener(data)
    assert book.value(0, "A1") == 0
    book.set_style(0, "A1", bold=True)
    book.undo()
    assert book.value(0, "A1") == 0.5
    assert cx.Workbook.open(book.save()).value(0, "A1") == 0.5


def formula_cells(sheet_xml):
    return re.findall(rb"<c [^>]*>(?:(?!</c>).)*?<f.*?</c>", sheet_xml)


FORMAT_STEPS = [
    ("style", lambda book: book.set_style(0, "A1:B10", italic=True)),
    ("number format", lambda book: book.set_number_format(0, "B1:B10", "0.000")),
    ("style undone and redone", lambda book: (book.set_style(0, "B1", bold=True), book.undo(), book.redo())),
]


@pytest.mark.parametrize("step", [case[1] for case in FORMAT_STEPS], ids=[case[0] for case in FORMAT_STEPS])
def test_a_format_step_keeps_stored_results_and_shared_formulas(step):
    # The stored results are the writer's own (one differs in its last bit from a plain log10): a format step
    # calculates nothing, so they and the shared formula's markup stay as written, and no calculation is asked for.
    data = corpus("issue644.xlsx")
    book = cx.Workbook.open(data)
    step(book)
    source, out = parts(data), parts(book.save())
    strip_style = lambda cell: re.sub(rb' s="[0-9]+"', b"", cell)  # noqa: E731
    sheet = "xl/worksheets/sheet1.xml"
    assert [strip_style(c) for c in formula_cells(out[sheet])] == formula_cells(source[sheet])
    assert out["xl/workbook.xml"] == source["xl/workbook.xml"]
    stored = peer(data, data_only=True).active
    saved = peer(book.save(), data_only=True).active
    assert [c.value for c in saved["B"]] == [c.value for c in stored["B"]]


def test_a_format_step_in_a_workbook_asking_for_calculation_changes_results_alone():
    # The file stores placeholders and asks for a full calculation: the first value edit calculates, and the
    # formula cells keep their markup (dynamic-array metadata, array ref) with only their results replaced.
    data = corpus("dynamic_array01.xlsx")
    book = cx.Workbook.open(data)
    book.set_style(0, "B1", bold=True)
    book.set(0, "C5", "1")
    book.undo()
    sheet = "xl/worksheets/sheet1.xml"
    strip_result = lambda xml: re.sub(rb"<v>[^<]*</v>", b"", xml)  # noqa: E731
    cells = formula_cells(parts(book.save())[sheet])
    assert [strip_result(c) for c in cells] == [strip_result(c) for c in formula_cells(parts(data)[sheet])]


def test_a_format_step_recalculates_volatile_cells_and_what_reads_them_alone():
    out = io.BytesIO()
    with xlsxwriter.Workbook(out) as wb:
        ws = wb.add_worksheet()
        ws.write_formula("A1", "=NOW()", None, 1)
        ws.write_formula("B1", "=A1+1", None, 2)
        ws.write_formula("C1", "=LOG10(11)", None, 1.0413926851582251)
    # Without the writer's request for a full calculation, the stored results stand.
    data = out.getvalue()
    workbook = parts(data)["xl/workbook.xml"].replace(b' fullCalcOnLoad="1"', b"")
    book = cx.Workbook.open(repack(data, {"xl/workbook.xml": workbook}))
    book.set_style(0, "D1", bold=True, now_serial=45000.5)
    assert [book.value(0, a1) for a1 in ("A1", "B1", "C1")] == [45000.5, 45001.5, 1.0413926851582251]
