"""What a spreadsheet stored survives rounds of our own open, edit and save. A formula the engine cannot calculate
keeps its stored result, in the workbook and in the saved file, until an edit changes one of its inputs; from then on
a save stores it, and every formula reading it, without a result and marked to be calculated (`ca`), and asks for a
full calculation on load, so that no reader takes a stale value for a calculated one (openpyxl and LibreOffice read
those cells as having none). A formula the engine cannot read keeps the result its file stored through every save,
marked to be calculated, as do the formulas calculated from such results alone: nothing shows them wrong, and they
are the best there is. A file our save marked so is not read as one of placeholders: its other results stay.
A save asks for a full calculation only while some result is owed one.

The loan schedule's interest and principal call IPMT and PPMT, which the engine does not have; LibreOffice
calculated and stored them (tests/fixtures/stored_results/make_loan_schedule.py), and LibreOffice's own reading of
our save after an edit of the amount is stored beside it."""

import io
import json
import math
import pathlib
import re
import warnings
import zipfile

import pytest
from corpus_refusals import refused_for_cause

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
xlsxwriter = pytest.importorskip("xlsxwriter")

from test_export_freshness import plain, recalculated  # noqa: E402
from test_recalc_twins import without_full_calculation  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
CORPUS = ROOT.parent / "shared" / "corpus"
FIXTURES = ROOT / "tests" / "fixtures" / "stored_results"
LOAN = FIXTURES / "loan_schedule.xlsx"
LOAN_BY_LIBREOFFICE = FIXTURES / "loan_schedule_owed.xlsx"

SCHEDULE = range(6, 18)  # the schedule's rows
# What the amount B3 reaches: interest and principal (IPMT, PPMT), the balance and the interest share read them, and
# the totals of the first two.
OWED = {f"{col}{row}" for col in "CDEF" for row in SCHEDULE} | {"C18", "D18"}


def parts(data):
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        return {name: archive.read(name) for name in archive.namelist()}


def stored_values(data):
    """Every cell's stored value, as openpyxl reads the file's results: (sheet, A1) -> value."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        book = openpyxl.load_workbook(io.BytesIO(data), data_only=True)
    return {(ws.title, c.coordinate): c.value for ws in book.worksheets for c in ws._cells.values()
            if c.value is not None}


def load_request(data):
    """The workbook part's fullCalcOnLoad, or None."""
    found = re.search(rb'<calcPr\b[^>]*?\bfullCalcOnLoad="([^"]*)"', parts(data)["xl/workbook.xml"])
    return found.group(1).decode() if found else None


def marked(data, sheet="xl/worksheets/sheet1.xml"):
    """The cells whose formula is marked to be calculated, each with whether it still stores a result."""
    xml = parts(data)[sheet]
    out = {}
    for cell in re.finditer(rb'<c\b[^>]*\br="([A-Z]+[0-9]+)"[^>]*>(.*?)</c>', xml, re.S):
        if re.search(rb'<f\b[^>]*\bca="1"', cell.group(2)):
            out[cell.group(1).decode()] = b"<v" in cell.group(2)
    return out


def payment(rate, periods, amount):
    return rate * amount / (1 - (1 + rate) ** -periods)


def loan():
    return LOAN.read_bytes()


def edit_and_save(data, address, text):
    book = cx.Workbook.open(data)
    book.set("Loan", address, text)
    return book, book.save()


# --- the minimal case --------------------------------------------------------------------------------------------


def test_a_function_outside_the_library_keeps_its_stored_result_through_two_rounds():
    path = next(CORPUS.rglob("table35.xlsx"), None)
    if path is None:
        pytest.skip("corpus absent")
    book = cx.Workbook.open(path.read_bytes())
    sheet = book.sheet_names[0]
    assert book.formula(sheet, "F3") == "_xlfn.BASE(0,2)" and book.value(sheet, "F3") == 0
    book.set(sheet, "D3", "7")
    first = book.save()
    assert load_request(first) is None and marked(first) == {}
    again = cx.Workbook.open(first)
    mutation = again.set(sheet, "D4", "8")
    assert again.value(sheet, "F3") == 0 and list(mutation.limited) == []
    second = again.save()
    assert cx.Workbook.open(second).value(sheet, "F3") == 0
    assert stored_values(second)[(sheet, "F3")] == 0 and load_request(second) is None


def test_a_save_that_owes_some_results_keeps_every_other_through_later_rounds():
    """A file our save marked is ours: only its marked cells and their readers are owed, so a later edit elsewhere
    recalculates nothing else, and a result its spreadsheet stored (A2 holds 999, not A1*2) stays, round after
    round, in the workbook and in the file."""
    from test_operator_chains import one_sheet

    data = one_sheet([("A1", None, 1), ("A2", "A1*2", 999), ("B1", "NOSUCH(D1)", 3), ("B2", "B1+1", 4),
                      ("C1", None, 5), ("D1", None, 1)])
    book = cx.Workbook.open(data)
    assert sorted(book.set(0, "D1", "2").limited) == ["B1", "B2"]
    data = book.save()
    for round_number in range(3):
        assert load_request(data) == "1" and marked(data) == {"B1": False, "B2": False}, round_number
        assert stored_values(data)[("Sheet1", "A2")] == 999, round_number
        book = cx.Workbook.open(data)
        mutation = book.set(0, "C1", str(round_number))
        assert list(mutation.changed) == [] and list(mutation.limited) == [], round_number
        assert book.value(0, "A2") == 999 and book.value(0, "B2") is None, round_number
        data = book.save()
    # An edit that reaches the owed cells calculates them as any edit does.
    book = cx.Workbook.open(data)
    assert sorted(book.set(0, "D1", "5").limited) == ["B1", "B2"] and book.value(0, "A2") == 999


# --- rounds over the loan schedule -------------------------------------------------------------------------------


def test_rounds_of_edits_nothing_reads_keep_every_stored_value():
    data = loan()
    expected = stored_values(data)
    for note in ("first", "second", "third"):
        book, data = edit_and_save(data, "E1", note)
        expected[("Loan", "E1")] = note
        expected[("Loan", "G1")] = note + "!"  # the one formula reading the note, calculated
        assert stored_values(data) == expected, note
        assert load_request(data) is None and marked(data) == {}, note
        assert book.value("Loan", "C6") == 125 and book.value("Loan", "H1") == 500


def test_results_an_edit_leaves_stale_are_saved_as_owed_and_stay_owed_through_later_rounds():
    data = loan()
    before = stored_values(data)
    book, data = edit_and_save(data, "B3", "30000")
    # In the workbook they keep their last value and are listed as limited.
    assert book.value("Loan", "C6") == 125 and book.last_calculation().limited == len(OWED)
    new_payment = payment(0.005, 12, 30000)
    for round_name in ("edited", "reopened", "reopened again"):
        values = stored_values(data)
        assert load_request(data) == "1", round_name
        assert marked(data) == {a1: False for a1 in OWED}, round_name
        for (sheet, a1), value in before.items():
            if a1 in OWED:
                assert (sheet, a1) not in values, (round_name, a1)
            elif a1 == "B3":
                assert values[(sheet, a1)] == 30000
            elif re.fullmatch(r"B(6|7|8|9|1[0-7])", a1):
                assert math.isclose(values[(sheet, a1)], new_payment, rel_tol=1e-12), (round_name, a1)
            elif a1 == "B18":
                assert math.isclose(values[(sheet, a1)], 12 * new_payment, rel_tol=1e-12), round_name
            elif a1 not in ("E1", "G1"):
                assert values[(sheet, a1)] == value, (round_name, a1)
        # What the file stored for the interest on another amount is no placeholder, though the file asks for a
        # full calculation: it stays, and so does what reads it.
        # The owed cells stay owed, without a value, and an edit that does not reach them calculates nothing.
        opened = cx.Workbook.open(data)
        assert opened.value("Loan", "H1") == 500 and opened.value("Loan", "H2") == 1000, round_name
        mutation = opened.set("Loan", "E1", round_name)
        assert opened.value("Loan", "H1") == 500 and opened.value("Loan", "H2") == 1000, round_name
        assert list(mutation.limited) == [] and list(mutation.changed) == ["G1"], round_name
        assert all(opened.value("Loan", a1) is None for a1 in OWED), round_name
        data = opened.save()


def test_libreoffice_calculates_what_our_save_leaves_owed():
    """LibreOffice trusts a stored result even where the file asks for a full calculation: only a result left out
    is calculated, so a stale one must not be stored. Its reading of our save, made by the fixture's script, holds
    the new amount's schedule in every owed cell."""
    values = stored_values(LOAN_BY_LIBREOFFICE.read_bytes())
    rate, periods, amount = 0.005, 12, 30000
    balance = amount
    for row in SCHEDULE:
        interest = balance * rate
        principal = payment(rate, periods, amount) - interest
        balance -= principal
        assert math.isclose(values[("Loan", f"C{row}")], interest, rel_tol=1e-9), row
        assert math.isclose(values[("Loan", f"D{row}")], principal, rel_tol=1e-9), row
        assert math.isclose(values[("Loan", f"E{row}")], balance, rel_tol=1e-9, abs_tol=1e-6), row
    assert math.isclose(values[("Loan", "D18")], amount, rel_tol=1e-9)
    # The save LibreOffice read is the one this library makes today.
    _, ours = edit_and_save(loan(), "B3", "30000")
    assert set(marked(ours)) == OWED


# --- when a save asks for a full calculation ---------------------------------------------------------------------


def by_xlsxwriter(unknown=False, stored=0):
    """A1 = 3, B1 = A1*2 and, with `unknown`, C1 a function outside the library; the writer stores 0 for each (or
    `stored` for B1) and asks for a full calculation on load."""
    out = io.BytesIO()
    book = xlsxwriter.Workbook(out, {"in_memory": True})
    sheet = book.add_worksheet("Sheet")
    sheet.write_number("A1", 3)
    sheet.write_formula("B1", "=A1*2", None, stored)
    if unknown:
        sheet.write_formula("C1", "=_xlfn.BASE(A1,2)")
    book.close()
    return out.getvalue()


def first_edit(data):
    book = cx.Workbook.open(data)
    book.set("Sheet", "D1", "1")
    return book


def kept_result_edited(data):
    book = cx.Workbook.open(data)
    book.set("Sheet", "A1", "4")
    return book


# (id, the workbook, how it is reached, the save's fullCalcOnLoad, the cells it marks, B1 and C1 opened again)
STATES = [
    ("plain open of placeholders: the file as it is", by_xlsxwriter(), plain, "1", {}, 0, None),
    ("plain open of calculated results: the file as it is", without_full_calculation(by_xlsxwriter()), plain, None, {},
     0, None),
    ("open_recalculated", by_xlsxwriter(), cx.Workbook.open_recalculated, None, {}, 6, None),
    ("open_recalculated of results already right: the file as it is", by_xlsxwriter(stored=6),
     cx.Workbook.open_recalculated, "1", {}, 6, None),
    ("recalculate() after a plain open", by_xlsxwriter(), recalculated, None, {}, 6, None),
    ("the first edit of placeholders", by_xlsxwriter(), first_edit, None, {}, 6, None),
    ("an edit of calculated results", without_full_calculation(by_xlsxwriter()), first_edit, None, {}, 0, None),
    ("a function outside the library with only a placeholder", by_xlsxwriter(True), cx.Workbook.open_recalculated,
     "1", {"C1": False}, 6, None),
    ("a kept result whose input an edit changed", without_full_calculation(by_xlsxwriter(True)), kept_result_edited,
     "1",
     {"C1": False}, 8, None),
    ("a kept result no edit reached", without_full_calculation(by_xlsxwriter(True)), first_edit, None, {}, 0, 0),
]


@pytest.mark.parametrize("data, reach, asked, cells, b1, c1", [s[1:] for s in STATES], ids=[s[0] for s in STATES])
def test_a_save_asks_for_a_full_calculation_only_while_one_is_owed(data, reach, asked, cells, b1, c1):
    saved = reach(data).save()
    assert load_request(saved) == asked
    assert marked(saved) == cells
    # Our next round reads the save as what it is: a result owed a calculation is none, every other is kept.
    again = cx.Workbook.open(saved)
    assert again.value("Sheet", "B1") == b1
    assert again.value("Sheet", "C1") == c1


def test_corpus_requests_for_a_full_calculation_go_once_every_result_is_calculated():
    """Every corpus file that asks for a full calculation on load, opened with open_recalculated and saved: the
    request stays only while a result is owed one, or where every cell and result came out as the file stored it,
    whose save is the file as it was, byte for byte."""
    if not CORPUS.is_dir():
        pytest.skip("corpus absent")
    asking = as_read = 0
    for path in sorted(CORPUS.rglob("*.xlsx")):
        data = path.read_bytes()
        try:
            if load_request(data) != "1":
                continue
            book = cx.Workbook.open_recalculated(data)
        except (zipfile.BadZipFile, KeyError, cx.XlsxError, cx.ParseError):
            continue
        asking += 1
        saved = book.save()
        if saved == data:
            as_read += 1
        else:
            assert load_request(saved) == ("1" if book.last_calculation().limited else None), path.name
    assert asking > as_read >= 24


def test_unreadable_formulas_and_their_readers_keep_their_results_where_stale_ones_are_left_out():
    """B1 reads another workbook, which the parser does not, and nothing of this one; C1 is calculated from it
    alone. D1 calls a function outside the library on A1, which each round edits, and E1 reads D1. Every round
    saves B1 and C1 with their results as the file had them, unmarked, since no edit reaches them; D1 and E1
    without, marked."""
    from test_operator_chains import one_sheet

    data = one_sheet([("A1", None, 1), ("B1", "[1]Data!A1", 7), ("C1", "B1*2", 14), ("D1", "NOSUCH(A1)", 3),
                      ("E1", "D1+1", 4)])
    for round_number in range(3):
        book = cx.Workbook.open(data)
        assert sorted(book.set(0, "A1", str(round_number + 2)).limited) == ["D1", "E1"]
        data = book.save()
        assert load_request(data) == "1", round_number
        assert marked(data) == {"D1": False, "E1": False}, round_number
        values = stored_values(data)
        assert (values[("Sheet1", "B1")], values[("Sheet1", "C1")]) == (7, 14), round_number
        assert ("Sheet1", "D1") not in values and ("Sheet1", "E1") not in values, round_number


# --- the clock -------------------------------------------------------------------------------------------------


def dated_sheet():
    """Dates a spreadsheet stored: A1 TODAY(), A2 NOW(), A3 one day after A1, A4 TODAY() behind an error test."""
    from test_operator_chains import one_sheet

    return one_sheet([("A1", "TODAY()", 45000), ("A2", "NOW()", 45000.5), ("A3", "A1+1", 45001),
                      ("A4", 'IFERROR(TODAY(),"none")', 45000), ("C1", None, 5)])


# (id, now_serial of the edit, what openpyxl reads in A1:A4 and B1, the cells marked (with a result kept), asked)
CLOCK_CASES = [
    ("without a clock the stored dates stay, owed", None, [45000, 45000.5, 45001, 45000, None],
     {"A1": True, "A2": True, "A3": True, "A4": True, "B1": False}, "1"),
    ("a clock calculates them", 46000.25, [46000, 46000.25, 46001, 46000, 46000], {}, None),
]


@pytest.mark.parametrize("now, read, cells, asked", [c[1:] for c in CLOCK_CASES], ids=[c[0] for c in CLOCK_CASES])
def test_dates_of_the_clock_through_edits_and_saves(now, read, cells, asked):
    """An edit recalculates NOW() and TODAY() wherever they stand; without a clock a result the file stored is kept
    (and what is calculated from it alone), and one with none to keep (a typed B1) is saved without a result: the
    save marks them owed and asks for a full calculation, and never stores the error they show for want of a clock.
    openpyxl reads the file's dates back, or the clock's."""
    data = dated_sheet()
    for round_number in range(2):
        book = cx.Workbook.open(data)
        book.set(0, "C1", str(round_number), now_serial=now)
        if round_number == 0:
            book.set(0, "B1", "=TODAY()", now_serial=now)
        data = book.save()
        values = stored_values(data)
        assert [values.get(("Sheet1", a1)) for a1 in ("A1", "A2", "A3", "A4", "B1")] == read, round_number
        assert marked(data) == cells and load_request(data) == asked, round_number
        assert b't="e"' not in parts(data)["xl/worksheets/sheet1.xml"], round_number


# --- the corpus --------------------------------------------------------------------------------------------------


def formula_files():
    if not CORPUS.is_dir():
        return []
    found = []
    for path in sorted(CORPUS.rglob("*.xlsx")):
        try:
            with zipfile.ZipFile(path) as archive:
                if any(re.search(rb"<f[ >]", archive.read(n)) for n in archive.namelist()
                       if n.startswith("xl/worksheets/") and n.endswith(".xml")):
                    found.append(path)
        except (zipfile.BadZipFile, OSError, KeyError, RuntimeError):
            continue
    return found


VOLATILE = re.compile(r"\b(NOW|TODAY|RAND|RANDBETWEEN|OFFSET|INDIRECT|CELL|INFO)\(", re.I)
EVERY_CELL = json.dumps({"includeHiddenSheets": True, "includeHiddenRows": True, "includeHiddenColumns": True,
                         "maxCells": 1000000})


def cell_values(book):
    """Every cell's value, formula and formula result, by its export id, from the structured export."""
    content = json.loads(book.export_structured_json(EVERY_CELL))["content"]
    assert not content["truncated"]
    return {cell["id"]: (cell["value"], cell["formula"], cell["formulaResult"])
            for sheet in content["sheets"] for cell in sheet["cells"]}


@pytest.mark.parametrize("path", formula_files(), ids=lambda p: p.name)
def test_corpus_formulas_keep_their_stored_results_through_three_rounds(path):
    """Over the corpus files with formulas (those calling functions outside the library among them): an edit no
    formula reads, saved and opened again, three times, leaves every cell's value as the file stored it, the formulas
    the engine lists as limited included: it cannot tell what one it cannot read reads, so every edit may reach it
    and the save asks for it to be calculated, but its stored result is the best there is and is kept. Where the
    file's results are placeholders, the first edit calculates them and the later rounds keep those. In a file its
    spreadsheet calculated, every result it stored is still stored after the third round, as openpyxl reads the
    files, but for those an edit's recalculation changed (volatile formulas and what reads them) and those left
    owed a calculation."""
    data = path.read_bytes()
    try:
        book = cx.Workbook.open(data)
    except cx.ParseError as error:
        refused_for_cause(data, error)
        return
    first = book.sheet_names[0]
    edited = "s0!XFD1048576"
    calculated = load_request(data) != "1"
    expected = cell_values(book) if calculated else None
    stored = {}
    if calculated:
        try:
            stored = stored_values(data)
        except TypeError:  # a file openpyxl itself cannot read (pivots.xlsx)
            stored = {}
    recalculated = set()  # export ids whose value an edit's recalculation changed, or that were owed
    for round_number in range(3):
        before = cell_values(book)
        book.set(first, "XFD1048576", str(round_number))
        after = cell_values(book)
        owed = {key for key, (_, _, result) in after.items() if result == "limited"}
        recalculated |= owed | {key for key, value in after.items() if key not in before or before[key][0] != value[0]}
        data = book.save()
        assert (load_request(data) == "1") == bool(owed), round_number
        book = cx.Workbook.open(data)
        values = cell_values(book)
        values.pop(edited)
        if expected is None:  # the placeholders the first edit calculated
            expected = {key: value for key, value in values.items() if key not in owed}
        for key, (value, formula, _) in expected.items():
            if formula is None or not VOLATILE.search(formula):
                assert values[key][:2] == (value, formula), (round_number, key)
    # The file's own results, as a reader that takes them as stored reads them.
    if not stored:
        return
    final = stored_values(data)
    names = book.sheet_names
    kept = {(title, a1): value for (title, a1), value in stored.items()
            if f"s{names.index(title)}!{a1}" not in recalculated}
    assert {key: final.get(key) for key in kept} == kept


def test_the_corpus_holds_functions_outside_the_library():
    """The round trip above meets what it is for: formulas the engine cannot calculate, in these files."""
    names = {path.name for path in formula_files()}
    if not names:
        pytest.skip("corpus absent")
    assert {"table35.xlsx", "table36.xlsx", "errors.xlsx"} <= names
