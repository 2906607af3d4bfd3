"""Proposals are seen on the workbook's own cells whatever its results are (volatile, on a cycle, limited by a
budget, stale from the file) and whatever arrays their edits reach: random proposals, accepted or rejected, show
and leave what the same proposals seen on a copy of the workbook show and leave (the test-only probe sends a
workbook's proposals to the copy and counts the roads taken), and an accepted one leaves what set_many of its
inputs leaves; proposing changes nothing, even where memory runs out part way."""

import io
import json
import random
import sys

import pytest
from probe_module import load_probe
from test_memory_pressure import MIB, run_child
from test_recalc_twins import without_full_calculation

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
xlsxwriter = pytest.importorskip("xlsxwriter")

NOW = 45678.25  # the clock every call sees
COLUMNS = "ABCDEFGHIJKLMNOP"
GRID = [f"{c}{r}" for c in COLUMNS for r in range(1, 8)]


@pytest.fixture(scope="module")
def probe():
    return load_probe()


# The formula cells of each kind beside A1:A6, with the results the file caches.
FORMULAS = {
    "now": [("D1", "=NOW()", 0), ("D2", "=A2+NOW()", 0)],
    "volatile": [("D1", '=INDIRECT("A"&A1)', 0), ("D2", "=SUM(OFFSET(A1,0,0,A2,1))", 0)],
    "cycle": [("D1", "=D2+A1", 0), ("D2", "=D1+1", 0)],
    "limited": [("D1", "=nm_300", 0), ("D2", "=D1*2+A2", 0)],
    # A kept result of a function the engine lacks, read by D2: stale once an edit reaches it.
    "unknown": [("D1", "=NOSUCHFUNCTION(A1)", 6), ("D2", "=D1+A6", 12)],
}


def workbook(kind):
    """Numbers in A1:A6 read by a few formulas, and what the kind adds in column D or beyond. The cached
    results are xlsxwriter's 0 unless FORMULAS gives them, so a plain open holds stale results."""
    buffer = io.BytesIO()
    book = xlsxwriter.Workbook(buffer)
    sheet = book.add_worksheet("Data")
    for row in range(6):
        sheet.write_number(row, 0, row + 1)
    sheet.write_formula("B1", "=SUM(A1:A6)")
    sheet.write_formula("B2", "=A1*2")
    sheet.write_formula("B3", "=B2+A3")
    for cell, text, cached in FORMULAS.get(kind, []):
        sheet.write_formula(cell, text, None, cached)
    if kind == "limited":
        # Names nested past the nesting budget: D1 is stopped, D2 reads it.
        book.define_name("nm_1", "=Data!$A$1")
        for k in range(2, 301):
            book.define_name(f"nm_{k}", f"=nm_{k - 1}+1")
    elif kind == "legacy":
        sheet.write_array_formula("K1:K3", "{=A1:A3*2}")
    elif kind == "dynamic":
        sheet.write_dynamic_array_formula("M1:M1", "=SEQUENCE(A1)")
        sheet.write_dynamic_array_formula("P1:P1", "=SEQUENCE(3)")
        sheet.write_string("P3", "block")
        sheet.write_formula("N1", "=SUM(M1:M6)")
    book.close()
    return without_full_calculation(buffer.getvalue()) if kind == "unknown" else buffer.getvalue()


KINDS = ["now", "volatile", "cycle", "limited", "unknown", "legacy", "dynamic"]
OPENS = ["plain", "recalculated", "replica"]
# Per kind, edits that reach what the kind adds: one of them leads each proposal.
SHARP = {
    "now": [("A2", "3"), ("D3", "=NOW()+A1"), ("D1", "")],
    "volatile": [("A1", "3"), ("A2", "2"), ("A3", "=A1")],
    "cycle": [("A1", "5"), ("D2", "1"), ("C1", "=C1")],
    "limited": [("A2", "4"), ("D1", "7"), ("A1", "9")],
    "unknown": [("A1", "5"), ("A6", "3"), ("D1", "")],
    "legacy": [("A1", "7"), ("A3", ""), ("A2", "=A1")],
    "dynamic": [("A1", "3"), ("A1", "5"), ("P3", ""), ("A1", "0"), ("M2", "9")],
}
CELLS = ["A1", "A2", "A3", "A6", "B2", "C1", "C3", "D3", "E5", "K2", "M2", "M4", "P3", "P2"]
TEXTS = ["1", "3", "5", "", "note", "=A1+1", "=SUM(A1:A3)", "=B1*2", "=NOW()+A1", "=D1+1", "=SEQUENCE(2)", "=C1",
         "=SUM(A1:A3*2)"]


@pytest.fixture(scope="module")
def files():
    return {kind: workbook(kind) for kind in KINDS}


def opened(data, how, kind):
    if how == "plain":
        book = cx.Workbook.open(data)
    elif how == "recalculated":
        book = cx.Workbook.open_recalculated(data, now_serial=NOW)
    else:
        book = cx.Workbook.open_collaborative(data, client_id=7, recalculate=True, now_serial=NOW)
    if kind == "unknown" and how == "plain":
        book.set("Data", "A1", "2", now_serial=NOW)  # the kept result is stale from here on
    return book


def shown(value):
    return value if value is None or isinstance(value, (float, str, bool)) else str(value)


def cells(book):
    return [(shown(book.value("Data", a)), book.formula("Data", a)) for a in GRID]


def saved(book):
    """What openpyxl reads from the save: formulas, and the cached values."""
    data = book.save()
    sheets = [openpyxl.load_workbook(io.BytesIO(data), data_only=flag)["Data"] for flag in (False, True)]

    def plain(value):
        return (value.ref, value.text) if hasattr(value, "ref") else value

    return [tuple(plain(sheet[a].value) for sheet in sheets) for a in GRID]


def locked(book):
    """The cells of K1:P7 an agent may not write: the array ranges as the workbook holds them."""
    def refused(address):
        request = {"expectVersion": book.version(), "steps": [{"op": "setCellInputs", "target": {
            "sheetId": "sheet:0", "range": {"kind": "a1", "a1": address}}, "inputs": [["1"]]}]}
        answer = json.loads(book.validate_edits_json(json.dumps(request)))
        return None if answer["ok"] else answer["failure"]["message"]

    return [(a, refused(a)) for a in GRID if a[0] in "KLMNOP"]


def seen(proposal):
    return [(e.sheet, e.address, e.input, e.before, e.after) for e in proposal.edits]


def outcome(call):
    try:
        result = call()
    except cx.XlsxError as refused:
        return ("refused", type(refused).__name__, str(refused))
    if isinstance(result, cx.Proposal):
        return ("proposal", seen(result))
    return ("mutation", result.applied, list(result.changed), list(result.cycles), list(result.limited))


def history(book):
    h = book.history()
    return (h.undo_depth, h.redo_depth)


CASES = [(seed, kind, how) for seed in range(4) for kind in KINDS for how in OPENS]


@pytest.mark.parametrize("seed,kind,how", CASES, ids=[f"{k}-{h}-{s}" for s, k, h in CASES])
def test_a_proposal_seen_in_place_shows_and_leaves_what_the_copy_does(probe, files, seed, kind, how):
    rng = random.Random(f"{seed}-{kind}-{how}")
    data = files[kind]
    in_place, on_copy, twin = (opened(data, how, kind) for _ in range(3))
    probe.proposal_roads(on_copy, True)
    edits = [("Data", *rng.choice(SHARP[kind]))]
    edits += [("Data", rng.choice(CELLS), rng.choice(TEXTS)) for _ in range(rng.randint(0, 2))]
    rng.shuffle(edits)
    before = (cells(in_place), in_place.save(), in_place.version(), history(in_place), locked(in_place))
    proposals = [outcome(lambda b=b: b.propose("agent", edits, now_serial=NOW)) for b in (in_place, on_copy)]
    assert proposals[0] == proposals[1]
    # Proposing changes nothing, not even the volatile or stale results.
    assert (cells(in_place), in_place.save(), in_place.version(), history(in_place), locked(in_place)) == before
    if proposals[0][0] == "refused":
        return
    assert probe.proposal_roads(in_place)[1] == 0 and probe.proposal_roads(in_place)[0] >= 1
    assert probe.proposal_roads(on_copy)[0] == 0 and probe.proposal_roads(on_copy)[1] >= 1
    ids = [b.proposals()[0].id for b in (in_place, on_copy)]
    # A later edit calculates from what the workbook kept (its stale, stopped and cyclic cells, its spills)
    # as it would have without the proposal.
    later = [(rng.choice(CELLS), rng.choice(TEXTS))]
    if rng.random() < 0.25:
        assert [b.reject_proposal(i) for b, i in zip((in_place, on_copy), ids)] == [True, True]
        assert (cells(in_place), in_place.save(), history(in_place), locked(in_place)) == \
            (before[0], before[1], before[3], before[4])
        typed = [outcome(lambda b=b: b.set_many("Data", later, now_serial=NOW)) for b in (in_place, on_copy, twin)]
        assert typed[0] == typed[1] == typed[2]
        assert cells(in_place) == cells(on_copy) == cells(twin)
        assert saved(in_place) == saved(on_copy) == saved(twin)
        return
    accepted = [outcome(lambda b=b, i=i: b.accept_proposal(i, now_serial=NOW)) for b, i in zip((in_place, on_copy), ids)]
    typed = twin.set_many("Data", [(cell, text) for _, cell, text in edits], now_serial=NOW)
    assert accepted[0][1] == accepted[1][1] == typed.applied
    # A replica's acceptance on a copy commits through its document, which leaves the other cells of a legacy
    # array as the file cached them until they are calculated again: there the typed twin is the reference.
    copy_holds = (kind, how) != ("legacy", "replica")
    if copy_holds:
        assert accepted[0] == accepted[1]
    books = (in_place, on_copy, twin)
    peers = (on_copy, twin) if copy_holds else (twin,)
    for step in ("accepted", "undone", "redone"):
        for peer in peers:
            assert cells(in_place) == cells(peer), step
            assert saved(in_place) == saved(peer), step
            assert history(in_place) == history(peer), step
            assert locked(in_place) == locked(peer), step
        if step == "accepted":
            for book in books:
                book.undo(now_serial=NOW)
        elif step == "undone":
            for book in books:
                book.redo(now_serial=NOW)
    typed = [outcome(lambda b=b: b.set_many("Data", later, now_serial=NOW)) for b in books]
    assert typed[0] == typed[2]
    assert cells(in_place) == cells(twin)
    assert saved(in_place) == saved(twin)
    assert probe.proposal_roads(in_place)[1] == 0 and probe.proposal_roads(on_copy)[0] == 0


# A plain open of 20,000 stale results: the preview recalculates and journals every one. The child measures its
# size and the call's peak, or, given a limit, proposes under it: a MemoryError leaves the workbook as it was, and
# the same proposal once the limit is lifted shows what a workbook that never ran short shows.
PROPOSE_CHILD = """
    import ctypes
    ctypes.CDLL(None).mallopt(-3, 4096)
    data = open(sys.argv[1], "rb").read()
    edits = [("Data", "A1", "5"), ("Data", "C1", "=B1*2")]

    def seen(wb):
        history = wb.history()
        return [wb.version(), history.undo_depth, [wb.value("Data", f"B{r}") for r in range(1, 20001, 999)],
                wb.save()]

    def shown(proposal):
        return [(e.address, e.before, e.after) for e in proposal.edits]

    wb = cx.Workbook.open(data)
    if len(sys.argv) < 3:
        opened = vm()
        wb.propose("agent", edits)
        print(json.dumps({"opened": opened, "peak": vm("VmPeak")}))
        sys.exit()
    before = seen(wb)
    give_back_free_memory()
    limit_to(vm() + int(sys.argv[2]))  # headroom over the size the child has now
    outcome = attempt(lambda: wb.propose("agent", edits))
    unlimit()
    assert seen(wb) == before
    assert shown(wb.propose("agent", edits)) == shown(cx.Workbook.open(data).propose("agent", edits))
    print(json.dumps(outcome))
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs RLIMIT_AS and /proc")
def test_a_proposal_over_stale_results_that_runs_out_of_memory_changes_nothing(tmp_path):
    buffer = io.BytesIO()
    book = xlsxwriter.Workbook(buffer)
    sheet = book.add_worksheet("Data")
    for row in range(20000):
        sheet.write_number(row, 0, row)
        sheet.write_formula(row, 1, f"=A{row + 1}*2")
    book.close()
    path = tmp_path / "stale.xlsx"
    path.write_bytes(without_full_calculation(buffer.getvalue()))
    sizes = run_child(PROPOSE_CHILD, path)
    most = sizes["peak"] - sizes["opened"] + 8 * MIB
    outcomes = [run_child(PROPOSE_CHILD, path, most * k // 6) for k in range(7)]
    assert set(outcomes) <= {"ok", "MemoryError"}
    assert outcomes[0] == "MemoryError" and "ok" in outcomes, outcomes
