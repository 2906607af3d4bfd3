"""Batches of typed cells, undo/redo, agent batches and proposals are staged on the workbook's own cells: a batch
refused part way puts back every cell it staged (save, document, version and history as they were, on a plain
workbook and a replica), a batch that ends where it began is no change, and what they build (cells, saves,
documents, answers, proposals' texts and staleness) is what a replica or a copy of the workbook builds."""

import io
import json

import pytest
from probe_module import load_probe

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
xlsxwriter = pytest.importorskip("xlsxwriter")

CELLS = ["A1", "A2", "A3", "B1", "C2", "D4", "D9", "E2", "M2", "M3"]


def workbook(legacy_array):
    buffer = io.BytesIO()
    book = xlsxwriter.Workbook(buffer)
    sheet = book.add_worksheet("Data")
    for row in range(5):
        sheet.write_number(row, 0, row + 1)
    sheet.write_formula("B1", "=SUM(A1:A5)", None, 15)
    sheet.write_number("C2", 8, book.add_format({"bold": True}))
    sheet.set_row(3, None, book.add_format({"num_format": "0.0%"}))
    sheet.add_table("E1:F3", {"name": "Sales", "columns": [{"header": "Region"}, {"header": "Amount"}],
                              "data": [["north", 5], ["south", 7]]})
    sheet.merge_range("H1:I1", "merged")
    if legacy_array:  # a replica reads it plain after an undo, so only the refusals have it
        sheet.write_array_formula("K1:K3", "{=A1:A3*2}", None, 2)
    sheet.write_dynamic_array_formula("M1:M3", "=SEQUENCE(3)", None, 1)
    sheet.write_number("M2", 2)
    sheet.write_number("M3", 3)
    book.close()
    return buffer.getvalue()


@pytest.fixture(scope="module")
def data():
    return workbook(legacy_array=False)


@pytest.fixture(scope="module")
def refusing():
    return workbook(legacy_array=True)


@pytest.fixture(scope="module")
def probe():
    """The test-only module that sends a workbook's proposals to the copy."""
    return load_probe()


def seen(book):
    history = book.history()
    return [book.version(), history.undo_depth, history.redo_depth,
            [(book.value("Data", cell), book.formula("Data", cell)) for cell in CELLS]]


# Each batch stages clears, new cells, a styled cell, a row-formatted cell and a spilled value before its refusal.
STAGED = [("A2", ""), ("D9", "new"), ("C2", "9"), ("D4", "0.5"), ("M2", "4"), ("A2", "=A1*3")]
REFUSED = [
    ("table header", STAGED + [("E1", "Area")], "a table column cannot be renamed"),
    ("merged cell", STAGED + [("I1", "x")], "I1"),
    ("legacy array", STAGED + [("K2", "1")], "filled by an array formula"),
    ("text too long", STAGED + [("D10", "x" * 32768)], "32,767-character length limit"),
]


@pytest.mark.parametrize("kind", ["plain", "replica"])
@pytest.mark.parametrize("edits, message", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_a_refused_batch_puts_back_every_cell_it_staged(refusing, edits, message, kind):
    book = cx.Workbook.open(refusing) if kind == "plain" else cx.Workbook.open_collaborative(refusing, client_id=5)
    book.set("Data", "A5", "50")  # a history and a calculation to keep
    before, saved, state = seen(book), book.save(), book.state_as_update()
    with pytest.raises(cx.XlsxError) as caught:
        book.set_many("Data", edits)
    assert message in str(caught.value)
    assert seen(book) == before
    assert (book.save(), book.state_as_update()) == (saved, state)
    # What was staged and put back is no obstacle to the same cells now.
    assert book.set_many("Data", STAGED).applied
    twin = cx.Workbook.open_collaborative(refusing, client_id=book.client_id)
    twin.set("Data", "A5", "50")
    twin.set_many("Data", STAGED)
    assert seen(book)[1:] == seen(twin)[1:]


@pytest.mark.parametrize(
    "edits",
    [[("A1", "7"), ("A1", "1")], [("D9", "x"), ("D9", "")], [("A2", ""), ("A2", "2")], [("A3", "3")]],
    ids=["typed back", "new cell cleared", "cleared and retyped", "same value"],
)
def test_a_batch_that_ends_where_it_began_is_no_change(data, edits):
    book = cx.Workbook.open(data)
    before, saved = seen(book), book.save()
    assert not book.set_many("Data", edits).applied
    assert seen(book) == before
    assert book.save() == saved


def saved_cells(book):
    sheet = openpyxl.load_workbook(io.BytesIO(book.save()))["Data"]

    def plain(value):  # an array formula as its range and text
        return (value.ref, value.text) if hasattr(value, "ref") else value

    return [(plain(sheet[cell].value), sheet[cell].number_format, bool(sheet[cell].font.b)) for cell in CELLS]


# Writes into spill areas are left out: a replica's undo and redo of them recalculate from its document, which
# differs from a plain workbook's whichever way it stages (test_array_ranges_on_edit_and_save covers both).
SEQUENCES = [
    ("row format on a cleared new cell", [[("D4", "")], [("D4", "0.25"), ("D9", "1")]]),
    ("cleared then retyped in one batch", [[("D4", "0.5"), ("D4", ""), ("D4", "0.75")]]),
    ("styled cell cleared and typed", [[("C2", ""), ("B1", "=SUM(A1:A3)")], [("C2", "4")]]),
    ("formulas over the inputs", [[("A1", "=A2+A3"), ("A2", "10"), ("A3", "")], [("A1", "")]]),
]


@pytest.mark.parametrize("batches", [c[1] for c in SEQUENCES], ids=[c[0] for c in SEQUENCES])
def test_batches_undo_and_redo_build_what_a_replica_builds(data, batches):
    plain = cx.Workbook.open(data)
    replica = cx.Workbook.open_collaborative(data, client_id=plain.client_id)
    steps = [lambda b, e=edits: b.set_many("Data", e) for edits in batches]
    steps += [lambda b: b.undo()] * len(batches) + [lambda b: b.redo()] * len(batches) + [lambda b: b.undo()]
    for index, step in enumerate(steps):
        mutations = [step(plain), step(replica)]
        reports = [(m.applied, [str(c) for c in m.changed]) for m in mutations]
        assert reports[0] == reports[1], index
        assert seen(plain)[1:] == seen(replica)[1:], index
        assert saved_cells(plain) == saved_cells(replica), index
    assert plain.state_as_update() == replica.state_as_update()


def agent_batch(book, steps, **extra):
    return json.dumps({"expectVersion": book.version(), "steps": steps, **extra})


def cell_inputs(a1, rows):
    return {"op": "setCellInputs", "target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": a1}},
            "inputs": rows}


def patch(a1, **fields):
    return {"op": "patchStyle", "target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": a1}},
            "patch": fields}


def number_format(a1, fmt):
    return {"op": "setNumberFormat", "target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": a1}},
            "format": fmt}


AGENT_BATCHES = [
    ("inputs and a formula", [cell_inputs("A1:A3", [["4"], ["=A1*2"], [""]])], {}),
    ("new cells in a formatted row", [cell_inputs("D4:D5", [["0.5"], ["7"]])], {}),
    ("style and number format over inputs",
     [cell_inputs("A2", [["3"]]), patch("A1:C2", bold=True, fillColor="#ff0000"),
      number_format("D9", {"type": "percent"})], {}),
    ("no history", [cell_inputs("C2", [["12"]]), patch("C2", italic=True)], {"history": "none"}),
]


def without_versions(answer):
    return {key: value for key, value in answer.items() if key not in ("baseVersion", "version")}


@pytest.mark.parametrize("steps, extra", [c[1:] for c in AGENT_BATCHES], ids=[c[0] for c in AGENT_BATCHES])
def test_agent_batches_on_a_plain_workbook_build_what_a_replica_builds(data, steps, extra):
    plain = cx.Workbook.open(data)
    replica = cx.Workbook.open_collaborative(data, client_id=plain.client_id)
    answers = []
    for book in (plain, replica):
        preview = json.loads(book.validate_edits_json(agent_batch(book, steps, **extra)))
        applied = json.loads(book.apply_edits_json(agent_batch(book, steps, **extra)))
        assert preview["wouldApply"] and applied["applied"], (preview, applied)
        answers.append((without_versions(preview), without_versions(applied)))
    assert answers[0] == answers[1]
    assert seen(plain)[1:] == seen(replica)[1:]
    assert saved_cells(plain) == saved_cells(replica)
    if plain.history().undo_depth:
        assert plain.undo().applied and replica.undo().applied
        assert seen(plain)[1:] == seen(replica)[1:]
        assert saved_cells(plain) == saved_cells(replica)


@pytest.mark.parametrize("kind", ["plain", "replica"])
def test_a_refused_agent_batch_leaves_the_workbook_as_it_was(data, kind):
    book = cx.Workbook.open(data) if kind == "plain" else cx.Workbook.open_collaborative(data, client_id=5)
    book.set("Data", "A5", "50")
    book.propose("agent", [("Data", "A3", "30")])
    before, saved, state = seen(book), book.save(), book.state_as_update()
    proposals = [proposal.id for proposal in book.proposals()]
    steps = [cell_inputs("A1:A2", [["9"], [""]]), patch("C2", bold=False), cell_inputs("E1", [["Area"]])]
    for method in ("validate_edits_json", "apply_edits_json"):
        answer = json.loads(getattr(book, method)(agent_batch(book, steps)))
        assert answer["ok"] is False and "cannot be renamed" in answer["failure"]["message"], answer
        assert seen(book) == before
        assert (book.save(), book.state_as_update()) == (saved, state)
        assert [proposal.id for proposal in book.proposals()] == proposals


def peer_of(book, data):
    """A second replica of the same file that received everything `book` wrote."""
    peer = cx.Workbook.open_collaborative(data, client_id=book.client_id + 1)
    peer.apply_update(book.diff(peer.state_vector()))
    assert peer.state_vector() == book.state_vector()
    return peer


@pytest.mark.parametrize("steps, extra", [c[1:] for c in AGENT_BATCHES], ids=[c[0] for c in AGENT_BATCHES])
def test_a_replica_writes_an_agent_batch_into_its_document_as_a_plain_workbook_does(data, steps, extra):
    """The batch written straight into a replica's document leaves the document a plain workbook's batch leaves
    (but for what a batch keeping no history overwrites, which a replica does not keep), a peer receiving it sees
    its cells, and its undo step (when it keeps one) takes the whole batch back."""
    plain = cx.Workbook.open(data)
    replica = cx.Workbook.open_collaborative(data, client_id=plain.client_id)
    for book in (plain, replica):
        assert json.loads(book.apply_edits_json(agent_batch(book, steps, **extra)))["applied"]
    assert saved_cells(replica) == saved_cells(plain)
    if not extra:
        assert replica.state_as_update() == plain.state_as_update()
    peer = peer_of(replica, data)
    assert seen(peer)[3] == seen(replica)[3]
    assert saved_cells(peer) == saved_cells(replica)
    assert replica.history().undo_depth == (0 if extra else 1)
    if not extra:
        assert replica.undo().applied
        peer.apply_update(replica.diff(peer.state_vector()))
        pristine = cx.Workbook.open_collaborative(data, client_id=22)
        assert saved_cells(replica) == saved_cells(peer) == saved_cells(pristine)


@pytest.fixture(scope="module")
def plain_sheet():
    """No arrays, nothing volatile: a proposal on it is seen in place once its results are calculated."""
    buffer = io.BytesIO()
    book = xlsxwriter.Workbook(buffer)
    sheet = book.add_worksheet("Data")
    for row in range(5):
        sheet.write_number(row, 0, row + 1)
    sheet.write_formula("B1", "=SUM(A1:A5)", None, 15)
    sheet.write_formula("B2", "=A1*2", None, 2)
    sheet.write_formula("B3", '=IF(A3>10,"big","small")', None, "small")
    sheet.write_number("C2", 8, book.add_format({"num_format": "0.0%"}))
    sheet.add_table("E1:F3", {"name": "Sales", "columns": [{"header": "Region"}, {"header": "Amount"}],
                              "data": [["north", 5], ["south", 7]]})
    book.close()
    return buffer.getvalue()


@pytest.fixture(scope="module")
def volatile_sheet(plain_sheet):
    """plain_sheet with a volatile cell that always shows 0."""
    book = cx.Workbook.open(plain_sheet)
    book.set("Data", "Z99", "=TODAY()*0")
    return book.save()


PROPOSAL_CELLS = ["A1", "A2", "A3", "B1", "B2", "B3", "C2", "D7"]
PROPOSALS = [
    ("one input", [("Data", "A1", "10")]),
    ("inputs, a clear and a new cell", [("Data", "A1", "4"), ("Data", "A3", ""), ("Data", "D7", "note")]),
    ("the same cell twice", [("Data", "A3", "30"), ("Data", "A3", "12")]),
    ("a formatted cell", [("Data", "C2", "0.25")]),
    ("nothing changes", [("Data", "A2", "2")]),
    ("a formula", [("Data", "D7", "=B1+B2")]),
    ("a formula over an input it changes", [("Data", "A1", "7"), ("Data", "A2", "=A1*10")]),
    ("an array-reading formula", [("Data", "D7", "=SUM(A1:A3*2)")]),
    ("a formula the same cell clears", [("Data", "A3", "=A1"), ("Data", "A3", "")]),
    ("a cycle", [("Data", "A1", "=B1")]),
]


def proposal_seen(book, proposal):
    return [(edit.sheet, edit.address, edit.input, edit.before, edit.after) for edit in proposal.edits]


def both_kinds(data):
    plain = cx.Workbook.open_recalculated(data)
    replica = cx.Workbook.open_collaborative(data, client_id=plain.client_id)
    replica.recalculate()
    return plain, replica


@pytest.mark.parametrize("edits", [c[1] for c in PROPOSALS], ids=[c[0] for c in PROPOSALS])
def test_proposals_seen_in_place_show_and_accept_what_a_copy_does(plain_sheet, edits):
    plain, replica = both_kinds(plain_sheet)
    before = [plain.value("Data", cell) for cell in PROPOSAL_CELLS]
    proposals = [book.propose("agent", edits) for book in (plain, replica)]
    assert proposal_seen(plain, proposals[0]) == proposal_seen(replica, proposals[1])
    # Proposing changes nothing.
    assert [plain.value("Data", cell) for cell in PROPOSAL_CELLS] == before
    assert plain.save() == cx.Workbook.open_recalculated(plain_sheet).save()
    accepted = [book.accept_proposal(proposal.id) for book, proposal in zip((plain, replica), proposals)]
    assert [(m.applied, [str(c) for c in m.changed]) for m in accepted][0] == \
        [(m.applied, [str(c) for c in m.changed]) for m in accepted][1]
    assert [plain.value("Data", cell) for cell in PROPOSAL_CELLS] == \
        [replica.value("Data", cell) for cell in PROPOSAL_CELLS]
    assert saved_values(plain) == saved_values(replica)
    assert (plain.history().undo_depth, plain.history().redo_depth) == \
        (replica.history().undo_depth, replica.history().redo_depth)


@pytest.mark.parametrize("edits", [c[1] for c in PROPOSALS], ids=[c[0] for c in PROPOSALS])
def test_a_replica_proposal_changes_nothing_until_accepted_and_then_reaches_its_peers(plain_sheet, edits):
    _, replica = both_kinds(plain_sheet)
    saved, state, version = replica.save(), replica.state_as_update(), replica.version()
    proposal = replica.propose("agent", edits)
    assert (replica.save(), replica.state_as_update(), replica.version()) == (saved, state, version)
    assert replica.accept_proposal(proposal.id).applied == any(e.before != e.after for e in proposal.edits)
    # The results are a full recalculation's, and a peer holds the same cells.
    recalculated = cx.Workbook.open_recalculated(replica.save())
    assert [replica.value("Data", c) for c in PROPOSAL_CELLS] == [recalculated.value("Data", c) for c in PROPOSAL_CELLS]
    peer = peer_of(replica, plain_sheet)
    peer.recalculate()
    assert [peer.value("Data", c) for c in PROPOSAL_CELLS] == [replica.value("Data", c) for c in PROPOSAL_CELLS]


@pytest.mark.parametrize("edits", [c[1] for c in PROPOSALS], ids=[c[0] for c in PROPOSALS])
def test_an_accepted_proposal_writes_what_set_many_writes(plain_sheet, edits):
    """Formulas included: what the proposal shows is what the cells show once accepted, and the workbook is
    the one set_many of the same inputs leaves, its results a full recalculation's."""
    for kind in (0, 1):
        book, twin = both_kinds(plain_sheet)[kind], both_kinds(plain_sheet)[kind]
        proposal = book.propose("agent", edits)
        book.accept_proposal(proposal.id)
        twin.set_many("Data", [(cell, text) for _, cell, text in edits])
        values = [book.value("Data", cell) for cell in PROPOSAL_CELLS]
        assert values == [twin.value("Data", cell) for cell in PROPOSAL_CELLS]
        assert [book.formula("Data", cell) for cell in PROPOSAL_CELLS] == \
            [twin.formula("Data", cell) for cell in PROPOSAL_CELLS]
        assert saved_values(book) == saved_values(twin)
        if kind == 0:
            assert book.save() == twin.save()
        again = cx.Workbook.open_recalculated(book.save())
        assert values == [again.value("Data", cell) for cell in PROPOSAL_CELLS]
        # Each edit's shown result is what its cell shows; the last edit of a cell wins.
        last = {edit.address: edit.after for edit in proposal.edits}
        assert last == {address: shown(book, address) for address in last}


def shown(book, address):
    request = {"ranges": [{"sheetId": "sheet:0", "range": {"kind": "a1", "a1": address}}]}
    return json.loads(book.read_cells_json(json.dumps(request)))["ranges"][0]["cells"][0][0]["displayText"]


@pytest.mark.parametrize("edits", [c[1] for c in PROPOSALS], ids=[c[0] for c in PROPOSALS])
@pytest.mark.parametrize("kind", [0, 1], ids=["plain", "replica"])
def test_proposals_seen_in_place_show_what_a_copy_shows(probe, plain_sheet, volatile_sheet, edits, kind):
    in_place, on_copy = both_kinds(plain_sheet)[kind], both_kinds(volatile_sheet)[kind]
    probe.proposal_roads(on_copy, True)
    proposals = [book.propose("agent", edits) for book in (in_place, on_copy)]
    assert proposal_seen(in_place, proposals[0]) == proposal_seen(on_copy, proposals[1])
    accepted = [book.accept_proposal(proposal.id) for book, proposal in zip((in_place, on_copy), proposals)]
    assert [m.applied for m in accepted][0] == [m.applied for m in accepted][1]
    assert [str(c) for c in accepted[0].changed] == [str(c) for c in accepted[1].changed if "Z99" not in str(c)]
    assert [in_place.value("Data", c) for c in PROPOSAL_CELLS] == [on_copy.value("Data", c) for c in PROPOSAL_CELLS]
    assert saved_values(in_place) == saved_values(on_copy)


@pytest.fixture(scope="module")
def arrays_volatile(refusing):
    """The workbook with both kinds of array and a volatile cell that always shows 0."""
    book = cx.Workbook.open(refusing)
    book.set("Data", "Z99", "=TODAY()*0")
    return book.save()


ARRAY_PROPOSALS = [
    ("beside the arrays", [("Data", "D9", "5"), ("Data", "A5", "=A4*2")]),
    ("an input of the legacy array", [("Data", "A1", "7")]),
    ("a formula reading both arrays", [("Data", "D9", "=SUM(K1:K3)+M3")]),
    ("refused: a spilled cell", [("Data", "D9", "5"), ("Data", "M2", "9")]),
]


@pytest.mark.parametrize("edits", [c[1] for c in ARRAY_PROPOSALS], ids=[c[0] for c in ARRAY_PROPOSALS])
@pytest.mark.parametrize("kind", [0, 1], ids=["plain", "replica"])
def test_proposals_on_a_workbook_with_arrays_show_what_a_copy_shows(probe, refusing, arrays_volatile, edits, kind):
    """Whatever arrays their recalculation reaches, the proposal, its acceptance and the cells are what the copy
    gives, and proposing changes nothing."""
    in_place, on_copy = both_kinds(refusing)[kind], both_kinds(arrays_volatile)[kind]
    probe.proposal_roads(on_copy, True)
    saved, state, before = in_place.save(), in_place.state_as_update(), seen(in_place)
    try:
        proposals = [book.propose("agent", edits) for book in (in_place, on_copy)]
    except cx.XlsxError as refused:
        assert "filled by an array formula" in str(refused)
        with pytest.raises(cx.XlsxError, match="filled by an array formula"):
            on_copy.propose("agent", edits)
        assert (in_place.save(), in_place.state_as_update(), seen(in_place)) == (saved, state, before)
        return
    assert (in_place.save(), in_place.state_as_update(), seen(in_place)) == (saved, state, before)
    assert proposal_seen(in_place, proposals[0]) == proposal_seen(on_copy, proposals[1])
    accepted = [book.accept_proposal(proposal.id) for book, proposal in zip((in_place, on_copy), proposals)]
    # A replica's acceptance on a copy lists the legacy array's other cells as changed for xlsxwriter's file but
    # not for the file this engine saved (their values agree), so the lists are compared on plain workbooks.
    if kind == 0:
        assert [str(c) for c in accepted[0].changed] == [str(c) for c in accepted[1].changed if "Z99" not in str(c)]
    assert seen(in_place)[3] == seen(on_copy)[3]
    assert saved_cells(in_place) == saved_cells(on_copy)
    assert [in_place.value("Data", c) for c in ("K1", "K2", "K3")] == [on_copy.value("Data", c) for c in ("K1", "K2", "K3")]


def saved_values(book):
    sheet = openpyxl.load_workbook(io.BytesIO(book.save()))["Data"]

    def plain(value):  # an array formula as its range and text
        return (value.ref, value.text) if hasattr(value, "ref") else value

    return [(plain(sheet[cell].value), sheet[cell].number_format) for cell in PROPOSAL_CELLS]


def test_a_proposal_whose_results_moved_is_stale_on_both_kinds(plain_sheet):
    """B1 sums A1:A5: proposing A1 and then typing A2 changes what B1 would show, so accepting refuses until the
    proposal is looked at again, on the road in place as on the copy."""
    for book in both_kinds(plain_sheet):
        proposal = book.propose("agent", [("Data", "A1", "10")])
        book.set("Data", "A2", "20")
        saved, version = book.save(), book.version()
        with pytest.raises(cx.StaleProposalError):
            book.accept_proposal(proposal.id)
        assert (book.save(), book.version()) == (saved, version)
        assert book.accept_proposal(proposal.id).applied
        assert (book.value("Data", "A1"), book.value("Data", "B1")) == (10.0, 42.0)
