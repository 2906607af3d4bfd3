"""Random sessions of three of our replicas, a pycrdt peer and a workbook opened without a client id that edits
first and joins later: cells typed over the file's values and formula, formulas (some reading each other in
cycles), fills, bold and number formats from a small palette (so that replicas write equal formats at once), undo
and redo; the pycrdt peer types numbers and gives cells formats it holds; the plain workbook overwrites the file's
values and formula and undoes. Every update goes to every other replica in its own random order, some twice, in
the order sent or reversed; joiners adopt part-way states of the pycrdt peer or of a replica and take the rest
later, and a late joiner adopts pycrdt's whole state. Every session must end with all replicas alike and holding
what a pycrdt document that took every update holds, with the values recalculate() and a fresh open of the save
give."""

import io
import random

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
pycrdt = pytest.importorskip("pycrdt")
openpyxl = pytest.importorskip("openpyxl")

ROWS, COLS = 5, 3
FILLS = ["#ff0000", "#00ff00"]
NUMBER_FORMATS = ["percent", "0.00"]


@pytest.fixture(scope="module")
def book():
    wb = openpyxl.Workbook()
    data = wb.active
    data.title = "Data"
    for r in range(1, ROWS + 1):
        data[f"A{r}"] = r
    data["B1"] = "=SUM(A1:A5)"
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


def cell(rng):
    return f"{'ABC'[rng.randrange(COLS)]}{rng.randrange(ROWS) + 1}"


def random_edit(rng, workbook):
    kind = rng.random()
    if kind < 0.35:
        text = rng.choice([str(rng.randrange(100)), "word", "=A1+1", "=SUM(A1:A3)", "", "=SUM((", "=B2+1", "=C3*2",
                           "=SUM(B1:C2)"])
        return lambda: workbook.set("Data", cell(rng), text)
    if kind < 0.45:
        pattern = rng.choice(NUMBER_FORMATS)
        return lambda: workbook.set_number_format("Data", cell(rng), pattern)
    if kind < 0.55:
        fill = rng.choice(FILLS)
        return lambda: workbook.set_style("Data", cell(rng), fill_color=fill)
    if kind < 0.65:
        bold = rng.random() < 0.6
        return lambda: workbook.set_style("Data", cell(rng), bold=bold)
    if kind < 0.85:
        return workbook.undo
    return workbook.redo


def documents(state):
    doc = pycrdt.Doc()
    doc.apply_update(state)
    sheet = doc.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]
    return sheet["contents"].to_py(), sheet["styles"].to_py(), doc.get("xlsx:cell-formats", type=pycrdt.Map).to_py()


def grid(workbook):
    return [[workbook.value("Data", f"{c}{r}") for c in "ABC"] for r in range(1, ROWS + 1)]


def run_session(book, seed):
    rng = random.Random(seed)
    replicas = [cx.Workbook.open_collaborative(book, client_id=1000 * seed + i + 1) for i in range(3)]
    start = replicas[0].state_as_update()
    peer = pycrdt.Doc(client_id=1000 * seed + 9)
    peer.apply_update(start)
    inboxes = [[] for _ in replicas]
    sent = []

    def send(update, sender):
        sent.append(update)
        for i, inbox in enumerate(inboxes):
            if i != sender:
                inbox.append(update)

    # A workbook opened without a client id types over the file's values and formula first, undoing some of it;
    # its state joins later.
    plain = cx.Workbook.open(book)
    for _ in range(3):
        plain.set("Data", f"A{rng.randrange(ROWS) + 1}", str(rng.randrange(100)))
    if rng.random() < 0.5:
        plain.set("Data", "C1", "=A1*3")
    if rng.random() < 0.5:
        plain.set("Data", "B1", rng.choice(["=A2*2", "7", ""]))
    for _ in range(rng.randrange(3)):
        plain.undo()
    plain_state = plain.state_as_update()
    joiners = []

    for step in range(40):
        who = rng.randrange(len(replicas) + 1)
        if who == len(replicas):
            # The pycrdt peer takes a few of the updates sent, then writes a number into the grid or gives a cell
            # a format it holds.
            for update in rng.sample(sent, min(2, len(sent))):
                peer.apply_update(update)
            before = peer.get_state()
            formats = list(peer.get("xlsx:cell-formats", type=pycrdt.Map).keys())
            with peer.transaction():
                sheet = peer.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]
                at = f"{rng.randrange(ROWS)}:{rng.randrange(COLS)}"
                if rng.random() < 0.5:
                    sheet["styles"][at] = rng.choice(formats)
                else:
                    sheet["contents"][at] = [0, [1, float(rng.randrange(50))]]
            send(peer.get_update(before), None)
            if rng.random() < 0.3:
                # A joiner adopts the peer's state part-way and takes the rest at the end.
                joiner = cx.Workbook.open_collaborative(book, client_id=1000 * seed + 20 + len(joiners))
                joiner.apply_update(peer.get_update())
                joiners.append(joiner)
            continue
        replica, inbox = replicas[who], inboxes[who]
        if inbox and rng.random() < 0.5:
            replica.apply_update(inbox.pop(rng.randrange(len(inbox))))
            continue
        vector = replica.state_vector()
        try:
            random_edit(rng, replica)()
        except cx.XlsxError:
            assert replica.state_vector() == vector
            continue
        # Sent whether or not the clock moved: an undo may only delete.
        send(replica.diff(vector), who)
        if rng.random() < 0.05:
            # A joiner adopts this replica's state part-way.
            joiner = cx.Workbook.open_collaborative(book, client_id=1000 * seed + 20 + len(joiners))
            joiner.apply_update(replica.state_as_update())
            joiners.append(joiner)
        if step == 10:
            send(plain_state, None)

    send(plain_state, None)
    for i, replica in enumerate(replicas):
        delivery = inboxes[i] + rng.sample(sent, min(3, len(sent)))
        order = rng.choice(["random", "reversed", "sent"])
        if order == "random":
            rng.shuffle(delivery)
        elif order == "reversed":
            delivery.reverse()
        for update in delivery:
            replica.apply_update(update)
    for joiner in joiners:
        for update in rng.sample(sent, len(sent)):
            joiner.apply_update(update)
    replicas += joiners
    for update in sent:
        peer.apply_update(update)
    # A late joiner adopts the pycrdt peer's whole state.
    joiner = cx.Workbook.open_collaborative(book, client_id=1000 * seed + 8)
    joiner.apply_update(peer.get_update())
    replicas.append(joiner)
    expected = documents(peer.get_update())
    first = replicas[0]
    for replica in replicas:
        assert documents(replica.state_as_update()) == expected, seed
        assert grid(replica) == grid(first), seed
    # Every path to the same document gives the same values, cycles included.
    values = grid(first)
    assert grid(cx.Workbook.open_recalculated(first.save())) == values, seed
    first.recalculate()
    assert grid(first) == values, seed
    # Values follow the merged contents: B1 sums A1:A5 where it stands and that column holds no formula.
    contents = expected[0]
    plain_column = all(first.formula("Data", f"A{r}") is None for r in range(1, ROWS + 1))
    if plain_column and contents.get("0:1", [None])[0] == 1 and contents["0:1"][1] == "SUM(A1:A5)":
        column = [first.value("Data", f"A{r}") for r in range(1, ROWS + 1)]
        assert first.value("Data", "B1") == sum(v for v in column if isinstance(v, float | int) and not isinstance(v, bool))


@pytest.mark.parametrize("seed", range(1, 201))
def test_random_sessions_converge_with_pycrdt(book, seed):
    run_session(book, seed)
