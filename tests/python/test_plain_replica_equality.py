"""A workbook opened without a client id builds, from the same calls, the document an eager replica under its
client id builds: random sequences of set, set_many, style and number format edits, undo and redo over the file's
values and formulas give the same state_as_update bytes, the same entries as pycrdt decodes them, the same answers,
the same values and the same changed lists of every undo and redo. Plain workbooks take random client ids; each
sequence runs with one below and one above the id the file's own entries carry, which decides the order a replica's
undo brings entries back in."""

import io
import random

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
pycrdt = pytest.importorskip("pycrdt")
openpyxl = pytest.importorskip("openpyxl")

CELLS = [f"{col}{row}" for col in "ABC" for row in range(1, 9)]
# =SUM(A1:A3*2) and =AND(A1:A8>0) are typed as one-cell array formulas, carried in the document as such.
TEXTS = ["7", "x", "=A1*3", "=SUM(A1:A4)", "", "=A2+1", "=A1*2", "=SUM(A1:A8)", "=SUM(A1:A3*2)", "=AND(A1:A8>0)"]


@pytest.fixture(scope="module")
def book():
    wb = openpyxl.Workbook()
    data = wb.active
    data.title = "Data"
    for r in range(1, 9):
        data[f"A{r}"] = r
    data["B1"] = "=A1*2"
    data["C1"] = "=SUM(A1:A8)"
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


def random_call(rng):
    cell = rng.choice(CELLS)
    roll = rng.random()
    if roll < 0.35:
        return ("set", cell, rng.choice(TEXTS))
    if roll < 0.45:
        return ("retype", cell)
    if roll < 0.6:
        return ("set_many", [(rng.choice(CELLS), rng.choice(["1", "y", "=A3*2", "", "=SUM(A1:A8)"]))
                             for _ in range(3)])
    if roll < 0.66:
        return ("fill", cell, rng.choice(["#ff0000", "#00ff00"]))
    if roll < 0.7:
        return ("bold", cell, rng.random() < 0.6)
    if roll < 0.74:
        return ("number_format", cell, rng.choice(["percent", "0.00"]))
    if roll < 0.88:
        return ("undo",)
    return ("redo",)


def run(workbook, call):
    kind = call[0]
    if kind == "set":
        return workbook.set("Data", call[1], call[2]).applied
    if kind == "retype":
        formula = workbook.formula("Data", call[1])
        return workbook.set("Data", call[1], "=" + formula).applied if formula else None
    if kind == "set_many":
        return workbook.set_many("Data", call[1]).applied
    if kind == "fill":
        return workbook.set_style("Data", call[1], fill_color=call[2]).applied
    if kind == "bold":
        return workbook.set_style("Data", call[1], bold=call[2]).applied
    if kind == "number_format":
        return workbook.set_number_format("Data", call[1], call[2]).applied
    # An undo's and a redo's changed list: the cells the recalculation changed, never those the step rewrote.
    mutation = getattr(workbook, kind)()
    return mutation.applied, [str(cell) for cell in mutation.changed]


def document(state):
    doc = pycrdt.Doc()
    doc.apply_update(state)
    sheet = doc.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]
    return sheet["contents"].to_py(), sheet["styles"].to_py(), doc.get("xlsx:cell-formats", type=pycrdt.Map).to_py()


def read_var_uint(data, at):
    value, shift = 0, 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, at


def file_writer_id(book):
    """The client id the file's own entries carry: the one client in a fresh replica's state vector."""
    vector = cx.Workbook.open_collaborative(book, client_id=1).state_vector()
    count, at = read_var_uint(vector, 0)
    clients = []
    for _ in range(count):
        client, at = read_var_uint(vector, at)
        _, at = read_var_uint(vector, at)
        clients.append(client)
    assert len(clients) == 1 and clients[0] != 1, clients
    return clients[0]


def plain_on_side(book, below, writer):
    """A plain workbook whose random client id lies below (or above) `writer`."""
    for _ in range(200):
        plain = cx.Workbook.open(book)
        if (plain.client_id < writer) == below:
            return plain
    pytest.fail("no random client id on the wanted side in 200 opens")


@pytest.mark.parametrize("below", [True, False], ids=["below the file's id", "above the file's id"])
@pytest.mark.parametrize("seed", range(80))
def test_random_calls_build_the_replicas_document(book, seed, below):
    rng = random.Random(seed)
    calls = [random_call(rng) for _ in range(rng.randrange(4, 24))]
    plain = plain_on_side(book, below, file_writer_id(book))
    if seed % 3 == 0:
        plain.state_vector()  # builds the document before the first edit instead of replaying kept writes
    replica = cx.Workbook.open_collaborative(book, client_id=plain.client_id)
    for step, call in enumerate(calls):
        assert run(plain, call) == run(replica, call), (step, call)
    assert [plain.value("Data", cell) for cell in CELLS] == [replica.value("Data", cell) for cell in CELLS]
    plain_state, replica_state = plain.state_as_update(), replica.state_as_update()
    assert document(plain_state) == document(replica_state)
    assert plain_state == replica_state
    assert (plain.history().undo_depth, plain.history().redo_depth) == \
        (replica.history().undo_depth, replica.history().redo_depth)


# Sequences that once made the two kinds drift: an undo that brings back the file's value over this history's own
# write undone earlier (whose redo step a later edit dropped), and an undo that restores several overwritten cells.
FIXED_SEQUENCES = [
    ("own undone write dropped from the redo stack",
     [("set_many", [("A1", ""), ("C5", "abc")]), ("set", "A1", "2"), ("undo",), ("fill", "C2", "#ff0000"), ("undo",),
      ("undo",)]),
    ("several overwritten cells restored",
     [("set_many", [("A1", "7.5"), ("C1", "=A1*2")]), ("set", "C1", "=SUM(A1:A6)"), ("undo",), ("undo",)]),
    ("own undone write dropped, then redone",
     [("set", "A1", "5"), ("set", "A1", "6"), ("undo",), ("bold", "B2", True), ("undo",), ("undo",), ("redo",),
      ("redo",)]),
]


@pytest.mark.parametrize("below", [True, False], ids=["below the file's id", "above the file's id"])
@pytest.mark.parametrize("calls", [c[1] for c in FIXED_SEQUENCES], ids=[c[0] for c in FIXED_SEQUENCES])
def test_fixed_sequences_build_the_replicas_document(book, calls, below):
    plain = plain_on_side(book, below, file_writer_id(book))
    replica = cx.Workbook.open_collaborative(book, client_id=plain.client_id)
    for step, call in enumerate(calls):
        assert run(plain, call) == run(replica, call), (step, call)
    assert [plain.value("Data", cell) for cell in CELLS] == [replica.value("Data", cell) for cell in CELLS]
    assert plain.state_as_update() == replica.state_as_update()


def test_undoing_every_own_step_brings_the_files_value_back_unless_a_peer_wrote_later(book):
    for peer_writes in (False, True):
        replica = cx.Workbook.open_collaborative(book, client_id=77)
        replica.set_many("Data", [("A1", ""), ("C5", "abc")])
        replica.set("Data", "A1", "2")
        replica.undo()
        if peer_writes:
            peer = pycrdt.Doc(client_id=78)
            peer.apply_update(replica.state_as_update())
            before = peer.get_state()
            peer.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["contents"]["0:0"] = [0, [1, 9.0]]
            replica.apply_update(peer.get_update(before))
        replica.set_style("Data", "C2", fill_color="#ff0000")
        replica.undo()
        replica.undo()
        assert replica.value("Data", "A1") == (9.0 if peer_writes else 1.0)
        assert replica.value("Data", "C5") is None


FORMAT_BATCHES = [
    ("overlapping", [{"op": "patchStyle", "a1": "A1:B3", "patch": {"bold": True}},
                     {"op": "setNumberFormat", "a1": "B2:C4", "format": {"type": "custom", "pattern": "0.00%"}},
                     {"op": "patchStyle", "a1": "B3", "patch": {"italic": True, "fillColor": "#ff0000"}}]),
    ("undone by the next", [{"op": "patchStyle", "a1": "A1:A4", "patch": {"bold": True}},
                            {"op": "patchStyle", "a1": "A1:A4", "patch": {"bold": False}}]),
    ("empty cells", [{"op": "patchStyle", "a1": "D5:E6", "patch": {"borders": {"preset": "all"}}}]),
]


@pytest.mark.parametrize("steps", [steps for _, steps in FORMAT_BATCHES], ids=[name for name, _ in FORMAT_BATCHES])
def test_a_batch_of_format_steps_builds_the_replicas_document(book, steps):
    # A plain workbook writes format steps as the cells they touch, each once with what the last step left; a
    # replica runs them on a scratch document. Both give the same document, formats and undo.
    import json

    def request(workbook):
        version = json.loads(workbook.find_text_json(json.dumps({"text": "?"})))["version"]
        return json.dumps({"expectVersion": version, "steps": [
            {"op": step["op"], "target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": step["a1"]}},
             **{key: value for key, value in step.items() if key not in ("op", "a1")}} for step in steps]})

    plain = cx.Workbook.open(book)
    replica = cx.Workbook.open_collaborative(book, client_id=plain.client_id)
    answers = [json.loads(wb.apply_edits_json(request(wb))) for wb in (plain, replica)]
    assert answers[0].get("applied") == answers[1].get("applied") and "refusal" not in answers[0], answers
    assert document(plain.state_as_update()) == document(replica.state_as_update())
    saved = [openpyxl.load_workbook(io.BytesIO(wb.save()))["Data"] for wb in (plain, replica)]
    looks = [[(s[c].font.b, s[c].font.i, s[c].number_format, s[c].fill.fgColor.rgb, s[c].border.left.style)
              for c in CELLS + ["D5", "E6"]] for s in saved]
    assert looks[0] == looks[1]
    assert plain.undo().applied == replica.undo().applied
    assert document(plain.state_as_update()) == document(replica.state_as_update())


def batch_request(workbook, steps, history="separate"):
    import json

    return json.dumps({"expectVersion": workbook.version(), "history": history, "steps": [
        {"op": step["op"], "target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": step["a1"]}},
         **{key: value for key, value in step.items() if key not in ("op", "a1")}} for step in steps]})


def test_a_batch_outside_the_history_keeps_the_redo_step_and_builds_the_replicas_document(book):
    # A batch with history "none" is no step of either history: the step undone before it can still be redone,
    # and what it overwrites is kept by no step, on a plain workbook as on a replica.
    import json

    steps = [{"op": "setCellInputs", "a1": "A2", "inputs": [["9"]]},
             {"op": "patchStyle", "a1": "A3:B3", "patch": {"bold": True}}]
    plain = cx.Workbook.open(book)
    replica = cx.Workbook.open_collaborative(book, client_id=plain.client_id)
    for workbook in (plain, replica):
        workbook.set("Data", "C5", "abc")
        workbook.undo()
        answer = json.loads(workbook.apply_edits_json(batch_request(workbook, steps, "none")))
        assert answer["applied"], answer
        assert (workbook.history().undo_depth, workbook.history().redo_depth) == (0, 1)
    assert plain.state_as_update() == replica.state_as_update()
    assert run(plain, ("redo",)) == run(replica, ("redo",)) == (True, [])
    assert [plain.value("Data", c) for c in CELLS] == [replica.value("Data", c) for c in CELLS]
    assert plain.value("Data", "C5") == "abc" and plain.value("Data", "A2") == 9
    assert plain.state_as_update() == replica.state_as_update()


TYPED_BACK = {
    "set_many": lambda workbook, edits: workbook.set_many("Data", edits),
    "accept": lambda workbook, edits: workbook.accept_proposal(
        workbook.propose("agent", [("Data", a1, text) for a1, text in edits]).id),
}


@pytest.mark.parametrize("recalculated", [False, True], ids=["cached", "recalculated"])
@pytest.mark.parametrize("road", list(TYPED_BACK))
def test_a_cell_typed_back_to_what_it_held_is_no_change(book, road, recalculated):
    # B1 holds =A1*2 and A2 the number 2: typed away and back within one call, neither changes, so a call that
    # changes nothing else applies nothing and records no step, and one that also changes A3 records one step of
    # A3 alone, on a plain workbook as on a replica.
    def opened():
        plain = cx.Workbook.open_recalculated(book) if recalculated else cx.Workbook.open(book)
        replica = cx.Workbook.open_collaborative(book, client_id=plain.client_id, recalculate=recalculated)
        return plain, replica

    back = [("B1", ""), ("B1", "7"), ("B1", "=A1*2"), ("A2", "x"), ("A2", "2")]
    plain, replica = opened()
    for workbook in (plain, replica):
        mutation = TYPED_BACK[road](workbook, back)
        assert not mutation.applied and workbook.history().undo_depth == 0
    assert plain.state_as_update() == replica.state_as_update()
    plain, replica = opened()
    for workbook in (plain, replica):
        mutation = TYPED_BACK[road](workbook, back + [("A3", "30")])
        assert mutation.applied and workbook.history().undo_depth == 1
        # openpyxl caches no results: the first edit of the cached file calculates B1 as well.
        assert [str(cell) for cell in mutation.changed] == (["C1"] if recalculated else ["B1", "C1"])
        assert workbook.undo().applied and workbook.value("Data", "A3") == 3
        assert workbook.formula("Data", "B1") == "A1*2" and workbook.value("Data", "A2") == 2
    assert plain.state_as_update() == replica.state_as_update()


@pytest.mark.parametrize("text", ["=SUM(A1:A3*2)", "=AND(A1:A8>0)", "=A1*3"])
@pytest.mark.parametrize("kind", ["plain", "replica"])
def test_a_formula_typed_through_a_batch_is_the_one_typed_through_set(book, kind, text):
    # A batch's typed formula takes the same form as set's (a one-cell array formula where its arguments need
    # arrays), so it shows the same value, and so does a later commit that projects the document.
    import json

    opened = [cx.Workbook.open(book) if kind == "plain" else cx.Workbook.open_collaborative(book, client_id=5)
              for _ in range(2)]
    by_set, by_batch = opened
    by_set.set("Data", "D2", text)
    answer = json.loads(by_batch.apply_edits_json(batch_request(by_batch, [
        {"op": "setCellInputs", "a1": "D2", "inputs": [[text]]}])))
    assert answer["applied"], answer
    assert by_batch.value("Data", "D2") == by_set.value("Data", "D2")
    for workbook in opened:
        workbook.accept_proposal(workbook.propose("agent", [("Data", "A1", "4")]).id)
    assert by_batch.value("Data", "D2") == by_set.value("Data", "D2")
