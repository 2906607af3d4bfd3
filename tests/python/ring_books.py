"""Workbooks of many sheets whose formulas a test writes, two inputs a row and a ring of cells through every sheet
(a cycle, and a cell that reads it), as bytes; and their values as the tests compare them."""

import io
import random

import cindermantle_xlsx as cx
import xlsxwriter

COLS = "ABCDEFGH"  # A, B inputs; C..H formulas


def name(k):
    return f"S{k}"


def ring_book_bytes(seed, sheets, rows, formula, inputs=(500, 50)):
    """formula(rng, k, c, r) writes column c of row r of sheet k; A holds 0..inputs[0], B -inputs[1]..inputs[1]."""
    rng = random.Random(seed)
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True})
    for k in range(sheets):
        ws = wb.add_worksheet(name(k))
        for r in range(1, rows + 1):
            ws.write_number(r - 1, 0, rng.randint(0, inputs[0]))
            ws.write_number(r - 1, 1, rng.randint(-inputs[1], inputs[1]))
            for c in range(2, len(COLS)):
                ws.write_formula(r - 1, c, formula(rng, k, c, r), None, 0)
        ws.write_formula(rows, 0, f"={name((k + 1) % sheets)}!A{rows + 1}+1", None, 0)
        ws.write_formula(rows, 1, f"=A{rows + 1}+C{rows}", None, 0)
    wb.close()
    return out.getvalue()


def plain_values(book, sheets):
    """Every sheet's values, an error by its code."""
    return [[[("error", v.code) if isinstance(v, cx.CellError) else v for v in row] for row in book.values(name(k))]
            for k in range(sheets)]
