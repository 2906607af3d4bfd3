"""Random sessions of three of our replicas, a pycrdt peer and a workbook opened without a client id that edits
first and joins later: cells typed over the file's values, formulas, fills and bold from a small palette (so that
replicas write equal formats at once), undo and redo, every update delivered to every other replica in its own
random order, some twice, in the order sent or reversed, and a late joiner adopting pycrdt's whole state. Every session must end with all replicas alike and holding what a pycrdt document that
took every update holds."""

import io
import random

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
pycrdt = pytest.importorskip("pycrdt")
openpyxl = pytest.importorskip("openpyxl")

ROWS, COLS = 5, 3
FILLS = ["#ff0000", "#00ff00"]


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
        text = rng.choice([str(rng.randrange(100)), "word", "=A1+1", "=SUM(A1:A3)", "", "=SUM(("])
        return lambda: workbook.set("Data", cell(rng), text)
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

    # A workbook opened without a client id types over the file's values first; its state joins later.
    plain = cx.Workbook.open(book)
    for _ in range(3):
        plain.set("Data", f"A{rng.randrange(ROWS) + 1}", str(rng.randrange(100)))
    if rng.random() < 0.5:
        plain.set("Data", "C1", "=A1*3")
    plain_state = plain.state_as_update()

    for step in range(40):
        who = rng.randrange(len(replicas) + 1)
        if who == len(replicas):
            # The pycrdt peer writes a number into the grid.
            before = peer.get_state()
            with peer.transaction():
                contents = peer.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["contents"]
                contents[f"{rng.randrange(ROWS)}:{rng.randrange(COLS)}"] = [0, [1, float(rng.randrange(50))]]
            send(peer.get_update(before), None)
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
    # Values follow the merged contents: B1 sums A1:A5 where it stands and that column holds no formula.
    contents = expected[0]
    plain_column = all(first.formula("Data", f"A{r}") is None for r in range(1, ROWS + 1))
    if plain_column and contents.get("0:1", [None])[0] == 1 and contents["0:1"][1] == "SUM(A1:A5)":
        column = [first.value("Data", f"A{r}") for r in range(1, ROWS + 1)]
        assert first.value("Data", "B1") == sum(v for v in column if isinstance(v, float | int) and not isinstance(v, bool))


@pytest.mark.parametrize("seed", range(1, 201))
def test_random_sessions_converge_with_pycrdt(book, seed):
    run_session(book, seed)
