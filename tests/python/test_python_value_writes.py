"""Python values written as values through set_value, set_values and append: a table of built-in, numpy and
pandas values, each read back by us, by openpyxl and by python-calamine from our save; append writing below the
last used row exactly as set_values there would; missing values refused naming their place, nothing changed."""

import datetime
import io

import pytest

from refusals import refused_unchanged

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
calamine = pytest.importorskip("python_calamine")
np = pytest.importorskip("numpy")
pd = pytest.importorskip("pandas")

# value, what values() answers, what openpyxl reads, what calamine reads.
VALUES = [
    ("int", 7, 7.0, 7, 7.0),
    ("float", -2.5, -2.5, -2.5, -2.5),
    ("bool", True, True, True, True),
    ("text", "007", "007", "007", "007"),
    ("numpy-bool-true", np.bool_(True), True, True, True),
    ("numpy-bool-false", np.bool_(False), False, False, False),
    ("numpy-int64", np.int64(41), 41.0, 41, 41.0),
    ("numpy-int8", np.int8(-3), -3.0, -3, -3.0),
    ("numpy-uint32", np.uint32(4000000000), 4e9, 4000000000, 4e9),
    ("numpy-float32", np.float32(0.5), 0.5, 0.5, 0.5),
    ("numpy-float64", np.float64(1.25), 1.25, 1.25, 1.25),
    ("numpy-datetime64-seconds", np.datetime64("2024-02-29T13:45:30"), datetime.datetime(2024, 2, 29, 13, 45, 30),
     datetime.datetime(2024, 2, 29, 13, 45, 30), datetime.datetime(2024, 2, 29, 13, 45, 30)),
    ("numpy-datetime64-day", np.datetime64("2024-02-29"), datetime.datetime(2024, 2, 29),
     datetime.datetime(2024, 2, 29), datetime.date(2024, 2, 29)),
    ("pandas-timestamp", pd.Timestamp("2023-07-01 08:30"), datetime.datetime(2023, 7, 1, 8, 30),
     datetime.datetime(2023, 7, 1, 8, 30), datetime.datetime(2023, 7, 1, 8, 30)),
    ("time", datetime.time(18, 30), datetime.time(18, 30), datetime.time(18, 30), datetime.time(18, 30)),
]


def write(method, book, value):
    if method == "set_value":
        return book.set_value("Sheet1", "B3", value)
    if method == "set_values":
        return book.set_values("Sheet1", (3, 2), [[value]])
    book.set_values("Sheet1", "A1", [["head"], [None]])
    book.set_style("Sheet1", "A2", bold=True)  # a styled empty cell is used: append goes below it
    return book.append("Sheet1", [[None, value]])


@pytest.mark.parametrize("method", ["set_value", "set_values", "append"])
@pytest.mark.parametrize("name, value, ours, theirs, calamines", VALUES, ids=[v[0] for v in VALUES])
def test_each_value_is_written_as_what_it_is(method, name, value, ours, theirs, calamines):
    book = cx.Workbook.new()
    assert write(method, book, value).applied
    [[read]] = book.values(0, "B3", dates=True)
    assert read == ours and type(read) is type(ours)
    data = book.save()
    cell = openpyxl.load_workbook(io.BytesIO(data)).active["B3"]
    assert cell.value == theirs and type(cell.value) is type(theirs)
    rows = calamine.CalamineWorkbook.from_filelike(io.BytesIO(data)).get_sheet_by_index(0).to_python(
        skip_empty_area=False)
    assert rows[2][1] == calamines and type(rows[2][1]) is type(calamines)


MISSING = [
    ("pandas-NaT", pd.NaT),
    ("pandas-NA", pd.NA),
    ("numpy-NaT", np.datetime64("NaT")),
    ("numpy-nan", np.float64("nan")),
]


@pytest.mark.parametrize("method, place", [("set_value", "value"), ("set_values", "rows[1][2]"),
                                           ("append", "rows[1][2]")])
@pytest.mark.parametrize("name, value", MISSING, ids=[m[0] for m in MISSING])
def test_a_missing_value_is_refused_naming_its_place_and_changes_nothing(method, place, name, value):
    book = cx.Workbook.new()
    book.set_values(0, "A1", [["kept"]])
    rows = [[1, 2, 3], [4, 5, value]]
    calls = {"set_value": lambda b: b.set_value(0, "C2", value), "set_values": lambda b: b.set_values(0, "A2", rows),
             "append": lambda b: b.append(0, rows)}
    message = refused_unchanged(book, calls[method], ValueError)
    assert message.startswith(f"{place} is {value!r}") and "write None for an empty cell" in message


def test_append_writes_where_set_values_below_the_used_range_would():
    appended, replayed = cx.Workbook.new(), cx.Workbook.new()
    for book in (appended, replayed):
        book.set_values(0, "B2", [[1, "x"], [2, "y"]])
        book.set("Sheet1", "E1", "=SUM(A:A)")
    rows = [[10, "a", datetime.date(2024, 1, 31)], [20, None, True]]
    mutation = appended.append(0, rows)
    replayed.set_values(0, "A4", rows)
    assert mutation.changed == ["E1"] and appended.value(0, "E1") == 30
    assert appended.values(0) == replayed.values(0) and appended.used_range(0) == "A1:E5"
    assert appended.history().undo_depth == replayed.history().undo_depth
    appended.undo()
    assert appended.used_range(0) == "B1:E3"
    sheet = openpyxl.load_workbook(io.BytesIO(replayed.save())).active
    ours = openpyxl.load_workbook(io.BytesIO(cx.Workbook.open(replayed.save()).save())).active
    assert [[c.value for c in r] for r in sheet.iter_rows()] == [[c.value for c in r] for r in ours.iter_rows()]


def test_append_on_an_empty_sheet_starts_at_a1_and_past_the_last_row_is_refused():
    book = cx.Workbook.new()
    with pytest.raises(TypeError, match="rows"):
        book.append(0, "abc")
    book.append(0, [[1, 2]])
    assert book.used_range(0) == "A1:B1"
    book.set_value(0, (1048576, 1), "last")
    depth = book.history().undo_depth
    with pytest.raises(cx.RangeError, match="no row below it to append to"):
        book.append(0, [[3]])
    assert book.history().undo_depth == depth and book.used_range(0) == "A1:B1048576"


def test_set_value_writes_a_value_where_set_takes_typed_text():
    book = cx.Workbook.new()
    with pytest.raises(TypeError):
        book.set(0, "A1", 5)
    assert book.set_value(0, "A1", 5).applied and book.value(0, "A1") == 5.0
    assert book.set_value(0, "A2", "=A1").applied and book.formula(0, "A2") is None
    assert book.value(0, "A2") == "=A1"
    book.set_value(0, "A1", None)
    assert book.value(0, "A1") is None
    with pytest.raises(TypeError, match="value is a 'dict'"):
        book.set_value(0, "A1", {})
