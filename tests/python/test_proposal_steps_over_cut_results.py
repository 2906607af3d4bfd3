"""Random steps an analyst and an agent take (set, propose, accept, reject, undo, redo) on a workbook whose
recalculation budget runs out, on one and four threads: after every step each value and the count of cut cells are
what `open_recalculated` of the save gives, and a proposal changes nothing until it is accepted."""
import random

import pytest
from test_recalc_budget import twin_bytes

cx = pytest.importorskip("cindermantle_xlsx")

PROBED = [f"{c}{r}" for r in range(1, 2001, 7) for c in "EIJ"] + ["E2000", "H1", "H2"]
# Inputs of calculated and cut products, on either side of where the budget runs out, and data every product reads.
CELLS = ["D5", "D700", "D1500", "D1999", "D2000", "A7", "B9", "D3"]
TEXTS = ["7", "12345", "-3", "=D2*10", "", "x"]


@pytest.fixture(scope="module")
def data():
    return twin_bytes(indirect=False, windows=True)


def values(book):
    return {a: (v.code if isinstance(v, cx.CellError) else v) for a in PROBED for v in [book.value("S", a)]}


CASES = [("1", 0), ("4", 1)]


@pytest.mark.parametrize("threads,seed", CASES, ids=[f"{t}-threads-seed-{s}" for t, s in CASES])
def test_random_steps_over_cut_results_leave_what_a_fresh_calculation_gives(threads, seed, data, monkeypatch):
    monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
    rng = random.Random(f"{threads}-{seed}")
    book = cx.Workbook.open_recalculated(data)
    assert book.last_calculation().limited > 0
    pending = []
    for step in range(12):
        kind = rng.choice(["set", "propose", "accept", "accept", "reject", "undo", "redo"])
        cell, text = rng.choice(CELLS), rng.choice(TEXTS)
        before = values(book)
        if kind == "set":
            book.set("S", cell, text)
        elif kind == "propose":
            pending.append(book.propose("agent", [("S", cell, text)]).id)
            assert values(book) == before, step
        elif kind == "accept" and pending:
            proposal = pending.pop(rng.randrange(len(pending)))
            try:
                book.accept_proposal(proposal)
            except cx.StaleProposalError:
                assert values(book) == before, step
                book.accept_proposal(proposal, force=True)
        elif kind == "reject" and pending:
            assert book.reject_proposal(pending.pop(rng.randrange(len(pending))))
        elif kind in ("undo", "redo"):
            history = book.history()
            if (history.undo_depth if kind == "undo" else history.redo_depth) > 0:
                getattr(book, kind)()
        fresh = cx.Workbook.open_recalculated(book.save())
        assert values(book) == values(fresh), (step, kind, cell, text)
        if kind not in ("propose", "reject"):
            assert book.last_calculation().limited == fresh.last_calculation().limited, (step, kind, cell, text)
