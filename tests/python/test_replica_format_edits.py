"""Style and number-format edits on a replica are written as the cells they touch. A new format takes its place in
the shared catalog by its id, which can move the index of formats added before it: every cell of the replica, of a
peer that receives the updates and of a plain workbook making the same calls must still show the same format, after
the edits and after their undos and redos, as openpyxl reads their saves. A style entry that arrives before its
format shows the default format until the format arrives, then the format."""

import io
import hashlib
import json
import re
from pathlib import Path

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
pycrdt = pytest.importorskip("pycrdt")
openpyxl = pytest.importorskip("openpyxl")

CELLS = [f"{col}{row}" for col in "ABCD" for row in range(1, 7)]
FILLS = ["#ff0000", "#00ff00", "#0000ff", "#ffff00", "#00ffff", "#ff00ff", "#808080"]


@pytest.fixture(scope="module")
def book():
    wb = openpyxl.Workbook()
    data = wb.active
    data.title = "Data"
    for r in range(1, 7):
        data[f"A{r}"] = r
        data[f"B{r}"] = r * 0.25
    data["C1"] = "=SUM(A1:A6)"
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


def call(workbook, step):
    kind = step[0]
    if kind == "fill":
        return workbook.set_style("Data", step[1], fill_color=step[2]).applied
    if kind == "bold":
        return workbook.set_style("Data", step[1], bold=step[2]).applied
    if kind == "format":
        return workbook.set_number_format("Data", step[1], step[2]).applied
    return getattr(workbook, kind)().applied


def looks(workbook):
    sheet = openpyxl.load_workbook(io.BytesIO(workbook.save()))["Data"]
    return [(c, sheet[c].fill.fgColor.rgb, sheet[c].number_format, sheet[c].font.b, sheet[c].value) for c in CELLS]


SEQUENCES = [
    ("a new fill per cell", [("fill", f"A{i + 1}", colour) for i, colour in enumerate(FILLS[:6])]),
    ("ranges that overlap", [("fill", "A1:B4", "#ff0000"), ("format", "B2:C5", "0.00%"), ("fill", "A3", "#00ff00"),
                             ("bold", "C1:C3", True), ("format", "A1", "0.000"), ("fill", "B4:D6", "#0000ff"),
                             ("format", "D1:D6", "#,##0.0")]),
    ("reused after others moved", [("fill", "A1", FILLS[0]), ("fill", "A2", FILLS[1]), ("fill", "A3", FILLS[2]),
                                   ("fill", "B1", FILLS[0]), ("fill", "A4", FILLS[3]), ("fill", "B2", FILLS[2])]),
    ("undone and redone between", [("fill", "A1", FILLS[0]), ("fill", "A2", FILLS[1]), ("undo",),
                                   ("fill", "A3", FILLS[4]), ("undo",), ("undo",), ("redo",), ("fill", "A5", FILLS[5]),
                                   ("format", "A1:A6", "0.0%"), ("undo",), ("redo",)]),
]


@pytest.mark.parametrize("steps", [s for _, s in SEQUENCES], ids=[name for name, _ in SEQUENCES])
def test_replica_peer_and_plain_workbook_show_the_same_formats(book, steps):
    plain = cx.Workbook.open(book)
    replica = cx.Workbook.open_collaborative(book, client_id=plain.client_id)
    peer = cx.Workbook.open_collaborative(book, client_id=plain.client_id + 1)
    for at, step in enumerate(steps):
        vector = peer.state_vector()
        assert call(plain, step) == call(replica, step), (at, step)
        peer.apply_update(replica.diff(vector))
        assert looks(replica) == looks(plain), (at, step)
        assert looks(peer) == looks(plain), (at, step)
    assert plain.state_as_update() == replica.state_as_update()
    # The replica's own view and the peer's are the document's: a replica adopting it whole shows the same.
    joined = cx.Workbook.open_collaborative(book, client_id=plain.client_id + 2)
    joined.apply_update(replica.state_as_update())
    assert looks(joined) == looks(replica)
    for kind in ("undo", "undo", "redo"):
        vector = peer.state_vector()
        assert call(plain, (kind,)) == call(replica, (kind,)), kind
        peer.apply_update(replica.diff(vector))
        assert looks(replica) == looks(plain) == looks(peer), kind


def test_a_style_entry_that_arrives_before_its_format_shows_the_format_once_it_arrives(book):
    # A pycrdt peer sends the style entry naming our format and the catalog entry in two updates, the entry first.
    format_id, text = new_format(book)

    for earlier in ("A3", "D5"):  # a cell with a value, and an empty one
        expected = cx.Workbook.open(book)
        expected.set_style("Data", "B1", fill_color="#ff0000")
        without = looks(expected)
        expected.set_style("Data", earlier, fill_color="#00ffff")
        replica = cx.Workbook.open_collaborative(book, client_id=9)
        replica.set_style("Data", "B1", fill_color="#ff0000")  # a format of its own, which may move
        peer = pycrdt.Doc(client_id=77)
        peer.apply_update(replica.state_as_update())
        start = peer.get_state()
        row, col = int(earlier[1:]) - 1, "ABCD".index(earlier[0])
        peer.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["styles"][f"{row}:{col}"] = format_id
        entry_first = peer.get_update(start)
        middle = peer.get_state()
        peer.get("xlsx:cell-formats", type=pycrdt.Map)[format_id] = text
        format_after = peer.get_update(middle)

        replica.apply_update(entry_first)
        assert looks(replica) == without, earlier
        replica.apply_update(format_after)
        assert looks(replica) == looks(expected), earlier
        joined = cx.Workbook.open_collaborative(book, client_id=10)
        joined.apply_update(peer.get_update())
        assert looks(joined) == looks(replica)


def new_format(book):
    """The id and text of the format a fill adds to the catalog."""
    source = cx.Workbook.open_collaborative(book, client_id=5)
    source.set_style("Data", "D2", fill_color="#00ffff")
    written, ours = pycrdt.Doc(), pycrdt.Doc()
    written.apply_update(source.state_as_update())
    ours.apply_update(cx.Workbook.open_collaborative(book, client_id=5).state_as_update())
    catalog = written.get("xlsx:cell-formats", type=pycrdt.Map)
    (format_id,) = set(catalog.keys()) - set(ours.get("xlsx:cell-formats", type=pycrdt.Map).keys())
    return format_id, catalog[format_id]


def canonical(text):
    """A format text under its own id, as a peer's writer stores it."""
    return hashlib.sha256(text.encode()).hexdigest(), text


def refitted(old, new):
    """The format with the first match of the pattern `old` replaced."""
    def make(fid, text):
        changed = re.sub(old, new, text, count=1)
        assert changed != text
        return canonical(changed)
    return make


BAD_FORMATS = [
    # What set_style and set_number_format refuse, a peer's format may not hold either.
    ("a font of -5 points", refitted('"size_pt":[^,]*', '"size_pt":-5.0'), "font size must be between 1 and 400"),
    ("a font of 10^9 points", refitted('"size_pt":[^,]*', '"size_pt":1000000000.0'),
     "font size must be between 1 and 400"),
    ("built-in number format 9999", refitted('"numberFormat":[^}]*}', '"numberFormat":{"kind":"builtin","id":9999}'), "number format id 9999 is not a built-in format"),
    ("an unclosed pattern", refitted('"numberFormat":[^}]*}', '"numberFormat":{"kind":"custom","pattern":"[Blue"}'),
     "has a '\\[' that is never closed"),
    ("spaced text", lambda fid, text: (fid, text.replace(":", ": ", 1)), "is not canonical"),
    ("another id", lambda fid, text: ("0" * 64, text), "is not canonical"),
    ("a number", lambda fid, text: (fid, 5), "is not a string"),
    ("too long", lambda fid, text: (fid, text[:-1] + " " * 70000 + "}"), "exceeds its size limit"),
]


@pytest.mark.parametrize("make,message", [(m, e) for _, m, e in BAD_FORMATS], ids=[n for n, _, _ in BAD_FORMATS])
def test_a_peers_bad_format_is_refused_and_changes_nothing(book, make, message):
    format_id, text = new_format(book)
    replica = cx.Workbook.open_collaborative(book, client_id=9)
    replica.set_style("Data", "B1", fill_color="#ff0000")
    peer = pycrdt.Doc(client_id=77)
    peer.apply_update(replica.state_as_update())
    start = peer.get_state()
    key, value = make(format_id, text)
    # The style entry and the format in one update, as a peer's set_style sends them.
    peer.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["styles"]["2:0"] = key
    peer.get("xlsx:cell-formats", type=pycrdt.Map)[key] = value
    before = (replica.state_as_update(), replica.version(), looks(replica))
    with pytest.raises(cx.CollaborativeStateError, match=message):
        replica.apply_update(peer.get_update(start))
    assert (replica.state_as_update(), replica.version(), looks(replica)) == before
    assert replica.set_style("Data", "A3", fill_color="#00ffff").applied


CORPUS = Path(__file__).resolve().parents[2].parent / "shared" / "corpus" / "excel"


def bold_batch(book, sheet_id, a1):
    return json.dumps({"expectVersion": book.version(), "steps": [
        {"op": "patchStyle", "target": {"sheetId": sheet_id, "range": {"kind": "a1", "a1": a1}},
         "patch": {"bold": True}}]})


def restyle_by_batch(book, sheet, a1):
    # An agent batch asking what the cell already shows stages nothing: no preview changes, and the answer is
    # that of a batch with nothing to apply.
    preview = json.loads(book.validate_edits_json(bold_batch(book, "sheet:0", a1)))
    assert not preview["wouldApply"] and not preview["previews"][0]["wouldChange"], preview
    version = book.version()
    answer = json.loads(book.apply_edits_json(bold_batch(book, "sheet:0", a1)))
    assert answer["receipts"][0]["changedCells"] == [] and answer["changedSheets"] == [], answer
    assert answer["version"] == answer["baseVersion"] == version == book.version()
    return answer["applied"]


def outline03(kind):
    path = CORPUS / "outline03.xlsx"
    if not path.exists():
        pytest.skip("corpus not present")
    data = path.read_bytes()
    return cx.Workbook.open(data) if kind == "plain" else cx.Workbook.open_collaborative(data, client_id=9)


RESTYLES = {
    "set_style": lambda book, sheet, a1: book.set_style(sheet, a1, bold=True).applied,
    "batch": restyle_by_batch,
}


@pytest.mark.parametrize("road", list(RESTYLES))
@pytest.mark.parametrize("kind", ["plain", "replica"])
def test_a_restyle_that_leaves_a_cell_as_it_looked_is_no_step(kind, road):
    # A2 of this file is bold already: asking for bold again must not become an undo step that the next undo
    # takes instead of the edit before it, on either kind of workbook.
    book = outline03(kind)
    sheet = book.sheet_names[0]
    book.set(sheet, "B8", "-3")
    saved = book.save()
    state = book.state_as_update()
    assert not RESTYLES[road](book, sheet, "A2")
    assert book.history().undo_depth == 1
    assert book.save() == saved and book.state_as_update() == state
    assert book.undo().applied and book.value(sheet, "B8") is None
    assert openpyxl.load_workbook(io.BytesIO(book.save()))[sheet]["A2"].font.b


@pytest.mark.parametrize("kind", ["plain", "replica"])
def test_a_batch_restyle_lists_only_the_cells_whose_look_changed(kind):
    # A1:B2 in bold: A1, B1 and A2 are bold already, B2 (made italic first) is not. Only B2 changes, and undo
    # takes back exactly that.
    book = outline03(kind)
    sheet = book.sheet_names[0]
    book.set_style(sheet, "B2", italic=True)
    answer = json.loads(book.apply_edits_json(bold_batch(book, "sheet:0", "A1:B2")))
    assert answer["applied"]
    assert [cell["a1"] for cell in answer["receipts"][0]["changedCells"]] == ["B2"]
    assert book.history().undo_depth == 2
    assert book.undo().applied
    looks = openpyxl.load_workbook(io.BytesIO(book.save()))[sheet]
    assert [(looks[a].font.b, looks[a].font.i) for a in ("A1", "A2", "B1", "B2")] == \
        [(True, False), (True, False), (True, False), (False, True)]




def test_formats_a_peer_deleted_come_back_with_the_next_restyle(book):
    # A restyle writes every format of the file's style sheet that the catalog lacks: a replica that found the
    # catalog whole before must see that a peer's deletion since made it lack some (a format the catalog alone
    # brought goes with its entry).
    replica = cx.Workbook.open_collaborative(book, client_id=9)
    replica.set_style("Data", "B2", fill_color="#00ff00")
    peer = pycrdt.Doc(client_id=77)
    peer.apply_update(replica.state_as_update())
    catalog = peer.get("xlsx:cell-formats", type=pycrdt.Map)
    fresh = pycrdt.Doc()
    fresh.apply_update(cx.Workbook.open_collaborative(book, client_id=9).state_as_update())
    held = dict(fresh.get("xlsx:cell-formats", type=pycrdt.Map).items())
    start = peer.get_state()
    for format_id in held:
        del catalog[format_id]
    replica.apply_update(peer.get_update(start))
    replica.set_style("Data", "B1", fill_color="#ff0000")
    peer.apply_update(replica.diff(peer.get_state()))
    assert {k: catalog[k] for k in held if k in catalog} == held
    joined = cx.Workbook.open_collaborative(book, client_id=10)
    joined.apply_update(peer.get_update())
    assert looks(joined) == looks(replica)
