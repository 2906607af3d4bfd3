"""Arrays read the same whatever history brought a workbook where it is: undo, the order updates arrive in,
cycles, a hostile peer's waiting writes, peers' texts a save could not write, and the cells an anchor's new
content takes away. Each case failed once; each runs on a plain workbook and on a replica where both apply,
and compares with a fresh join of the replica's state and with the save opened again. The workbook is
array_sessions.BOOK (arrays of every kind over numbers in A1:B6, cached 0)."""

import hashlib
import json
import pathlib

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
pycrdt = pytest.importorskip("pycrdt")
xlsxwriter = pytest.importorskip("xlsxwriter")

from array_sessions import BOOK, grid, joined, names, parted, peer_write  # noqa: E402

CORPUS = pathlib.Path(__file__).resolve().parents[3] / "shared" / "corpus"


def opened(kind, client_id=7, book=BOOK):
    if kind == "plain":
        return cx.Workbook.open_recalculated(book)
    return cx.Workbook.open_collaborative(book, client_id=client_id, recalculate=True)


def reopened(workbook):
    return cx.Workbook.open_recalculated(workbook.save())


def others(workbook, kind, book=BOOK):
    """What must show what `workbook` shows: its save opened again and, for a replica, a fresh join."""
    found = [reopened(workbook)]
    if kind == "replica":
        found.append(joined(workbook, 99, book))
    return found


def error(value):
    return value.code if isinstance(value, cx.CellError) else None


def column(workbook, letter, rows=range(1, 8)):
    return [workbook.value("Data", f"{letter}{row}") for row in rows]


def diff_since(workbook, step):
    vector = workbook.state_vector()
    step()
    return workbook.diff(vector)


# 1. An overwritten one-cell array formula comes back as an array, not as the plain formula it reads as.
def one_cell_array_undone(kind):
    workbook = opened(kind)
    workbook.set("Data", "D1", "7")
    workbook.undo()
    assert workbook.value("Data", "D1") == 200
    for other in others(workbook, kind):
        assert other.value("Data", "D1") == 200
    workbook.redo()
    assert workbook.value("Data", "D1") == 7


# 2. Spills read the same whatever order the inputs arrived in.
def filter_after_a_waiting_update(kind, second):
    if kind == "plain":
        # Two histories of the same inputs: the FILTER shrank and grew back, or never moved.
        direct, roundabout = opened(kind), opened(kind)
        direct.set("Data", "A3", "=1/0")
        roundabout.set("Data", "A3", "")
        roundabout.set("Data", "A3", "=1/0")
        assert column(roundabout, "H") == column(direct, "H") == column(reopened(direct), "H")
        return
    author, receiver = opened(kind, 11), opened(kind, 12)
    first = diff_since(author, lambda: author.set("Data", "A3", "=1/0"))
    later = diff_since(author, second(author))
    assert receiver.apply_update(later).applied  # its deletion of the file's A3 integrates at once
    receiver.apply_update(first)
    assert error(column(receiver, "H")[3]) == error(column(author, "H")[3]) == "#DIV/0!"
    for other in [author] + others(receiver, kind):
        assert not parted(grid(receiver), grid(other))


def concurrent_filter_sizes(kind):
    # One edit shrinks the FILTER, the other makes its result a single error, which fills the array's range.
    edits = [("A3", "0"), ("A4", "=1/0")]
    if kind == "plain":
        shown = []
        for order in (edits, edits[::-1]):
            workbook = opened(kind)
            for a1, text in order:
                workbook.set("Data", a1, text)
            shown.append(grid(workbook))
        together = opened(kind)
        together.set_many("Data", edits)
        assert not parted(shown[0], shown[1]) and not parted(shown[0], grid(together))
        assert not parted(shown[0], grid(reopened(together)))
        return
    x, y = opened(kind, 21), opened(kind, 22)
    from_x = diff_since(x, lambda: x.set("Data", *edits[0]))
    from_y = diff_since(y, lambda: y.set("Data", *edits[1]))
    x.apply_update(from_y)
    y.apply_update(from_x)
    assert [error(value) for value in column(x, "H", range(1, 5))] == ["#DIV/0!"] * 4
    for other in [y] + others(x, kind):
        assert not parted(grid(x), grid(other))


# 3. A spill is blocked exactly when a cell of its range holds content: after undo, and once an array in its way
# shrinks.
def undo_keeps_a_spill_blocked(kind):
    workbook = opened(kind)
    workbook.set("Data", "G2", "=INDEX(A1:A3*10,2)")
    assert error(workbook.value("Data", "G1")) == "#SPILL!"
    workbook.set("Data", "G1", "5")
    workbook.undo()
    assert error(workbook.value("Data", "G1")) == "#SPILL!" and workbook.value("Data", "G2") == 20
    for other in others(workbook, kind):
        assert column(other, "G", range(1, 4)) == column(workbook, "G", range(1, 4))
    # Once the typed formula goes, the spill comes back whole.
    workbook.set("Data", "G2", "")
    assert column(workbook, "G", range(1, 4)) == [1, 2, 3]


def spill_freed_by_an_array_that_shrinks(kind):
    """SEQUENCE(2,3) at E12, which the file declares at its anchor alone, is blocked by the SEQUENCE at F10 over
    F12:F13; an edit that shrinks that one to its anchor lets it spill, as the save opened again does (the edit's run
    once left it #SPILL!: nothing it evaluated read the cells the shrinking spill gave up), and A15, which reads its
    anchor, follows it (it once kept #SPILL!)."""
    book = anchored_book({}, {"F10": "=SEQUENCE(MAX(1,MIN(4,E10)),1)", "E12": "=SEQUENCE(2,3)", "A15": "=E12"})
    workbook = opened(kind, 84, book)
    assert error(workbook.value("Data", "E12")) == "#SPILL!" and workbook.value("Data", "F13") == 4
    mutation = workbook.set("Data", "E10", "0")
    spilled = ["E12", "F12", "G12", "E13", "F13", "G13"]
    assert [workbook.value("Data", a1) for a1 in ["F10", "F11", *spilled, "A15"]] == [1, None, 1, 2, 3, 4, 5, 6, 1]
    assert set(spilled + ["F11", "A15"]) <= set(names(mutation.changed))
    read_the_same(workbook, kind, book, 0, rows=15)
    for other in others(workbook, kind, book):
        assert [other.value("Data", a1) for a1 in spilled] == [1, 2, 3, 4, 5, 6]


# 4. Cells past an array on a cycle hold the same on every replica, in any order, and after a reopen.
def cycle_through_an_array(kind):
    path = CORPUS / "excel" / "array_formula01.xlsx"
    if not path.exists():
        pytest.skip("corpus not present")
    book = path.read_bytes()
    edits = [("B2", "t"), ("C2", "=SUM(A1:A6)")]
    area = lambda w: [w.value("Sheet1", a1) for a1 in ("A1", "A2", "A3", "C2")]  # noqa: E731
    if kind == "plain":
        shown = []
        for order in (edits, edits[::-1]):
            workbook = opened(kind, book=book)
            for a1, text in order:
                workbook.set("Sheet1", a1, text)
            shown.append(area(workbook))
            workbook.recalculate()
            assert area(workbook) == shown[-1] == area(reopened(workbook))
        assert shown[0] == shown[1] == ["", None, None, 0]
        return
    x, y = opened(kind, 31, book), opened(kind, 32, book)
    from_x = diff_since(x, lambda: x.set("Sheet1", *edits[0]))
    from_y = diff_since(y, lambda: y.set("Sheet1", *edits[1]))
    x.apply_update(from_y)
    y.apply_update(from_x)
    assert area(x) == area(y) == ["", None, None, 0]
    for workbook in (x, y):
        workbook.recalculate()
        assert area(workbook) == area(reopened(workbook)) == ["", None, None, 0]


def cycle_through_a_spill_beside_another(kind):
    """A FILTER in SORT's spill area reads, through a formula over that area, itself, beside a cell on a cycle of its
    own: an edit's recalculation settles on the cycle the cells a whole one does (E2 once showed #VALUE! where a
    whole recalculation gives 0)."""
    workbook = opened(kind)
    workbook.set("Data", "A3", "=INDEX(A1:A3*10,2)")
    workbook.set("Data", "E2", "=FILTER(A1:A6,A1:A6>2)")
    mutation = workbook.set_many("Data", [("A4", "=E1:E3"), ("A3", "=INDEX(A1:A3*10,2)")])
    assert names(mutation.cycles) == ["E1", "E2", "A3"]
    shown = grid(workbook)
    assert [workbook.value("Data", a1) for a1 in ("A3", "E1", "E2")] == [0, 0, 0]
    assert error(workbook.value("Data", "A4")) == "#VALUE!"
    assert not workbook.recalculate().changed
    assert parted(grid(workbook), shown) == {}
    for other in others(workbook, kind):
        assert parted(grid(other), shown) == {}


def loop_book(lookup, array):
    """`array` at H8, which the file declares at its anchor alone, reads C4; C4 looks up over a range that holds
    C5, and C5 reads H9, a cell of the array's spill: a loop through the lookup's range, whatever it answers from."""
    out = __import__("io").BytesIO()
    book = xlsxwriter.Workbook(out, {"use_future_functions": True})
    sheet = book.add_worksheet("Data")
    sheet.write_formula("C4", lookup)
    sheet.write_formula("C5", "=H9")
    sheet.write_dynamic_array_formula("H8:H8", array)
    book.close()
    return out.getvalue()


def array_from_its_anchor_on_a_loop_through_a_lookup(kind, lookup, array):
    """Each edit of what the array reads settles it on or off the cycle as recalculate(), the save opened again and
    a fresh join do; on it, it shows "" over the area it spilled into. A run that went again from the array's start
    once took the lookup as narrowed to where the run before answered, and left the array spilling, off the cycle."""
    book = loop_book(lookup, array)
    workbook = opened(kind, 81, book)
    cells = [f"{col}{row}" for col in "ABCHIJ" for row in range(1, 13)]
    shown = lambda w: [w.value("Data", a1) for a1 in cells]  # noqa: E731
    for a1, text in [("A3", "5"), ("A3", ""), ("B3", "2"), ("A3", "1")]:
        mutation = workbook.set("Data", a1, text)
        want = shown(workbook), len(mutation.cycles)
        for other in others(workbook, kind, book):
            assert (shown(other), other.last_calculation().cycles) == want, (a1, text)
        calculation = workbook.recalculate()
        assert (shown(workbook), calculation.cycles, calculation.changed) == (*want, 0), (a1, text)
    assert "H8" in names(mutation.cycles)
    assert workbook.value("Data", "H8") == "" and workbook.value("Data", "H9") is None


def anchored_book(formulas, arrays, numbers=None):
    """A sheet Data of numbers, plain formulas and dynamic arrays the file declares at their anchors alone, or over
    the areas their keys give as ranges."""
    out = __import__("io").BytesIO()
    writer = xlsxwriter.Workbook(out, {"use_future_functions": True})
    sheet = writer.add_worksheet("Data")
    for a1, number in (numbers or {}).items():
        sheet.write_number(a1, number)
    for a1, formula in formulas.items():
        sheet.write_formula(a1, formula)
    for a1, formula in arrays.items():
        sheet.write_dynamic_array_formula(a1 if ":" in a1 else f"{a1}:{a1}", formula)
    writer.close()
    return out.getvalue()


def read_the_same(workbook, kind, book, cycles, rows, cols="ABCDE"):
    """The save opened again, a fresh join and a recalculation show what `workbook` shows over `cols` of rows 1 to
    `rows`, with `cycles` cells on cycles; the recalculation changes nothing."""
    cells = [f"{col}{row}" for col in cols for row in range(1, rows + 1)]
    shown = lambda w: [w.value("Data", a1) for a1 in cells]  # noqa: E731
    want = shown(workbook), cycles
    for other in others(workbook, kind, book):
        assert (shown(other), other.last_calculation().cycles) == want
    calculation = workbook.recalculate()
    assert (shown(workbook), calculation.cycles, calculation.changed) == (*want, 0)


def arrays_from_their_anchors_reading_each_other(kind):
    """TRANSPOSE(C1:C3) at C5 reads the FILTER at C1, which reads D5, a cell of the TRANSPOSE's spill; the file
    declares both at their anchors alone. The open puts both on the cycle, as its save opened again does (it once put
    the TRANSPOSE alone there, going back to its anchor after the run that knew its area)."""
    book = anchored_book({}, {"C1": '=FILTER(A1:A12,D1:D12>5,"n")', "C5": "=TRANSPOSE(C1:C3)"})
    workbook = opened(kind, 82, book)
    assert workbook.last_calculation().cycles == 2
    assert workbook.value("Data", "C5") == "" and workbook.value("Data", "D5") is None
    read_the_same(workbook, kind, book, workbook.last_calculation().cycles, rows=12)


def array_on_a_loop_through_a_lookup_read_afresh(kind):
    """TRANSPOSE(A1:D3) at A12, which the file declares at its anchor alone, spills over B12, in the range of
    INDEX(B1:B12,1) at A1, which it reads: on a cycle as the ranges formulas name count, showing "". A formula typed
    to read its area once took it off the cycle, spilling, where the lookup last answered from B1."""
    book = anchored_book({"A1": "=INDEX(B1:B12,1)"}, {"A12": "=TRANSPOSE(A1:D3)"})
    workbook = opened(kind, 83, book)
    mutation = workbook.set("Data", "E9", "=C12")
    assert names(mutation.cycles) == ["A12"]
    assert workbook.value("Data", "A12") == "" and workbook.value("Data", "B12") is None
    read_the_same(workbook, kind, book, len(mutation.cycles), rows=15)


def loop_closed_through_two_arrays(kind):
    """B8 lets H10's FILTER spill over H12, which A10's SEQUENCE reads; H10 reads D5, whose VLOOKUP's range holds A10's
    spill: both arrays stand on the loop. The edit settles it as a file that holds B8 opens: each array goes back to
    its anchor and spills from there, and A10 keeps that area, emptied, showing "". It once put H10 back first, let it
    spill, then A10 alone, which left A10 at 0 in its own cell where recalculate() gave ""."""
    formulas = {"D5": "=IFERROR(VLOOKUP(5,A1:C12,2,FALSE),-1)"}
    arrays = {"A10": "=SEQUENCE(MAX(1,MIN(4,H12)),1)", "H10": '=FILTER(D1:D12,B1:B12>0,"n")'}
    book = anchored_book(formulas, arrays, {"B2": 1, "B4": 1})
    workbook = opened(kind, 87, book)
    mutation = workbook.set("Data", "B8", "4")
    assert names(mutation.cycles) == ["D5", "A10", "H10"]
    fresh = cx.Workbook.open_recalculated(anchored_book(formulas, arrays, {"B2": 1, "B4": 1, "B8": 4}))
    assert [workbook.value("Data", a1) for a1 in ("A10", "A11", "H10", "H11")] == ["", None, "", None]
    cells = [f"{col}{row}" for col in "ABCDEFGH" for row in range(1, 14)]
    assert [workbook.value("Data", a1) for a1 in cells] == [fresh.value("Data", a1) for a1 in cells]
    read_the_same(workbook, kind, book, 3, rows=13)


def array_on_a_cycle_under_another_spill(kind, arrays, cycle):
    """`cycle` reads its own area: on a cycle, it keeps that area, emptied, while another array spills over part of
    it, before or after it in the order. A recalculation that empties those cells as it settles the cycle, and sees
    the other array fill them again, or fills them before the cycle empties them again, changes nothing (it once
    listed them as changed)."""
    book = anchored_book({}, arrays)
    workbook = opened(kind, 85, book)
    assert workbook.value("Data", cycle) == "" and workbook.last_calculation().cycles == 1
    read_the_same(workbook, kind, book, 1, rows=12)


def spill_into_an_area_a_cycle_keeps(kind):
    """C10's SEQUENCE reads C11 of its own area: on a cycle it keeps C10:C13 emptied, and A12's TRANSPOSE, whose area
    the file gives over C12 too, spills there again. An edit of what the TRANSPOSE reads, which does not reach the
    cycle, leaves C12 emptied, as the save opened again and recalculate() do (it once left the TRANSPOSE's new value
    there)."""
    book = anchored_book({}, {"C10:C13": "=SEQUENCE(MAX(1,MIN(4,C11)),1)", "A12:C12": "=TRANSPOSE(B1:B3)"})
    workbook = opened(kind, 88, book)
    workbook.set("Data", "B3", "2")
    assert [workbook.value("Data", a1) for a1 in ("C10", "A12", "C12")] == ["", 0, None]
    read_the_same(workbook, kind, book, 1, rows=13)


def spill_beside_an_array_put_back(kind):
    """E7's SEQUENCE reads F8 of its own area: on a cycle it keeps E7:F10 emptied, which blocks F5's TRANSPOSE at
    F7. After D3 is typed as a number, a recalculation that puts E7 back at its anchor to decide its cycle leaves F7
    to E7, which held it first, as the save opened again does (F5 once took it, and E7 showed #SPILL!)."""
    book = anchored_book({"D3": "=1"}, {"F5": "=TRANSPOSE(D1:B3)", "E7": "=SEQUENCE(MAX(1,MIN(4,F8)),2)"})
    workbook = opened(kind, 84, book)
    workbook.set("Data", "D3", "0")
    assert workbook.value("Data", "E7") == "" and error(workbook.value("Data", "F5")) == "#SPILL!"
    read_the_same(workbook, kind, book, 1, rows=10, cols="DEFGH")


def loop_closed_past_a_lookups_answer(kind, book, steps, cycles):
    """Each edit settles the arrays on or off a loop through a lookup's range, away from where it answers, as the save
    opened again, a fresh join and a recalculation do; the last leaves `cycles` on cycles. The edit's run once missed
    the loop where it closed at a cell its spill moved, or at a reader of the spill evaluated in a further wave, and
    the first edit after the open, taking away a formula that closed it, missed that it ended."""
    workbook = opened(kind, 86, book)
    cells = [f"{col}{row}" for col in "ABCDEFGHI" for row in range(1, 14)]
    shown = lambda w: [w.value("Data", a1) for a1 in cells]  # noqa: E731
    for a1, text in steps:
        mutation = workbook.set("Data", a1, text)
        want = shown(workbook), len(mutation.cycles)
        for other in others(workbook, kind, book):
            assert (shown(other), other.last_calculation().cycles) == want, (a1, text)
    calculation = workbook.recalculate()
    assert (shown(workbook), calculation.cycles, calculation.changed) == (*want, 0)
    assert names(mutation.cycles) == cycles


LOOPS_PAST_ANSWERS = {
    # B6's spill over C6 closes the loop through INDEX(C1:C12,...), which answers from C1.
    "a spill into the lookup's range": (
        anchored_book({}, {"B6": "=SEQUENCE(MAX(1,MIN(4,A12)),2)"}, {"C9": 5}),
        [("A12", "=INDEX(C1:C12,MAX(1,MIN(12,B3)))")], ["B6"]),
    # H4's new cell H5 reaches D10 in a further wave; INDEX(D1:D12,...) holds D10 and answers from D1.
    "a reader of the spill's new cell": (
        anchored_book({"C6": "=INDEX(D1:D12,MAX(1,MIN(12,E12)))"},
                      {"H4": '=FILTER(B1:B12,C1:C12>1,"n")', "D10": "=IF(H5>5,SEQUENCE(2),G12)"}, {"C8": 3}),
        [("C2", "2")], ["H4", "D10"]),
    # G8 blocked frees F11, whose F12 reaches C8, which the VLOOKUP's range holds.
    "a spill another's block freed": (
        anchored_book({"C8": "=INDEX(B1:B12,MAX(1,MIN(12,F12)))"}, {"G8": "=SORT(D1:B4)", "F11": "=TRANSPOSE(B1:C3)"}),
        [("B1", "=IFERROR(VLOOKUP(2,A1:C12,2,FALSE),-1)"), ("G10", "5")], ["F11"]),
    # C11's VLOOKUP closed the loop through B3 and INDEX(C1:C12,...): a value in its place ends it.
    "a lookup taken away after the open": (
        anchored_book({"A1": "=INDEX(C1:C12,MAX(1,MIN(12,D3)))", "C11": "=IFERROR(VLOOKUP(5,A1:C12,2,FALSE),-1)"},
                      {"B3": '=FILTER(D1:D12,A1:A12>4,"n")'}),
        [("C11", "4")], []),
}


def spill_over_an_array_on_a_cycle(kind, through):
    """C1's SEQUENCE reads D3 once it spills three rows: on the cycle it keeps its area emptied, which blocks A2's
    SEQUENCE at C2 as content does (A2 once spilled there, and then a fresh join, the save opened again and the
    session gave C2 to different arrays). Off the cycle C1 spills again over its old area, A2 still blocked, when
    `through`; C1 shrinking gives C2 up, held or kept emptied, and A2 spills."""
    book = anchored_book({"B1": "=1", "B5": "=1"}, {"C1": "=SEQUENCE(B1,2,IF(B1>2,D3,1))", "A2": "=SEQUENCE(1,B5,10)"})
    workbook = opened(kind, 86, book)
    workbook.set("Data", "B1", "3")
    read_the_same(workbook, kind, book, 1, rows=6)
    workbook.set("Data", "B5", "3")
    assert error(workbook.value("Data", "A2")) == "#SPILL!" and workbook.value("Data", "C2") is None
    read_the_same(workbook, kind, book, 1, rows=6)
    if through:
        workbook.set("Data", "B1", "2")
        assert [workbook.value("Data", a1) for a1 in ("C1", "D2", "C2")] == [1, 4, 3]
        assert error(workbook.value("Data", "A2")) == "#SPILL!"
        read_the_same(workbook, kind, book, 0, rows=6)
    workbook.set("Data", "B1", "1")
    read_the_same(workbook, kind, book, 0, rows=6)
    assert [workbook.value("Data", a1) for a1 in ("A2", "B2", "C2", "C1", "D1", "D2")] == [10, 11, 12, 1, 2, None]


def arrays_the_file_gives_one_cell(kind):
    """The file declares FILTER at E1 over E1:E5 and SEQUENCE at D5 over D5:E5. Taken onto a cycle through both and
    off it, both spill from those areas again, E5 in each: recalculate() changes nothing (it once counted E5, which
    both store into, every time), and FILTER shrinking gives E5 back to the SEQUENCE (it once left it empty)."""
    out = __import__("io").BytesIO()
    writer = xlsxwriter.Workbook(out, {"use_future_functions": True})
    sheet = writer.add_worksheet("Data")
    for row, number in enumerate([2, 2, 1, 4, 5, 1, 3, 6]):
        sheet.write_number(row, 0, number)
    sheet.write_number("B1", 2)
    sheet.write_dynamic_array_formula("E1:E5", "=FILTER(A1:A8,A1:A8>B1)")
    sheet.write_dynamic_array_formula("D5:E5", "=SEQUENCE(A3,2)")
    writer.close()
    book = out.getvalue()
    workbook = opened(kind, 87, book)
    for a1, text in [("A3", "=SUM(E1:E5)"), ("B1", "0"), ("A3", "1")]:
        workbook.set("Data", a1, text)
    shown = grid(workbook)
    assert not workbook.recalculate().changed and not parted(grid(workbook), shown)
    workbook.set("Data", "B1", "4")
    assert column(workbook, "E", range(1, 6)) == [5, 6, None, None, 2]
    assert not parted(grid(reopened(workbook)), grid(workbook))


def same_steps_same_lists(kind):
    """Set, restyle and undo around a blocked spill: a plain workbook and a replica list the same cells (the replica's
    undo once listed spills turning #SPILL!, the plain one nothing)."""
    plain = cx.Workbook.open_recalculated(BOOK)
    replica = cx.Workbook.open_collaborative(BOOK, client_id=plain.client_id, recalculate=True)
    steps = [lambda w: w.set("Data", "E3", "7"), lambda w: w.set_style("Data", "E1:F4", bold=True),
             lambda w: w.set("Data", "B8", "=E1"), lambda w: w.undo(), lambda w: w.undo(), lambda w: w.undo(),
             lambda w: w.redo()]
    for step in steps:
        a, b = step(plain), step(replica)
        assert (a.applied, names(a.changed), names(a.cycles)) == (b.applied, names(b.changed), names(b.cycles))
        assert not parted(grid(plain), grid(replica))


def areas_meeting_book(rows):
    """SEQUENCE(A1) at C1 over C1:C`rows`, A1 = `rows`, and TRANSPOSE(SEQUENCE(A2)) at B3 over B3:C3, A2 = 2; E3
    counts C1:C4, cells of both areas."""
    out = __import__("io").BytesIO()
    writer = xlsxwriter.Workbook(out, {"use_future_functions": True})
    sheet = writer.add_worksheet("Data")
    sheet.write_number("A1", rows)
    sheet.write_number("A2", 2)
    sheet.write_dynamic_array_formula(f"C1:C{rows}", "=SEQUENCE(A1)", None, 0)
    sheet.write_dynamic_array_formula("B3:C3", "=TRANSPOSE(SEQUENCE(A2))", None, 0)
    sheet.write_formula("E3", "=COUNT(C1:C4)")
    writer.close()
    return out.getvalue()


def typed_where_areas_meet(kind, rows, steps):
    """A value typed into C3, which both arrays' areas take (B3's kept emptied on a cycle through it, or both as the
    file gave them), stays through later edits that evaluate either array again, and is saved: it once stayed in
    the one area it was taken out of while the other emptied or filled it."""
    book = areas_meeting_book(rows)
    workbook = opened(kind, 86, book)
    for a1, text in steps:
        workbook.set("Data", a1, text)
    for a1, text in [("C3", "7"), ("A1", "4"), ("A2", "3")]:
        workbook.set("Data", a1, text)
        assert (workbook.value("Data", "C3"), workbook.formula("Data", "C3")) == (7, None), (a1, text)
        read_the_same(workbook, kind, book, 0, rows=4)
    assert error(workbook.value("Data", "C1")) == error(workbook.value("Data", "B3")) == "#SPILL!"


def spill_into_an_area_kept_on_a_cycle(kind):
    """C1 grows to C1:C3 while B3 keeps B3:C3 emptied on a cycle through E5 and A2: the area blocks C1 as content
    does, in the session, a recalculation, the save opened again and a fresh join (the session once spilled into C3
    and the others left C3 empty under C1's spill). B3 cleared gives the area up, and C1 spills."""
    book = areas_meeting_book(2)
    workbook = opened(kind, 89, book)
    for a1, text in [("A1", "3"), ("E5", "=B3"), ("A2", "=E5+1")]:
        workbook.set("Data", a1, text)
    assert error(workbook.value("Data", "C1")) == "#SPILL!" and workbook.value("Data", "B3") == ""
    read_the_same(workbook, kind, book, 3, rows=5)
    workbook.set("Data", "B3", "")
    assert column(workbook, "C", range(1, 4)) == [1, 2, 3]
    read_the_same(workbook, kind, book, 0, rows=5)


def anchor_cleared_where_areas_meet(kind, rows, steps, anchor, shown):
    """Clearing one anchor of two arrays whose areas meet at C3 leaves C3 to the other array, which fills it with
    `shown`: the cell once kept what the array that went left there, emptied on its cycle or its own output."""
    book = areas_meeting_book(rows)
    workbook = opened(kind, 87, book)
    for a1, text in [*steps, (anchor, "")]:
        workbook.set("Data", a1, text)
    assert workbook.value("Data", "C3") == shown
    read_the_same(workbook, kind, book, 0, rows=4)


def legacy_range_under_a_dynamic_area(kind):
    """The file gives SEQUENCE(2,2) at E1 the area E1:F2 and the array formula at F1 the range F1:F3: a value for F2,
    which both take, is refused as for any cell of F1:F3, beside a value for E1 too, and nothing changes (the dynamic
    array, first by anchor, once let it through, or its anchor written with it, and the array formula lost its
    range)."""
    out = __import__("io").BytesIO()
    writer = xlsxwriter.Workbook(out, {"use_future_functions": True})
    sheet = writer.add_worksheet("Data")
    for row, number in enumerate([1, 2, 3]):
        sheet.write_number(row, 0, number)
    sheet.write_dynamic_array_formula("E1:F2", "=SEQUENCE(2,2)")
    sheet.write_array_formula("F1:F3", "{=A1:A3*2}")
    writer.close()
    workbook = opened(kind, 88, out.getvalue())
    shown, saved = grid(workbook), workbook.save()
    writes = [lambda: workbook.set("Data", "F2", "5"), lambda: workbook.set_many("Data", [("E1", "7"), ("F2", "5")])]
    for write in writes:
        with pytest.raises(cx.XlsxError, match=r"^F2 is filled by an array formula \(F1:F3\)"):
            write()
        assert not parted(grid(workbook), shown) and workbook.save() == saved


# 5. A hostile peer's write that waits where nobody can tell where it lands never splits honest replicas.
def hostile_waiting_write(kind, bad):
    x, y = opened(kind, 41), opened(kind, 42)
    peer = pycrdt.Doc(client_id=43)
    peer.apply_update(x.state_as_update())
    good = peer_write(peer, {"4:3": [0, [1, 2.0]]})
    overwrite = peer_write(peer, {"4:3": bad})
    assert not x.apply_update(overwrite).applied  # waits: its place is the entry it overwrites
    y.apply_update(good)
    with pytest.raises(cx.CollaborativeStateError):
        y.apply_update(overwrite)  # refused where its place is known
    # Both honest replicas take each other's diffs, whole states and later edits.
    # The informed replica takes the other's diff first, while the write still waits there.
    for a, b in ((y, x), (x, y), (y, x)):
        a.apply_update(b.diff(a.state_vector()))
    assert x.state_vector() == y.state_vector() and not parted(grid(x), grid(y))
    assert x.value("Data", "D5") == 2
    later = diff_since(y, lambda: y.set("Data", "A2", "9"))
    x.apply_update(later)
    for workbook in (x, y):
        joined(workbook, 44)
        workbook.save()


# 6. What a peer writes is what a save can write.
def peer_formula_a_save_cannot_carry(kind, formula):
    replica = opened(kind, 51)
    peer = pycrdt.Doc(client_id=52)
    peer.apply_update(replica.state_as_update())
    replica.apply_update(peer_write(peer, {"9:0": [1, formula, [1, 0.0]]}))
    # Read as the text it was written as, as a peer's formula that does not parse is.
    assert replica.formula("Data", "A10") is None and replica.value("Data", "A10") == "=" + formula
    for other in others(replica, kind):
        assert other.value("Data", "A10") == replica.value("Data", "A10")


def font_update(replica, family, client_id=53):
    """A pycrdt peer's update adding a canonical cell format with this font family and styling A1 with it."""
    peer = pycrdt.Doc(client_id=client_id)
    peer.apply_update(replica.state_as_update())
    catalog = peer.get("xlsx:cell-formats", type=pycrdt.Map)
    form = json.loads(next(iter(catalog.values())))
    form["font"]["name"] = family
    text = json.dumps(form, separators=(",", ":"), ensure_ascii=False)
    key = hashlib.sha256(text.encode()).hexdigest()
    before = peer.get_state()
    with peer.transaction():
        catalog[key] = text
        peer.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["styles"]["0:0"] = key
    return peer.get_update(before)


def peer_font_family(kind, family, taken):
    replica = opened(kind, 54)
    vector, state = replica.state_vector(), replica.state_as_update()
    update = font_update(replica, family)
    if taken:
        assert replica.apply_update(update).applied
        replica.save()
        return
    with pytest.raises(cx.CollaborativeStateError, match="invalid cell format .*: font family"):
        replica.apply_update(update)
    assert replica.state_vector() == vector and replica.state_as_update() == state
    # set_style refuses the same family.
    with pytest.raises(ValueError, match="font family"):
        replica.set_style("Data", "A1", font_family=family)


def the_files_long_font_restyled(kind):
    """A family longer than set_style takes that the file's own font has stays shareable when restyled."""
    out = __import__("io").BytesIO()
    book = xlsxwriter.Workbook(out)
    sheet = book.add_worksheet("Data")
    sheet.write_number(0, 0, 1, book.add_format({"font_name": "F" * 300}))
    book.close()
    author, peer = opened(kind, 61, out.getvalue()), opened(kind, 62, out.getvalue())
    peer.apply_update(diff_since(author, lambda: author.set_style("Data", "A1", bold=True)))
    assert peer.state_vector() == author.state_vector()


# 7. Typing into an anchor lists the cells its array gave up, and so does a peer's report of it.
def anchor_typed_over(kind, a1, gone):
    workbook = opened(kind, 71)
    receiver = opened(kind, 72) if kind == "replica" else None
    vector = workbook.state_vector() if receiver else None
    mutation = workbook.set("Data", a1, "1")
    assert set(gone) <= set(names(mutation.changed))
    assert all(workbook.value("Data", cell) is None for cell in gone)
    if receiver:
        assert set(gone) <= set(names(receiver.apply_update(workbook.diff(vector)).changed))
    # Undo brings the array back and lists the cells whose values came back.
    workbook.undo()
    assert all(workbook.value("Data", cell) is not None for cell in gone)


CASES = {
    "1 one-cell array formula undone": (["plain", "replica"], one_cell_array_undone),
    "2 FILTER after a waiting update, then a value": (
        ["plain", "replica"],
        lambda kind: filter_after_a_waiting_update(kind, lambda w: lambda: w.set("Data", "B7", "1"))),
    "2 FILTER after a waiting update, then a restyle": (
        ["replica"], lambda kind: filter_after_a_waiting_update(
            kind, lambda w: lambda: w.set_style("Data", "E2:F4", bold=True))),
    "2 concurrent edits that shrink a FILTER": (["plain", "replica"], concurrent_filter_sizes),
    "3 undo keeps a spill blocked": (["plain", "replica"], undo_keeps_a_spill_blocked),
    "3 spill freed by an array that shrinks": (["plain", "replica"], spill_freed_by_an_array_that_shrinks),
    "4 cycle through a legacy array": (["plain", "replica"], cycle_through_an_array),
    "4 same steps, same lists": (["replica"], same_steps_same_lists),
    "4 spill over an array on a cycle, which leaves it and shrinks": (
        ["plain", "replica"], lambda kind: spill_over_an_array_on_a_cycle(kind, True)),
    "4 spill over an array on a cycle, which leaves it shrunk": (
        ["plain", "replica"], lambda kind: spill_over_an_array_on_a_cycle(kind, False)),
    "4 arrays the file gives one cell, off a cycle": (["plain", "replica"], arrays_the_file_gives_one_cell),
    "4 cycle through a spill beside another cycle": (["plain", "replica"], cycle_through_a_spill_beside_another),
    "4 SORT from its anchor on a loop through a lookup that finds nothing": (
        ["plain", "replica"], lambda kind: array_from_its_anchor_on_a_loop_through_a_lookup(
            kind, "=IFERROR(VLOOKUP(1,A1:C12,2,FALSE),-1)", "=SORT(A1:C4)")),
    "4 FILTER from its anchor onto a loop through a lookup, off it and back": (
        ["plain", "replica"], lambda kind: array_from_its_anchor_on_a_loop_through_a_lookup(
            kind, "=IFERROR(INDEX(C1:C12,MATCH(5,A1:A12,0)),-1)", '=FILTER(A1:A12,A1:A12>C4,"n")')),
    "4 arrays from their anchors reading each other's spills": (
        ["plain", "replica"], arrays_from_their_anchors_reading_each_other),
    "4 array on a loop through a lookup, its area read by a new formula": (
        ["plain", "replica"], array_on_a_loop_through_a_lookup_read_afresh),
    "4 array on a cycle under the spill of an array after it": (
        ["plain", "replica"], lambda kind: array_on_a_cycle_under_another_spill(
            kind, {"B3": "=TRANSPOSE(C1:D3)", "A4": "=TRANSPOSE(D1:C3)"}, "B3")),
    "4 array on a cycle under the spill of an array before it": (
        ["plain", "replica"], lambda kind: array_on_a_cycle_under_another_spill(
            kind, {"C7": "=SEQUENCE(MAX(1,MIN(4,D8)),2)", "A9": "=TRANSPOSE(C1:B3)"}, "C7")),
    "4 loop closed through two arrays from their anchors": (["plain", "replica"], loop_closed_through_two_arrays),
    "4 spill into the area a cycle keeps, its inputs edited": (["plain", "replica"], spill_into_an_area_a_cycle_keeps),
    "4 spill beside an array put back at its anchor": (["plain", "replica"], spill_beside_an_array_put_back),
    **{f"4 loop past a lookup's answer: {name}": (
        ["plain", "replica"], lambda kind, case=case: loop_closed_past_a_lookups_answer(kind, *case))
       for name, case in LOOPS_PAST_ANSWERS.items()},
    "5 waiting text in a cell": (["replica"], lambda kind: hostile_waiting_write(kind, "not a cell")),
    "5 waiting empty array in a cell": (["replica"], lambda kind: hostile_waiting_write(kind, [])),
    "6 peer formula with NUL": (["replica"], lambda kind: peer_formula_a_save_cannot_carry(kind, 'LEN("a\x00b")')),
    "6 peer formula with U+001F": (["replica"], lambda kind: peer_formula_a_save_cannot_carry(kind, 'LEN("a\x1fb")')),
    "6 peer array formula with U+FFFF": (
        ["replica"], lambda kind: peer_formula_a_save_cannot_carry(kind, 'SUM(LEN("\uffff"))')),
    "6 peer font family of 255 characters": (["replica"], lambda kind: peer_font_family(kind, "F" * 255, True)),
    "6 peer font family of 256 characters": (["replica"], lambda kind: peer_font_family(kind, "F" * 256, False)),
    "6 peer font family of 300 characters": (["replica"], lambda kind: peer_font_family(kind, "F" * 300, False)),
    "6 peer font family of white space": (["replica"], lambda kind: peer_font_family(kind, "  ", False)),
    "6 the file's own long font restyled": (["replica"], the_files_long_font_restyled),
    "7 legacy anchor typed over": (["plain", "replica"], lambda kind: anchor_typed_over(kind, "C1", ["C2", "C3"])),
    "7 dynamic anchor typed over": (
        ["plain", "replica"], lambda kind: anchor_typed_over(kind, "E1", ["E2", "E3", "E4", "E5", "E6"])),
    "7 value typed where an area on a cycle meets another array's spill": (
        ["plain", "replica"], lambda kind: typed_where_areas_meet(kind, 2, [("A1", "3"), ("A2", "=E3")])),
    "7 value typed where the file's array areas overlap": (
        ["plain", "replica"], lambda kind: typed_where_areas_meet(kind, 3, [])),
    "7 anchor on a cycle cleared where its area meets another array's spill": (
        ["plain", "replica"],
        lambda kind: anchor_cleared_where_areas_meet(kind, 2, [("A1", "3"), ("A2", "=E3")], "B3", 3)),
    "7 spill blocked by an area a cycle keeps, whose anchor is cleared": (
        ["plain", "replica"], spill_into_an_area_kept_on_a_cycle),
    "7 anchor cleared where the file's array areas overlap": (
        ["plain", "replica"], lambda kind: anchor_cleared_where_areas_meet(kind, 3, [], "C1", 2)),
    "7 the other anchor cleared where the file's array areas overlap": (
        ["plain", "replica"], lambda kind: anchor_cleared_where_areas_meet(kind, 3, [], "B3", 3)),
    "7 array formula's range under a dynamic array's area": (["plain", "replica"], legacy_range_under_a_dynamic_area),
}


@pytest.mark.parametrize(("name", "kind"), [(name, kind) for name, (kinds, _) in CASES.items() for kind in kinds],
                         ids=[f"{name}, {kind}" for name, (kinds, _) in CASES.items() for kind in kinds])
def test_arrays_read_the_same_whatever_the_history(name, kind):
    CASES[name][1](kind)
