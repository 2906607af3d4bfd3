"""A workbook opened without a client id builds, from the same calls, the document an eager replica under its
client id builds: random sequences of set, set_many, style and number format edits (restyles that change nothing
among them), agent batches of typed values, formulas, style patches and number formats (a cell's content and its
format in one batch), batch validations, proposals accepted, forced or rejected, undo and redo, over the file's
values and formulas, give after every call the same answer, the same undo and redo depths, the same value and
formula in every cell and the same state_as_update bytes; at the end the same entries as pycrdt decodes them. The
workbooks: one openpyxl writes, one xlsxwriter writes with styles and a legacy array formula, and two files of the
corpus (one with bold cells and sums, one with a legacy array). Plain workbooks take random client ids; each
sequence runs with one below and one above the id the file's own entries carry, which decides the order a replica's
undo brings entries back in.

A fifth workbook holds a legacy array whose file caches other values than its results, a dynamic array, a merge and
a table, and its sequences write, restyle and propose over the arrays' anchors and cells too, on workbooks opened
with and without recalculation."""

import io
import json
import random
from pathlib import Path

import pytest

from test_array_history_cases import areas_meeting_book
from test_replica_array_values import array_book
from yjs_node import var_uint as read_var_uint

cx = pytest.importorskip("cindermantle_xlsx")
pycrdt = pytest.importorskip("pycrdt")
openpyxl = pytest.importorskip("openpyxl")

CELLS = [f"{col}{row}" for col in "ABC" for row in range(1, 9)]
# =SUM(A1:A3*2) and =AND(A1:A8>0) are typed as one-cell array formulas, carried in the document as such.
TEXTS = ["7", "x", "=A1*3", "=SUM(A1:A4)", "", "=A2+1", "=A1*2", "=SUM(A1:A8)", "=SUM(A1:A3*2)", "=AND(A1:A8>0)"]
CORPUS = Path(__file__).resolve().parents[2].parent / "shared" / "corpus" / "excel"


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


def xlsxwriter_book():
    """Bold, filled and percent cells, the legacy array B2:B4 = A2:A4*2 (its other cells cached as 0) and a sum."""
    xlsxwriter = pytest.importorskip("xlsxwriter")
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out)
    sheet = wb.add_worksheet("Data")
    bold = wb.add_format({"bold": True})
    fill = wb.add_format({"bg_color": "#ffff00"})
    percent = wb.add_format({"num_format": "0.0%"})
    sheet.write_string(0, 0, "Head", bold)
    for row in range(1, 5):
        sheet.write_number(row, 0, row, fill if row % 2 else None)
    sheet.write_array_formula("B2:B4", "{=A2:A4*2}", percent, 2)
    sheet.write_formula("C2", "=SUM(A2:A5)", bold, 10)
    wb.close()
    return out.getvalue()


def corpus_book(name):
    path = CORPUS / name
    if not path.exists():
        pytest.skip("corpus not present")
    return path.read_bytes()


class Area:
    """The cells a sequence reads and writes: columns and rows, and a legacy array it leaves alone (its range not
    restyled, its anchor not written), given as (column, first row, last row)."""

    def __init__(self, columns, rows, array=None):
        self.columns, self.rows, self.array = columns, rows, array
        self.cells = [f"{col}{row}" for col in columns for row in range(1, rows + 1)]

    def meets_array(self, a1):
        if self.array is None:
            return False
        col, first, last = self.array
        corners = [(part[0], int(part[1:])) for part in a1.split(":")]
        cols, rows = [c for c, _ in corners], [r for _, r in corners]
        return min(cols) <= col <= max(cols) and min(rows) <= last and max(rows) >= first

    def anchor(self):
        return None if self.array is None else f"{self.array[0]}{self.array[1]}"


WORKBOOKS = {
    "openpyxl": (lambda: None, Area("ABC", 8)),
    "xlsxwriter": (xlsxwriter_book, Area("ABCD", 6, ("B", 2, 4))),
    "outline03": (lambda: corpus_book("outline03.xlsx"), Area("ABCDEFGHI", 7)),
    "array_formula01": (lambda: corpus_book("array_formula01.xlsx"), Area("ABCD", 4, ("A", 1, 3))),
    # B2:B4 legacy, F1:F3 dynamic, D6:E6 merged, H1:I3 a table: nothing left alone.
    "arrays": (array_book, Area("ABCDEFGH", 6)),
}
STYLES = [{"bold": True}, {"bold": False}, {"italic": True}, {"fill_color": "#ff0000"}, {"fill_color": "#00ff00"}]
PATCHES = [{"bold": True}, {"bold": False}, {"fillColor": "#ffff00"}, {"italic": True}]


def random_call(rng, area=Area("ABC", 8)):
    def cell():
        return rng.choice(area.cells)

    def rectangle():
        col = rng.randrange(len(area.columns) - 1)
        row = rng.randrange(1, area.rows)
        if rng.random() < 0.6:
            return f"{area.columns[col]}{row}"
        return f"{area.columns[col]}{row}:{area.columns[col + 1]}{row + 1}"

    def writable():
        while True:
            at = cell()
            if at != area.anchor():
                return at

    def restylable():
        while True:
            at = rectangle()
            if not area.meets_array(at):
                return at

    roll = rng.random()
    if roll < 0.25:
        return ("set", writable(), rng.choice(TEXTS))
    if roll < 0.3:
        return ("retype", writable())
    if roll < 0.4:
        # The first cell typed again last, now and then: a cell typed twice in one call.
        edits = [(writable(), rng.choice(["1", "y", "=A3*2", "", "=SUM(A1:A8)"])) for _ in range(3)]
        if rng.random() < 0.4:
            edits[2] = (edits[0][0], edits[2][1])
        return ("set_many", edits)
    if roll < 0.46:
        return ("style", restylable(), rng.choice(STYLES))
    if roll < 0.5:
        return ("number_format", restylable(), rng.choice(["percent", "0.00"]))
    if roll < 0.68:
        steps = []
        for _ in range(rng.randrange(1, 4)):
            kind = rng.random()
            if kind < 0.4:
                steps.append({"op": "setCellInputs", "a1": writable(), "inputs": [[rng.choice(TEXTS)]]})
            elif kind < 0.5:
                steps.append({"op": "setFormulas", "a1": writable(), "formulas": [[rng.choice(["A1+1", "SUM(A1:A3)"])]]})
            elif kind < 0.85:
                steps.append({"op": "patchStyle", "a1": restylable(), "patch": rng.choice(PATCHES)})
            else:
                steps.append({"op": "setNumberFormat", "a1": restylable(), "format": {"type": "percent"}})
        if rng.random() < 0.3:
            # The content and the format of one cell in one batch.
            at = writable()
            steps = [{"op": "setCellInputs", "a1": at, "inputs": [[rng.choice(TEXTS)]]}]
            if not area.meets_array(at):
                steps.append({"op": "patchStyle", "a1": at, "patch": rng.choice(PATCHES)})
        return ("validate" if rng.random() < 0.25 else "batch", steps)
    if roll < 0.76:
        return ("propose", [(writable(), rng.choice(TEXTS)) for _ in range(rng.randrange(1, 3))],
                rng.choice(["accept", "force", "reject"]))
    if roll < 0.9:
        return ("undo",)
    return ("redo",)


def answer_of(text):
    """An agent answer without the versions, which name each workbook's own session."""
    answer = json.loads(text)
    answer.pop("version", None)
    answer.pop("baseVersion", None)
    return answer


def mutation_of(mutation):
    return (mutation.applied, [str(c) for c in mutation.changed], [str(c) for c in mutation.cycles],
            [str(c) for c in mutation.limited])


def run(workbook, call):
    kind = call[0]
    try:
        if kind == "set":
            return mutation_of(workbook.set(0, call[1], call[2]))
        if kind == "retype":
            formula = workbook.formula(0, call[1])
            return mutation_of(workbook.set(0, call[1], "=" + formula)) if formula else None
        if kind == "set_many":
            return mutation_of(workbook.set_many(0, call[1]))
        if kind == "fill":
            return mutation_of(workbook.set_style(0, call[1], fill_color=call[2]))
        if kind == "bold":
            return mutation_of(workbook.set_style(0, call[1], bold=call[2]))
        if kind == "style":
            return mutation_of(workbook.set_style(0, call[1], **call[2]))
        if kind == "number_format":
            return mutation_of(workbook.set_number_format(0, call[1], call[2]))
        if kind == "batch":
            return answer_of(workbook.apply_edits_json(batch_request(workbook, call[1])))
        if kind == "validate":
            return answer_of(workbook.validate_edits_json(batch_request(workbook, call[1])))
        if kind == "propose":
            proposal = workbook.propose("agent", [(0, a1, text) for a1, text in call[1]])
            staged = (proposal.id, [(e.address, e.before, e.after) for e in proposal.edits])
            if call[2] == "reject":
                return staged, workbook.reject_proposal(proposal.id)
            return staged, mutation_of(workbook.accept_proposal(proposal.id, force=call[2] == "force"))
        # An undo's and a redo's changed list: the cells the recalculation changed, never those the step rewrote.
        return mutation_of(getattr(workbook, kind)())
    except cx.XlsxError as error:
        return type(error).__name__, str(error)


def batch_request(workbook, steps, history="separate"):
    return json.dumps({"expectVersion": workbook.version(), "history": history, "steps": [
        {"op": step["op"], "target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": step["a1"]}},
         **{key: value for key, value in step.items() if key not in ("op", "a1")}} for step in steps]})


def document(state):
    doc = pycrdt.Doc()
    doc.apply_update(state)
    sheet = doc.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]
    return sheet["contents"].to_py(), sheet["styles"].to_py(), doc.get("xlsx:cell-formats", type=pycrdt.Map).to_py()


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


def plain_on_side(book, below, writer, recalculate=False):
    """A plain workbook whose random client id lies below (or above) `writer`."""
    for _ in range(200):
        plain = cx.Workbook.open_recalculated(book) if recalculate else cx.Workbook.open(book)
        if (plain.client_id < writer) == below:
            return plain
    pytest.fail("no random client id on the wanted side in 200 opens")


def contents(workbook, area):
    return [(workbook.value(0, cell), workbook.formula(0, cell)) for cell in area.cells]


def history(workbook):
    return workbook.history().undo_depth, workbook.history().redo_depth


def check_random_calls(data, area, seed, below, recalculate=False):
    rng = random.Random(seed)
    calls = [random_call(rng, area) for _ in range(rng.randrange(4, 24))]
    plain = plain_on_side(data, below, file_writer_id(data), recalculate)
    if seed % 3 == 0:
        plain.state_vector()  # builds the document before the first edit instead of replaying kept writes
    replica = cx.Workbook.open_collaborative(data, client_id=plain.client_id, recalculate=recalculate)
    for step, call in enumerate(calls):
        assert run(plain, call) == run(replica, call), (step, call)
        assert history(plain) == history(replica), (step, call)
        assert contents(plain, area) == contents(replica, area), (step, call)
        assert plain.state_as_update() == replica.state_as_update(), (step, call)
    assert document(plain.state_as_update()) == document(replica.state_as_update())


@pytest.mark.parametrize("below", [True, False], ids=["below the file's id", "above the file's id"])
@pytest.mark.parametrize("seed", range(80))
def test_random_calls_build_the_replicas_document(book, seed, below):
    check_random_calls(book, WORKBOOKS["openpyxl"][1], seed, below)


@pytest.mark.parametrize("below", [True, False], ids=["below the file's id", "above the file's id"])
@pytest.mark.parametrize("seed", range(25))
@pytest.mark.parametrize("name", [name for name in WORKBOOKS if name != "openpyxl"])
def test_random_calls_on_other_writers_files_build_the_replicas_document(name, seed, below):
    make, area = WORKBOOKS[name]
    check_random_calls(make(), area, seed, below)


@pytest.mark.parametrize("below", [True, False], ids=["below the file's id", "above the file's id"])
@pytest.mark.parametrize("seed", range(25))
def test_random_calls_over_arrays_on_recalculated_workbooks(seed, below):
    make, area = WORKBOOKS["arrays"]
    check_random_calls(make(), area, seed, below, recalculate=True)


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
    ("a restyle undone twice after one undo brought a format back",
     [("bold", "B2", True), ("bold", "B2", False), ("bold", "B2", True), ("undo",), ("undo",)]),
    ("a restyle redone after the redo of the step below it",
     [("bold", "B2", True), ("bold", "B2", False), ("bold", "B2", True), ("undo",), ("undo",), ("redo",), ("redo",)]),
    ("a write redone after the redo of the step below it",
     [("set", "A1", "7"), ("set", "A1", "8"), ("set", "A1", "7"), ("undo",), ("undo",), ("redo",), ("redo",)]),
    ("a restyle undone again after two redos",
     [("bold", "B2", True), ("bold", "B2", False), ("bold", "B2", True), ("bold", "B2", False), ("undo",), ("undo",),
      ("undo",), ("redo",), ("redo",), ("undo",)]),
    ("a write undone again after two redos",
     [("set", "A1", "7"), ("set", "A1", "8"), ("set", "A1", "7"), ("set", "A1", "8"), ("undo",), ("undo",), ("undo",),
      ("redo",), ("redo",), ("undo",)]),
    ("a removal undone after the undos of two later writes",
     [("set", "A1", "7"), ("set", "A1", "8"), ("set", "A1", ""), ("set", "A1", "8"), ("set", "A1", "7"), ("undo",),
      ("undo",), ("undo",)]),
    # Redone to the end: the last redo brings back the write its undo deleted, not the equal copy a redo deleted.
    ("a file value typed, emptied and typed again, undone and redone to the end",
     [("set", "A1", "7"), ("set", "A1", ""), ("set", "A1", "7"), ("undo",), ("undo",), ("undo",), ("redo",),
      ("redo",), ("redo",)]),
    ("an empty cell typed, emptied and typed again, undone and redone to the end, then typed",
     [("set", "B2", "8"), ("set", "B2", ""), ("set", "B2", "8"), ("undo",), ("undo",), ("undo",), ("redo",),
      ("redo",), ("redo",), ("set", "B2", "7")]),
    ("an undone write typed over, emptied and typed again, undone and redone to the end",
     [("set", "A1", "7"), ("set", "A1", "8"), ("undo",), ("set", "A1", ""), ("set", "A1", "7"), ("undo",), ("undo",),
      ("undo",), ("redo",), ("redo",), ("redo",)]),
    # The removal's undo passes over the write whose own removal an undo brought back before its step was undone.
    ("a formula's removal undone over the writes of steps taken back",
     [("set", "B2", "=A1*2"), ("set", "B2", ""), ("set", "B2", "8"), ("set", "B2", "=A1*2"), ("undo",), ("undo",),
      ("set", "B2", "7"), ("undo",), ("redo",), ("undo",), ("undo",)]),
    # On a recalculated workbook of two arrays whose areas meet at C3, one of them on a cycle through it: the value
    # typed there once went in the plain workbook alone, whose undo then took back the step before too.
    ("a value typed where two arrays' areas meet, undone",
     [("set", "A1", "3"), ("set", "A2", "=E3"), ("set", "C3", "2"), ("undo",)], lambda: areas_meeting_book(2)),
]


@pytest.mark.parametrize("below", [True, False], ids=["below the file's id", "above the file's id"])
@pytest.mark.parametrize("calls,make", [(c[1], c[2] if len(c) > 2 else None) for c in FIXED_SEQUENCES],
                         ids=[c[0] for c in FIXED_SEQUENCES])
def test_fixed_sequences_build_the_replicas_document(book, calls, make, below):
    data, recalculate = (make(), True) if make else (book, False)
    plain = plain_on_side(data, below, file_writer_id(data), recalculate)
    replica = cx.Workbook.open_collaborative(data, client_id=plain.client_id, recalculate=recalculate)
    for step, call in enumerate(calls):
        assert run(plain, call) == run(replica, call), (step, call)
        assert history(plain) == history(replica), (step, call)
    assert [plain.value("Data", cell) for cell in CELLS] == [replica.value("Data", cell) for cell in CELLS]
    assert plain.state_as_update() == replica.state_as_update()


def bold(a1):
    return {"op": "patchStyle", "a1": a1, "patch": {"bold": True}}


# Undos and redos that move the values of cells they do not write: cells the step restyled (a formula reading a cell
# the step wrote, on a cycle or not, a volatile formula, alone or restyled with a legacy array's outputs), and a
# dynamic array's outputs its anchor's removal or a value in its way takes out.
UNDONE_AND_MOVED = [
    ("a formula reading the cell written", "openpyxl",
     [("batch", [{"op": "setCellInputs", "a1": "A1", "inputs": [["5"]]}, bold("B1")]), ("undo",), ("redo",)]),
    ("a sum of the cell put on a cycle", "openpyxl",
     [("set", "C6", "=SUM(A1:A3)"),
      ("batch", [{"op": "setCellInputs", "a1": "A1", "inputs": [["=AND(A1:A8>0)"]]}, bold("B5:C6")]), ("undo",),
      ("redo",)]),
    ("a sum of the cell put on a cycle, typed in a batch of formats", "openpyxl",
     [("batch", [{"op": "setNumberFormat", "a1": "B3:C4", "format": {"type": "percent"}},
                 {"op": "setFormulas", "a1": "C6", "formulas": [["SUM(A1:A3)"]]}]),
      ("batch", [{"op": "setCellInputs", "a1": "A1", "inputs": [["=AND(A1:A8>0)"]]}, bold("B5:C6")]), ("undo",),
      ("redo",)]),
    ("a volatile formula", "openpyxl", [("set", "C5", "=RAND()"), ("style", "B3:C5", {"bold": True}), ("undo",),
                                        ("redo",)]),
    ("a volatile formula beside an array's output", "arrays",
     [("set", "C5", "=RAND()"), ("style", "B3:C5", {"bold": True}), ("undo",), ("redo",)]),
    ("a spill blocked", "arrays", [("set", "F2", "5"), ("undo",), ("redo",)]),
    ("a spill blocked beside other writes", "arrays",
     [("set_many", [("F3", "7"), ("C5", "=A2*2")]), ("undo",), ("redo",)]),
    ("a spilling anchor cleared", "arrays", [("set", "F1", ""), ("undo",), ("redo",)]),
]


def cells_written(call):
    """The cells whose content a call of these sequences writes (a restyle writes none)."""
    if call[0] == "set":
        return {call[1]}
    if call[0] == "set_many":
        return {a1 for a1, _ in call[1]}
    if call[0] == "batch":
        return {step["a1"] for step in call[1] if step["op"] in ("setCellInputs", "setFormulas")}
    return set()


@pytest.mark.parametrize("below", [True, False], ids=["below the file's id", "above the file's id"])
@pytest.mark.parametrize("name,calls", [c[1:] for c in UNDONE_AND_MOVED], ids=[c[0] for c in UNDONE_AND_MOVED])
def test_an_undo_lists_every_cell_whose_value_it_moved_but_those_it_wrote(book, name, calls, below):
    # An undo's and a redo's changed list holds every cell whose value moved but those the step writes back: a cell
    # it only restyled is listed when its value moved, and so is an output taken out of an array, on a plain
    # workbook as on a replica.
    make, area = WORKBOOKS[name]
    data = make() or book
    plain = plain_on_side(data, below, file_writer_id(data))
    replica = cx.Workbook.open_collaborative(data, client_id=plain.client_id)
    undone, redone = [], []
    for step, call in enumerate(calls):
        if call[0] == "undo":
            redone.append(undone.pop())
        elif call[0] == "redo":
            undone.append(redone.pop())
        else:
            undone.append(cells_written(call))
        answers = []
        for workbook in (plain, replica):
            # By type as well: FALSE turning into 0 moved.
            before = [repr(workbook.value(0, cell)) for cell in area.cells]
            answers.append(run(workbook, call))
            if call[0] in ("undo", "redo"):
                moved = {cell for cell, was in zip(area.cells, before) if repr(workbook.value(0, cell)) != was}
                written = (redone if call[0] == "undo" else undone)[-1]
                assert answers[-1][0] and set(answers[-1][1]) == moved - written, (step, call, answers[-1], moved)
        assert answers[0] == answers[1], (step, call)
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


def test_a_batch_outside_the_history_keeps_the_redo_step_and_builds_the_replicas_document(book):
    # A batch with history "none" is no step of either history: the step undone before it can still be redone,
    # and what it overwrites is kept by no step, on a plain workbook as on a replica.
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
    assert run(plain, ("redo",)) == run(replica, ("redo",)) == (True, [], [], [])
    assert [plain.value("Data", c) for c in CELLS] == [replica.value("Data", c) for c in CELLS]
    assert plain.value("Data", "C5") == "abc" and plain.value("Data", "A2") == 9
    assert plain.state_as_update() == replica.state_as_update()


def test_a_step_a_batch_outside_the_history_took_back_is_dropped(book):
    # A batch with history "none" puts back what the last step wrote, so undoing that step would change nothing: it
    # is dropped and the step below it taken, on a plain workbook as on a replica, and neither history keeps a step
    # that does nothing.
    back = [{"op": "setCellInputs", "a1": "A2", "inputs": [["2"]]}]
    plain = cx.Workbook.open(book)
    replica = cx.Workbook.open_collaborative(book, client_id=plain.client_id)
    for workbook in (plain, replica):
        workbook.set("Data", "C5", "abc")
        workbook.set("Data", "A2", "9")
        assert json.loads(workbook.apply_edits_json(batch_request(workbook, back, "none")))["applied"]
    depths = lambda workbook: (workbook.history().undo_depth, workbook.history().redo_depth)  # noqa: E731
    expected = [(("undo",), True, (0, 1)), (("undo",), False, (0, 1)), (("redo",), True, (1, 0)),
                (("redo",), False, (1, 0))]
    for call, applied, after in expected:
        answers = [run(workbook, call) for workbook in (plain, replica)]
        assert answers[0] == answers[1] and answers[0][0] == applied, (call, answers)
        assert depths(plain) == depths(replica) == after, call
    assert plain.value("Data", "C5") == replica.value("Data", "C5") == "abc"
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
