"""Random sessions of two of our replicas with two documents of the reference Yjs in JavaScript, each with its
UndoManager: our replicas type values and formulas (some reading each other in cycles), style cells and undo and
redo; the JS documents write cell entries with BigInt kinds (numbers of every lib0 width, -0 among them, texts,
booleans, formulas), delete entries, give cells formats the catalog holds, and undo and redo. Every update reaches
every other side in an order of its own, some twice. Every session ends with the four documents alike as JavaScript
reads them, our replicas showing the same values, and those values what recalculate() and a fresh open of the save
give."""

import random

import pytest

from yjs_node import big, data_book, js, num  # noqa: F401 (js: the fixture)

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")

ROWS, COLS = 4, 3
JS_NUMBERS = [0, 7, -0.0, 63, 64, -8192, 2147483647, -2147483648, 2147483648, 0.5, 0.1, 1e300]


@pytest.fixture(scope="module")
def book():
    return data_book({**{f"A{r}": r for r in range(1, ROWS + 1)}, "B1": "=SUM(A1:A4)"})


def address(rng):
    return f"{'ABC'[rng.randrange(COLS)]}{rng.randrange(ROWS) + 1}"


def our_edit(rng, workbook):
    kind = rng.random()
    if kind < 0.45:
        text = rng.choice([str(rng.randrange(100)), "-0", "word", "TRUE", "=A1+1", "=SUM(A1:A3)", "", "=B2+1",
                           "=C3*2", "=A2/0"])
        return lambda: workbook.set("Data", address(rng), text)
    if kind < 0.55:
        return lambda: workbook.set_style("Data", address(rng), bold=rng.random() < 0.6)
    if kind < 0.62:
        return lambda: workbook.set_number_format("Data", address(rng), rng.choice(["percent", "0.00"]))
    if kind < 0.85:
        return workbook.undo
    return workbook.redo


def js_number(rng):
    value = rng.choice(JS_NUMBERS)
    return num("-0") if value == 0 and str(value) == "-0.0" else value


def js_edit(rng, js, name):
    """One write of a JS client, or its undo or redo; the update it made (None when nothing)."""
    kind = rng.random()
    at = f"{rng.randrange(ROWS)}:{rng.randrange(COLS)}"
    if kind < 0.4:
        entry = rng.choice([
            [big(0), [big(1), js_number(rng)]],
            [big(0), [big(2), rng.choice(["x", "\u00e9\u4e2d"])]],
            [big(0), [big(3), rng.random() < 0.5]],
            [big(1), rng.choice(["A1*2", "SUM(A1:A4)", "C2+1", "SUM(("]), [big(0)]],
        ])
        return js.write(name, "contents", [[at, entry]])
    if kind < 0.5:
        return js.write(name, "contents", [[at]])
    if kind < 0.6:
        formats = list(js.read(name)["xlsx:cell-formats"])
        return js.write(name, "styles", [[at, rng.choice(formats)]]) if formats else None
    if kind < 0.85:
        return js.undo(name)
    return js.redo(name)


def grid(workbook):
    out = []
    for r in range(1, ROWS + 1):
        for c in "ABC":
            value = workbook.value("Data", f"{c}{r}")
            out.append(("error", value.code) if isinstance(value, cx.CellError) else value)
    return out


def run_session(book, js, seed):
    rng = random.Random(seed)
    ours = [cx.Workbook.open_collaborative(book, client_id=1000 * seed + i + 1) for i in range(2)]
    names = [f"s{seed}js{i}" for i in range(2)]
    for i, name in enumerate(names):
        js.new(name, 1000 * seed + 11 + i)
        js.apply(name, ours[0].state_as_update())
    sides = len(ours) + len(names)
    inboxes = [[] for _ in range(sides)]
    sent = []

    def send(update, sender):
        if update is None:
            return
        sent.append(update)
        for i, inbox in enumerate(inboxes):
            if i != sender:
                inbox.append(update)

    def take(side, update):
        if side < len(ours):
            ours[side].apply_update(update)
        else:
            js.apply(names[side - len(ours)], update)

    for _ in range(30):
        side = rng.randrange(sides)
        if inboxes[side] and rng.random() < 0.4:
            take(side, inboxes[side].pop(rng.randrange(len(inboxes[side]))))
            continue
        if side >= len(ours):
            send(js_edit(rng, js, names[side - len(ours)]), side)
            continue
        replica = ours[side]
        vector = replica.state_vector()
        try:
            our_edit(rng, replica)()
        except cx.XlsxError:
            assert replica.state_vector() == vector
            continue
        send(replica.diff(vector), side)

    for side in range(sides):
        delivery = inboxes[side] + rng.sample(sent, min(2, len(sent)))
        rng.shuffle(delivery)
        for update in delivery:
            take(side, update)

    documents = [js.read(name) for name in names]
    documents += [js.decode(replica.state_as_update()) for replica in ours]
    for document in documents:
        for root in ("xlsx:sheets", "xlsx:cell-formats"):
            assert document[root] == documents[0][root], (seed, root)
    values = grid(ours[0])
    assert grid(ours[1]) == values, seed
    assert grid(cx.Workbook.open_recalculated(ours[0].save())) == values, seed
    ours[1].recalculate()
    assert grid(ours[1]) == values, seed
    for name in names:
        js.drop(name)


@pytest.mark.parametrize("seed", range(1, 41))
def test_random_sessions_converge_with_the_reference_yjs(book, js, seed):
    run_session(book, js, seed)
