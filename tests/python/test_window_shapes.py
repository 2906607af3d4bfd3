"""Formulas filled down a column over windows of it: COUNTIF of each row's own key over the rows above (the
occurrence number), to a fixed last row and over windows sliding a row apart, and MAX, MIN, COUNT, COUNTA and SUM
down to a fixed last row or sliding (COUNT over two widths taking turns), SUM and AVERAGE of whole numbers down to a fixed last row, SUM and AVERAGE
sliding, COUNT, COUNTA, SUM, AVERAGE, MAX, MIN, STDEV.S and VAR.S running from a fixed first row (two first rows of
one column taking turns), and MAX, MIN and COUNT over windows two columns wide. The windows hold numbers, texts, blanks, errors and truth values; each value
equals Python's own computation of the window and nothing is cut; after random edits every formula equals
open_recalculated of the save, on one thread and on four, also for running windows over a column an array spills
into whose length the edits change, and running folds kept from one edit to the next follow an edit made while no
formula stands. Windows written INDEX(r,n):INDEX(r,m) (rolling SLOPE, SUM, AVERAGE and COUNT, their positions from
ROW() or a helper column) equal the same windows written as ranges, and after random edits inside and outside them,
of their positions and of their range's cells, and rows inserted and deleted, equal open_recalculated of the save,
from a plain open and from open_recalculated, on one thread and on four. (The 20,000-row sheets run in
bench/running_windows_peer.py, the rolling INDEX windows in bench/rolling_index_windows_peer.py.)"""
import io
import math
import random

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")
from fresh_calculation import check_edits_against_fresh_calculation, plain, without_full_calculation  # noqa: E402

ROWS, WIDTH = 400, 80
END = ROWS + 1
SHEET = "W"


def window(kind, column, r):
    if kind == "run":
        return f"${column}$2:{column}{r}"
    if kind == "end":
        return f"{column}{r}:${column}${END}"
    return f"{column}{r}:{column}{r + WIDTH - 1}"


# Column letter, formula of row r.
SHAPES = [("D", lambda r: f"COUNTIF({window('run', 'A', r)},A{r})"),
          ("E", lambda r: f"COUNTIF({window('end', 'A', r)},A{r})"),
          ("F", lambda r: f"COUNTIF({window('slide', 'A', r)},A{r})"),
          ("G", lambda r: f"MAX({window('end', 'C', r)})"),
          ("H", lambda r: f"MIN({window('end', 'C', r)})"),
          ("I", lambda r: f"COUNT({window('end', 'C', r)})"),
          ("J", lambda r: f"COUNTA({window('end', 'C', r)})"),
          ("K", lambda r: f"MAX({window('slide', 'C', r)})"),
          ("L", lambda r: f"COUNT({window('slide', 'C', r)})"),
          ("M", lambda r: f"SUM({window('end', 'C', r)})"),
          ("N", lambda r: f"SUM({window('end', 'B', r)})"),
          ("O", lambda r: f"AVERAGE({window('end', 'B', r)})"),
          ("P", lambda r: f"COUNT({window('run', 'C', r)})"),
          ("Q", lambda r: f"SUM({window('run', 'C', r)})"),
          ("R", lambda r: f"AVERAGE({window('run', 'C', r)})"),
          ("S", lambda r: f"MAX({window('run', 'C', r)})"),
          ("T", lambda r: f"MIN({window('run', 'C', r)})"),
          ("U", lambda r: f"STDEV.S({window('run', 'C', r)})"),
          ("V", lambda r: f"VAR.S({window('run', 'C', r)})"),
          ("W", lambda r: f"SUM({window('slide', 'C', r)})"),
          ("X", lambda r: f"AVERAGE({window('slide', 'C', r)})"),
          # Running windows of the same column from another first row, evaluated in turns with those above.
          ("Y", lambda r: f"COUNT($C$3:C{r + 1})"),
          # A running window over formulas stored in the same recalculation.
          ("Z", lambda r: f"SUM($Q$2:Q{r})"),
          ("AA", lambda r: f"MIN({window('slide', 'C', r)})"),
          ("AB", lambda r: f"COUNTA({window('slide', 'C', r)})"),
          ("AC", lambda r: f"COUNTA({window('run', 'C', r)})"),
          # Windows two columns wide, read row by row.
          ("AD", lambda r: f"MAX(B{r}:C{r + WIDTH - 1})"),
          ("AE", lambda r: f"MIN(B{r}:C{r + WIDTH - 1})"),
          ("AF", lambda r: f"COUNT($B$2:C{r})"),
          # Counts of a second, narrower window sliding down the same column, taking turns with those above.
          ("AG", lambda r: f"COUNT(C{r}:C{r + WIDTH // 2 - 1})")]


def column_index(letters):
    index = 0
    for letter in letters:
        index = index * 26 + ord(letter) - 64
    return index - 1


def key_value(rng):
    kind = rng.random()
    if kind < 0.75:
        key = f"k{rng.randrange(9)}"
        return key.upper() if rng.random() < 0.2 else key
    if kind < 0.88:
        return float(rng.randrange(4))
    if kind < 0.93:
        return rng.random() < 0.5
    if kind < 0.96:
        return "=NA()"
    return None


def number_value(rng, errors, whole=False):
    kind = rng.random()
    if kind < 0.8:
        if whole:
            return rng.choice([float(rng.randrange(-10**6, 10**6)), -0.0, 0.0])
        return rng.choice([round(rng.gauss(50, 20), 2), 0.0, -0.0, float(rng.randrange(-3, 3))])
    if kind < 0.88:
        return "text"
    if kind < 0.94:
        return rng.random() < 0.5
    if kind < 0.94 + errors:
        return "=1/0"
    return None


def data(seed, errors=0.0):
    """Keys, numbers and whole numbers (whose sums are exact in any order) of the rows."""
    rng = random.Random(seed)
    return ([key_value(rng) for _ in range(ROWS)], [number_value(rng, errors) for _ in range(ROWS)],
            [number_value(rng, errors, whole=True) for _ in range(ROWS)])


def write(ws, row, col, value):
    if value is None:
        return
    if isinstance(value, bool):
        ws.write_boolean(row, col, value)
    elif isinstance(value, float):
        ws.write_number(row, col, value)
    elif value.startswith("="):
        ws.write_formula(row, col, value, None, 0)
    else:
        ws.write_string(row, col, value)


def workbook(keys, numbers, wholes):
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True})
    ws = wb.add_worksheet(SHEET)
    for i, (key, number, whole) in enumerate(zip(keys, numbers, wholes)):
        r = i + 2
        write(ws, r - 1, 0, key)
        write(ws, r - 1, 1, whole)
        write(ws, r - 1, 2, number)
        for column, formula in SHAPES:
            ws.write_formula(r - 1, column_index(column), "=" + formula(r), None, 0)
    wb.close()
    return out.getvalue()



def same_key(cell, key):
    """COUNTIF's equality of a cell with a row's own key, for the keys written here."""
    if isinstance(key, bool) or isinstance(cell, bool):
        return isinstance(key, bool) and isinstance(cell, bool) and key == cell
    if isinstance(key, str):
        return isinstance(cell, str) and cell.lower() == key.lower()
    return isinstance(cell, float) and cell == key


def expected(column, r, keys, numbers, wholes):
    """Python's value of the formula of `column` in row r, or None where it is not worked out here."""
    lo = r - 2  # the row's own position
    if column in "DEF":
        key = keys[lo]
        if key is None or key == "=NA()":
            return None
        first, last = (0, lo + 1) if column == "D" else (lo, ROWS if column == "E" else min(ROWS, lo + WIDTH))
        return float(sum(1 for cell in keys[first:last] if same_key(cell, key)))
    if column in ("U", "V", "Z"):
        return None  # compared with a fresh calculation alone
    if len(column) == 2:
        return expected_wide(column, lo, numbers, wholes)
    first, last = lo, min(ROWS, lo + WIDTH) if column in "KLWX" else ROWS
    if column in "PQRST":
        first, last = 0, lo + 1
    elif column == "Y":
        first, last = 1, lo + 2
    cells = (wholes if column in "NO" else numbers)[first:last]
    values = [c for c in cells if isinstance(c, float)]
    if column in "ILPY":
        return float(len(values))
    if column == "J":
        return float(sum(1 for c in cells if c is not None))
    if "=1/0" in cells:
        return ("error", "#DIV/0!")
    if column in "MNOQRWX" and values:
        total = -0.0
        for x in values:
            total += x
        # A formula's result of -0 is stored as 0.
        return (total / len(values) if column in "ORX" else total) + 0.0
    if column in "ORX":
        return ("error", "#DIV/0!")
    if not values:
        return 0.0
    return (max if column in "GKS" else min)(values) + 0.0


def extreme(cells, largest):
    """MAX or MIN of cells read in order: the first error, else the numbers' extreme (0 without any)."""
    for c in cells:
        if c == "=1/0":
            return ("error", "#DIV/0!")
    values = [c for c in cells if isinstance(c, float)]
    return (max if largest else min)(values) + 0.0 if values else 0.0


def expected_wide(column, lo, numbers, wholes):
    """The two-letter columns' values: windows of C sliding or running, and of B and C read row by row."""
    if column in ("AA", "AB"):
        cells = numbers[lo:min(ROWS, lo + WIDTH)]
    elif column == "AG":
        return float(sum(1 for c in numbers[lo:min(ROWS, lo + WIDTH // 2)] if isinstance(c, float)))
    elif column == "AC":
        cells = numbers[:lo + 1]
    else:
        last = lo + 1 if column == "AF" else min(ROWS, lo + WIDTH)
        first = 0 if column == "AF" else lo
        cells = [c for i in range(first, last) for c in (wholes[i], numbers[i])]
    if column in ("AB", "AC"):
        return float(sum(1 for c in cells if c is not None))
    if column == "AF":
        return float(sum(1 for c in cells if isinstance(c, float)))
    return extreme(cells, column in ("AD",))


def test_windows_equal_python_and_nothing_is_cut():
    keys, numbers, wholes = data(1)
    book = cx.Workbook.open_recalculated(workbook(keys, numbers, wholes))
    assert book.last_calculation().limited == 0
    checked = 0
    for r in range(2, END + 1):
        for column, _ in SHAPES:
            want = expected(column, r, keys, numbers, wholes)
            if want is None:
                continue
            got = plain(book.value(SHEET, f"{column}{r}"))
            assert got == want, (column, r, got, want)
            if isinstance(want, float) and want == 0:
                assert math.copysign(1, got) == math.copysign(1, want), (column, r)
            checked += 1
    assert checked > 25 * ROWS
    # An error in the window is the extremes' answer above it, and not below it.
    book.set(SHEET, "C200", "=NA()")
    assert plain(book.value(SHEET, "G150")) == ("error", "#N/A")
    assert plain(book.value(SHEET, "K150")) == ("error", "#N/A")
    assert book.value(SHEET, "H201") == min(x for x in numbers[199:] if isinstance(x, float))


def random_key_or_number(rng, column):
    if column == "A":
        value = key_value(rng)
    else:
        value = number_value(rng, 0.05, whole=column == "B")
    if value is None:
        return ""
    if isinstance(value, bool):
        return "TRUE" if value else "FALSE"
    return repr(value) if isinstance(value, float) else value


@pytest.mark.parametrize("threads", ["1", "4"])
def test_random_edits_equal_a_fresh_calculation(threads, monkeypatch):
    monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
    rng = random.Random(int(threads))
    book = cx.Workbook.open_recalculated(workbook(*data(2, errors=0.02)))
    cells = [f"{column}{r}" for r in range(2, END + 1) for column, _ in SHAPES]
    edits = [("A2", "k1"), ("A300", "K1"), ("A5", ""), ("C7", "=NA()"), ("C399", "-0"), ("C7", "12.5"),
             ("A401", "3"), ("B9", "0.5"), ("B300", "-0"), ("B9", "4"), ("B20", "9007199254000001"),
             ("B20", "7"),
             # A window's extreme and counts moved by the edit: a new largest, a new smallest, gone again.
             ("C150", "1e9"), ("C151", "-1e9"), ("C150", "TRUE"), ("C151", ""), ("B152", "=NA()")]
    for _ in range(5):
        column = rng.choice("ABC")
        edits.append((f"{column}{rng.randint(2, END)}", random_key_or_number(rng, column)))
    check_edits_against_fresh_calculation(book, SHEET, edits, cells)


@pytest.mark.parametrize("threads", ["1", "4"])
def test_running_windows_over_a_spill_that_grows_and_shrinks(threads, monkeypatch):
    """Running windows read a column an array spills into, beside running windows of plain numbers: an edit that
    lengthens or shortens the array inserts and removes cells in the same recalculation, before the windows below
    read them, and every window equals a fresh calculation of the save."""
    monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
    rows = 160
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True})
    ws = wb.add_worksheet(SHEET)
    ws.write_number(0, 1, 90)
    ws.write_dynamic_array_formula(1, 4, 1, 4, "=SEQUENCE($B$1,1,5,-0.25)")
    rng = random.Random(7)
    for r in range(2, rows + 2):
        ws.write_number(r - 1, 2, round(rng.gauss(10, 4), 2))
        for col, formula in ((5, f"COUNT($E$2:E{r})"), (6, f"SUM($E$2:E{r})"), (7, f"MAX($E$2:E{r})"),
                             (8, f"COUNT($C$2:C{r})"), (9, f"MIN($E$2:E{r})"), (10, f"COUNTA($E$2:E{r})")):
            ws.write_formula(r - 1, col, "=" + formula, None, 0)
    wb.close()
    book = cx.Workbook.open_recalculated(out.getvalue())
    assert book.value(SHEET, "F150") == 90 and book.value(SHEET, "H150") == 5
    cells = [f"{column}{r}" for r in range(2, rows + 2) for column in "EFGHIJK"]
    edits = [("B1", "140"), ("C100", "=NA()"), ("B1", "30"), ("C5", "-0"), ("B1", "150"), ("C3", ""),
             ("B1", "0"), ("B1", "120")]
    for _ in range(4):
        edits.append(("B1", str(rng.randint(1, rows))) if rng.random() < 0.5
                     else (f"C{rng.randint(2, rows + 1)}", random_key_or_number(rng, "C")))
    check_edits_against_fresh_calculation(book, SHEET, edits, cells)


def test_running_folds_kept_across_edits_follow_edits_made_while_no_formula_stands():
    """Running sums keep their folds for the next edit; every formula removed, a value under them edited, and a
    running sum written again: it reads the value as edited."""
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True})
    ws = wb.add_worksheet(SHEET)
    for r in range(2, 202):
        ws.write_number(r - 1, 2, float(r))
        ws.write_formula(r - 1, 3, f"=SUM($C$2:C{r})", None, 0)
    wb.close()
    book = cx.Workbook.open_recalculated(out.getvalue())
    book.set(SHEET, "C150", "1000")
    assert book.value(SHEET, "D201") == sum(range(2, 202)) - 150 + 1000
    book.set_many(SHEET, [(f"D{r}", "") for r in range(2, 202)])
    book.set(SHEET, "C5", "-1000")
    book.set(SHEET, "D180", "=SUM($C$2:C180)")
    assert book.value(SHEET, "D180") == sum(range(2, 181)) - 150 + 1000 - 5 - 1000


# Windows of twelve rows written INDEX(r,n):INDEX(r,m) over one range r: ending at their own row through ROW(),
# from a helper column of first positions (which edits move, past the range too), over two columns (SLOPE), beside
# the same windows written as plain ranges.
SPAN = 12


def index_window_book(rows):
    end = rows + 1
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True})
    ws = wb.add_worksheet(SHEET)
    rng = random.Random(rows)

    def within(column, first, last):
        whole = f"${column}$2:${column}${end}"
        return f"INDEX({whole},{first}):INDEX({whole},{last})"

    for r in range(2, end + 1):
        ws.write_number(r - 1, 0, float(r))
        write(ws, r - 1, 1, f"=A{r}/2" if r % 17 == 0 else number_value(rng, 0.02))
        ws.write_number(r - 1, 2, float(max(1, r - SPAN)))
        if r <= SPAN:
            continue
        formulas = [f"SLOPE({within('B', f'ROW()-{SPAN}', 'ROW()-1')},{within('A', f'ROW()-{SPAN}', 'ROW()-1')})",
                    f"SUM({within('B', f'C{r}', f'C{r}+{SPAN - 1}')})",
                    f"AVERAGE({within('B', f'C{r}', f'C{r}+{SPAN - 1}')})",
                    f"COUNT({within('B', f'C{r}+{SPAN - 1}', f'C{r}')})",
                    f"SLOPE(B{r - SPAN + 1}:B{r},A{r - SPAN + 1}:A{r})",
                    f"SUM(B{r - SPAN + 1}:B{r})",
                    # A running window of the windows' sums, stored in the same recalculation.
                    f"MAX({within('E', 1, f'ROW()-{SPAN}')})"]
        for k, text in enumerate(formulas):
            ws.write_formula(r - 1, 3 + k, "=" + text, None, 0)
    wb.close()
    return out.getvalue()


INDEX_WINDOW_COLUMNS = "ABCDEFGHIJ"


def random_window_step(book, rng, rows):
    """An edit of a y inside or outside windows, of an x, of a first position (inside the range, past it, a text),
    a row inserted or deleted inside the range or below it: a note of it."""
    roll = rng.random()
    if roll < 0.45:
        address = f"B{rng.randint(2, rows + 1)}"
        text = random_key_or_number(rng, "C")
    elif roll < 0.55:
        address, text = f"A{rng.randint(2, rows + 1)}", repr(float(rng.randint(-50, 50)))
    elif roll < 0.8:
        address = f"C{rng.randint(SPAN + 1, rows + 1)}"
        text = rng.choice([str(rng.randint(1, rows)), str(rows - 3), "0", str(rows + 4), "x", "", "2.5"])
    elif roll < 0.9:
        row = rng.randint(3, rows + 3)
        book.insert_rows(SHEET, row, rng.randint(1, 2))
        return f"insert at {row}"
    else:
        row = rng.randint(3, rows)
        book.delete_rows(SHEET, row)
        return f"delete {row}"
    book.set(SHEET, address, text)
    return f"set {address} {text}"


@pytest.mark.parametrize("threads", ["1", "4"])
@pytest.mark.parametrize("opened", ["plain", "recalculated"])
def test_index_windows_follow_random_edits(threads, opened, monkeypatch):
    """Every step's values equal open_recalculated of the save: an edit inside a window, outside it, of its
    positions, of its range's cells, and rows inserted and deleted, which reshape the range."""
    monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
    rows = 60
    data = index_window_book(rows)
    fresh = cx.Workbook.open_recalculated(data)
    # The windows equal the same windows written as ranges.
    for r in range(SPAN + 1, rows + 2):
        assert plain(fresh.value(SHEET, f"D{r}")) == plain(fresh.value(SHEET, f"H{r}")), r
        assert plain(fresh.value(SHEET, f"E{r}")) == plain(fresh.value(SHEET, f"I{r}")), r
    book = fresh if opened == "recalculated" else cx.Workbook.open(without_full_calculation(fresh.save()))
    rng = random.Random(f"{threads}{opened}")
    for step in range(24):
        note = random_window_step(book, rng, rows)
        twin = cx.Workbook.open_recalculated(book.save())
        for r in range(1, rows + 16):
            for column in INDEX_WINDOW_COLUMNS:
                address = f"{column}{r}"
                assert plain(book.value(SHEET, address)) == plain(twin.value(SHEET, address)), (step, note, address)
