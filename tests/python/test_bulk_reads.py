"""Reading ranges at once: values(), formulas() and used_range() against openpyxl reading the same files (built
fixtures and a corpus sample), python-calamine where installed, dates read as datetimes, and every refusal."""

import datetime
import io
import pathlib

import pytest
from conftest import find_corpus

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
xlsxwriter = pytest.importorskip("xlsxwriter")


CORPUS = find_corpus()


def book_bytes(build, options=None):
    buffer = io.BytesIO()
    book = xlsxwriter.Workbook(buffer, options or {})
    build(book)
    book.close()
    return buffer.getvalue()


def mixed(book):
    sheet = book.add_worksheet("Data")
    sheet.write_number("A1", 1.5)
    sheet.write_string("B1", "text")
    sheet.write_boolean("C1", True)
    sheet.write_string("A2", "5")
    sheet.write_formula("B2", "=A1*2", None, 3)
    sheet.write_formula("C2", "=1/0", None, "#DIV/0!")
    sheet.write_string("B4", "=not a formula")
    book.add_worksheet("Empty")


MIXED = book_bytes(mixed)


def test_values_of_the_used_range_match_openpyxl():
    book = cx.Workbook.open(MIXED)
    assert book.used_range("Data") == "A1:C4"
    rows = book.values("Data")
    theirs = openpyxl.load_workbook(io.BytesIO(MIXED), data_only=True)["Data"]
    assert len(rows) == 4 and all(len(row) == 3 for row in rows)
    for r, row in enumerate(rows, start=1):
        for c, value in enumerate(row, start=1):
            cell = theirs.cell(row=r, column=c)
            if cell.data_type == "e":
                assert isinstance(value, cx.CellError) and value.code == cell.value
            elif isinstance(cell.value, (int, float)) and not isinstance(cell.value, bool):
                assert type(value) is float and value == cell.value
            else:
                assert value == cell.value, (r, c)
    assert rows[3] == [None, "=not a formula", None]


def test_formulas_give_formula_text_where_values_give_results():
    book = cx.Workbook.open(MIXED)
    assert book.formulas("Data") == [
        [None, None, None],
        [None, "A1*2", "1/0"],
        [None, None, None],
        [None, None, None],
    ]
    assert book.formulas("data", "B2") == [["A1*2"]]


@pytest.mark.parametrize(
    "range_text, expected",
    [
        ("A1", [[1.5]]),
        ("b1:c1", [["text", True]]),
        ("C1:B1", [["text", True]]),
        ("B1:D2", [["text", True, None], [3.0, cx.CellError, None]]),
        ("D5:E6", [[None, None], [None, None]]),
        ("A2:A3", [["5"], [None]]),
    ],
    ids=["one-cell", "lower-case", "reversed-corners", "past-the-used-range", "outside-every-cell", "column"],
)
def test_values_of_a_given_range(range_text, expected):
    rows = cx.Workbook.open(MIXED).values("Data", range_text)
    assert len(rows) == len(expected)
    for row, want in zip(rows, expected):
        assert len(row) == len(want)
        for value, wanted in zip(row, want):
            if wanted is cx.CellError:
                assert isinstance(value, cx.CellError) and value.code == "#DIV/0!"
            else:
                assert value == wanted and type(value) is type(wanted)


def test_an_empty_sheet_reads_as_no_rows():
    book = cx.Workbook.open(MIXED)
    assert book.used_range("Empty") is None
    assert book.values("Empty") == []
    assert book.formulas(1) == []
    assert book.values("Empty", "A1:B1") == [[None, None]]


def test_a_range_narrower_than_its_rows_skips_the_cells_beside_it():
    def wide(book):
        sheet = book.add_worksheet("Grid")
        for r in range(30):
            for c in range(12):
                sheet.write_number(r, c, r * 100 + c)

    book = cx.Workbook.open(book_bytes(wide))
    rows = book.values("Grid", "C5:E29")
    assert rows == [[float(r * 100 + c) for c in range(2, 5)] for r in range(4, 29)]


def dated(book):
    sheet = book.add_worksheet("Dates")
    stamp = book.add_format({"num_format": "yyyy-mm-dd hh:mm:ss"})
    day = book.add_format({"num_format": "d mmm yyyy"})
    clock = book.add_format({"num_format": "hh:mm"})
    money = book.add_format({"num_format": "#,##0.00"})
    sheet.write_datetime("A1", datetime.datetime(2024, 2, 29, 13, 45, 30, 250000), stamp)
    sheet.write_number("A2", 1, day)
    sheet.write_number("A3", 0.75, clock)
    sheet.write_number("A4", 60, day)
    sheet.write_number("A5", -3, day)
    sheet.write_number("A6", 45000, money)
    sheet.write_number("A7", 61, day)
    sheet.write_number("A8", 59, day)


@pytest.mark.parametrize(
    "address, expected",
    [
        ("A1", datetime.datetime(2024, 2, 29, 13, 45, 30, 250000)),
        ("A2", datetime.datetime(1900, 1, 1)),
        ("A3", datetime.time(18, 0)),
        ("A4", 60.0),
        ("A5", -3.0),
        ("A6", 45000.0),
        ("A7", datetime.datetime(1900, 3, 1)),
        ("A8", datetime.datetime(1900, 2, 28)),
    ],
    ids=["datetime", "first-day", "time-only", "fictitious-leap-day", "negative", "not-a-date-format",
         "after-the-leap-day", "before-the-leap-day"],
)
def test_dates_read_as_datetimes(address, expected):
    book = cx.Workbook.open(book_bytes(dated))
    [[value]] = book.values("Dates", address, dates=True)
    assert value == expected and type(value) is type(expected)
    [[plain]] = book.values("Dates", address)
    assert type(plain) is float


def test_dates_agree_with_openpyxl_in_the_1904_system():
    data = book_bytes(dated, {"date_1904": True})
    book = cx.Workbook.open(data)
    theirs = openpyxl.load_workbook(io.BytesIO(data))["Dates"]
    [[ours]] = book.values("Dates", "A1", dates=True)
    assert ours == theirs["A1"].value
    [[first]] = book.values("Dates", "A2", dates=True)
    assert first == datetime.datetime(1904, 1, 2) == theirs["A2"].value
    [[leap]] = book.values("Dates", "A4", dates=True)
    assert leap == datetime.datetime(1904, 3, 1) == theirs["A4"].value


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda b: b.values("Data", "A0"), cx.RangeError, "invalid range A0"),
        (lambda b: b.values("Data", "A1:XFE1"), cx.RangeError, "invalid range A1:XFE1"),
        (lambda b: b.values("Data", "A1:XFD1048576"), cx.RangeError,
         'more than the 16777216 one read answers; read it in parts, such as range="A1:XFD1024"'),
        (lambda b: b.formulas("Data", "A1:Z1048576"), cx.RangeError, 'such as range="A1:Z645277"'),
        (lambda b: b.values("Data", 5), TypeError, "range is an A1 range text"),
        (lambda b: b.values("Nope"), KeyError, "no sheet named"),
        (lambda b: b.values(7), IndexError, "sheet index 7 out of range"),
        (lambda b: b.values("Data", dates=1), TypeError, "dates"),
        (lambda b: b.used_range(True), TypeError, "not bool"),
        (lambda b: b.values("Data", "A1", False), TypeError, "positional"),
    ],
    ids=["row-zero", "column-past-the-grid", "whole-grid", "over-the-read-cap", "range-not-text", "unknown-sheet",
         "sheet-index", "dates-not-bool", "sheet-bool", "dates-by-position"],
)
def test_bad_reads_are_refused(call, error, message):
    with pytest.raises(error) as raised:
        call(cx.Workbook.open(MIXED))
    assert message in str(raised.value)


def test_a_read_at_the_cap_is_answered():
    # 16 columns of the whole grid: exactly the cap.
    rows = cx.Workbook.open(MIXED).formulas("Data", "A1:P1048576")
    assert len(rows) == 1048576 and len(rows[0]) == 16 and rows[1][1] == "A1*2"


def corpus_files(folder, step):
    if CORPUS is None or not (CORPUS / folder).is_dir():
        return []
    return sorted((CORPUS / folder).glob("*.xlsx"))[::step]


def normalised(value):
    """A value as both readers can agree on it: numbers as floats, errors as their text."""
    if isinstance(value, cx.CellError):
        return ("error", value.code)
    if isinstance(value, bool) or value is None or isinstance(value, str):
        return value
    if isinstance(value, (int, float)):
        return float(value)
    return value


def compared_with_openpyxl(path):
    """How many values of the file both readers read alike (failing at the first they do not); None when ours
    refuses the file."""
    data = path.read_bytes()
    try:
        book = cx.Workbook.open(data)
    except cx.XlsxError:
        return None
    theirs = openpyxl.load_workbook(io.BytesIO(data), data_only=True)
    compared = 0
    for name in book.sheet_names:
        if name not in theirs.sheetnames or not hasattr(theirs[name], "cell"):
            continue
        used = book.used_range(name)
        if used is None:
            continue
        sheet = theirs[name]
        first = sheet[used.split(":")[0]]
        for r, row in enumerate(book.values(name)):
            for c, value in enumerate(row):
                cell = sheet.cell(row=first.row + r, column=first.column + c)
                expected = ("error", cell.value) if cell.data_type == "e" else normalised(cell.value)
                if isinstance(expected, (datetime.datetime, datetime.time, datetime.timedelta)):
                    continue
                assert normalised(value) == expected, (path.name, name, cell.coordinate)
                compared += 1
    return compared


# Of the sample of every 40th file, those the reader opens and compares (a file of dates alone compares none): 20
# of 25 as this was written; four fifths of that at least. A change that has the reader refuse files or read no
# values fails here.
EXCEL_SAMPLE = corpus_files("excel", 40)
LEAST_COMPARED_FILES = 16


@pytest.mark.skipif(not EXCEL_SAMPLE, reason="the corpus is absent")
def test_corpus_values_match_openpyxl():
    compared = [path.name for path in EXCEL_SAMPLE if compared_with_openpyxl(path)]
    assert len(compared) >= LEAST_COMPARED_FILES, (len(compared), len(EXCEL_SAMPLE))


def compared_with_calamine(path, calamine):
    """Whether both readers open the file (failing at the first value they read apart)."""
    data = path.read_bytes()
    try:
        book = cx.Workbook.open(data)
        theirs = calamine.CalamineWorkbook.from_filelike(io.BytesIO(data))
    except (cx.XlsxError, calamine.CalamineError):
        return False
    compared = 0
    for name in book.sheet_names:
        used = book.used_range(name)
        if used is None or name not in theirs.sheet_names:
            continue
        rows = theirs.get_sheet_by_name(name).to_python(skip_empty_area=False)
        ours = book.values(name, "A1:" + used.split(":")[-1], dates=True)
        for r, row in enumerate(rows[: len(ours)]):
            for c, value in enumerate(row[: len(ours[r])]):
                mine = normalised(ours[r][c])
                if isinstance(value, (datetime.date, datetime.time, datetime.timedelta)) or value == "":
                    continue
                if isinstance(mine, tuple):
                    continue  # calamine reads errors as texts of its own
                assert mine == normalised(value), (path.name, name, r, c)
                compared += 1
    return compared > 0


# Of every 6th file, those both readers open and compare: 11 of 11 as this was written; four fifths of that at
# least.
CALAMINE_SAMPLE = corpus_files("calamine", 6)
LEAST_CALAMINE_FILES = 9


@pytest.mark.skipif(not CALAMINE_SAMPLE, reason="the corpus is absent")
def test_corpus_values_match_python_calamine():
    calamine = pytest.importorskip("python_calamine")
    compared = [path.name for path in CALAMINE_SAMPLE if compared_with_calamine(path, calamine)]
    assert len(compared) >= LEAST_CALAMINE_FILES, (len(compared), len(CALAMINE_SAMPLE))


LIBREOFFICE_SAVE = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "styles" / "bulk_round_trip.xlsx"


def test_what_we_wrote_reads_back_after_libreoffice_calculated_and_saved_it():
    # Written with set_values, set_style and set_number_format, then calculated and saved by LibreOffice
    # (tests/fixtures/styles/make_bulk_round_trip.py).
    book = cx.Workbook.open_path(LIBREOFFICE_SAVE)
    assert book.values("Data", dates=True) == [
        ["Item", "Amount", "When", "Note"],
        ["Tea", 2.5, datetime.datetime(2024, 2, 29), "007"],
        ["Cake", 4.0, datetime.datetime(2024, 3, 1, 18, 30), "=not a formula"],
        ["Milk", 1.25, None, True],
        ["Total", 7.75, None, None],
    ]
    assert book.formulas("Data", "B5") == [["SUM(B2:B4)"]]
    header = book.style("Data", "A1")
    assert (header["bold"], header["fill_color"], header["border"], header["border_style"],
            header["border_color"]) == (True, "#ddeeff", ("left", "top", "bottom"), "double", "#336699")
    assert book.style("Data", "D1")["border"] == ("top", "right", "bottom")
    assert book.style("Data", "B3")["border"] == "all" and book.style("Data", "B3")["border_style"] == "dashed"
    assert book.style("Data", "C2")["font_family"] == book.style("Data", "A2")["font_family"] == "Calibri"
    # LibreOffice writes the dashes of a date code escaped.
    assert book.number_format("Data", "B2") == "#,##0.00"
    assert book.number_format("Data", "C2").replace("\\", "") == "yyyy-mm-dd"
    assert book.number_format("Data", "C3").replace("\\", "") == "yyyy-mm-dd h:mm:ss"
