"""Random steps an analyst and an agent take (set, propose, accept, reject, undo, redo) on a workbook whose
recalculation budget runs out, on one and four threads: after every step each value and the count of cut cells are
what `open_recalculated` of the save gives, and a proposal changes nothing until it is accepted."""
import random

import pytest
from fresh_calculation import random_steps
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
    book = cx.Workbook.open_recalculated(data)
    assert book.last_calculation().limited > 0

    def edits(rng):
        return [("S", rng.choice(CELLS), rng.choice(TEXTS))]

    def check(step, kind, batch):
        fresh = cx.Workbook.open_recalculated(book.save())
        assert values(book) == values(fresh), (step, kind, batch)
        if kind not in ("propose", "reject"):
            assert book.last_calculation().limited == fresh.last_calculation().limited, (step, kind, batch)

    random_steps(book, random.Random(f"{threads}-{seed}"), 12,
                 ["set", "propose", "accept", "accept", "reject", "undo", "redo"], edits, values, check)
