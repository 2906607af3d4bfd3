"""Random steps an analyst and an agent take on one workbook (set, propose, accept, reject, undo, redo) over a
running total longer than the engine's thresholds, lookups into it and arrays, on one, two and four threads: after
every step each value is what `open_recalculated` of the save gives, a proposal changes nothing until it is
accepted, and a step's report lists only cells whose values changed."""

import io
import random

import pytest
from fresh_calculation import plain
from test_proposals_over_long_chains import write_running_total

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")

SHEET = "S"
ROWS = 1_100  # past the lengths from which formulas go ahead of their turn and an edit runs every formula
LAST = ROWS + 1
PROBED = [f"{c}{r}" for r in list(range(1, 12)) + list(range(LAST - 5, LAST + 1)) for c in "ABCDEFGHIJ"]
PROBED += [f"B{r}" for r in range(12, LAST - 5, 37)]


def ledger():
    """A2:A{LAST} amounts, B a running total, C keys, D doubled amounts; lookups, a spill and a legacy array."""
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True})
    ws = wb.add_worksheet(SHEET)
    write_running_total(ws, ROWS, "A", "B")
    for r in range(2, LAST + 1):
        ws.write_string(r - 1, 2, f"k{r}")
        ws.write_formula(r - 1, 3, f"=A{r}*2")
    ws.write_formula("E1", f'=VLOOKUP("k50",C2:D{LAST},2,FALSE)')
    ws.write_string("G1", "k10")
    ws.write_formula("F1", f'=_xlfn.XLOOKUP(G1,C2:C{LAST},B2:B{LAST},"nf")')
    ws.write_dynamic_array_formula("H1:H1", "=_xlfn.SEQUENCE(A2)")
    ws.write_formula("I1", "=SUM(H1:H10)")
    ws.write_array_formula("J1:J3", "{=A2:A4*2}")
    wb.close()
    return out.getvalue()


def edit(rng):
    row = rng.choice([2, 3, 4, 10, 50, rng.randint(2, LAST), LAST])
    return rng.choice([
        ("A", row, str(rng.randint(-3, 9))),
        ("A", row, ""),
        ("A", 2, str(rng.randint(1, 6))),  # the spill's length
        ("B", max(row, 3), f"=B{max(row, 3) - 1}+A{max(row, 3)}*2"),
        ("B", max(row, 3), f"=B{max(row, 3) - 1}+A{max(row, 3)}"),
        ("C", row, f"k{rng.choice([10, 50, row])}"),
        ("G", 1, f"k{rng.choice([3, 10, 50, LAST, LAST + 5])}"),
        ("H", 3, "7"),
        ("H", 3, ""),
    ])


def values(book):
    return {a: plain(book.value(SHEET, a)) for a in PROBED}


def agrees_with_a_fresh_calculation(book, step):
    fresh = cx.Workbook.open_recalculated(book.save())
    assert values(book) == values(fresh), step


CASES = [(threads, seed) for threads in ("1", "2", "4") for seed in range(3)]


@pytest.mark.parametrize("threads,seed", CASES, ids=[f"{t}-threads-seed-{s}" for t, s in CASES])
def test_random_steps_leave_what_a_fresh_calculation_of_the_save_gives(threads, seed, monkeypatch):
    monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
    rng = random.Random(f"{threads}-{seed}")
    book = cx.Workbook.open_recalculated(ledger())
    pending = []
    for step in range(20):
        kind = rng.choice(["set", "propose", "propose", "accept", "reject", "undo", "redo"])
        before = values(book)
        mutation = None
        if kind == "set":
            column, row, text = edit(rng)
            mutation = book.set(SHEET, f"{column}{row}", text)
        elif kind == "propose":
            edits = [(SHEET, f"{c}{r}", t) for c, r, t in (edit(rng) for _ in range(rng.randint(1, 2)))]
            try:
                pending.append(book.propose("agent", edits).id)
            except cx.XlsxError:
                pass  # an edit an agent may not make (inside an array): refused, nothing staged
            assert values(book) == before, (step, edits)
        elif kind == "accept" and pending:
            proposal = pending.pop(rng.randrange(len(pending)))
            try:
                mutation = book.accept_proposal(proposal)
            except cx.StaleProposalError:
                assert values(book) == before, step
                mutation = book.accept_proposal(proposal, force=True)
            except cx.XlsxError:
                assert values(book) == before, step
        elif kind == "reject" and pending:
            assert book.reject_proposal(pending.pop(rng.randrange(len(pending))))
            assert values(book) == before, step
        elif kind in ("undo", "redo"):
            history = book.history()
            if (history.undo_depth if kind == "undo" else history.redo_depth) > 0:
                mutation = getattr(book, kind)()
        if mutation is not None:
            # A report lists only cells whose values changed.
            after = values(book)
            assert all(after[a] != before[a] for a in mutation.changed if a in after), (step, kind)
        agrees_with_a_fresh_calculation(book, (step, kind))
