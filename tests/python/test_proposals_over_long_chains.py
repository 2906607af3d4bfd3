"""A proposal over a running total leaves the live workbook as it was, on one, two and four threads, for chains
shorter and longer than the lengths from which the engine evaluates formulas ahead of their turn, runs every
formula, or splits them into slices: proposing and rejecting change no value and no save, and accepting reports
and leaves what set of the same input reports and leaves."""

import io

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
xlsxwriter = pytest.importorskip("xlsxwriter")

SHEET = "S"
# 200 never went ahead of its turn; 300 did; 1,100 runs every formula; 5,000 splits into slices.
LENGTHS = [200, 300, 1_100, 5_000]


def write_running_total(sheet, rows, amounts, totals):
    """Amounts in column `amounts` (a letter) from row 2 down, and beside them in `totals` a running total whose
    every cell reads the one above."""
    a, t = ord(amounts) - ord("A"), ord(totals) - ord("A")
    for r in range(2, rows + 2):
        sheet.write_number(r - 1, a, r % 7 + 1)
        sheet.write_formula(r - 1, t, f"={amounts}2" if r == 2 else f"={totals}{r - 1}+{amounts}{r}")


def chain_book(rows):
    """C2:C{rows+1} numbers, G2 =C2 and G{r} =G{r-1}+C{r}."""
    out = io.BytesIO()
    book = xlsxwriter.Workbook(out, {"in_memory": True})
    write_running_total(book.add_worksheet(SHEET), rows, "C", "G")
    book.close()
    return out.getvalue()


def totals(book, rows):
    return [book.value(SHEET, f"G{r}") for r in range(2, rows + 2)]


def saved_totals(data, rows):
    """The totals openpyxl reads from a save as its cached values."""
    sheet = openpyxl.load_workbook(io.BytesIO(data), data_only=True)[SHEET]
    return [sheet[f"G{r}"].value for r in range(2, rows + 2)]


CASES = [(threads, rows) for threads in ("1", "2", "4") for rows in LENGTHS]


@pytest.mark.parametrize("threads,rows", CASES, ids=[f"{t}-threads-{r}-rows" for t, r in CASES])
def test_a_proposal_changes_nothing_until_it_is_accepted(threads, rows, monkeypatch):
    monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
    data = chain_book(rows)
    book = cx.Workbook.open_recalculated(data)
    twin = cx.Workbook.open_recalculated(data)
    before = totals(book, rows)
    saved_before = book.save()
    assert saved_totals(saved_before, rows) == before

    proposal = book.propose("agent", [(SHEET, "C10", "5")])
    assert totals(book, rows) == before
    assert proposal.edits[0].after == "5"
    assert book.reject_proposal(proposal.id)
    assert totals(book, rows) == before
    assert book.save() == saved_before

    proposal = book.propose("agent", [(SHEET, "C10", "5")])
    assert totals(book, rows) == before
    accepted = book.accept_proposal(proposal.id)
    typed = twin.set(SHEET, "C10", "5")
    assert list(accepted.changed) == list(typed.changed)
    assert len(typed.changed) == rows - 8  # every total from G10 down
    assert totals(book, rows) == totals(twin, rows)
    fresh = cx.Workbook.open_recalculated(book.save())
    assert totals(fresh, rows) == totals(book, rows)
    assert saved_totals(book.save(), rows) == totals(book, rows)


@pytest.mark.parametrize("threads", ["1", "2", "4"], ids=lambda t: f"{t}-threads")
def test_a_rejected_proposal_leaves_a_replica_as_its_peer_sees_it(threads, monkeypatch):
    monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
    rows = 1_100
    data = chain_book(rows)
    replica = cx.Workbook.open_collaborative(data, client_id=1, recalculate=True)
    peer = cx.Workbook.open_collaborative(data, client_id=2, recalculate=True)
    peer.apply_update(replica.state_as_update())
    replica.reject_proposal(replica.propose("agent", [(SHEET, "C10", "5")]).id)
    seen = peer.state_vector()
    # An edit near the end reaches few totals: the ones above stay as the preview left them.
    replica.set(SHEET, f"C{rows}", "9")
    peer.apply_update(replica.diff(seen))
    assert totals(replica, rows) == totals(peer, rows)
    assert totals(replica, rows) == totals(cx.Workbook.open_recalculated(replica.save()), rows)
