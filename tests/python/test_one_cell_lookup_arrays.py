"""Lookups a file stores as one-cell array formulas, a column of them: their one value is stored as a plain
formula's is, yet each stays the array formula it was read as. A result grows into a spill when the width it
returns grows, is blocked by a value in the way, and shrinks back into its own cell; a key edited reaches every
lookup over the keys. After each edit every cell equals `open_recalculated` of the save, on one thread and on four,
and once the results are one value again the save holds each array formula as the file gave it."""

import functools
import io

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
xlsxwriter = pytest.importorskip("xlsxwriter")
from openpyxl.worksheet.formula import ArrayFormula  # noqa: E402

SHEET = "Sheet"
ROWS = 1100  # past the 1,024 formulas from which an edit reaching most of them runs every formula
LAST = ROWS + 1
BLOCKER = "H7"  # in the way of G7's spill once it is two cells wide


def lookup(row):
    # E1 gives the width the first ten return (B alone, else B to C or B to D); every lookup reads it.
    return (f"_xlfn.XLOOKUP(MOD(A{row}*7,{ROWS})+1,$A$2:$A${LAST},"
            f"$B$2:INDEX($B$2:$D${LAST},{ROWS},IF(ROW()<12,$E$1,1)),\"none\")")


@functools.cache
def book_bytes():
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True})
    ws = wb.add_worksheet(SHEET)
    ws.write_number("E1", 1)
    for row in range(2, LAST + 1):
        ws.write_number(f"A{row}", (row * 7919) % ROWS + 1)
        ws.write_number(f"B{row}", row * 1.5)
        ws.write_number(f"C{row}", row * 2.5)
        ws.write_string(f"D{row}", f"d{row}")
        ws.write_array_formula(f"G{row}:G{row}", "{=" + lookup(row) + "}", None, 0)
    ws.write_number(BLOCKER, 5)
    wb.close()
    return out.getvalue()


def plain(value):
    return ("error", value.code) if isinstance(value, cx.CellError) else value


def values(book):
    return {f"{c}{r}": plain(book.value(SHEET, f"{c}{r}")) for r in range(1, LAST + 1) for c in "ABEGHI"}


# (address, typed text): the width grows (G7 blocked), shrinks back, keys and amounts change, the blocker goes.
EDITS = [("E1", "3"), ("E1", "1"), ("A3", "5000"), ("B10", "77.5"), ("E1", "2"), ("A3", "3"), (BLOCKER, ""),
         ("C20", "1.25"), ("E1", "1"), ("A40", "=A41+0"), ("E1", "3"), ("E1", "1")]


@pytest.mark.parametrize("threads", ["1", "4"])
def test_one_cell_lookup_arrays_grow_block_shrink_and_save_as_read(threads, monkeypatch):
    monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
    book = cx.Workbook.open_recalculated(book_bytes())
    row_of = {(row * 7919) % ROWS + 1: row for row in range(2, LAST + 1)}
    for row in (2, 7, LAST):
        wanted = (((row * 7919) % ROWS + 1) * 7) % ROWS + 1
        assert book.value(SHEET, f"G{row}") == row_of[wanted] * 1.5, row
    blocked = True
    for address, text in EDITS:
        book.set(SHEET, address, text)
        blocked = blocked and address != BLOCKER
        saved = book.save()
        twin = cx.Workbook.open_recalculated(saved)
        assert values(book) == values(twin), (address, text)
        width = int(book.value(SHEET, "E1"))
        if width > 1:
            # A grown result spills beside its anchor, but where the blocker stands.
            assert book.value(SHEET, "H2") is not None
            assert (plain(book.value(SHEET, "G7")) == ("error", "#SPILL!")) == blocked
    assert book.value(SHEET, "H2") is None and book.value(SHEET, "I2") is None
    read = openpyxl.load_workbook(io.BytesIO(book_bytes()))[SHEET]
    stored = openpyxl.load_workbook(io.BytesIO(saved))[SHEET]
    for row in range(2, LAST + 1):
        given, kept = read[f"G{row}"].value, stored[f"G{row}"].value
        assert isinstance(kept, ArrayFormula), row
        assert (kept.ref, kept.text) == (given.ref, given.text), row
