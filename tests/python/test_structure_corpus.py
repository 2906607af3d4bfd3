"""Row and column edits on the corpus's workbooks that hold formulas: an insert at the top leaves every formula's
value as it was (read at the cell it moved to), a deleted row turns a formula's reference to it into #REF!, and one
undo brings back every formula's text and value where it was."""

import io
import re
import warnings
import zipfile

import pytest
from conftest import find_corpus

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
from openpyxl.utils import get_column_letter  # noqa: E402

CORPUS = find_corpus()
SHEET_PART = re.compile(r"xl/worksheets/sheet\d+\.xml")
# Formulas whose value depends on where they or their ranges sit, or on the clock: an insert may change them.
PLACE_BOUND = re.compile(
    r"\b(ROWS?|COLUMNS?|INDIRECT|OFFSET|RAND|RANDBETWEEN|NOW|TODAY|CELL|INFO|ADDRESS)\s*\(|"
    r"\$?\b[A-Z]{1,3}:\$?[A-Z]{1,3}\b|\b\$?\d+:\$?\d+\b", re.I)
VOLATILE = re.compile(r"\b(RAND|RANDBETWEEN|NOW|TODAY|INFO|CELL|INDIRECT|OFFSET)\s*\(", re.I)
# A reference to one cell of row 2 standing alone: not a range's corner, not on another sheet, not in a text.
ROW_TWO_CELL = re.compile(r"(?<![A-Za-z0-9_!:.$'\"])\$?[A-Z]{1,3}\$?2(?![0-9:!(])")


def formula_files():
    """The corpus files with formulas in their sheets, found from the archive alone."""
    if CORPUS is None:
        return []
    found = []
    for path in sorted(CORPUS.rglob("*.xlsx")):
        try:
            with zipfile.ZipFile(path) as archive:
                if any(SHEET_PART.fullmatch(i.filename) and b"<f" in archive.read(i) for i in archive.infolist()):
                    found.append(path)
        except zipfile.BadZipFile:
            continue
    return found


FILES = formula_files()


def formula_cells(data, book):
    """(sheet index, row, column) of every formula cell openpyxl finds on a sheet both readers see; None when
    openpyxl cannot read the file."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            read = openpyxl.load_workbook(io.BytesIO(data))
        except Exception:  # noqa: BLE001 - the peer's own failure, not ours
            return None
    cells = []
    for sheet in read.worksheets:
        if sheet.title not in book.sheet_names:
            continue
        index = book.sheet_index(sheet.title)
        cells += [(index, c.row, c.column) for row in sheet.iter_rows() for c in row if c.data_type == "f"]
    return cells


def a1(row, column):
    return f"{get_column_letter(column)}{row}"


def state(book, cells):
    return {cell: (book.formula(cell[0], a1(*cell[1:])), book.value(cell[0], a1(*cell[1:]))) for cell in cells}


def same_value(a, b):
    return a == b or (isinstance(a, float) and isinstance(b, float) and abs(a - b) <= 1e-12 * max(1.0, abs(a)))


def edits_checked(path):
    """Inserts and deletes rows and columns on each sheet of the file, checking values, #REF! and undo (failing at
    the first that is off); how many edits were made, or why none was."""
    data = path.read_bytes()
    try:
        book = cx.Workbook.open_recalculated(data)
    except cx.XlsxError:
        return "the reader refuses this file"
    cells = formula_cells(data, book)
    if cells is None:
        return "openpyxl cannot read this file"
    before = state(book, cells)
    steady = {cell: v for cell, (f, v) in before.items() if f is not None and not VOLATILE.search(f)}
    placed = {cell for cell, (f, _) in before.items() if f is not None and not PLACE_BOUND.search(f)}
    edits = 0
    for sheet in range(book.sheet_count):
        for method, moved in (("insert_rows", lambda r, c: (r + 2, c)), ("insert_columns", lambda r, c: (r, c + 2)),
                              ("delete_rows", None)):
            try:
                mutation = getattr(book, method)(sheet, 2 if moved is None else 1, 1 if moved is None else 2)
            except cx.XlsxError:
                continue  # a part that cannot follow, or a sheet that is no worksheet
            if not mutation.applied:
                continue  # an empty row deleted: nothing changed
            edits += 1
            for cell in sorted(placed):
                if moved is not None:
                    where = moved(*cell[1:]) if cell[0] == sheet else cell[1:]
                    assert same_value(book.value(cell[0], a1(*where)), before[cell][1]), (method, sheet, cell)
                elif cell[0] == sheet and cell[1] != 2 and ROW_TWO_CELL.search(before[cell][0]):
                    where = (cell[1] - 1 if cell[1] > 2 else cell[1], cell[2])
                    assert "#REF!" in book.formula(sheet, a1(*where)), (sheet, cell, before[cell][0])
            assert book.undo().applied
            after = state(book, cells)
            for cell, (formula, value) in before.items():
                assert after[cell][0] == formula, (method, sheet, cell)
                if cell in steady:
                    assert same_value(after[cell][1], value), (method, sheet, cell)
    if not edits:
        return "every sheet of this file refuses row and column edits (tables, pivots, charts that cannot follow)"
    return edits


@pytest.mark.skipif(not FILES, reason="the corpus is absent")
@pytest.mark.parametrize("path", FILES, ids=[p.name for p in FILES])
def test_inserts_keep_values_deletes_ref_and_undo_restores(path):
    outcome = edits_checked(path)
    if isinstance(outcome, str):
        pytest.skip(outcome)


# Files edited and checked, of the 91 with formulas: 73 as this was written; four fifths of that at least. A change
# that has the reader or the edits refuse files fails here, where each file's own test only skips.
LEAST_EDITED_FILES = 59


@pytest.mark.skipif(not FILES, reason="the corpus is absent")
def test_most_corpus_files_are_edited():
    edited = [path.name for path in FILES if not isinstance(edits_checked(path), str)]
    assert len(edited) >= LEAST_EDITED_FILES, (len(edited), len(FILES))
