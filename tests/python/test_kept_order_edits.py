"""Random edits of a workbook whose runs over every formula keep their order, mixed with row edits that move, add
and remove formulas, give after each edit the values `open_recalculated` of the save gives: an edit reaching a share
of the formulas evaluates them in the order kept while it stands, and a structure or formula edit drops it until
the next run over every formula keeps another."""

import io
import random

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")

SHEET = "Data"
ROWS = 240


def chain_book():
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True})
    ws = wb.add_worksheet(SHEET)
    ws.write_number(0, 0, 1.5)  # A1: read by every C
    ws.write_number(1, 0, 2)  # A2: read by every third E
    for r in range(3, ROWS + 3):
        ws.write_number(r - 1, 1, r % 17)
        ws.write_formula(r - 1, 2, f"=B{r}*$A$1", None, 0)
        # A running total: the order matters down the whole column.
        ws.write_formula(r - 1, 3, f"=C{r}+D{r - 1}" if r > 3 else f"=C{r}", None, 0)
        ws.write_formula(r - 1, 4, f"=IF(MOD(ROW(),3)=0,$A$2,0)+D{r}", None, 0)
    # Sheet-wide readers, registered apart from the column runs.
    ws.write_formula(0, 6, f"=SUM(D3:D{ROWS + 2})", None, 0)
    ws.write_formula(1, 6, f"=MAX(E3:E{ROWS + 2})-G1", None, 0)
    wb.close()
    return out.getvalue()


def random_edit(rng):
    row = rng.randint(3, ROWS)
    return rng.choice([
        ("set", (SHEET, "A1", str(rng.randint(1, 9) / 2))),
        ("set", (SHEET, "A2", str(rng.randint(0, 5)))),
        ("set", (SHEET, f"B{row}", str(rng.randint(0, 40)))),
        ("set", (SHEET, f"B{row}", str(rng.randint(0, 40)))),
        ("set", (SHEET, f"C{row}", rng.choice(["=B{0}*$A$2".format(row), "=$A$1", "7"]))),
        ("insert_rows", (SHEET, rng.randint(2, ROWS), rng.randint(1, 3))),
        ("delete_rows", (SHEET, rng.randint(4, ROWS), rng.randint(1, 2))),
        ("recalculate", ()),
        ("recalculate", ()),
    ])


def all_values(book):
    return book.values(SHEET, f"A1:G{ROWS + 12}")


@pytest.mark.parametrize("seed", range(3))
def test_edits_beside_the_kept_order_agree_with_a_fresh_open(seed):
    rng = random.Random(seed)
    book = cx.Workbook.open_recalculated(chain_book())
    for step in range(30):
        method, args = random_edit(rng)
        getattr(book, method)(*args)
        fresh = cx.Workbook.open_recalculated(book.save())
        assert all_values(book) == all_values(fresh), (step, method, args)
