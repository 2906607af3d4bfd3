"""A result the engine cannot bring up to date is saved owed, without a value, once an edit reaches it: a formula
over TODAY() after an edit without a clock, and a formula the parser cannot read after an edit of a cell its text
names. openpyxl, and our own reopen, then read no value rather than an old one, and the save asks for a full
calculation on load; a result no edit reached keeps the file's value, and asks none."""

import io
import re
import zipfile

import pytest
from test_recalc_twins import without_full_calculation

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
xlsxwriter = pytest.importorskip("xlsxwriter")

NOW = 46000.0
FILE_B1 = 45000  # the results the file caches
FILE_C1 = 45001


def book(b1, c1):
    """A1 = 1, A5 = 2, and two formulas whose cached results the file gives, as a file that was calculated."""
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True})
    ws = wb.add_worksheet("S")
    ws.write_number("A1", 1)
    ws.write_number("A5", 2)
    ws.write_formula("B1", b1, None, FILE_B1)
    ws.write_formula("C1", c1, None, FILE_C1)
    wb.close()
    return without_full_calculation(out.getvalue())


def saved_cells(data):
    """(value openpyxl reads, whether `ca` is set) of B1 and C1, and whether a full calculation is asked."""
    with zipfile.ZipFile(io.BytesIO(data)) as package:
        sheet = package.read("xl/worksheets/sheet1.xml").decode()
        workbook = package.read("xl/workbook.xml").decode()
    values = openpyxl.load_workbook(io.BytesIO(data), data_only=True)["S"]
    marked = {a: bool(re.search(rf'<c r="{a}"[^>]*><f ca="1"', sheet)) for a in ("B1", "C1")}
    full = 'fullCalcOnLoad="1"' in workbook
    return {a: (values[a].value, marked[a]) for a in ("B1", "C1")}, full


# (id, B1, C1, the edit, how opened, C1 owed after it)
CASES = [
    ("today-reader-plain-open", "=TODAY()", "=B1+A1", ("A1", "5"), "open", True),
    ("today-reader-recalculated", "=TODAY()", "=B1+A1", ("A1", "5"), "recalculated", True),
    ("today-itself-reads-the-edit", "=1", "=A1+TODAY()*0", ("A1", "5"), "open", True),
    ("today-itself-reads-the-edit-recalculated", "=1", "=A1+TODAY()*0", ("A1", "5"), "recalculated", True),
    ("today-in-a-branch-the-edit-takes", "=1", "=IF(A1>0,TODAY(),0)", ("A1", "5"), "open", True),
    ("now-itself-reads-the-edit-recalculated", "=1", "=IF(A1>0,NOW(),0)", ("A1", "5"), "recalculated", True),
    ("today-itself-reads-elsewhere", "=1", "=A1+TODAY()*0", ("A5", "5"), "open", False),
    ("intersection-names-the-edit", "=1", "=SUM(A1:A3 A2:B2)", ("A2", "5"), "open", True),
    ("intersection-names-the-edit-recalculated", "=1", "=SUM(A1:A3 A2:B2)", ("A1", "5"), "recalculated", True),
    ("intersection-elsewhere", "=1", "=SUM(A1:A3 A2:B2)", ("A5", "5"), "open", False),
    ("external-names-the-edit", "=1", "=[1]Sheet1!A1+A5", ("A5", "5"), "open", True),
    ("external-elsewhere", "=1", "=[1]Sheet1!A1+A5", ("A1", "5"), "open", False),
    ("external-sheet-name-only", "=1", "=[1]Sheet1!A1*2", ("A1", "5"), "recalculated", False),
]


@pytest.mark.parametrize("b1,c1,edit,how,owed", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_a_result_an_edit_reached_and_the_engine_cannot_calculate_is_saved_without_a_value(b1, c1, edit, how, owed):
    data = book(b1, c1)
    wb = cx.Workbook.open(data) if how == "open" else cx.Workbook.open_recalculated(data, now_serial=NOW)
    wb.set("S", *edit)
    shown = {a: wb.value("S", a) for a in ("B1", "C1")}
    saved = wb.save()
    cells, full = saved_cells(saved)
    # No saved value is one the workbook does not show.
    for address, (value, _) in cells.items():
        assert value is None or value == shown[address], address
    if owed:
        assert cells["C1"] == (None, True)
        assert full
        assert cx.Workbook.open(saved).value("S", "C1") is None
    else:
        # A volatile formula is marked to be calculated always, owed or not.
        assert cells["C1"] == (FILE_C1, "TODAY" in c1 or "NOW" in c1)
        assert not full
        assert cx.Workbook.open(saved).value("S", "C1") == FILE_C1


def test_a_clock_the_save_lacks_leaves_no_older_value_beside_a_newer_one():
    """Calculated with a clock, then edited without one: TODAY() shows the clock's day, and the save does not
    write the file's older day in its place."""
    wb = cx.Workbook.open_recalculated(book("=TODAY()", "=B1+A1"), now_serial=NOW)
    assert wb.value("S", "B1") == NOW
    wb.set("S", "A1", "5")
    cells, full = saved_cells(wb.save())
    assert cells["B1"][0] in (None, NOW)
    assert cells["C1"] == (None, True) and full
