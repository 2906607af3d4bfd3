"""Cell values other readers read the same way: a shared-string index that names no string refuses the workbook
(openpyxl refuses it too), naming the cell and the index; a boolean is 1, 0, true or false, or empty for no value, and nothing else."""

import io

import pytest
from tiny_package import package, worksheet

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")


def one_cell(cell, strings=None):
    return package(worksheet(f'<row r="1">{cell}</row>'), shared_strings=strings)


REFUSED = [
    # (cell, shared strings, message)
    ('<c r="B1" t="s"><v>2</v></c>', ["a", "b"], "shared string index out of range in cell B1: 2"),
    ('<c r="C1" t="s"><v>0</v></c>', None, "shared string index out of range in cell C1: 0"),
    ('<c r="A1" t="s"><v>x</v></c>', ["a"], "shared string index out of range in cell A1: x"),
    ('<c r="A1" t="b"><v>yes</v></c>', None, "bad boolean yes"),
    ('<c r="A1" t="b"><v>2</v></c>', None, "bad boolean 2"),
]


@pytest.mark.parametrize("cell,strings,message", REFUSED, ids=[m for _, _, m in REFUSED])
def test_values_no_reader_agrees_on_are_refused(cell, strings, message):
    data = one_cell(cell, strings)
    with pytest.raises(cx.ParseError, match=f"^malformed spreadsheetml: {message}$"):
        cx.Workbook.open(data)
    if "shared" in message:
        with pytest.raises(Exception):
            openpyxl.load_workbook(io.BytesIO(data))


READ = [
    ('<c r="A1" t="b"><v>1</v></c>', True),
    ('<c r="A1" t="b"><v>true</v></c>', True),
    ('<c r="A1" t="b"><v> true </v></c>', True),
    ('<c r="A1" t="b"><v>0</v></c>', False),
    ('<c r="A1" t="b"><v>false</v></c>', False),
    ('<c r="A1" t="s"><v>1</v></c>', "b"),
    ('<c r="A1" t="s"><v/></c>', None),
    ('<c r="A1" t="b"><v/></c>', None),
    ('<c r="A1" t="b"><v> </v></c>', None),
    ('<c r="A1" t="s"><v> </v></c>', None),
]


@pytest.mark.parametrize("cell,want", READ, ids=[c for c, _ in READ])
def test_values_every_reader_reads(cell, want):
    book = cx.Workbook.open(one_cell(cell, ["a", "b"]))
    assert book.value(0, "A1") == want
    assert cx.Workbook.open(book.save()).value(0, "A1") == want
    if want is not None and "t=\"b\"" not in cell:
        assert openpyxl.load_workbook(io.BytesIO(book.save())).active["A1"].value == want


@pytest.mark.parametrize("cell", ['<c r="A1" t="b"><v/></c>', '<c r="A1" t="b"><f>1=1</f><v/></c>'])
def test_an_empty_boolean_is_no_value_and_keeps_its_formula(cell):
    data = one_cell(cell)
    theirs = openpyxl.load_workbook(io.BytesIO(data)).active["A1"].value
    book = cx.Workbook.open(data)
    assert book.value(0, "A1") is None
    formula = book.formula(0, "A1")
    assert ("=" + formula if formula else None) == theirs
    saved = book.save()
    assert openpyxl.load_workbook(io.BytesIO(saved)).active["A1"].value == theirs
    assert cx.Workbook.open_recalculated(saved).value(0, "A1") == (True if formula else None)
