"""Circular references give one answer whichever way a document is calculated: a local edit, a peer's update,
recalculate(), a fresh open and a fresh replica show the same values and list the same cells on cycles. A cycle's
own cells hold 0; a cell that only reads a cycle is calculated from those values. Small and large cycles answer
alike, and a cycle over a whole column is resolved within a bounded address space."""

import io
import sys

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")


def base(constants):
    book = openpyxl.Workbook()
    for address, value in constants.items():
        book.active[address] = value
    out = io.BytesIO()
    book.save(out)
    return out.getvalue()


COLUMN = [(f"B{r}", "=SUM(B:B)") for r in range(1, 51)]

# (name, constants, typed edits in order, values after them, cells on cycles)
CASES = [
    ("reads itself under IFERROR", {"A1": 5}, [("A2", "=IFERROR(A2,0)"), ("B1", "=SUM(A1:A3)")],
     {"A2": 0, "B1": 5}, ["A2"]),
    ("a cycle typed before a value beside it", {"A1": 1, "A2": 2},
     [("C1", "=SUM(A1:A6)"), ("D6", "=COUNT(A1:C5)"), ("A4", "=A4+1"), ("A3", "5")],
     {"A4": 0, "C1": 8, "D6": 5}, ["A4"]),
    ("two cells and a reader", {}, [("A1", "=B1"), ("B1", "=A1"), ("C1", "=A1+1")],
     {"A1": 0, "B1": 0, "C1": 1}, ["A1", "B1"]),
    ("a column summed inside itself", {}, COLUMN + [("C1", "=B1+1")],
     {"B1": 0, "B50": 0, "C1": 1}, [a for a, _ in COLUMN]),
    # E2 is typed as a one-cell array formula (its arrays give one value); on a cycle it holds 0 as any cell does.
    ("a typed array formula on a cycle", {"A1": 1, "A2": 2, "A3": 3},
     [("E2", "=SUM(A1:A3*2)+F2"), ("F2", "=E2+1"), ("G2", "=E2+10")],
     {"E2": 0, "F2": 0, "G2": 10}, ["E2", "F2"]),
    # References formed while evaluating that take in the cell being evaluated are cycles as named ones are.
    ("INDIRECT growing over its own cell", {"A1": 1, "A2": 2, "A3": 3},
     [("A4", '=SUM(INDIRECT("A1:A"&ROW()))'), ("B1", "=A4+1")], {"A4": 0, "B1": 1}, ["A4"]),
    ("OFFSET growing over its own cell", {"A1": 1, "A2": 2, "A3": 3},
     [("A4", "=SUM(OFFSET(A1,0,0,ROW(),1))")], {"A4": 0}, ["A4"]),
    ("OFFSET of a fixed size over its own cell", {"A1": 1, "A2": 2, "A3": 3},
     [("A4", "=SUM(OFFSET(A1,0,0,4,1))")], {"A4": 0}, ["A4"]),
    ("a loop of two cells through INDIRECT", {"A1": 5},
     [("B1", '=SUM(INDIRECT("C1"))+A1'), ("C1", "=B1+1"), ("D1", "=C1*2")], {"B1": 0, "C1": 0, "D1": 0},
     ["B1", "C1"]),
    ("a loop of two cells through a computed OFFSET", {"A1": 5},
     [("B1", "=SUM(OFFSET(A1,0,ROW()+1))+A1"), ("C1", "=B1+1")], {"B1": 0, "C1": 0}, ["B1", "C1"]),
    ("INDIRECT into a chain that does not loop", {"A1": 5},
     [("B1", '=INDIRECT("C1")*2'), ("C1", "=D1+1"), ("D1", "=A1")], {"B1": 12, "C1": 6}, []),
    ("OFFSET whose size alone takes in its cell", {"A1": 1}, [("A4", "=ROWS(OFFSET(A1,0,0,ROW(),1))")],
     {"A4": 4}, []),
    # A1 names itself, but only reads itself when A4 > 3; A4 is on a cycle and holds 0, whichever is typed first.
    ("a reader naming itself beside a cycle", {"C5": 7}, [("A4", "=C5+A4"), ("A1", "=IF(A4>3,A1,1)")],
     {"A1": 1, "A4": 0}, ["A4"]),
    ("the same typed the other way round", {"C5": 7}, [("A1", "=IF(A4>3,A1,1)"), ("A4", "=C5+A4")],
     {"A1": 1, "A4": 0}, ["A4"]),
    ("a two-cell loop beside a cycle, open only while it reads 0", {"C5": 7},
     [("A4", "=C5+A4"), ("X1", "=IF(A4>3,Y1,1)"), ("Y1", "=X1+1")], {"X1": 1, "Y1": 2, "A4": 0}, ["A4"]),
    # References formed from a cell on a cycle: what they take in is decided by the cycle's value, 0, not by the
    # value the cell held before its loop was found.
    ("a reader a loop pointed at only before its value was known", {"A2": 4, "A3": 4},
     [("B5", '=SUM(INDIRECT("A1:A"&ROW()))'), ("A4", '=IFERROR(INDIRECT("B"&A1),-1)'),
      ("A1", '=COUNT(INDIRECT("A1:C"&A3))'), ("B4", "=SUM(OFFSET(A1,0,0,ROW(),1))")],
     {"A1": 0, "A4": 0, "B4": 0, "B5": 8}, ["A1", "A4", "B4"]),
    ("a count beside the area a loop counts", {"A1": 3, "A3": 3, "A5": 3},
     [("B4", '=COUNT(INDIRECT("A1:C"&A5))'), ("C2", '=IFERROR(INDIRECT("B"&A2),-1)'),
      ("A2", '=COUNT(INDIRECT("A1:C"&A5))')], {"A2": 0, "B4": 4, "C2": 0}, ["A2", "C2"]),
    ("a loop through a cell whose INDIRECT names no cell once the loop holds 0", {"A1": 3, "A6": 6},
     [("C3", '=IFERROR(INDIRECT("B"&A2),-1)'), ("B3", '=COUNT(INDIRECT("A1:C"&A6))'),
      ("B6", "=SUM(OFFSET(A1,0,2,3,1))"), ("A2", '=SUM(INDIRECT("C"&3))+A1')],
     {"A2": 0, "B3": 0, "B6": 0, "C3": 0}, ["A2", "B3", "C3"]),
    ("counts over areas sized by a cell on a loop", {"A2": 1, "A3": 2},
     [("A5", '=COUNT(INDIRECT("A1:C"&A1))'), ("C1", '=COUNT(INDIRECT("A1:C"&A3))'),
      ("B1", "=SUM(OFFSET(A1,0,0,ROW(),1))"), ("B2", '=COUNT(INDIRECT("A1:C"&A1))'),
      ("A1", "=SUM(OFFSET(A1,0,2,2,1))")], {"A1": 0, "A5": 0, "B1": 0, "B2": 0, "C1": 0},
     ["A1", "B1", "B2", "C1"]),
    ("an INDIRECT reaching into a loop once the cell it is formed from is calculated", {"A3": 4, "A4": 3},
     [("B1", '=COUNT(INDIRECT("A1:C"&A3))'), ("C2", '=IFERROR(INDIRECT("B"&A6),-1)'), ("B4", "=IF(A1>3,C1,1)"),
      ("A1", '=COUNT(INDIRECT("A1:C"&A4))'), ("A6", '=IFERROR(INDIRECT("B"&A3),-1)'),
      ("A1", "=ROWS(OFFSET(A1,0,0,ROW(),1))")], {"A1": 1, "A6": 1, "B1": 0, "B4": 1, "C2": 0}, ["B1", "C2"]),
    # E1 names H3, which names E1 back but reads only A1: E1 reads the cycle H5 and H1, a reader of the cycle C1,
    # and is calculated from them, whichever cell is typed last.
    ("a sum naming a cycle and a cell that names it back", {"A1": 1},
     [("E1", "=SUM(H1:H6)"), ("H3", "=IF(A1>0,1,E1)"), ("C1", "=C1+A1"), ("H1", "=C1"), ("H5", "=SUM(H1:H6)")],
     {"C1": 0, "E1": 1, "H1": 0, "H3": 1, "H5": 0}, ["C1", "H5"]),
    ("a sum beside a loop that stops being one", {},
     [("C6", '=SUM(INDIRECT("A1:A"&ROW()))'), ("A2", '=COUNT(INDIRECT("A1:C"&A3))'), ("A1", "4"),
      ("C1", "=B1+1"), ("A3", "=B1+1"), ("A3", "=SUM(OFFSET(A1,0,0,ROW(),1))")],
     {"A1": 4, "A2": 0, "A3": 0, "C1": 1, "C6": 4}, ["A2", "A3"]),
]


def values(book, want):
    return {address: book.value(0, address) for address in want}


@pytest.mark.parametrize("name,constants,edits,want,cycles", CASES, ids=[c[0] for c in CASES])
def test_every_path_gives_one_answer(name, constants, edits, want, cycles):
    data = base(constants)
    local = cx.Workbook.open(data)
    for address, text in edits:
        edit = local.set(0, address, text)
    assert values(local, want) == want
    assert sorted(edit.cycles) == sorted(cycles)

    src = cx.Workbook.open_collaborative(data, client_id=1)
    dst = cx.Workbook.open_collaborative(data, client_id=2)
    for address, text in edits:
        mine = src.set(0, address, text)
        theirs = dst.apply_update(src.diff(dst.state_vector()))
        assert sorted(theirs.cycles) == sorted(mine.cycles), address
    assert values(src, want) == want and values(dst, want) == want
    assert sorted(theirs.cycles) == sorted(cycles)

    fresh = cx.Workbook.open_collaborative(data, client_id=3)
    fresh.apply_update(src.state_as_update())
    assert values(fresh, want) == want

    for _ in range(2):  # a second pass starts from what the first stored
        assert local.recalculate().cycles == len(cycles)
        assert values(local, want) == want
    reopened = cx.Workbook.open_recalculated(local.save())
    assert values(reopened, want) == want and reopened.last_calculation().cycles == len(cycles)
    again = cx.Workbook.open_recalculated(reopened.save())
    assert values(again, want) == want and again.last_calculation().limited == 0

    # Undoing each edit in turn gives what a fresh calculation of the save gives, cycles included.
    while local.can_undo:
        undone = local.undo()
        twin = cx.Workbook.open_recalculated(local.save())
        assert values(local, want) == values(twin, want)
        assert len(undone.cycles) == twin.last_calculation().cycles
        assert len(undone.limited) == twin.last_calculation().limited == 0


def cycle_and_chain(n):
    """B1:Bn each sum B1:Bn, a cycle; Cr is IF(TRUE,C(r+1)+1,B1), a chain that names the cycle but never reads it."""
    book = openpyxl.Workbook()
    for r in range(1, n + 1):
        book.active[f"B{r}"] = f"=SUM(B1:B{n})"
        book.active[f"C{r}"] = f"=IF(TRUE,C{r + 1}+1,B1)" if r < n else "=IF(TRUE,1,B1)"
    out = io.BytesIO()
    book.save(out)
    return out.getvalue()


def test_a_small_cycle_with_a_long_chain_answers_as_a_large_one():
    # 1,000 pending cells resolve one component at a time; 4,200 take the path for many, which never runs passes.
    answers = {}
    for n in (500, 2100):
        book = cx.Workbook.open(cycle_and_chain(n))
        calculation = book.recalculate()
        assert (calculation.cycles, calculation.limited) == (n, 0)
        assert book.value(0, "B1") == 0 and book.value(0, f"B{n}") == 0
        answers[n] = [book.value(0, f"C{r}") for r in range(n - 499, n + 1)]
    assert answers[500] == answers[2100] == list(range(500, 0, -1))


WHOLE_COLUMN_CHILD = """
    data = open(sys.argv[1], "rb").read()
    limit_to(vm() + int(sys.argv[2]))
    book = cx.Workbook.open(data)
    calculation = book.recalculate()
    edit = book.set(0, "B20001", "5")
    print(json.dumps([calculation.cycles, book.value(0, "B1"), book.value(0, "B20000"), book.value(0, "C1"),
                      len(edit.cycles), edit.limited]))
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs RLIMIT_AS and /proc")
def test_a_cycle_over_a_whole_column_stays_within_a_bounded_address_space(tmp_path):
    # 20,000 cells each summing the column they stand in; handled per member, the cycle took gigabytes.
    from test_memory_pressure import MIB, run_child

    book = openpyxl.Workbook()
    for r in range(1, 20001):
        book.active[f"B{r}"] = "=SUM(B:B)"
    book.active["C1"] = "=B1+1"
    path = tmp_path / "column.xlsx"
    book.save(path)
    assert run_child(WHOLE_COLUMN_CHILD, path, 400 * MIB) == [20000, 0, 0, 1, 20000, []]


sys.path.insert(0, str(__import__("pathlib").Path(__file__).resolve().parents[1] / "fixtures" / "project_plans"))
import make_plans  # noqa: E402

# 1,500 tasks give 4,500 pending cells: a lookup over the whole End column feeds the Start that reads it.
PLANS = [
    ("predecessors above", "above"),
    ("predecessors above and below", "mixed"),
    ("a true cycle among them", "cycle"),
]


@pytest.mark.parametrize("order", [p[1] for p in PLANS], ids=[p[0] for p in PLANS])
def test_a_whole_column_lookup_feeding_its_own_column_gives_the_values_it_needs(order):
    rows = make_plans.plan_rows(1500, order)
    out = io.BytesIO()
    make_plans.write_plan(out, rows)
    book = cx.Workbook.open_recalculated(out.getvalue())
    want = make_plans.expected_ends(rows)
    got = {task: (book.value(0, f"H{r}"), book.value(0, f"I{r}")) for r, (task, _, _) in enumerate(rows, start=2)}
    assert {t: got[t] for t in want} == want
    # A task on or after the cycle has each of its three cells on it, holding 0.
    stuck = [t for t, _, _ in rows if t not in want]
    assert bool(stuck) == (order == "cycle")
    assert all(got[t] == (0, 0) for t in stuck)
    calculation = book.last_calculation()
    assert (calculation.cycles, calculation.limited) == (3 * len(stuck), 0)


def test_a_plan_that_outgrows_the_budget_shows_its_values_or_says_why_not():
    """Plans whose lookups also sum long products (adding nothing to their values) share one budget they come
    near or outgrow: with predecessors above, the last of them run out of it; with predecessors below, the work
    spent on evaluations thrown away runs out first and leaves the rest unresolved. Each formula cell then either
    holds the value the plan gives, or is #NUM! and limited, or holds 0 and is on a cycle; a task on a true cycle
    is never calculated."""
    import json
    import random

    seen = set()
    for seed in range(4):
        rng = random.Random(seed)
        order = ["above", "mixed", "cycle"][seed % 3]
        rows = make_plans.plan_rows(300, order, seed=seed)
        heavy = rng.sample([t for t, _, _ in rows], rng.randint(120, 200) if order == "above" else rng.randint(15, 45))
        out = io.BytesIO()
        make_plans.write_plan(out, rows, heavy=heavy, heavy_cells=40000)
        book = cx.Workbook.open_recalculated(out.getvalue())
        answer = json.loads(book.export_structured_json(json.dumps({"maxCells": 100000, "maxBytes": 16777216})))
        result = {c["anchor"]["a1"]: c.get("formulaResult") for c in answer["content"]["sheets"][0]["cells"]}
        want = make_plans.expected_ends(rows)
        for r, (task, _, pred) in enumerate(rows, start=2):
            prior = (want[pred][1] if pred in want else None) if pred is not None else 0
            expected = {f"G{r}": prior, f"H{r}": want.get(task, (None,))[0], f"I{r}": want.get(task, (None, None))[1]}
            for cell, value in expected.items():
                kind, shown = result[cell], book.value("Plan", cell)
                seen.add(kind)
                if kind == "calculated":
                    assert task in want and shown == value, (seed, cell, shown, value)
                elif kind == "limited":
                    assert isinstance(shown, cx.CellError) and shown.code == "#NUM!", (seed, cell, shown)
                else:
                    assert (kind, shown) == ("cycle", 0), (seed, cell, kind, shown)
    assert seen == {"calculated", "limited", "cycle"}


PLAN_RESULTS = __import__("pathlib").Path(make_plans.__file__).with_name("plan_results.xlsx")


def test_a_plan_looking_up_its_own_column_gives_libreoffices_values_before_and_after_an_edit():
    """LibreOffice calculated this 1,500-task plan (predecessors above and below) once: every formula cell equals
    its value, none is on a cycle or limited; after a duration at the top changes, every formula cell equals a
    fresh calculation of the save."""
    data = PLAN_RESULTS.read_bytes()
    stored = openpyxl.load_workbook(io.BytesIO(data), data_only=True)["Plan"]
    written = openpyxl.load_workbook(io.BytesIO(data))["Plan"]
    cells = [c.coordinate for row in written.iter_rows() for c in row
             if isinstance(c.value, str) and c.value.startswith("=")]
    assert len(cells) > 4096
    book = cx.Workbook.open_recalculated(data)
    calculation = book.last_calculation()
    assert (calculation.cycles, calculation.limited) == (0, 0)
    assert {c: book.value("Plan", c) for c in cells} == {c: stored[c].value for c in cells}
    first_start = book.value("Plan", "I2")
    book.set("Plan", "C2", "40")
    assert book.value("Plan", "I2") == first_start + 40 - stored["C2"].value
    twin = cx.Workbook.open_recalculated(book.save())
    assert {c: book.value("Plan", c) for c in cells} == {c: twin.value("Plan", c) for c in cells}
    assert twin.last_calculation().cycles == 0


FORMED = ['=SUM(INDIRECT("A1:A"&ROW()))', "=SUM(OFFSET(A1,0,0,ROW(),1))", '=SUM(INDIRECT("C"&{r}))+A1', "=B{r}+1",
          "=SUM(OFFSET(A1,0,2,{r},1))", '=IFERROR(INDIRECT("B"&A{r}),-1)', "=IF(A{r}>3,C{r},1)", "=A{r}*2",
          '=ROWS(OFFSET(A1,0,0,ROW(),1))', "=COUNT(INDIRECT(\"A1:C\"&A{r}))"]


@pytest.mark.parametrize("seed", range(40))
def test_random_edits_through_formed_references_agree_with_the_twin(seed):
    """Random formulas forming references into the cells around them, loops among them or not, and what the
    references are formed from on those loops too: after each edit every formula cell and the count of cells on
    cycles equal a fresh calculation of the save, and the edit reports the cells whose values it changed."""
    import random

    rng = random.Random(seed)
    book = cx.Workbook.open(base({f"A{r}": rng.randint(1, 6) for r in range(1, 7)}))
    cells = [f"{c}{r}" for c in "ABC" for r in range(1, 7)]
    for step in range(14):
        address = rng.choice(cells)
        if rng.random() < 0.2:
            text = str(rng.randint(1, 6))
        else:
            text = rng.choice(FORMED).format(r=rng.randint(1, 6))
        before = {cell: book.value(0, cell) for cell in cells}
        edit = book.set(0, address, text)
        twin = cx.Workbook.open_recalculated(book.save())
        for cell in cells:
            assert book.value(0, cell) == twin.value(0, cell), (seed, step, address, text, cell)
        # The report lists the other cells whose values the edit changed, and only those.
        moved = {cell for cell in cells if cell != address and book.value(0, cell) != before[cell]}
        assert set(edit.changed) == moved, (seed, step, address, text)
        if edit.applied:  # a text the cell holds already changes nothing and calculates nothing
            assert len(edit.cycles) == twin.last_calculation().cycles, (seed, step, address, text)
            assert len(edit.limited) == twin.last_calculation().limited == 0, (seed, step, address, text)
    undone = book.undo()
    twin = cx.Workbook.open_recalculated(book.save())
    assert [book.value(0, c) for c in cells] == [twin.value(0, c) for c in cells]
    assert len(undone.cycles) == twin.last_calculation().cycles


# (name, constants, formulas typed first, the edit, the cells it reports changed)
REPORTED = [
    ("an unrelated constant beside a cell reading itself", {"A1": 1, "A2": 2, "A3": 3},
     [("A4", '=SUM(INDIRECT("A1:A"&ROW()))'), ("B1", "=A4+1")], ("C1", "5"), []),
    ("an input of the area it reads", {"A1": 1, "A2": 2, "A3": 3},
     [("A4", '=SUM(INDIRECT("A1:A"&ROW()))'), ("B1", "=A4+1"), ("B2", "=A1*2")], ("A1", "7"), ["B2"]),
    ("the same through OFFSET", {"A1": 1, "A2": 2, "A3": 3},
     [("A4", "=SUM(OFFSET(A1,0,0,ROW(),1))"), ("B2", "=A2*2")], ("A2", "9"), ["B2"]),
    # B1 reads C1 before this edit's pass calculates it, and again after: both stores are its new value.
    ("an INDIRECT read before its target is calculated", {"D1": 1},
     [("B1", '=INDIRECT("C1")*2'), ("C1", "=D1+1")], ("D1", "5"), ["B1", "C1"]),
    # C7 stands on a cycle through D6's whole range: the edit's own run calculates it again, and the run of
    # every formula that follows puts it back on the cycle, at the 0 it held.
    ("a cycle's cell calculated, then given its cycle's value again", {"A1": 1, "A2": 2, "A3": 3},
     [("C7", "=SUM(D6:D8*1)"), ("F3", '=SUMIFS(F1:F8,C1:C8,">1")'), ("D6", "=INDEX(C1:C8,MATCH(4,A1:A3,0))")],
     ("C4", "5"), []),
    ("the same where a new lookup reads the loop's range", {"A1": 1, "A2": 2, "A3": 3},
     [("A4", "=INDEX(D1:D8,MATCH(3,A1:A8,0))"), ("D5", "=SUM(A1:A7*1)")], ("E8", "=XLOOKUP(3,A1:A8,D1:D8)"), []),
]


@pytest.mark.parametrize("name,constants,formulas,edit,changed", REPORTED, ids=[c[0] for c in REPORTED])
def test_a_cell_a_pass_stores_back_where_it_was_is_not_reported_changed(name, constants, formulas, edit, changed):
    data = base(constants)
    local = cx.Workbook.open(data)
    src = cx.Workbook.open_collaborative(data, client_id=1)
    dst = cx.Workbook.open_collaborative(data, client_id=2)
    for address, text in formulas:
        local.set(0, address, text)
        src.set(0, address, text)
    dst.apply_update(src.diff(dst.state_vector()))
    for _ in range(2):
        assert local.recalculate().changed == 0
    assert local.set(0, *edit).changed == changed
    assert src.set(0, *edit).changed == changed
    # A peer's update changed the edited cell too.
    assert dst.apply_update(src.diff(dst.state_vector())).changed == sorted(changed + [edit[0]])
    assert local.undo().changed == changed
    twin = cx.Workbook.open_recalculated(local.save())
    assert local.recalculate().changed == 0 and twin.last_calculation().cycles == local.last_calculation().cycles
