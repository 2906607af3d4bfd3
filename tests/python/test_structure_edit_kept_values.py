"""A row or column edit and its undo recalculate only the formulas whose reads the step changed and what reads them:
after every step of a random run of edits and undos over formulas of every kind that reads places (whole-column and
bounded criteria sums and counts, ROW/ROWS/COLUMN, MATCH/INDEX/OFFSET/INDIRECT, lookups, dynamic and legacy arrays,
references a deletion cuts), every value equals `open_recalculated` of the save.

CMX_MOVE_SEEDS=N runs N seeds instead of the few kept here."""

import io
import os
import random

import pytest
import xlsxwriter

cx = pytest.importorskip("cindermantle_xlsx")

# Read, from the sheet "F", the data sheet "D": each kind a move may or may not keep.
READERS = [
    'SUMIFS(D!$C:$C,D!$B:$B,"k")',
    'SUMIFS(D!$C:$C,D!$B:$B,"")',
    'COUNTIFS(D!$B:$B,"k",D!$C:$C,">3")',
    'COUNTIF(D!B:B,"")',
    'SUMIFS(D!C2:C20,D!B2:B20,"j")',
    'COUNTIFS(D!B2:B20,"")',
    'SUMIF(D!B:B,"k",D!C:C)',
    'SUMIF(D!B2:B20,"k",D!C5)',
    'SUMIFS(F!$Z:$Z,D!$B:$B,"k")',
    'SUMIFS(D!C2:C20,D!B2:B20,"k",D!A2:A20,">2")',
    'SUMIFS(D!C3:C21,D!B2:B20,"k")',
    'AVERAGEIFS(D!$C:$C,D!$B:$B,"k")',
    'MAXIFS(D!C2:C20,D!B2:B20,"j")',
    'AVERAGEIF(D!B:B,"k",D!C:C)',
    "SUM(D!A3:A12)",
    "COUNT(D!A:A)",
    "COUNTA(D!2:2)",
    "AVERAGE(D!C5:C15)",
    "MAX(D!A:F)",
    "MIN(D!C3:E9)",
    "COUNTBLANK(D!A1:C10)",
    "ROWS(D!A3:A12)",
    "COLUMNS(D!B2:E2)",
    "ROW(D!C7)",
    "COLUMN(D!D4)",
    "MATCH(5,D!A1:A30,0)",
    "INDEX(D!A1:F30,4,3)",
    "OFFSET(D!A1,5,2)",
    'INDIRECT("D!A6")',
    "VLOOKUP(7,D!A1:C30,3,FALSE)",
    "SUMPRODUCT(D!A2:A10,D!C2:C10)",
    "D!A5+D!C9",
    "D!$E$12*2",
    "SUM(D!A:A)-SUM(D!C4:C6)",
    "IFERROR(D!B7&\"!\",\"gone\")",
]


def source():
    out = io.BytesIO()
    book = xlsxwriter.Workbook(out, {"in_memory": True})
    data, reads = book.add_worksheet("D"), book.add_worksheet("F")
    for row in range(30):
        data.write_number(row, 0, (row * 7) % 11)
        if row % 5 != 3:
            data.write_string(row, 1, "k" if row % 3 else "j")
        data.write_number(row, 2, row % 9 + 0.5)
        if row % 4:
            data.write_number(row, 3, row)
        data.write_number(row, 4, 100 - row)
        # Formulas on the edited sheet itself: a fill, a running total, its own row, a whole column.
        data.write_formula(row, 6, f"=A{row + 1}*2+C{row + 1}")
        data.write_formula(row, 7, f"=SUM(A$1:A{row + 1})")
    data.write_formula(0, 8, "=ROW()")
    data.write_formula(1, 8, "=SUM(G:G)")
    data.write_formula(2, 8, "=COLUMN()")
    for row in range(30):
        reads.write_number(row, 25, row + 1)  # beside a criteria range of another sheet
    for row, text in enumerate(READERS):
        reads.write_formula(row, 0, "=" + text)
        # What reads the readers, a step further down.
        reads.write_formula(row, 1, f"=A{row + 1}")
    last = len(READERS)
    reads.write_dynamic_array_formula(last + 1, 0, last + 1, 0, "=SORT(D!A2:A8)")
    reads.write_dynamic_array_formula(last + 1, 2, last + 1, 2, "=SEQUENCE(3)")
    reads.write_array_formula(last + 10, 0, last + 10, 0, '{=SUM(IF(D!B2:B12="k",D!C2:C12))}')
    reads.write_formula(last + 11, 0, f"=SUM(A{last + 2}:A{last + 8})")
    book.close()
    return cx.Workbook.open_recalculated(out.getvalue()).save()


def assert_values_as_saved(book, label):
    fresh = cx.Workbook.open_recalculated(book.save())
    for name in book.sheet_names:
        assert book.values(name) == fresh.values(name), f"{label}: {name}"


def random_step(rng):
    sheet = "D" if rng.random() < 0.85 else "F"
    kind = rng.choice(["insert_rows", "delete_rows", "insert_columns", "delete_columns"])
    count = rng.choice([1, 1, 1, 2, 3])
    if kind.endswith("rows"):
        return kind, sheet, rng.randint(1, 34), count
    return kind, sheet, "ABCDEFGHIJ"[rng.randint(0, 9)], count


SEEDS = range(int(os.environ.get("CMX_MOVE_SEEDS", "4")))


@pytest.mark.parametrize("seed", SEEDS)
def test_values_after_random_moves_and_undos_equal_a_whole_recalculation(seed):
    rng = random.Random(seed)
    # Opened, the file's results stand until a whole calculation (the first step's); recalculated, from the start.
    book = (cx.Workbook.open if seed % 2 else cx.Workbook.open_recalculated)(source())
    done = 0
    for number in range(14):
        if done and rng.random() < 0.3:
            book.undo()
            done -= 1
            assert_values_as_saved(book, f"seed {seed} step {number}: undo")
            continue
        kind, sheet, at, count = random_step(rng)
        try:
            getattr(book, kind)(sheet, at, count)
        except cx.XlsxError:
            # Refused (it would cut an array): nothing changed.
            continue
        done += 1
        assert_values_as_saved(book, f"seed {seed} step {number}: {kind}({sheet!r}, {at!r}, {count})")
    while done:
        book.undo()
        done -= 1
        assert_values_as_saved(book, f"seed {seed}: undo back")
