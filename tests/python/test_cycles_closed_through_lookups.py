"""A loop of references closed through a lookup that finds nothing (so reads none of its range's cells) decides
the same cells on a cycle, and the same values, whatever order its cells were typed or arrived in: E1 =SUM(E1:E6)
reads itself, E3 looks up a key column A lacks in a range over column B, and B2 =SUM(E1:E6) reads E1 and E3 while
E3's range holds B2. An edit of B2 that the lookup's sought key cannot meet once left the lookup unreached and
listed B2 as a reader of the cycle (#N/A) where recalculate() put it on the cycle (0).

An array formula stands on a cycle wherever a loop runs through it: B4 {=SUM(A1:A3*2)} reads A3, whose lookup of 4
finds it in A1 and answers from B1, and whose range holds B4. Typed last, B4 once took A3's answer (#VALUE!) where
recalculate() put it on the cycle (0), on replicas too."""

import io
import itertools

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")

LOOKUPS = ["=VLOOKUP(4,A1:B8,2,FALSE)", "=INDEX(B1:B8,MATCH(4,A1:A8,0))", "=XLOOKUP(4,A1:A8,B1:B8)"]
CELLS = ["B2", "E1", "E3"]


@pytest.fixture(scope="module")
def book():
    wb = openpyxl.Workbook()
    data = wb.active
    data.title = "Data"
    for row in range(1, 9):
        if row != 4:
            data[f"A{row}"] = row
        data[f"B{row}"] = f"k{row}"
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


def shown(workbook, cells=CELLS):
    return [str(workbook.value("Data", a1)) for a1 in cells]


@pytest.mark.parametrize("lookup", LOOKUPS)
def test_every_typing_order_settles_as_recalculate(book, lookup):
    steps = [("E1", "=SUM(E1:E6)"), ("E3", lookup), ("B2", "=SUM(E1:E6)")]
    answers = set()
    for order in itertools.permutations(steps):
        for collaborative in (False, True):
            workbook = cx.Workbook.open_collaborative(book, client_id=3) if collaborative else cx.Workbook.open(book)
            for a1, text in order:
                workbook.set("Data", a1, text)
            typed = shown(workbook)
            calculation = workbook.recalculate()
            assert (typed, calculation.changed) == (shown(workbook), 0), (order, collaborative)
            answers.add((tuple(typed), calculation.cycles))
    # E1 and B2 stand on the cycle; E3 keeps the lookup's #N/A.
    assert answers == {(("0.0", "0.0", "#N/A"), 2)}


@pytest.mark.parametrize("lookup", LOOKUPS)
def test_a_replica_taking_the_cells_one_by_one_in_any_order_settles_alike(book, lookup):
    author = cx.Workbook.open_collaborative(book, client_id=3)
    updates = []
    for a1, text in [("E1", "=SUM(E1:E6)"), ("E3", lookup), ("B2", "=SUM(E1:E6)")]:
        vector = author.state_vector()
        author.set("Data", a1, text)
        updates.append(author.diff(vector))
    for order in itertools.permutations(range(3)):
        replica = cx.Workbook.open_collaborative(book, client_id=4)
        for at in order:
            replica.apply_update(updates[at])
        assert shown(replica) == ["0.0", "0.0", "#N/A"], order
        assert replica.recalculate().cycles == 2, order


@pytest.mark.parametrize("lookup", LOOKUPS)
def test_an_array_on_a_loop_through_a_lookup_settles_on_the_cycle_in_every_order(book, lookup):
    steps = [("A1", "4"), ("A3", lookup), ("B4", "=SUM(A1:A3*2)")]
    cells = ["A3", "B4"]
    author = cx.Workbook.open_collaborative(book, client_id=3)
    updates = []
    for a1, text in steps:
        vector = author.state_vector()
        author.set("Data", a1, text)
        updates.append(author.diff(vector))
    answers = set()
    for order in itertools.permutations(range(3)):
        plain = cx.Workbook.open(book)
        replica = cx.Workbook.open_collaborative(book, client_id=4)
        for at in order:
            plain.set("Data", *steps[at])
            replica.apply_update(updates[at])
        for workbook in (plain, replica):
            typed = shown(workbook, cells)
            calculation = workbook.recalculate()
            assert (typed, calculation.changed) == (shown(workbook, cells), 0), order
            answers.add((tuple(typed), calculation.cycles))
    assert answers == {(("k1", "0.0"), 1)}


@pytest.fixture(scope="module")
def found_book():
    """Column A holds the key 4 in A1, so the lookups answer from B1, and E4:E5 hold text for a sort."""
    wb = openpyxl.Workbook()
    data = wb.active
    data.title = "Data"
    for row in range(1, 9):
        data[f"A{row}"] = 4 if row == 1 else row
        data[f"B{row}"] = f"k{row}"
    data["E4"], data["E5"] = "a", "b"
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


# Loops through a lookup whose whole range holds B2, typed last or not: B2 never meets where the lookup answered.
LOOP_SHAPES = {
    # the array stands between the lookup and B2, where an edit of B2 never reaches
    "array beyond the edit": ([("F1", "=SUM(LEN(E3:E4)*2)"), ("B2", "=F1")], ["E3", "F1", "B2"]),
    # a cycle apart from the loop leaves the array on it
    "array beyond the edit beside a cycle": (
        [("F1", "=SUM(LEN(E3:E4)*2)"), ("B2", "=F1"), ("H1", "=H1+1")],
        ["E3", "F1", "B2"],
    ),
    # a cell reading itself stands between the lookup and B2
    "cycle beyond the edit": ([("F1", "=F1+LEN(E3)"), ("B2", "=F1")], ["E3", "F1", "B2"]),
}


@pytest.mark.parametrize("lookup", LOOKUPS)
@pytest.mark.parametrize("shape", sorted(LOOP_SHAPES))
def test_loops_through_a_lookup_the_edit_passes_by_settle_as_every_formula_run(found_book, shape, lookup):
    rest, cells = LOOP_SHAPES[shape]
    steps = [("E3", lookup), *rest]
    for order in itertools.permutations(steps):
        for collaborative in (False, True):
            workbook = (
                cx.Workbook.open_collaborative(found_book, client_id=3)
                if collaborative
                else cx.Workbook.open(found_book)
            )
            for a1, text in order:
                workbook.set("Data", a1, text)
            typed = shown(workbook, cells)
            reopened = cx.Workbook.open_recalculated(workbook.save())
            calculation = workbook.recalculate()
            assert (typed, calculation.changed) == (shown(workbook, cells), 0), (order, collaborative)
            assert typed == shown(reopened, cells), (order, collaborative)
            assert calculation.cycles > 0, (order, collaborative)


@pytest.fixture(scope="module")
def spill_books():
    """Written by another writer with its cached values: E3 looks up the 4 of A1 and answers from B1, G1 sorts
    E3:E5 over G1:G3, and in the second H1 reads itself."""
    xlsxwriter = pytest.importorskip("xlsxwriter")
    books = []
    for cycle in (False, True):
        out = io.BytesIO()
        writer = xlsxwriter.Workbook(out)
        data = writer.add_worksheet("Data")
        for row in range(8):
            data.write_number(row, 0, 4 if row == 0 else row + 1)
            data.write_string(row, 1, f"k{row + 1}")
        data.write_formula("E3", "=VLOOKUP(4,A1:B8,2,FALSE)", None, "k1")
        data.write_string("E4", "a")
        data.write_string("E5", "b")
        data.write_dynamic_array_formula("G1:G3", "=_xlfn._xlws.SORT(E3:E5)", None, "a")
        if cycle:
            data.write_formula("H1", "=H1+1", None, 0)
        writer.close()
        books.append(out.getvalue())
    return books


# B2, inside E3's range, reads a cell E3's spill covers: a loop of an array an edit of B2 never reaches.
@pytest.mark.parametrize(
    "cycle,text", [(False, "=G2"), (False, "=LEN(G2)"), (True, "=H1+LEN(G2)"), (False, "=COUNTA(G1#)")]
)
def test_a_cell_reading_a_spill_of_a_lookup_over_it_settles_as_every_formula_run(spill_books, cycle, text):
    saved = spill_books[cycle]
    cells = ["E3", "G1", "G2", "G3", "B2", "H1"]
    for workbook in (
        cx.Workbook.open_recalculated(saved),
        cx.Workbook.open_collaborative(saved, client_id=3, recalculate=True),
    ):
        workbook.set("Data", "B2", text)
        typed = shown(workbook, cells)
        reopened = cx.Workbook.open_recalculated(workbook.save())
        calculation = workbook.recalculate()
        assert (typed, calculation.changed) == (shown(workbook, cells), 0)
        assert typed == shown(reopened, cells)


@pytest.mark.parametrize("lookup", LOOKUPS)
@pytest.mark.parametrize("reader", ['=SUM(INDIRECT("E1:E6"))', "=SUM(OFFSET(E1,0,0,6,1))"])
def test_a_loop_a_formed_reference_closes_through_a_lookup_stays_as_every_formula_run(book, lookup, reader):
    # B2 forms its reference to E1:E6, so every edit reaches it and none the lookup, which the order of a run
    # does not see reading it; later edits elsewhere leave it on the cycle.
    cells = ["E1", "E3", "B2"]
    for order in itertools.permutations([("E1", "=SUM(E1:E6)"), ("E3", lookup), ("B2", reader)]):
        for collaborative in (False, True):
            workbook = cx.Workbook.open_collaborative(book, client_id=3) if collaborative else cx.Workbook.open(book)
            for a1, text in [*order, ("H1", "1"), ("H1", "2")]:
                workbook.set("Data", a1, text)
                typed = shown(workbook, cells)
                reopened = cx.Workbook.open_recalculated(workbook.save())
                assert typed == shown(reopened, cells), (order, a1, collaborative)
            calculation = workbook.recalculate()
            assert (typed, calculation.changed) == (shown(workbook, cells), 0), (order, collaborative)


# Loops that formulas forming their references close through a lookup the last edit reaches, their readers
# outside its range: each once took the lookup's answer where a run of every formula put its readers on a cycle.
FORMED_LOOPS = {
    # E2 reads C2 and itself through INDIRECT; B4, in E1's range, reads C2, which reads E1
    "indirect reader beside the range": (
        [("C2", "=SUM(E1:E6)"), ("E2", '=SUM(INDIRECT("B1:E2"))'), ("B4", "=C2+1"),
         ("E1", "=VLOOKUP(7,A1:B8,2,FALSE)")],
        ["E1", "E2", "C2", "B4"],
    ),
    # references formed by INDEX(...):E6, INDIRECT and CHOOSE, among two lookups
    "references formed three ways": (
        [("C2", "=VLOOKUP(3,A1:B8,2,FALSE)"), ("B1", "=SUM(INDEX(A1:E6,3,1):E6)"), ("E3", '=SUM(INDIRECT("B3:C2"))'),
         ("C5", "=SUM(CHOOSE(2,E1:E6,C1:C6))"), ("E1", "=IFERROR(VLOOKUP(3,A1:C8,3,FALSE),0)")],
        ["B1", "C2", "C5", "E1", "E3"],
    ),
}


# Loops that come or go as the value in H1 changes, with no formula typed: a formula forming its references reads
# what it formed only until it forms another, and a cell reads itself only while its value depends on it.
MOVING_FORMED = {
    # B2 comes to read the cycle E1 and the lookup E3, whose range holds B2
    "formed reference moves onto the loop": (
        [("E1", "=SUM(E1:E6)"), ("E3", "=VLOOKUP(4,A1:B8,2,FALSE)"), ("B2", "=SUM(INDIRECT(H1))")],
        ["Z1:Z2", "E1:E6", "Z1:Z2", "E1:E6"],
        ["B2", "E1", "E3"],
    ),
    # E2 comes to read itself, a cycle that C2 and B4 read, while B4 stands in E1's range and C2 reads E1
    "formed reference comes to read itself": (
        [("C2", "=SUM(E1:E6)"), ("E2", "=SUM(INDIRECT(H1))"), ("B4", "=C2+1"), ("E1", "=VLOOKUP(7,A1:B8,2,FALSE)")],
        ["A1:A2", "B1:E2", "A1:A2", "B1:E2"],
        ["B4", "C2", "E1", "E2"],
    ),
    # E1 reads E1:E6 only while H1 holds 1: its cycle, and the loop through E3 and B2 with it, come and go
    "cycle comes and goes": (
        [("E1", "=IF(H1=1,SUM(E1:E6),0)"), ("E3", "=VLOOKUP(4,A1:B8,2,FALSE)"), ("B2", "=SUM(E1:E6)")],
        ["0", "1", "0", "1"],
        ["B2", "E1", "E3"],
    ),
}


@pytest.mark.parametrize("shape", sorted(MOVING_FORMED))
def test_loops_a_formed_reference_closes_or_leaves_as_a_value_changes_settle_as_every_formula_run(book, shape):
    steps, addresses, cells = MOVING_FORMED[shape]
    edits = [("H1", addresses[0]), *steps, *[("H1", a) for a in addresses[1:]]]
    # The formulas come from peers of their own, so that a replica takes them in any order as they arrive; the
    # addresses in H1 from one peer, in turn.
    mover = cx.Workbook.open_collaborative(book, client_id=3)
    updates = []
    for at, (a1, text) in enumerate(edits):
        author = mover if a1 == "H1" else cx.Workbook.open_collaborative(book, client_id=10 + at)
        vector = author.state_vector()
        author.set("Data", a1, text)
        updates.append(author.diff(vector))
    moves = len(addresses) - 1
    for order in itertools.permutations(range(1, len(steps) + 1)):
        sequence = [0, *order, *range(len(edits) - moves, len(edits))]
        plain = cx.Workbook.open(book)
        replica = cx.Workbook.open_collaborative(book, client_id=4)
        for at in sequence:
            plain.set("Data", *edits[at])
            replica.apply_update(updates[at])
            typed = shown(plain, cells)
            assert shown(replica, cells) == typed, (order, edits[at])
            reopened = cx.Workbook.open_recalculated(plain.save())
            assert typed == shown(reopened, cells), (order, edits[at])
        for workbook in (plain, replica):
            typed = shown(workbook, cells)
            calculation = workbook.recalculate()
            assert (typed, calculation.changed) == (shown(workbook, cells), 0), order


@pytest.fixture(scope="module")
def numbers_book(book):
    """The book, with the numbers 10 to 80 in D1:D8."""
    wb = openpyxl.load_workbook(io.BytesIO(book))
    for row in range(1, 9):
        wb["Data"][f"D{row}"] = row * 10
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


NUMBERS_IN_COLUMN_D = {"a cycle formed, a lookup off the loop", "a cycle beside a lookup elsewhere"}


def peer_updates(book, edits):
    """Each edit from a peer of its own, so that a replica takes them in whatever order they arrive."""
    updates = []
    for at, (a1, text) in enumerate(edits):
        peer = cx.Workbook.open_collaborative(book, client_id=10 + at)
        vector = peer.state_vector()
        peer.set("Data", a1, text)
        updates.append(peer.diff(vector))
    return updates


# A plain cycle E4 on a loop through XLOOKUP's whole range C1:C8, which answers from C7: C3 reads B4, which reads
# the lookup. Typed last, C3 once took its sum where recalculate() put it on the cycle, and still did when the
# edit's run gave way to a run of every formula for another reason (C3 forming its reference).
CYCLE_LOOPS = {
    "plain cycle": (
        [("B4", "=SUM(E1:E6)"), ("E4", "=SUM(E1:E6)"), ("E3", '=XLOOKUP(7,A1:A8,C1:C8,"")'), ("C3", "=SUM(A1:B6)")],
        ["B4", "E3", "E4", "C3"],
    ),
    # A8 reads itself and both lookups; F8 reads A8 through INDIRECT and stands in D5's range, D5 in C4's
    "a cycle and two lookups, a reference formed": (
        [("C4", "=XLOOKUP(7,A1:A8,C1:E8,0)"), ("D5", "=INDEX(A1:F8,MATCH(2,A1:A8,0),4)"), ("A8", "=SUM(E1:A8)"),
         ("F8", '=SUM(INDIRECT("A6:C8"))')],
        ["A8", "C4", "D5", "F8"],
    ),
    # D5 reads itself through INDIRECT, B5 reads D5 and stands in D7's range, which D5 reads; the lookup D3,
    # which B5 reads, stands off the loop (column D of this book holds numbers)
    "a cycle formed, a lookup off the loop": (
        [("D3", '=XLOOKUP(3,A1:A8,E1:E8,"")'), ("B5", "=SUM(IF(D5>2,E1:E8,B1:F4))"), ("D5", '=SUM(INDIRECT("F8:C3"))'),
         ("D7", "=VLOOKUP(6,A1:D8,4,TRUE)")],
        ["B5", "D3", "D5", "D7"],
    ),
    # C2 reads itself and F3, which reads C2 through INDIRECT and stands in C7's range; H20 looks up elsewhere
    "a cycle beside a lookup elsewhere": (
        [("C2", "=SUM(A1:C8)"), ("F3", '=SUM(INDIRECT("B2:D6"))'), ("C7", "=HLOOKUP(6,A1:F3,2,FALSE)"),
         ("H20", "=VLOOKUP(6,A1:B8,2,FALSE)")],
        ["C2", "C7", "F3", "H20"],
    ),
    "plain cycle, references formed": (
        [("B4", "=SUM(E1:E6)"), ("E3", '=XLOOKUP(7,A1:A8,C1:C8,"")'), ("E4", "=SUM(E1:E6)"),
         ("C6", "=SUM(INDEX(A1:E6,2,4):E6)"), ("C3", '=SUM(INDIRECT("B1:A6"))')],
        ["B4", "E3", "E4", "C6", "C3"],
    ),
}


@pytest.mark.parametrize("shape", sorted([*FORMED_LOOPS, *CYCLE_LOOPS]))
def test_loops_through_a_lookup_settle_in_every_order_of_typing_and_of_delivery(book, numbers_book, shape):
    steps, cells = FORMED_LOOPS.get(shape) or CYCLE_LOOPS[shape]
    book = numbers_book if shape in NUMBERS_IN_COLUMN_D else book
    updates = peer_updates(book, steps)
    for order in itertools.permutations(range(len(steps))):
        plain = cx.Workbook.open(book)
        local = cx.Workbook.open_collaborative(book, client_id=3)
        replica = cx.Workbook.open_collaborative(book, client_id=4)
        for at in order:
            plain.set("Data", *steps[at])
            local.set("Data", *steps[at])
            replica.apply_update(updates[at])
        typed = shown(plain, cells)
        assert typed == shown(cx.Workbook.open_recalculated(plain.save()), cells), order
        for workbook in (plain, local, replica):
            assert shown(workbook, cells) == typed, order
            calculation = workbook.recalculate()
            assert (typed, calculation.changed) == (shown(workbook, cells), 0), order
            assert calculation.cycles > 1, order


@pytest.mark.parametrize("lookup", LOOKUPS)
@pytest.mark.parametrize("shape", ["array beyond the edit", "cycle beyond the edit"])
@pytest.mark.parametrize("ending", ["", "5", "undo"])
def test_a_loop_through_a_lookup_ended_by_clearing_retyping_or_undoing_its_cell_leaves_the_cycle(
    found_book, shape, lookup, ending
):
    # B2 closes the loop; clearing it, typing a number in it or taking it back ends the loop, with no formula
    # reached: its cells leave the cycle as a run of every formula takes them off it.
    rest, cells = LOOP_SHAPES[shape]
    steps = [step for step in [("E3", lookup), *rest] if step[0] != "B2"]
    for first in itertools.permutations(steps):
        order = [*first, ("B2", "=F1")]
        for collaborative in (False, True):
            workbook = (
                cx.Workbook.open_collaborative(found_book, client_id=3)
                if collaborative
                else cx.Workbook.open(found_book)
            )
            for a1, text in order:
                workbook.set("Data", a1, text)
            # The same loop read from the file, where no edit has looked for it yet.
            opened = [] if ending == "undo" else [cx.Workbook.open_recalculated(workbook.save())]
            if ending == "undo":
                workbook.undo()
            for each in [workbook, *opened]:
                if ending != "undo":
                    each.set("Data", "B2", ending)
                typed = shown(each, cells)
                assert typed == shown(cx.Workbook.open_recalculated(each.save()), cells), (order, collaborative)
                calculation = each.recalculate()
                assert (typed, calculation.changed) == (shown(each, cells), 0), (order, collaborative)


GRID = [f"{c}{r}" for c in "ABCDEFGH" for r in range(1, 11)]
# The plain cycle's loop, whose B4 also reads H1, which reads the cycle E4: cleared before C3 closes the loop, H1
# leaves B4 reading the cycle all the same. Then cells of the loop cleared and typed again, steps taken back and
# made again, a row inserted and deleted above it.
FED_LOOP = [
    ("E4", "=SUM(E1:E6)"), ("H1", "=E4"), ("B4", "=SUM(E1:E6)+H1"), ("E3", '=XLOOKUP(7,A1:A8,C1:C8,"")'),
    ("H1", ""), ("C3", "=SUM(A1:B6)"), ("H1", "=E4"), ("C3", ""), ("C3", "=SUM(A1:B6)"), ("B4", ""),
    ("B4", "=SUM(E1:E6)+H1"), ("undo",), ("undo",), ("undo",), ("redo",), ("insert_rows", 1), ("delete_rows", 1),
]


def test_a_loop_through_a_lookup_fed_cleared_retyped_undone_and_moved_settles_as_every_formula_run(book):
    # What a loop can run through is kept from edit to edit, following each formula typed or taken out.
    workbook = cx.Workbook.open(book)
    for edit in FED_LOOP:
        if edit[0] in ("undo", "redo"):
            getattr(workbook, edit[0])()
        elif edit[0] in ("insert_rows", "delete_rows"):
            getattr(workbook, edit[0])("Data", edit[1])
        else:
            workbook.set("Data", *edit)
        typed = shown(workbook, GRID)
        assert typed == shown(cx.Workbook.open_recalculated(workbook.save()), GRID), edit
    calculation = workbook.recalculate()
    assert (typed, calculation.changed) == (shown(workbook, GRID), 0)
    assert calculation.cycles > 1
