"""iter_rows(): the rows of values() one at a time, alike for every range shape, past the cap values() keeps,
refusing to go on once the workbook changed; and under dates=True a number under a time-only format read as a
time, as openpyxl and python-calamine read it from the same file."""

import datetime
import io

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
calamine = pytest.importorskip("python_calamine")


def sparse_book():
    book = cx.Workbook.new(["Data"])
    book.set_values("Data", "B2", [[1, "a", None, True], [None, None, None, None], [2.5, "a", "b", False]])
    book.set_many("Data", [("Z1", "far"), ("C3000", "=B2*2"), ("E7", "#N/A")])
    book.set_values("Data", "D5", [[datetime.datetime(2024, 1, 2, 3, 4, 5)]])
    return book


RANGES = [None, "A1:F8", "C2:D4", "B3", "AA1:AB2", "A2999:C3001", ((2, 2), (4, 5)), "D5:D5"]


@pytest.mark.parametrize("range_", RANGES, ids=[str(r) for r in RANGES])
@pytest.mark.parametrize("dates", [False, True])
def test_rows_are_those_of_values(range_, dates):
    book = sparse_book()
    rows = book.iter_rows("Data", range_, dates=dates)
    assert iter(rows) is rows
    assert list(rows) == book.values("Data", range_, dates=dates)
    assert next(rows, "end") == "end"


def test_an_empty_sheet_has_no_rows():
    assert list(cx.Workbook.new().iter_rows(0)) == []


def test_a_range_past_the_cap_of_values_is_read_row_by_row():
    book = cx.Workbook.new()
    book.set_values(0, "A1", [[1] * 17])
    book.set_values(0, (1048576, 17), [["last"]])
    with pytest.raises(cx.RangeError):
        book.values(0)
    count = seen = 0
    for row in book.iter_rows(0):
        count += 1
        seen += sum(value is not None for value in row)
    assert count == 1048576 and seen == 18


@pytest.mark.parametrize("edit", [
    lambda b: b.set_values(0, "A1", [[5]]),
    lambda b: b.insert_rows(0, 1),
    lambda b: b.add_sheet("More"),
], ids=["value", "rows", "sheet"])
def test_an_edit_while_rows_are_read_stops_the_reading(edit):
    book = cx.Workbook.new()
    book.set_values(0, "A1", [[i] for i in range(3000)])
    rows = book.iter_rows(0)
    assert next(rows) == [0.0]
    edit(book)
    with pytest.raises(RuntimeError, match="changed while iter_rows read it"):
        next(rows)
    assert next(rows, "end") == "end"


@pytest.mark.parametrize("bad, error, words", [
    ("A0", cx.RangeError, "invalid range"),
    (5, TypeError, "range is an A1 range text"),
    (((1, 1), (1, 0)), cx.RangeError, "columns run from 1"),
], ids=["unparsed", "not-a-range", "corner-off-the-grid"])
def test_a_bad_range_is_refused_at_the_call(bad, error, words):
    with pytest.raises(error, match=words):
        cx.Workbook.new().iter_rows(0, bad)


# format, serial, what dates=True answers (openpyxl and calamine read these alike).
TIMES = [
    ("h:mm:ss", 0.75, datetime.time(18, 0)),
    ("h:mm", 0.5 + 30 / 1440, datetime.time(12, 30)),
    ("hh:mm:ss AM/PM", 0.25, datetime.time(6, 0)),
    ("mm:ss", 90 / 86400, datetime.time(0, 1, 30)),
    ("h:mm:ss", 0.0, datetime.time(0, 0)),
    ("yyyy-mm-dd h:mm", 45351.5, datetime.datetime(2024, 2, 29, 12, 0)),
    ("d mmm yyyy", 45351.0, datetime.datetime(2024, 2, 29)),
]


@pytest.mark.parametrize("code, serial, expected", TIMES, ids=[t[0] for t in TIMES])
def test_a_time_only_format_reads_as_a_time_as_peers_read_it(code, serial, expected):
    wb = openpyxl.Workbook()
    wb.active["A1"] = serial
    wb.active["A1"].number_format = code
    buffer = io.BytesIO()
    wb.save(buffer)
    data = buffer.getvalue()
    book = cx.Workbook.open(data)
    assert book.values(0, "A1", dates=True) == [[expected]] == list(book.iter_rows(0, "A1", dates=True))
    assert book.values(0, "A1") == [[pytest.approx(serial)]]
    theirs = openpyxl.load_workbook(io.BytesIO(data)).active["A1"].value
    assert theirs == expected
    calamines = calamine.CalamineWorkbook.from_filelike(io.BytesIO(data)).get_sheet_by_index(0).to_python()[0][0]
    assert calamines == (expected.date() if code == "d mmm yyyy" else expected)
