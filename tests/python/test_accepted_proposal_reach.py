"""An accepted proposal recalculates as the same edit made by `set_many` does: the same values and the same report,
on one and four threads, over a workbook whose recalculation budget runs out (the cut cells stay cut) and over one
whose budget is plentiful; proposing it changes nothing."""
import pytest
from test_recalc_budget import twin_bytes

cx = pytest.importorskip("cindermantle_xlsx")


# (data rows, products): 2,000 products of 5,000 rows pass the budget, 200 of 500 stay well within it.
BOOKS = {"budget-runs-out": (5000, 2000), "budget-plentiful": (500, 200)}
# Edits of a calculated product's input, of a stopped one's (where the budget runs out), of two at once, of data
# every product reads, and a formula typed over an input.
EDITS = {
    "calculated input": lambda last: [("D5", "7")],
    "last input": lambda last: [(f"D{last}", "12345")],
    "two inputs": lambda last: [("D1", "8"), (f"D{last - 1}", "9")],
    "shared data": lambda last: [("A7", "4")],
    "formula input": lambda last: [("D3", "=D2*10")],
}
CASES = [(threads, book, edit) for threads in ("1", "4") for book in BOOKS for edit in EDITS]
IDS = [f"{t}-threads-{b}-{e.replace(' ', '-')}" for t, b, e in CASES]


@pytest.fixture(scope="module")
def sources():
    return {name: twin_bytes(indirect=False, windows=True, data_rows=rows, products=products)
            for name, (rows, products) in BOOKS.items()}


def shown(book, products):
    cells = [f"{c}{r}" for r in range(1, products + 1) for c in "DEIJ"] + ["H1", "H2"]
    return {a: (v.code if isinstance(v, cx.CellError) else v) for a in cells for v in [book.value("S", a)]}


def report(mutation):
    return mutation.applied, mutation.changed, mutation.cycles, mutation.limited


@pytest.mark.parametrize("threads,name,edit", CASES, ids=IDS)
def test_an_accepted_proposal_leaves_what_the_same_set_leaves(threads, name, edit, sources, monkeypatch):
    monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
    products = BOOKS[name][1]
    edits = EDITS[edit](products)
    by_set = cx.Workbook.open_recalculated(sources[name])
    by_accept = cx.Workbook.open_recalculated(sources[name])
    cut = by_set.last_calculation().limited
    assert (cut > 0) == (name == "budget-runs-out")
    set_report = report(by_set.set_many("S", edits))
    before = shown(by_accept, products)
    proposal = by_accept.propose("agent", [("S", a, t) for a, t in edits])
    # Seeing the outcome changes nothing.
    assert shown(by_accept, products) == before
    accept_report = report(by_accept.accept_proposal(proposal.id))
    assert accept_report == set_report
    assert shown(by_accept, products) == shown(by_set, products)
