"""Random sessions of three of our replicas and a pycrdt peer over a workbook of four sheets: cells typed, styles and
number formats set on every side (the pycrdt peer writes cell entries and style entries straight into the document),
undo and redo between remote updates; updates delivered out of order, twice, as diffs against old state vectors
(which repeat what the receiver has) and as whole states; late joiners adopt a replica's or the peer's state
part-way; now and then a hostile update (an empty literal merged with a waiting write, or a plain value named as a
parent behind a clock gap) reaches a replica, which refuses it whole, after which a fresh replica of ours and a fresh
pycrdt document both take that replica's state_as_update() and diff(). Every session must end with all replicas
holding what a pycrdt document that took every update holds."""

import io
import random

import pytest

from test_collab_hostile import find_item, one_block

cx = pytest.importorskip("cindermantle_xlsx")
pycrdt = pytest.importorskip("pycrdt")
openpyxl = pytest.importorskip("openpyxl")

SHEETS = ["Data", "Notes", "Plan", "Sums"]
ROWS, COLS = 4, 3
EMPTY = [0, [0]]


@pytest.fixture(scope="module")
def book():
    wb = openpyxl.Workbook()
    for index, title in enumerate(SHEETS):
        sheet = wb.active if index == 0 else wb.create_sheet(title)
        sheet.title = title
        for r in range(1, ROWS + 1):
            sheet[f"A{r}"] = r * (index + 1)
    wb["Sums"]["B1"] = "=SUM(A1:A4)"
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


def cell(rng):
    return f"{'ABC'[rng.randrange(COLS)]}{rng.randrange(ROWS) + 1}"


def our_edit(rng, workbook):
    sheet = rng.choice(SHEETS)
    roll = rng.random()
    if roll < 0.4:
        text = rng.choice([str(rng.randrange(50)), "word", "", "=A1+1", "=SUM(A1:A3)", "=B2*2"])
        return lambda: workbook.set(sheet, cell(rng), text)
    if roll < 0.5:
        return lambda: workbook.set_number_format(sheet, cell(rng), rng.choice(["percent", "0.00"]))
    if roll < 0.6:
        return lambda: workbook.set_style(sheet, cell(rng), fill_color=rng.choice(["#ff0000", "#00ff00"]))
    if roll < 0.8:
        return workbook.undo
    return workbook.redo


def documents(state):
    doc = pycrdt.Doc()
    doc.apply_update(state)
    sheets = doc.get("xlsx:sheets", type=pycrdt.Map)
    return ({key: (sheets[key]["contents"].to_py(), sheets[key]["styles"].to_py()) for key in sheets.keys()},
            doc.get("xlsx:cell-formats", type=pycrdt.Map).to_py())


def grid(workbook):
    return [[workbook.value(s, f"{c}{r}") for c in "ABC" for r in range(1, ROWS + 1)] for s in SHEETS]


def hostile_update(rng, state, client):
    """An update a replica must refuse whole on arrival, though part of it waits for a missing predecessor."""
    if rng.random() < 0.5:
        doc = pycrdt.Doc(client_id=client)
        doc.apply_update(state)
        before = doc.get_state()
        doc.get("xlsx:sheets", type=pycrdt.Map)["sheet:1"]["contents"]["0:1"] = EMPTY
        empty_literal = doc.get_update(before)
        waiting = one_block(client + 1, 4, [0, [1, 2.0]], parent=find_item(state, find_item(
            state, "xlsx:sheets", "sheet:0"), "contents"), key="3:2")
        return pycrdt.merge_updates(empty_literal, waiting), cx.CollaborativeStateError
    name = find_item(state, find_item(state, "xlsx:sheets", "sheet:2"), "name")
    return one_block(client, 5, "x", parent=name, key="k"), cx.InvalidUpdateError


def check_joinable(book, replica, client):
    state = replica.state_as_update()
    fresh = cx.Workbook.open_collaborative(book, client_id=client, recalculate=True)
    fresh.apply_update(state)
    other = cx.Workbook.open_collaborative(book, client_id=client + 1, recalculate=True)
    other.apply_update(replica.diff(other.state_vector()))
    assert grid(fresh) == grid(replica) == grid(other)
    for update in (state, replica.diff(b"\x00")):
        pycrdt.Doc().apply_update(update)


def run_session(book, seed):
    rng = random.Random(seed)
    base = 1000 * seed
    replicas = [cx.Workbook.open_collaborative(book, client_id=base + i + 1, recalculate=True) for i in range(3)]
    peer = pycrdt.Doc(client_id=base + 9)
    peer.apply_update(replicas[0].state_as_update())
    inboxes = [[] for _ in replicas]
    vectors = [[r.state_vector()] for r in replicas]  # old state vectors each replica had
    sent, joiners = [], []

    def send(update, sender):
        sent.append(update)
        for i, inbox in enumerate(inboxes):
            if i != sender:
                inbox.append(update)

    for step in range(30):
        who = rng.randrange(len(replicas) + 1)
        if who == len(replicas):
            for update in rng.sample(sent, min(3, len(sent))):
                peer.apply_update(update)
            before = peer.get_state()
            formats = list(peer.get("xlsx:cell-formats", type=pycrdt.Map).keys())
            with peer.transaction():
                sheet = peer.get("xlsx:sheets", type=pycrdt.Map)[f"sheet:{rng.randrange(len(SHEETS))}"]
                at = f"{rng.randrange(ROWS)}:{rng.randrange(COLS)}"
                if rng.random() < 0.4:
                    sheet["styles"][at] = rng.choice(formats)
                else:
                    sheet["contents"][at] = [0, [1, float(rng.randrange(50))]]
            send(peer.get_update(before), None)
            continue
        replica, inbox = replicas[who], inboxes[who]
        roll = rng.random()
        if inbox and roll < 0.4:
            update = inbox.pop(rng.randrange(len(inbox)))
            replica.apply_update(update)
            if rng.random() < 0.2:
                replica.apply_update(update)  # delivered twice
            continue
        if roll < 0.47:
            # A hostile update: refused whole, and the replica's state still joins.
            update, error = hostile_update(rng, replica.state_as_update(), base + 50 + step * 2)
            before = replica.state_as_update()
            with pytest.raises(error):
                replica.apply_update(update)
            assert replica.state_as_update() == before
            check_joinable(book, replica, base + 500 + step * 2)
            continue
        vector = replica.state_vector()
        try:
            our_edit(rng, replica)()
        except cx.XlsxError:
            assert replica.state_vector() == vector
            continue
        how = rng.random()
        if how < 0.2:
            send(replica.diff(rng.choice(vectors[who])), who)  # against an old state vector
        elif how < 0.3:
            send(replica.state_as_update(), who)  # the whole state
        else:
            send(replica.diff(vector), who)
        vectors[who].append(replica.state_vector())
        if rng.random() < 0.1:
            joiner = cx.Workbook.open_collaborative(book, client_id=base + 20 + len(joiners), recalculate=True)
            joiner.apply_update(rng.choice([replica.state_as_update(), peer.get_update()]))
            joiners.append(joiner)

    for i, replica in enumerate(replicas):
        delivery = inboxes[i] + rng.sample(sent, min(3, len(sent)))
        rng.shuffle(delivery)
        for update in delivery:
            replica.apply_update(update)
    for joiner in joiners:
        for update in rng.sample(sent, len(sent)):
            joiner.apply_update(update)
    for update in sent:
        peer.apply_update(update)
    late = cx.Workbook.open_collaborative(book, client_id=base + 8, recalculate=True)
    late.apply_update(peer.get_update())
    everyone = replicas + joiners + [late]
    expected = documents(peer.get_update())
    for replica in everyone:
        assert documents(replica.state_as_update()) == expected, seed
        assert grid(replica) == grid(replicas[0]), seed


@pytest.mark.parametrize("seed", range(1, 151))
def test_random_hostile_sessions_converge_and_stay_joinable(book, seed):
    run_session(book, seed)
