"""Writing rows of Python values with set_values(): every type read back by us and by openpyxl from our save,
texts that look like numbers or formulas kept as text, dates under date formats, None clearing, one undo step,
the limit and one past it, and every refusal changing nothing."""

import datetime
import io
import math

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")


def blank_bytes():
    buffer = io.BytesIO()
    openpyxl.Workbook().save(buffer)
    return buffer.getvalue()


BLANK = blank_bytes()


def blank():
    return cx.Workbook.open(BLANK)


def saved_sheet(book):
    return openpyxl.load_workbook(io.BytesIO(book.save())).active


@pytest.mark.parametrize(
    "value, ours, theirs, data_type",
    [
        (7, 7.0, 7, "n"),
        (-2.5, -2.5, -2.5, "n"),
        (2**53, float(2**53), 2**53, "n"),
        (True, True, True, "b"),
        (False, False, False, "b"),
        ("plain", "plain", "plain", "s"),
        ("007", "007", "007", "s"),
        ("1e5", "1e5", "1e5", "s"),
        ("=A1+1", "=A1+1", "=A1+1", "s"),
        ("TRUE", "TRUE", "TRUE", "s"),
        ("#N/A", "#N/A", "#N/A", "s"),
        (" spaced ", " spaced ", " spaced ", "s"),
        ("a" * 32767, "a" * 32767, "a" * 32767, "s"),
        ("\u00e9t\u00e9 \U0001f600", "\u00e9t\u00e9 \U0001f600", "\u00e9t\u00e9 \U0001f600", "s"),
    ],
    ids=["int", "float", "int-2**53", "true", "false", "text", "leading-zeros", "looks-like-a-number",
         "looks-like-a-formula", "looks-like-a-boolean", "looks-like-an-error", "spaces-kept", "longest-text",
         "non-ascii"],
)
def test_each_python_value_round_trips(value, ours, theirs, data_type):
    book = blank()
    assert book.set_values(0, "B2", [[value]]).applied
    [[read]] = book.values(0, "B2")
    assert read == ours and type(read) is type(ours)
    assert book.formulas(0, "B2") == [[None]]
    cell = saved_sheet(book)["B2"]
    assert cell.value == theirs and cell.data_type == data_type


@pytest.mark.parametrize(
    "value, serial, code",
    [
        (datetime.datetime(2024, 2, 29, 13, 45, 30, 250000), 45351 + (13 * 3600 + 45 * 60 + 30.25) / 86400,
         "yyyy-mm-dd h:mm:ss"),
        (datetime.date(2024, 2, 29), 45351.0, "yyyy-mm-dd"),
        (datetime.date(1900, 3, 1), 61.0, "yyyy-mm-dd"),
        (datetime.date(1900, 2, 28), 59.0, "yyyy-mm-dd"),
        (datetime.date(1899, 12, 31), 0.0, "yyyy-mm-dd"),
        (datetime.time(18, 30), 0.7708333333333334, "h:mm:ss"),
        (datetime.datetime(9999, 12, 31, 23, 59, 59), 2958465 + 86399 / 86400, "yyyy-mm-dd h:mm:ss"),
    ],
    ids=["datetime-with-milliseconds", "date", "after-the-fictitious-leap-day", "before-it", "first-day", "time",
         "last-second"],
)
def test_dates_are_serials_under_date_formats(value, serial, code):
    book = blank()
    book.set_values(0, "A1", [[value]])
    [[number]] = book.values(0, "A1")
    assert number == pytest.approx(serial, abs=1e-9)
    assert book.number_format(0, "A1") == code
    [[read]] = book.values(0, "A1", dates=True)
    expected = value if isinstance(value, (datetime.datetime, datetime.time)) else (
        datetime.datetime.combine(value, datetime.time()))
    assert read == expected
    cell = saved_sheet(book)["A1"]
    assert cell.number_format == code
    if isinstance(value, datetime.datetime):
        assert cell.value == value
    elif isinstance(value, datetime.date) and value.year > 1899:
        assert cell.value == expected


def test_a_date_keeps_the_date_format_its_cell_has():
    book = blank()
    book.set_number_format(0, "A1", "d mmm yyyy")
    book.set_values(0, "A1", [[datetime.date(2024, 5, 1)]])
    assert saved_sheet(book)["A1"].number_format == "d mmm yyyy"


def test_a_block_round_trips_through_openpyxl():
    rows = [[r * 10 + c if c % 3 == 0 else (f"t{r}-{c}" if c % 3 == 1 else r % 2 == 0) for c in range(6)]
            for r in range(50)]
    book = blank()
    mutation = book.set_values("Sheet", "c3", rows)
    assert mutation.applied and book.used_range(0) == "C3:H52"
    assert book.values(0) == [[float(v) if type(v) is int else v for v in row] for row in rows]
    sheet = saved_sheet(book)
    assert [[c.value for c in line] for line in sheet.iter_rows(min_row=3, min_col=3)] == rows


def test_none_and_empty_text_clear_content_but_keep_formats():
    book = blank()
    book.set_values(0, "A1", [[1, "x", 3]])
    book.set_style(0, "A1:C1", bold=True)
    book.set_values(0, "A1", [[None, "", 5]])
    assert book.values(0, "A1:C1") == [[None, None, 5.0]]
    sheet = saved_sheet(book)
    assert [sheet[a].value for a in ("A1", "B1", "C1")] == [None, None, 5]
    assert all(sheet[a].font.b for a in ("A1", "B1", "C1"))


def test_formulas_reading_the_written_cells_recalculate_and_one_undo_takes_it_all_back():
    book = blank()
    book.set("Sheet", "D1", "=SUM(A1:C1)")
    mutation = book.set_values(0, "A1", [[1, 2, 3]])
    assert mutation.changed == ["D1"]
    assert book.value(0, "D1") == 6
    assert book.history().undo_depth == 2
    book.undo()
    assert book.values(0, "A1:D1") == [[None, None, None, 0.0]]


def test_a_block_over_formulas_and_styles_undoes_exactly_and_redoes():
    book = blank()
    book.set_values(0, "A1", [[1, 2], [3, 4]])
    book.set(0, "B1", "=A1*10")
    book.set_style(0, "A2:B2", bold=True)
    book.set(0, "D1", "=SUM(A1:B3)")
    before = (book.save(), book.values(0), book.formula(0, "B1"))
    mutation = book.set_values(0, "A1", [[50, None], ["x", 6], [7, "8"]])
    assert mutation.applied and mutation.changed == ["D1"]
    assert book.values(0, "A1:D3") == [[50.0, None, None, 63.0], ["x", 6.0, None, None], [7.0, "8", None, None]]
    assert book.formula(0, "B1") is None and book.style(0, "B2")["bold"]
    assert book.undo().changed == ["D1"]
    assert (book.save(), book.values(0), book.formula(0, "B1")) == before
    assert book.style(0, "A2")["bold"] and not book.style(0, "A1")["bold"]
    assert book.redo().changed == ["D1"]
    assert book.values(0, "A1:D3")[0] == [50.0, None, None, 63.0] and book.formula(0, "B1") is None
    sheet = saved_sheet(book)
    assert [[c.value for c in line] for line in sheet.iter_rows(min_row=1, max_row=3, max_col=2)] == [
        [50, None], ["x", 6], [7, "8"]]
    assert sheet["B3"].data_type == "s"


def test_a_block_that_would_rename_a_table_header_changes_nothing():
    from openpyxl.worksheet.table import Table
    data = io.BytesIO()
    source = openpyxl.Workbook()
    source.active.append(["Region", "Amount"])
    source.active.append(["north", 1])
    source.active.add_table(Table(displayName="Sales", ref="A1:B2"))
    source.save(data)
    book = cx.Workbook.open(data.getvalue())
    before = book.save()
    with pytest.raises(cx.XlsxError, match="Region"):
        book.set_values(0, "A1", [["Area", 5], ["south", 2]])
    assert book.save() == before and not book.can_undo
    assert book.set_values(0, "A1", [["Region", "Amount"], ["south", 2]]).applied
    assert book.values(0) == [["Region", "Amount"], ["south", 2.0]]


def test_writing_what_is_there_applies_nothing():
    book = blank()
    book.set_values(0, "A1", [[1, "a"]])
    assert not book.set_values(0, "A1", [[1, "a"]]).applied
    assert not book.set_values(0, "A1", []).applied
    assert not book.set_values(0, "A1", [[], []]).applied


def test_numpy_scalars_are_numbers():
    numpy = pytest.importorskip("numpy")
    book = blank()
    book.set_values(0, "A1", [[numpy.int64(4), numpy.float32(0.5), numpy.float64(1.25)]])
    assert book.values(0) == [[4.0, 0.5, 1.25]]


class Opaque:
    pass


@pytest.mark.parametrize(
    "top_left, rows, error, message",
    [
        ("A1", [[1, 2], [3]], ValueError, "rows[1] holds 1 values where rows[0] holds 2; every row must hold as many"),
        ("A1", [[1, Opaque()]], TypeError, "rows[0][1] is a 'Opaque', which a cell cannot hold: set_values takes"),
        ("A1", [[[1]]], TypeError, "rows[0][0] is a 'list'"),
        ("A1", [[b"x"]], TypeError, "rows[0][0] is a 'bytes'"),
        ("A1", [[1.0, math.nan]], ValueError, "rows[0][1] is nan, which a cell cannot hold: a cell number is finite"),
        ("A1", [[math.inf]], ValueError, "rows[0][0] is inf"),
        ("A1", [[2**53 + 1]], ValueError, "rows[0][0] is an int past 2**53"),
        ("A1", [[10**400]], ValueError, "rows[0][0] is an int past 2**53"),
        ("A1", [["a" * 32768]], ValueError, "rows[0][0] holds 32768 characters, more than the 32,767 a cell holds"),
        ("A1", [[datetime.date(1899, 12, 30)]], ValueError, "rows[0][0] is a date before 1899-12-31"),
        ("A1", [[datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)]], ValueError, "time zone"),
        ("A1", "abc", TypeError, "rows must be a list or tuple"),
        ("A1", ["abc"], TypeError, "rows[0] must be a list or tuple"),
        ("A1", [1, 2], TypeError, "rows[0] must be a list or tuple"),
        ("A1", {"a": 1}, TypeError, "rows must be a list or tuple"),
        ("XFD1", [[1, 2]], cx.RangeError, "rows of 1x2 values from XFD1 would pass the sheet's edge"),
        ("A1048576", [[1], [2]], cx.RangeError, "would pass the sheet's edge"),
        ("A0", [[1]], cx.RangeError, "invalid cell A0"),
        ("A1:B2", [[1]], cx.RangeError, "top_left is the A1 text"),
        (5, [[1]], TypeError, "top_left"),
    ],
    ids=["ragged", "unsupported-type", "nested-list", "bytes", "nan", "infinity", "int-past-2**53", "huge-int",
         "text-too-long", "before-the-first-day", "time-zone", "rows-a-str", "row-a-str", "rows-of-scalars",
         "rows-a-dict", "past-the-last-column", "past-the-last-row", "row-zero", "a-range", "top-left-not-text"],
)
def test_bad_values_are_refused_and_change_nothing(top_left, rows, error, message):
    book = blank()
    book.set_values(0, "A1", [["kept", 1]])
    saved = book.save()
    with pytest.raises(error) as raised:
        book.set_values(0, top_left, rows)
    assert message in str(raised.value)
    assert book.values(0) == [["kept", 1.0]]
    assert book.history().undo_depth == 1
    assert book.save() == saved


def test_a_bad_value_after_dates_leaves_no_format_behind():
    book = blank()
    saved = book.save()
    with pytest.raises(TypeError):
        book.set_values(0, "A1", [[datetime.date(2024, 1, 1), Opaque()]])
    assert book.save() == saved


def test_the_limit_and_one_past_it():
    # One row object repeated keeps the call small in memory; past the limit nothing is read.
    limit = 1048576
    row = [None] * 4096
    book = blank()
    assert not book.set_values(0, "A1", [row] * (limit // 4096)).applied

    class Untouchable:
        def __float__(self):
            raise AssertionError("read before the count was checked")

    with pytest.raises(cx.RangeError, match="rows hold 257x4096 values, more than the 1048576 cells one set_values"):
        book.set_values(0, "A1", [[Untouchable()] * 4096] * (limit // 4096 + 1))


def test_a_cell_a_merge_covers_refuses_the_whole_call():
    data = io.BytesIO()
    sheet_book = openpyxl.Workbook()
    sheet_book.active.merge_cells("B2:C3")
    sheet_book.save(data)
    book = cx.Workbook.open(data.getvalue())
    before = book.save()
    with pytest.raises(cx.XlsxError) as raised:
        book.set_values(0, "A2", [[1, 2, 3]])
    assert "C2 follows a merged cell (B2:C3)" in str(raised.value)
    assert book.save() == before and not book.can_undo


def test_a_replica_writes_values_and_takes_them_back():
    book = cx.Workbook.open_collaborative(BLANK, client_id=21)
    peer = cx.Workbook.open_collaborative(BLANK, client_id=22)
    book.set_values(0, "A1", [[1, "=A1", datetime.time(6, 0)]])
    peer.apply_update(book.diff(peer.state_vector()))
    assert peer.values(0) == [[1.0, "=A1", 0.25]] and peer.number_format(0, "C1") == "h:mm:ss"
    book.undo()
    peer.apply_update(book.diff(peer.state_vector()))
    assert peer.values(0) == [] and book.values(0) == []


def test_a_date_in_a_plain_cell_keeps_the_workbooks_normal_font():
    book = blank()
    book.set_values(0, "A1", [[datetime.date(2024, 1, 31), 5]])
    assert book.style(0, "A1")["font_family"] == book.style(0, "B1")["font_family"] == "Calibri"
    sheet = saved_sheet(book)
    assert (sheet["A1"].font.name, sheet["A1"].font.sz) == ("Calibri", 11)


def test_a_block_reaches_a_pycrdt_peer_as_a_replicas_cells_do():
    pycrdt = pytest.importorskip("pycrdt")

    def cells_of(doc):
        return {k: v["contents"].to_py() for k, v in doc.get("xlsx:sheets", type=pycrdt.Map).items()}

    rows = [[1, "x", True], [None, 2.5, datetime.date(2024, 1, 2)], ["=A1", None, -4]]
    replica = cx.Workbook.open_collaborative(BLANK, client_id=31)
    peer = pycrdt.Doc()
    peer.apply_update(replica.state_as_update())
    replica.set_values(0, "B2", rows)
    peer.apply_update(replica.diff(peer.get_state()))
    # A plain workbook writes the block as one step; its document, built when asked for, holds the same cells.
    plain = blank()
    plain.set_values(0, "B2", rows)
    built = pycrdt.Doc()
    built.apply_update(plain.state_as_update())
    assert cells_of(built) == cells_of(peer)
    written = {f"{r + 1}:{c + 1}" for r, row in enumerate(rows) for c, v in enumerate(row) if v is not None}
    assert written <= set(cells_of(peer)["sheet:0"]) and len(written) == 7
