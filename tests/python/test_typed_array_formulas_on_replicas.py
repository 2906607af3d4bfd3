"""A typed formula means the same on a collaborative replica as on a plain workbook, and on every replica: the
replica that types it settles its form once (a one-cell array formula where its arguments must be evaluated as
arrays, as test_typed_array_formulas.py checks against LibreOffice) and the shared entry carries that form as
[2, formula, cached result]. Replicas that receive the edit, join late, undo, redo or reopen a save show and save
the same, whatever their own values were when the entry arrived. Updates travel through pycrdt documents."""

import io
import pathlib
import sys

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
pycrdt = pytest.importorskip("pycrdt")
from openpyxl.worksheet.formula import ArrayFormula  # noqa: E402

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "typed_formulas"
sys.path.insert(0, str(FIXTURES))
from probes import FIRST_COLUMN, PROBES, column_letter, data_book  # noqa: E402

CELLS = [f"{column_letter(index)}{row}" for index in range(len(PROBES)) for row in (2, 9)]
TYPED = [(f"{column_letter(index)}{row}", "=" + formula) for index, (formula, _, _) in enumerate(PROBES)
         for row in (2, 9)]
# Whether each probe cell's save holds a one-cell array formula, as the probe table says.
AS_ARRAY = {f"{column_letter(index)}{row}": (in_2 if row == 2 else in_9)
            for index, (_, in_2, in_9) in enumerate(PROBES) for row in (2, 9)}


@pytest.fixture(scope="module")
def book():
    return data_book()


def plain(value):
    return ("error", value.code) if isinstance(value, cx.CellError) else value


def shown(workbook):
    return {cell: plain(workbook.value("Sheet", cell)) for cell in CELLS}


def array_forms(saved):
    sheet = openpyxl.load_workbook(io.BytesIO(saved))["Sheet"]
    return {cell: isinstance(sheet[cell].value, ArrayFormula) for cell in CELLS}


def relay(source, target):
    """What `target` lacks of `source`, carried through a pycrdt document holding `target`'s state."""
    peer = pycrdt.Doc()
    peer.apply_update(target.state_as_update())
    before = peer.get_state()
    peer.apply_update(source.diff(target.state_vector()))
    return target.apply_update(peer.get_update(before))


def joined(book, client_id, state):
    """A replica joining late from a state that a pycrdt document took in."""
    peer = pycrdt.Doc()
    peer.apply_update(state)
    replica = cx.Workbook.open_collaborative(book, client_id=client_id)
    replica.apply_update(peer.get_update())
    return replica


def typed_on_plain(book):
    workbook = cx.Workbook.open(book)
    workbook.set_many("Sheet", TYPED)
    return workbook


def type_one_by_one(workbook):
    for cell, text in TYPED:
        workbook.set("Sheet", cell, text)


# Each road by which the probes reach a replica other than the one they were typed on.
def received(book):
    typist, receiver = (cx.Workbook.open_collaborative(book, client_id=c) for c in (11, 12))
    typist.set_many("Sheet", TYPED)
    relay(typist, receiver)
    return typist, receiver


def received_one_by_one(book):
    typist, receiver = (cx.Workbook.open_collaborative(book, client_id=c) for c in (13, 14))
    type_one_by_one(typist)
    relay(typist, receiver)
    return typist, receiver


def late_joiner(book):
    typist = cx.Workbook.open_collaborative(book, client_id=15)
    typist.set_many("Sheet", TYPED)
    return typist, joined(book, 16, typist.state_as_update())


def undone_and_redone(book):
    typist, receiver = (cx.Workbook.open_collaborative(book, client_id=c) for c in (17, 18))
    typist.set_many("Sheet", TYPED)
    relay(typist, receiver)
    typist.undo()
    relay(typist, receiver)
    assert all(receiver.value("Sheet", cell) is None for cell in CELLS)
    typist.redo()
    relay(typist, receiver)
    return typist, receiver


def undone_on_the_receiver(book):
    # The receiver types over the probes and undoes it: the typist's entries come back in their form.
    typist, receiver = (cx.Workbook.open_collaborative(book, client_id=c) for c in (19, 20))
    typist.set_many("Sheet", TYPED)
    relay(typist, receiver)
    receiver.set_many("Sheet", [(cell, "1") for cell in CELLS])
    receiver.undo()
    relay(receiver, typist)
    return typist, receiver


ROADS = [received, received_one_by_one, late_joiner, undone_and_redone, undone_on_the_receiver]


@pytest.mark.parametrize("road", ROADS, ids=[road.__name__.replace("_", " ") for road in ROADS])
def test_replicas_show_and_save_what_a_plain_workbook_does(book, road):
    reference = typed_on_plain(book)
    expected = shown(reference)
    assert array_forms(reference.save()) == AS_ARRAY
    for replica in road(book):
        assert shown(replica) == expected
        saved = replica.save()
        assert array_forms(saved) == AS_ARRAY
        assert shown(cx.Workbook.open_recalculated(saved)) == expected


def test_the_shared_entry_carries_the_form_for_a_pycrdt_peer(book):
    replica = cx.Workbook.open_collaborative(book, client_id=21)
    replica.set_many("Sheet", TYPED)
    peer = pycrdt.Doc()
    peer.apply_update(replica.state_as_update())
    contents = peer.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["contents"].to_py()
    for index, (formula, _, _) in enumerate(PROBES):
        for row in (2, 9):
            cell = f"{column_letter(index)}{row}"
            kind, text, cached = contents[f"{row - 1}:{FIRST_COLUMN + index - 1}"]
            assert (kind, text) == (2 if AS_ARRAY[cell] else 1, formula), cell
            assert isinstance(cached, list) and cached[0] in range(5), cell


def test_a_plain_workbook_writes_the_replicas_document_for_typed_formulas(book):
    plain = cx.Workbook.open(book)
    replica = cx.Workbook.open_collaborative(book, client_id=plain.client_id)
    for workbook in (plain, replica):
        workbook.set_many("Sheet", TYPED[:24])
        for cell, text in TYPED[24:]:
            workbook.set("Sheet", cell, text)
    assert plain.state_as_update() == replica.state_as_update()
    for call in ("undo", "undo", "redo"):
        getattr(plain, call)(), getattr(replica, call)()
        assert plain.state_as_update() == replica.state_as_update(), call
        assert shown(plain) == shown(replica), call


def test_the_form_is_carried_not_settled_again_from_the_receivers_values(book):
    # IF(A1>0,SUM(A1:A3*2),0) intersects A1:A3 only while A1 is positive: the typist (A1 = 1) settles it as an
    # array formula while the receiver has A1 = -1, where it would read plain. Both keep the typist's form, so a
    # later A1 = 5 gives the array's 20 on both (the plain reading would give A2*2 = 4).
    typist, receiver = (cx.Workbook.open_collaborative(book, client_id=c) for c in (31, 32))
    receiver.set("Sheet", "A1", "-1")
    typist.set("Sheet", "E2", "=IF(A1>0,SUM(A1:A3*2),0)")
    assert typist.value("Sheet", "E2") == 12.0
    relay(typist, receiver)
    relay(receiver, typist)
    for replica in (typist, receiver):
        assert replica.value("Sheet", "E2") == 0.0
    receiver.set("Sheet", "A1", "5")
    relay(receiver, typist)
    for replica in (typist, receiver):
        assert replica.value("Sheet", "E2") == 20.0
        saved = replica.save()
        assert isinstance(openpyxl.load_workbook(io.BytesIO(saved))["Sheet"]["E2"].value, ArrayFormula)
        assert cx.Workbook.open_recalculated(saved).value("Sheet", "E2") == 20.0


# Entries a pycrdt peer writes at E2 (row 2): the form is the entry's, whatever the formula.
PEER_ENTRIES = [
    ("array form", [2, "SUM(A1:A3*2)", [0]], 12.0, True),
    ("plain form", [1, "SUM(A1:A3*2)", [0]], 4.0, False),
    ("array form of a formula whose arrays give one value anyway", [2, "SUM(A1:A3)", [0]], 6.0, True),
]


@pytest.mark.parametrize("over_array", [True, False], ids=["over a typed array formula", "on a sheet without arrays"])
@pytest.mark.parametrize("entry,value,as_array", [case[1:] for case in PEER_ENTRIES],
                         ids=[case[0] for case in PEER_ENTRIES])
def test_a_peers_entry_gives_the_form_it_holds(book, entry, value, as_array, over_array):
    replica = cx.Workbook.open_collaborative(book, client_id=41)
    # Over a typed array formula, a plain entry must also take the form away; on a sheet without arrays, an
    # array entry must bring its own.
    if over_array:
        replica.set("Sheet", "E2", "=SUM(A1:A3*2)")
    peer = pycrdt.Doc(client_id=42)
    peer.apply_update(replica.state_as_update())
    before = peer.get_state()
    peer.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["contents"]["1:4"] = entry
    assert replica.apply_update(peer.get_update(before)).applied
    assert replica.value("Sheet", "E2") == value
    saved = replica.save()
    assert isinstance(openpyxl.load_workbook(io.BytesIO(saved))["Sheet"]["E2"].value, ArrayFormula) == as_array
    assert cx.Workbook.open_recalculated(saved).value("Sheet", "E2") == value
    late = joined(book, 43, replica.state_as_update())
    assert late.value("Sheet", "E2") == value


def arrays_with_cached_outputs():
    """A file xlsxwriter writes with 0 cached in every cell of its arrays: the legacy array C1:C3 = A1:A3*2 and the
    dynamic array E1:E3 = A1:A3+1."""
    xlsxwriter = pytest.importorskip("xlsxwriter")
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out)
    sheet = wb.add_worksheet("S")
    for row in range(3):
        sheet.write_number(row, 0, row + 1)
    sheet.write_array_formula("C1:C3", "{=A1:A3*2}", None, 0)
    sheet.write_dynamic_array_formula("E1:E3", "=A1:A3+1", None, 0)
    wb.close()
    return out.getvalue()


ARRAY_CELLS = ["C1", "C2", "C3", "E1", "E2", "E3"]


@pytest.mark.parametrize("edit, expected", [
    (None, [2.0, 4.0, 6.0, 2.0, 3.0, 4.0]),
    (("A1", "5"), [10.0, 4.0, 6.0, 6.0, 3.0, 4.0]),
    (("B5", "1"), [2.0, 4.0, 6.0, 2.0, 3.0, 4.0]),
])
def test_a_fresh_replica_taking_a_peers_state_keeps_the_arrays_results(edit, expected):
    # The file's cached outputs are in both documents; the fresh replica adopts the peer's document and must keep
    # showing the arrays' results where the peer wrote nothing, not take those cached values as writes that block
    # the arrays.
    data = arrays_with_cached_outputs()
    peer = cx.Workbook.open_collaborative(data, client_id=11, recalculate=True)
    if edit is not None:
        assert peer.set("S", *edit).applied
    fresh = cx.Workbook.open_collaborative(data, client_id=12, recalculate=True)
    fresh.apply_update(peer.state_as_update())
    assert [fresh.value("S", c) for c in ARRAY_CELLS] == [peer.value("S", c) for c in ARRAY_CELLS] == expected
    assert fresh.history().undo_depth == 0
    assert fresh.set("S", "A2", "10").applied
    assert [fresh.value("S", c) for c in ARRAY_CELLS] == [expected[0], 20.0, 6.0, expected[3], 11.0, 4.0]
