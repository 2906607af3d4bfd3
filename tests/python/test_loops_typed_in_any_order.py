"""Loops of references closed through lookups' whole ranges, typed one formula at a time in every order: after
each edit the values and the number of cells on cycles equal a fresh calculation of the save, on a plain workbook
and on a replica that receives the edits one by one."""
import io
import itertools

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")

CELLS = [f"{c}{r}" for c in "ABCDEF" for r in range(1, 9)]


def book_bytes(names=(("tbl", "$A$1:$B$8"),)):
    # A1:A8 = 1..8 with A4 empty, B texts, D1:D8 = 10..80; each name stands for its range of S.
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True})
    sheet = wb.add_worksheet("S")
    for r in range(8):
        if r != 3:
            sheet.write_number(r, 0, r + 1)
        sheet.write_string(r, 1, f"k{r + 1}")
        sheet.write_number(r, 3, 10 * (r + 1))
    for name, ref in names:
        wb.define_name(name, f"=S!{ref}")
    wb.close()
    return out.getvalue()


BOOK = book_bytes()

CASES = {
    # An array reading a cell whose own range names it, beside a loop held by another array and a lookup's
    # result range: the loop's other cells read what that array comes to.
    "array-beside-a-loop": [
        ("D8", "=SUM(A1:C8*1)"),
        ("E4", '=SUMIFS(D1:D8,A1:A8,">6")'),
        ("F5", "=SUM(A1:E6*1)"),
        ("B4", "=SUMIFS(A1:C8,A1:A8,1)"),
        ("D7", "=LOOKUP(1,A1:A8,F1:E8)"),
    ],
    # A lookup reading its own cell, whose answer a reader of another cycle steers (A5's value decides which
    # cell of C1:F8 A3 takes); a list of two is one set_many.
    "loop-beside-a-cycle-it-reads": [
        [("A3", "=LOOKUP(4,A1:A8,C1:F8)"), ("E3", "=VLOOKUP(7,A1:D8,4,TRUE)")],
        ("C2", "=COUNTIF(C1:C8,6)"),
        ("A5", "=IFERROR(VLOOKUP(2,A1:C8,3,FALSE),0)"),
    ],
    "loop-beside-a-cycle-it-reads-typed-alone": [
        ("A3", "=LOOKUP(4,A1:A8,C1:F8)"),
        ("E3", "=VLOOKUP(7,A1:D8,4,TRUE)"),
        ("C2", "=COUNTIF(C1:C8,6)"),
        ("A5", "=IFERROR(VLOOKUP(2,A1:C8,3,FALSE),0)"),
    ],
    # A cycle, an array and a sum of a column they meet typed in any order, then the lookup that closes a loop
    # of them through its whole range: the sum reads the lookup's error and the array on the loop.
    "loop-closed-by-a-lookup-typed-last": [
        ("A8", "=LOOKUP(1,A1:A8,B1:A8)"),
        ("D8", "=SUM(A1:E6*1)"),
        ("F2", '=SUMIFS(D1:D8,A1:A8,">3")'),
    ],
    # A loop through a name's range and a lookup's whole return range that only the array reading it
    # leaves unsettled: the lookup typed last is narrowed by the run that reaches the whole loop.
    "loop-through-a-name-and-a-lookup": [
        ("D1", "=SUM(A4:E6*1)"),
        ("B4", "=IFERROR(VLOOKUP(4,tbl,1,FALSE),0)"),
        ("B2", "=XLOOKUP(7,A1:A8,D1:D8)"),
    ],
    # The same loop through two lookups' whole ranges, ended by typing one of them again over a narrower
    # table: the array that read the loop alone stood on the cycle, and the edit reaches no formula.
    "loop-ended-by-a-lookup-typed-again": [
        ("D1", "=SUM(B4:B7*1)"),
        [("C3", "=VLOOKUP(7,A1:D8,2,FALSE)"), ("B5", "=IFERROR(VLOOKUP(5,A1:C8,1,FALSE),0)")],
    ],
    # A lookup in a loop with a cycle, whose answer lands on another cycle's cell only once A8 holds its sum;
    # a run of every formula meets A8 through the name only after the lookup read it, and decides the lookup
    # again in a later wave, where both cycles hold their values already.
    "loop-met-again-after-a-name-is-read": [
        ("A8", "=SUM(B7:C8)"),
        ("C7", "=VLOOKUP(7,tbl,2,FALSE)"),
        ("F3", "=LOOKUP(2,A1:A8,E1:E8)"),
        ("E5", "=E5+F3"),
        ("E8", "=E8*2"),
    ],
}
# Steps typed after every order of a case's own.
AFTER = {"loop-closed-by-a-lookup-typed-last": [("D5", "=HLOOKUP(3,A1:F3,1,FALSE)")],
         "loop-ended-by-a-lookup-typed-again": [("C3", "=VLOOKUP(3,A1:B8,2,FALSE)")]}


def orders(case):
    for order in itertools.permutations(CASES[case]):
        yield list(order) + AFTER.get(case, [])


def typed(book, step):
    if isinstance(step, list):
        return book.set_many("S", step)
    return book.set("S", *step)


def shown(book):
    out = []
    for a1 in CELLS:
        v = book.value("S", a1)
        out.append(("error", v.code) if isinstance(v, cx.CellError) else v)
    return out


def agrees(book, step):
    twin = cx.Workbook.open_recalculated(book.save())
    assert shown(book) == shown(twin), step
    return twin


@pytest.mark.parametrize("case", list(CASES), ids=list(CASES))
def test_every_typing_order_on_a_plain_workbook(case):
    for order in orders(case):
        book = cx.Workbook.open(BOOK)
        for n, step in enumerate(order):
            mutation = typed(book, step)
            twin = agrees(book, (order, n))
            assert len(mutation.cycles) == twin.last_calculation().cycles, (order, n)


@pytest.mark.parametrize("case", list(CASES), ids=list(CASES))
def test_every_typing_order_delivered_one_by_one(case):
    for order in orders(case):
        author = cx.Workbook.open_collaborative(BOOK, client_id=3)
        replica = cx.Workbook.open_collaborative(BOOK, client_id=4)
        for n, step in enumerate(order):
            seen = replica.state_vector()
            typed(author, step)
            replica.apply_update(author.diff(seen))
            agrees(author, (order, n, "author"))
            agrees(replica, (order, n, "replica"))
