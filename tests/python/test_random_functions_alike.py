"""RAND and RANDBETWEEN go alike: each edit draws both again, neither is listed as limited, and the save stores the
values the workbook shows, unmarked, asking no full calculation; a formula reading either follows its draw."""

import io
import re
import zipfile

import pytest
from test_recalc_twins import without_full_calculation

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
xlsxwriter = pytest.importorskip("xlsxwriter")

DRAWN = ["A1", "B1", "C1", "D1"]


def random_book():
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True})
    ws = wb.add_worksheet("S")
    ws.write_formula("A1", "=RAND()", None, 0.5)
    ws.write_formula("B1", "=RANDBETWEEN(1,100)", None, 50)
    ws.write_formula("C1", "=A1*10", None, 5)
    ws.write_formula("D1", "=B1+1", None, 51)
    ws.write_number("E1", 1)
    wb.close()
    return without_full_calculation(out.getvalue())


@pytest.mark.parametrize("how", ["open", "open_recalculated"])
def test_rand_and_randbetween_are_drawn_again_by_every_edit_and_saved_as_shown(how):
    book = getattr(cx.Workbook, how)(random_book())
    seen = []
    for step in range(4):
        mutation = book.set("S", "E1", str(step + 2))  # read by no formula
        assert not mutation.limited, step
        assert {"A1", "C1"} <= set(mutation.changed), step  # RANDBETWEEN may draw its number again
        a1, b1, c1, d1 = (book.value("S", a) for a in DRAWN)
        assert 0 <= a1 < 1 and b1 == int(b1) and 1 <= b1 <= 100, step
        assert (c1, d1) == (a1 * 10, b1 + 1), step
        seen.append((a1, b1))
        data = book.save()
        with zipfile.ZipFile(io.BytesIO(data)) as package:
            sheet = package.read("xl/worksheets/sheet1.xml").decode()
            workbook = package.read("xl/workbook.xml").decode()
        assert 'ca="1"' not in sheet and 'fullCalcOnLoad="1"' not in workbook, step
        saved = openpyxl.load_workbook(io.BytesIO(data), data_only=True)["S"]
        assert [saved[a].value for a in DRAWN] == [a1, b1, c1, d1], step
    assert len({a for a, _ in seen}) == len(seen)  # RAND drew anew each time
