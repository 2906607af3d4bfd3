"""The Markdown says in its text, beside the grid, which rows and columns it leaves out as hidden, which formula
cells show blank because the file stored no result and which show a placeholder its writer stored without
calculating, and its diagnostics say the same; each sheet's heading says how it is hidden. openpyxl's reading of the
same files is the independent account of what is hidden and what is stored."""

import io
import json
import pathlib
import re

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
xlsxwriter = pytest.importorskip("xlsxwriter")

from test_recalc_twins import without_full_calculation  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
CORPUS = ROOT.parent / "shared" / "corpus"
HIDDEN = re.compile(r"_Hidden and left out of this grid: (.*?)\. Set (includeHidden\w+(?: and includeHidden\w+)?) in")
MISSING = re.compile(r"_Formula results not stored in the file: (.*?); these cells show blank until the workbook is "
                     r"recalculated\._")


def corpus_file(name):
    if not CORPUS.is_dir():
        pytest.skip("corpus absent")
    return next(CORPUS.rglob(name))


def markdown_of(data, options="{}"):
    return json.loads(cx.export_xlsx_markdown_json(data, options, "{}"))


def spans(listed):
    """The numbers or letters a listed text such as "2–11, 14 and 20" names, as (first, last) texts."""
    out = []
    for part in re.split(r", | and ", listed):
        first, _, last = part.partition("\u2013")
        out.append((first, last or first))
    return out


def hidden_rows_named(markdown):
    found = HIDDEN.search(markdown)
    if found is None:
        return set()
    rows = set()
    for clause in found.group(1).split("; "):
        noun, _, listed = clause.partition(" ")
        if noun in ("row", "rows"):
            for first, last in spans(listed):
                rows.update(range(int(first), int(last) + 1))
    return rows


def grid_rows(markdown):
    return {int(m) for m in re.findall(r"^\| (\d+) \|", markdown, re.M)}


@pytest.mark.parametrize("name", ["outline02.xlsx", "autofilter02.xlsx"])
def test_hidden_rows_are_named_in_the_text_and_the_diagnostics(name):
    path = corpus_file(name)
    sheet = openpyxl.load_workbook(path).worksheets[0]
    hidden = {row for row, dim in sheet.row_dimensions.items() if dim.hidden and row <= sheet.max_row}
    assert hidden, "the file hides rows"
    answer = markdown_of(path.read_bytes())
    text = answer["markdown"]
    assert hidden_rows_named(text) == hidden
    assert HIDDEN.search(text).group(2) == "includeHiddenRows"
    assert not grid_rows(text) & hidden
    assert grid_rows(text) | hidden == set(range(min(grid_rows(text) | hidden), sheet.max_row + 1))
    notes = [d["message"] for d in answer["diagnostics"] if d["code"] == "markdown-lossy"]
    assert any(note.startswith("Hidden and left out of this grid: rows ") for note in notes)
    shown = markdown_of(path.read_bytes(), '{"includeHiddenRows": true}')["markdown"]
    assert HIDDEN.search(shown) is None and hidden <= grid_rows(shown)


def book_bytes(build):
    book = openpyxl.Workbook()
    build(book.active)
    out = io.BytesIO()
    book.save(out)
    return out.getvalue()


def test_hidden_columns_are_named():
    def build(sheet):
        for col in "ABCDE":
            sheet[f"{col}1"] = col
        for col in "BD":
            sheet.column_dimensions[col].hidden = True
    text = markdown_of(book_bytes(build))["markdown"]
    assert HIDDEN.search(text).groups() == ("columns B and D", "includeHiddenColumns")
    assert "| A | C | E |" in text


def test_rows_and_columns_together_and_a_long_list_is_counted():
    def build(sheet):
        for row in range(1, 61):
            sheet[f"A{row}"] = row
            sheet[f"C{row}"] = row
        for row in range(2, 52, 2):  # 25 single hidden rows
            sheet.row_dimensions[row].hidden = True
        sheet.column_dimensions["B"].hidden = True
    found = HIDDEN.search(markdown_of(book_bytes(build))["markdown"])
    rows = ", ".join(str(row) for row in range(2, 42, 2))
    assert found.groups() == (f"rows {rows} and 5 more; column B", "includeHiddenRows and includeHiddenColumns")


# Hidden rows, hidden column letters, and how the text names them: one line alone in the singular.
LINE_CASES = [
    ("one row", [3], "", "row 3", "includeHiddenRows"),
    ("one column", [], "C", "column C", "includeHiddenColumns"),
    ("a run of rows", [2, 3, 4], "", "rows 2\u20134", "includeHiddenRows"),
    ("two rows apart", [2, 5], "", "rows 2 and 5", "includeHiddenRows"),
    ("a run of columns", [], "BC", "columns B\u2013C", "includeHiddenColumns"),
    ("one of each", [5], "B", "row 5; column B", "includeHiddenRows and includeHiddenColumns"),
]


@pytest.mark.parametrize("rows, cols, named, options", [c[1:] for c in LINE_CASES], ids=[c[0] for c in LINE_CASES])
def test_lines_are_named_in_the_singular_or_plural(rows, cols, named, options):
    def build(sheet):
        for row in range(1, 7):
            for col in "ABCDE":
                sheet[f"{col}{row}"] = f"{col}{row}"
        for row in rows:
            sheet.row_dimensions[row].hidden = True
        for col in cols:
            sheet.column_dimensions[col].hidden = True
    answer = markdown_of(book_bytes(build))
    assert HIDDEN.search(answer["markdown"]).groups() == (named, options)
    notes = [d["message"] for d in answer["diagnostics"] if d["code"] == "markdown-lossy"]
    assert f"Hidden and left out of this grid: {named}. Set {options} in the export options to show them." in notes
    assert grid_rows(answer["markdown"]) == set(range(1, 7)) - set(rows)


def totals(sheet):
    sheet["A1"], sheet["B1"] = "Qty", "Double"
    for row in range(2, 10):
        sheet[f"A{row}"] = row
        sheet[f"B{row}"] = f"=A{row}*2"
    sheet["D2"] = "=SUM(B2:B9)"


def test_formulas_without_stored_results_are_named_and_the_recalculated_export_shows_values():
    data = book_bytes(totals)
    stored = openpyxl.load_workbook(io.BytesIO(data), data_only=True).active
    assert stored["B2"].value is None and stored["D2"].value is None  # openpyxl stores no results
    answer = markdown_of(data)
    assert MISSING.search(answer["markdown"]).group(1) == "B2:B9 and D2"
    assert any(d["code"] == "markdown-lossy" and d["message"].startswith("Formula results not stored in the file")
               for d in answer["diagnostics"])
    book = cx.Workbook.open(data)
    book.set(0, "A2", "5")  # the first edit computes every result the file never stored
    edited = json.loads(book.export_markdown_json("{}", "{}"))["content"]["markdown"]
    assert MISSING.search(edited) is None
    assert "| 2 | 5 | 10 |  | 94 |" in edited
    recalculated = json.loads(cx.Workbook.open_recalculated(data).export_markdown_json("{}", "{}"))["content"]
    assert MISSING.search(recalculated["markdown"]) is None
    assert "| 2 | 2 | 4 |  | 88 |" in recalculated["markdown"]


PLACEHOLDERS = re.compile(r"_Formula results stored as placeholders, not calculated: (.*?); these cells show their "
                          r"writer's placeholder until the workbook is recalculated\._")


def totals_by_xlsxwriter(results=True):
    """The `totals` sheet as xlsxwriter writes it: every formula stores 0 and the file asks for a full calculation
    on load; without `results` the request is taken out, as a spreadsheet that calculated them would save it."""
    out = io.BytesIO()
    book = xlsxwriter.Workbook(out, {"in_memory": True})
    sheet = book.add_worksheet("Sheet")
    for row in range(2, 10):
        sheet.write_number(f"A{row}", row)
        sheet.write_formula(f"B{row}", f"=A{row}*2")
    sheet.write_formula("D2", "=SUM(B2:B9)")
    book.close()
    return out.getvalue() if results else without_full_calculation(out.getvalue())


def every_markdown(data):
    """The Markdown of the bytes, of a workbook opened from them, and of the bytes' structured document rendered."""
    document = cx.export_xlsx_structured_json(data, "{}")
    return {
        "export_xlsx_markdown_json": markdown_of(data)["markdown"],
        "export_markdown_json":
            json.loads(cx.Workbook.open(data).export_markdown_json("{}", "{}"))["content"]["markdown"],
        "render_xlsx_markdown_json": json.loads(cx.render_xlsx_markdown_json(document, "{}"))["markdown"],
    }


def test_placeholder_results_are_named_as_missing_ones_are():
    data = totals_by_xlsxwriter()
    for entry, markdown in every_markdown(data).items():
        assert PLACEHOLDERS.search(markdown).group(1) == "B2:B9 and D2", entry
        assert MISSING.search(markdown) is None, entry
        assert "| 2 | 2 | 0 |  | 0 |" in markdown, entry
    document = json.loads(cx.export_xlsx_structured_json(data, "{}"))
    assert document["calculation"]["freshness"] == "placeholders"
    assert {c["formulaResult"] for s in document["sheets"] for c in s["cells"] if c["formula"]} == {"unverified"}


@pytest.mark.parametrize("opener", ["open_recalculated", "first edit", "results a spreadsheet stored"])
def test_calculated_or_stored_results_get_no_placeholder_note(opener):
    if opener == "results a spreadsheet stored":
        markdown = markdown_of(totals_by_xlsxwriter(results=False))["markdown"]
    else:
        if opener == "open_recalculated":
            book = cx.Workbook.open_recalculated(totals_by_xlsxwriter())
        else:
            book = cx.Workbook.open(totals_by_xlsxwriter())
            book.set_style(0, "F1", bold=True)  # the first edit of any kind calculates every formula
        markdown = json.loads(book.export_markdown_json("{}", "{}"))["content"]["markdown"]
        assert "| 2 | 2 | 4 |  | 88 |" in markdown
    assert PLACEHOLDERS.search(markdown) is None and MISSING.search(markdown) is None


def test_the_corpus_placeholder_file_names_its_cells():
    data = corpus_file("dynamic_array01.xlsx").read_bytes()
    for entry, markdown in every_markdown(data).items():
        assert PLACEHOLDERS.search(markdown).group(1) == "A1", entry


def sheets_of_every_visibility():
    book = openpyxl.Workbook()
    book.active.title = "Shown"
    book.active["A1"] = 1
    for title, state in (("Tucked", "hidden"), ("Buried", "veryHidden")):
        sheet = book.create_sheet(title)
        sheet.sheet_state = state
        sheet["A1"] = 2
    out = io.BytesIO()
    book.save(out)
    return out.getvalue()


@pytest.mark.parametrize("included", [False, True], ids=["left out", "included"])
def test_each_sheet_is_headed_with_its_visibility(included):
    options = json.dumps({"includeHiddenSheets": included})
    markdown = markdown_of(sheets_of_every_visibility(), options)["markdown"]
    headings = re.findall(r"^## (.*)$", markdown, re.M)
    assert headings == ["Shown", "Tucked (hidden)", "Buried (very hidden)"]
    assert ("This sheet is very hidden and not exported" in markdown) != included
    # The corpus file openpyxl reads with one sheet very hidden.
    path = corpus_file("hide02.xlsx")
    states = [ws.sheet_state for ws in openpyxl.load_workbook(path).worksheets]
    assert states == ["visible", "veryHidden", "visible"]
    assert "## Sheet2 (very hidden)" in markdown_of(path.read_bytes(), options)["markdown"]
