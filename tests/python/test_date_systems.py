"""The date functions work in the workbook's own date system: the same dates, stored in a 1900 and in a 1904
workbook, give the same answers (serials that are dates moved by the 1,462 days between the two epochs), and the
day names of the first serials follow the 1900 calendar's weekdays, as WEEKDAY counts them."""

import datetime
import io
import json
import pathlib

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
xlsxwriter = pytest.importorskip("xlsxwriter")

EPOCH_DAYS = 1462  # 1904-01-01 as a serial of the 1900 system
NOW = 45351.75  # 2024-02-29 18:00 as a 1900-system serial

# A1 2024-02-29, A2 2023-01-31 12:00, A3 2024-03-08 (a holiday), A4 the text of a date.
DATES = [datetime.datetime(2024, 2, 29), datetime.datetime(2023, 1, 31, 12), datetime.datetime(2024, 3, 8)]

# (formula, whether its value is a serial of the workbook's system)
CASES = [
    ("DATE(2024,2,29)", True),
    ("DATE(2024,14,0)", True),
    ('DATEVALUE("2024-02-29")', True),
    ('DATEVALUE("31 Jan 2023")', True),
    ('TIMEVALUE("2024-02-29 06:00")', False),
    ("YEAR(A1)", False), ("MONTH(A1)", False), ("DAY(A1)", False),
    ('YEAR("2024-02-29")', False),
    ("HOUR(A2)", False),
    ("WEEKDAY(A1)", False), ("WEEKDAY(A1,2)", False), ("WEEKDAY(A2,3)", False),
    ("WEEKNUM(A1)", False), ("WEEKNUM(A2,21)", False), ("ISOWEEKNUM(A1)", False),
    ("EDATE(A1,12)", True), ("EDATE(A2,-1)", True),
    ("EOMONTH(A1,1)", True), ("EOMONTH(A1,1)-A1", False), ("EOMONTH(A2,-13)", True),
    ("WORKDAY(A1,5)", True), ("WORKDAY(A1,5,A3)", True), ("WORKDAY(A1,-3)", True),
    ('WORKDAY.INTL(A1,4,"0000011",A3)', True), ("WORKDAY.INTL(A2,10,7)", True),
    ("NETWORKDAYS(A2,A1)", False), ("NETWORKDAYS(A1,A3+7,A3)", False),
    ('NETWORKDAYS.INTL(A2,A1,"1000001")', False), ("NETWORKDAYS.INTL(A1,A3,11,A3)", False),
    ('DATEDIF(A2,A1,"Y")', False), ('DATEDIF(A2,A1,"M")', False), ('DATEDIF(A2,A1,"MD")', False),
    ('DATEDIF(A2,A1,"YD")', False), ('DATEDIF(A2,A1,"D")', False),
    ("YEARFRAC(A2,A1)", False), ("YEARFRAC(A2,A1,1)", False), ("YEARFRAC(A1,A3,4)", False),
    ("DAYS(A1,A2)", False), ('DAYS("2024-02-29",A2)', False),
    ("TODAY()", True), ("NOW()", True),
    ('TEXT(A1,"yyyy-mm-dd dddd")', False), ('TEXT(DATE(2024,2,29),"d mmm yyyy ddd")', False),
    ('VALUE("2024-02-29")', True), ('VALUE("12:00")', False),
    ('COUNTIF(A1:A3,"2024-02-29")', False), ('COUNTIF(A1:A3,">=2024-02-29")', False),
    ('SUMIFS(B1:B3,A1:A3,"<2024-03-01")', False),
    ("A1=DATE(2024,2,29)", False),
]


def workbook(date_1904):
    out = io.BytesIO()
    book = xlsxwriter.Workbook(out, {"in_memory": True, "date_1904": date_1904})
    sheet = book.add_worksheet("Sheet")
    shown = book.add_format({"num_format": "yyyy-mm-dd hh:mm"})
    for row, when in enumerate(DATES):
        sheet.write_datetime(row, 0, when, shown)
        sheet.write_number(row, 1, row + 1)
    for row, (formula, _) in enumerate(CASES):
        sheet.write_formula(row, 3, "=" + formula)
    book.close()
    return out.getvalue()


def plain(value):
    return ("error", value.code) if isinstance(value, cx.CellError) else value


@pytest.fixture(scope="module")
def both_systems():
    return (cx.Workbook.open_recalculated(workbook(False), now_serial=NOW),
            cx.Workbook.open_recalculated(workbook(True), now_serial=NOW))


def test_the_stored_dates_differ_by_the_epochs():
    old, new = (cx.Workbook.open(workbook(flag)) for flag in (False, True))
    for row in range(1, len(DATES) + 1):
        assert old.value("Sheet", f"A{row}") - new.value("Sheet", f"A{row}") == EPOCH_DAYS


@pytest.mark.parametrize("row", range(len(CASES)), ids=[formula for formula, _ in CASES])
def test_the_same_dates_give_the_same_answers_in_either_system(both_systems, row):
    old, new = both_systems
    formula, is_serial = CASES[row]
    address = f"D{row + 1}"
    a, b = plain(old.value("Sheet", address)), plain(new.value("Sheet", address))
    assert not isinstance(a, tuple), (formula, a)
    if is_serial:
        assert b == pytest.approx(a - EPOCH_DAYS, abs=1e-9), formula
    else:
        assert b == a, formula


@pytest.mark.parametrize("formula, expected", [
    ("=DATE(2024,2,29)=A1", True),
    ("=YEAR(A1)", 2024.0),
    ("=WEEKDAY(A1)", 5.0),
    ("=EOMONTH(A1,1)-A1", 31.0),
    ('=TEXT(DATE(2024,2,29),"yyyy-mm-dd")', "2024-02-29"),
    ("=DATE(1904,1,1)", 0.0),
    ("=DATE(1903,12,31)", ("error", "#NUM!")),
    ("=YEAR(-1)", ("error", "#NUM!")),
    ("=WORKDAY(0,-1)", ("error", "#NUM!")),
    ('=DATEVALUE("1900-03-01")', ("error", "#VALUE!")),
    ("=TODAY()", NOW // 1 - EPOCH_DAYS),
], ids=["date equals stored", "year", "weekday", "month length", "text", "first day", "before the first day",
        "negative serial", "workday before the first day", "datevalue before the first day", "today"])
def test_a_1904_workbook_computes_its_own_serials(formula, expected):
    out = io.BytesIO()
    book = xlsxwriter.Workbook(out, {"in_memory": True, "date_1904": True})
    sheet = book.add_worksheet("Sheet")
    sheet.write_datetime("A1", datetime.datetime(2024, 2, 29))
    sheet.write_formula("B1", formula)
    book.close()
    opened = cx.Workbook.open_recalculated(out.getvalue(), now_serial=NOW)
    assert plain(opened.value("Sheet", "B1")) == expected
    typed = cx.Workbook.open(out.getvalue())
    typed.set("Sheet", "C1", formula, now_serial=NOW)
    assert plain(typed.value("Sheet", "C1")) == expected


CORPUS = pathlib.Path(__file__).resolve().parents[3] / "shared" / "corpus"
CORPUS_1904 = ["calamine/date_1904.xlsx", "excel/date_1904_02.xlsx"]


@pytest.mark.parametrize("name", CORPUS_1904)
def test_corpus_1904_dates_read_as_an_independent_reader_reads_them(name):
    path = CORPUS / name
    if not path.exists():
        pytest.skip("corpus absent")
    data = path.read_bytes()
    reference = openpyxl.load_workbook(io.BytesIO(data)).worksheets[0]
    assert reference.parent.epoch == datetime.datetime(1904, 1, 1)
    stored = cx.Workbook.open(data)
    book = cx.Workbook.open_recalculated(data)
    title = reference.title
    checked = 0
    for row in reference.iter_rows():
        for cell in row:
            if not isinstance(cell.value, datetime.datetime):
                continue
            address = cell.coordinate
            # Recalculation keeps every stored value.
            assert book.value(title, address) == stored.value(title, address)
            when = cell.value
            book.set(title, "Z1", f"=YEAR({address})*10000+MONTH({address})*100+DAY({address})")
            assert book.value(title, "Z1") == when.year * 10000 + when.month * 100 + when.day, address
            book.set(title, "Z2", f'=TEXT({address},"yyyy-mm-dd dddd")')
            assert book.value(title, "Z2") == when.strftime("%Y-%m-%d %A"), address
            book.set(title, "Z3", f"=DATE({when.year},{when.month},{when.day})=INT({address})")
            assert book.value(title, "Z3") is True, address
            checked += 1
    assert checked >= 2


# Day names of the first serials: serial 0 is a Saturday, 1 a Sunday, 60 (1900-02-29) a Wednesday and 61
# (1900-03-01) a Thursday, as WEEKDAY counts them, whatever asks for the name.
FIRST_SERIALS = [0, 1, 2, 6, 7, 59, 60, 61, 62, 45292]
DAY_NAMES = ["Saturday", "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday"]


def first_serials_book():
    out = io.BytesIO()
    book = xlsxwriter.Workbook(out, {"in_memory": True})
    sheet = book.add_worksheet("Sheet")
    named = book.add_format({"num_format": "dddd"})
    for row, serial in enumerate(FIRST_SERIALS):
        sheet.write_number(row, 0, serial, named)
        sheet.write_formula(row, 1, f'=TEXT(A{row + 1},"dddd")')
        sheet.write_formula(row, 2, f'=TEXT(A{row + 1},"ddd")')
        sheet.write_formula(row, 3, f"=WEEKDAY(A{row + 1})")
    book.close()
    return out.getvalue()


@pytest.mark.parametrize("row", range(len(FIRST_SERIALS)), ids=[str(s) for s in FIRST_SERIALS])
def test_day_names_agree_with_weekday(row):
    book = cx.Workbook.open_recalculated(first_serials_book())
    serial = FIRST_SERIALS[row]
    weekday = book.value("Sheet", f"D{row + 1}")
    assert weekday == serial % 7 or (weekday == 7 and serial % 7 == 0)
    name = DAY_NAMES[serial % 7]
    assert book.value("Sheet", f"B{row + 1}") == name
    assert book.value("Sheet", f"C{row + 1}") == name[:3]
    answer = json.loads(book.read_cells_json(json.dumps(
        {"ranges": [{"sheetId": "sheet:0", "range": {"kind": "a1", "a1": f"A{row + 1}"}}]})))
    assert answer["ranges"][0]["cells"][0][0]["displayText"] == name, answer


LIBREOFFICE_1904 = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "stored_results" / "date_1904_results.xlsx"


def libreoffice_formula_cells():
    sheet = openpyxl.load_workbook(LIBREOFFICE_1904)["Sheet"]
    return [(c.coordinate, c.value) for c in sheet["D"] if isinstance(c.value, str) and c.value.startswith("=")]


@pytest.mark.parametrize("address, formula", libreoffice_formula_cells(),
                         ids=[f for _, f in libreoffice_formula_cells()])
def test_a_1904_workbook_gives_what_libreoffice_calculated(address, formula):
    data = LIBREOFFICE_1904.read_bytes()
    stored = cx.Workbook.open(data).value("Sheet", address)
    ours = cx.Workbook.open_recalculated(data).value("Sheet", address)
    if isinstance(stored, float):
        assert ours == pytest.approx(stored, rel=1e-12), formula
    else:
        assert ours == stored, formula
