"""Random sessions of three clients of the reference Yjs in JavaScript, each with its UndoManager, beside two or
three of our replicas, shared by test_relay_sessions.py and scripts/relay_sessions.py (which runs many more
seeds, through Debian's y-websocket server as well). Each session returns None, or a text saying where a side
parted from the others.

The clients type values and formulas (a self-cycle, lookups reading it, one-cell array formulas), type a cell
twice and clear it in one transaction, clear cells, write over the file's SORT and FILTER anchors and their
areas, undo and redo; our replicas type too. A relay hands every update to our replicas late, out of order and
some twice; the clients hear each other at once, or through the y-websocket server when a session has one, and
hear our replicas through the relay. Now and then a client renames or adds a sheet, which the replicas refuse
and the relay keeps from the others. Given a folder, each replica keeps its room in a store there
(examples/room_store.py) and now and then restarts from it, with what the relay still holds for it arriving
after. After the full exchange every document holds the same entries (as the reference Yjs and pycrdt read them);
every replica shows the same values, areas and count of cells on cycles, and so do recalculate(), a fresh join
and a plain workbook typed with the document's cells in a random order."""

import io
import random
import re
import sys
import time
import zipfile
from pathlib import Path

import cindermantle_xlsx as cx
import pycrdt
import xlsxwriter

from yjs_node import big, clocks

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
from room_store import RoomStore  # noqa: E402
from client_updates import lacks  # noqa: E402

COLUMNS, ROWS = "ABCDEFGH", 8
GRID = [f"{col}{row}" for col in COLUMNS for row in range(1, ROWS + 1)]


def relay_book():
    """Numbers in A2:A6 and texts in B1:B6 (A1 empty, for the self-cycle), SORT(A1:A6) spilling from E1 and
    FILTER(A1:A6,A1:A6>2) from H1; xlsxwriter caches 0 in each formula cell."""
    out = io.BytesIO()
    book = xlsxwriter.Workbook(out)
    sheet = book.add_worksheet("Data")
    for row in range(6):
        if row:
            sheet.write_number(row, 0, row + 1)
        sheet.write_string(row, 1, f"k{row + 1}")
    sheet.write_dynamic_array_formula("E1:E6", "=SORT(A1:A6)", None, 0)
    sheet.write_dynamic_array_formula("H1:H4", "=FILTER(A1:A6,A1:A6>2)", None, 0)
    book.close()
    return out.getvalue()


BOOK = relay_book()
# What clients write, as entries: numbers, texts, formulas (each as typing it makes it: a one-cell array
# formula where its argument is an array), and the file's own anchors written back.
NUMBERS = [0, 2, 4, 5, -1, 7.5]
FORMULAS = [
    (1, "A1*2"), (1, "VLOOKUP(4,A1:B8,2,FALSE)"), (1, "INDEX(B1:B8,MATCH(4,A1:A8,0))"),
    (1, "XLOOKUP(4,A1:A8,B1:B8)"), (1, "A2+1"), (1, "SUM(E1:E6)"), (1, "COUNT(H1:H6)"), (1, "C3"),
    (2, "SUM(A1:A3*2)"), (1, "_xlfn._xlws.SORT(A1:A6)"), (1, "_xlfn._xlws.FILTER(A1:A6,A1:A6>2)"),
]
CELLS = ["A1", "A2", "A3", "A4", "A5", "B2", "B4", "B7", "C1", "C3", "D1", "D4", "E1", "E3", "H1", "H2", "H6"]
TEXTS = ["7", "", "4", "k9", "=A1*2", "=VLOOKUP(4,A1:B8,2,FALSE)", "=C3+1", "=SUM(A1:A3*2)", "=A5"]


def key_of(a1):
    return f"{int(a1[1:]) - 1}:{COLUMNS.index(a1[0])}"


def a1_of(key):
    row, col = key.split(":")
    return f"{COLUMNS[int(col)]}{int(row) + 1}" if int(col) < len(COLUMNS) else None


def entry(rng):
    roll = rng.random()
    if roll < 0.3:
        return [big(0), [big(1), rng.choice(NUMBERS)]]
    if roll < 0.45:
        return [big(0), [big(2), rng.choice(["k3", "k9", "4"])]]
    kind, text = rng.choice(FORMULAS)
    return [big(kind), text, [big(0)]]


def client_step(rng, js, name):
    """A write of a client's editor, or its undo or redo: what it did, and the update it made (None when
    nothing)."""
    at = key_of(rng.choice(CELLS))
    roll = rng.random()
    if roll < 0.35:
        writes = [[at, entry(rng)]]
    elif roll < 0.5:
        writes = [[at, entry(rng)] for _ in range(rng.randrange(2, 4))] + ([[at]] if rng.random() < 0.6 else [])
    elif roll < 0.6:
        # A selection cleared at once.
        writes = [[k] for k in sorted({key_of(rng.choice(CELLS)) for _ in range(rng.randrange(1, 4))})]
    elif roll < 0.85:
        return ("undo",), js.undo(name)
    else:
        return ("redo",), js.redo(name)
    return writes, js.write(name, "contents", writes)


def plain(value):
    return ("error", value.code) if isinstance(value, cx.CellError) else value


def grid(workbook):
    return [plain(workbook.value("Data", a1)) for a1 in GRID]


def parted(a, b):
    return {GRID[i]: (x, y) for i, (x, y) in enumerate(zip(a, b)) if x != y}


def areas(workbook):
    """The array areas the save writes, by anchor."""
    with zipfile.ZipFile(io.BytesIO(workbook.save())) as package:
        sheet = package.read("xl/worksheets/sheet1.xml").decode()
    found = {}
    for cell in re.finditer(r'<c r="([A-Z]+[0-9]+)"[^>]*>(.*?)</c>', sheet):
        formula = re.search(r'<f[^>]*t="array"[^>]*ref="([^"]+)"', cell.group(2))
        if formula:
            found[cell.group(1)] = formula.group(1)
    return found


def settled(workbook):
    """Values, areas and the count of cells on cycles, which recalculate() leaves as they are (else a text)."""
    values, where = grid(workbook), areas(workbook)
    calculation = workbook.recalculate()
    after = grid(workbook)
    if after != values or areas(workbook) != where:
        return f"recalculate() changes {parted(values, after)} {where} -> {areas(workbook)}"
    return values, where, calculation.cycles


def pycrdt_sheets(state):
    doc = pycrdt.Doc()
    doc.apply_update(state)
    return doc.get("xlsx:sheets", type=pycrdt.Map).to_py(), doc.get("xlsx:sheet-order", type=pycrdt.Array).to_py()


def typed_twin(contents, recalculate, rng):
    """A plain workbook of BOOK given, as typed in a random order, every cell whose entry differs from the file's."""
    workbook = cx.Workbook.open_recalculated(BOOK) if recalculate else cx.Workbook.open(BOOK)
    first = FILE_CONTENTS
    keys = sorted(set(first) | set(contents))
    rng.shuffle(keys)
    for key in keys:
        if first.get(key) == contents.get(key):
            continue
        a1 = a1_of(key)
        now = contents.get(key)
        if now is None:
            workbook.set("Data", a1, "")
        elif int(now[0]) in (1, 2):
            workbook.set("Data", a1, "=" + now[1])
        else:
            workbook.set_values("Data", a1, [[now[1][1]]])
    return workbook


def _file_contents():
    doc = pycrdt.Doc()
    doc.apply_update(cx.Workbook.open_collaborative(BOOK, client_id=1).state_as_update())
    return doc.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["contents"].to_py()


def comparable(contents):
    """Entries as pycrdt reads them, with numbers as floats (a BigInt kind and a float kind are the same kind)."""
    def norm(v):
        if isinstance(v, list):
            return [norm(x) for x in v]
        if isinstance(v, bool) or not isinstance(v, (int, float)):
            return v
        return float(v)
    return {k: norm(v) for k, v in contents.items()}


FILE_CONTENTS = comparable(_file_contents())


class Relay:
    """Holds updates for one side and hands them on late, out of order and some twice."""

    def __init__(self, rng, take):
        self.rng, self.take, self.held = rng, take, []

    def send(self, update):
        self.held.append(update)
        if self.rng.random() < 0.2:
            self.held.insert(self.rng.randrange(len(self.held) + 1), update)

    def pass_some(self, share):
        self.rng.shuffle(self.held)
        keep = []
        for update in self.held:
            if self.rng.random() < share:
                self.take(update)
            else:
                keep.append(update)
        self.held = keep

    def flush(self):
        self.pass_some(1.0)


def session(seed, js, server=None, steps=30, stores=None):
    """One session; None when every check holds, else what parted. With a server, the clients share a room
    of it; with `stores`, a folder, each replica keeps its room in a store there and restarts from it now and
    then."""
    rng = random.Random(seed)
    base = 1000 * (seed % 4_000_000)
    recalculate = rng.random() < 0.5
    ours = [cx.Workbook.open_collaborative(BOOK, client_id=base + 1 + i, recalculate=recalculate)
            for i in range(rng.randrange(2, 4))]
    kept = []
    if stores is not None:
        for i in range(len(ours)):
            kept.append(RoomStore(Path(stores) / f"relay{seed}.sqlite", f"replica{i}"))
            kept[i].begin(BOOK)
            ours[i] = kept[i].open_replica(client_id=base + 1 + i, recalculate=recalculate)
    restarts = 0
    names = [f"relay{seed}-{i}" for i in range(3)]
    log = []
    refusals = []

    def to_replica(replica):
        """What hands replica `replica` (its index) an update, keeping it in its store when it keeps one."""
        def take(update):
            held = ours[replica].state_vector()
            try:
                mutation = ours[replica].apply_update(update)
            except cx.XlsxError as error:
                refusals.append(f"{type(error).__name__}: {error}")
                return
            if mutation.dropped:
                refusals.extend(message for _, message in mutation.dropped)
            if kept and (mutation.applied or lacks(update, held)):
                kept[replica].append(update)
                kept[replica].compact_if_long(ours[replica])
        return take

    try:
        for i, name in enumerate(names):
            js.new(name, base + 11 + i)
            js.apply(name, ours[0].state_as_update())
            if server is not None:
                js.connect(name, server.url, f"relay{seed}")
        relays = [Relay(rng, to_replica(i)) for i in range(len(ours))]
        # Without a server, the clients hear each other through the relay too.
        js_relays = [Relay(rng, lambda u, n=name: js.apply(n, u)) for name in names]
        for step in range(steps):
            if kept and rng.random() < 0.1:
                # A replica's service restarts from its store, with a client id of its own.
                who = rng.randrange(len(ours))
                kept[who].close()
                kept[who] = RoomStore(Path(stores) / f"relay{seed}.sqlite", f"replica{who}")
                restarts += 1
                ours[who] = kept[who].open_replica(client_id=base + 60 + restarts, recalculate=recalculate)
                log.append((who, "restart"))
            roll = rng.random()
            if roll < 0.2:
                who = rng.randrange(len(ours))
                replica = ours[who]
                vector = replica.state_vector()
                a1, text = rng.choice(CELLS), rng.choice(TEXTS)
                if rng.random() < 0.25:
                    replica.undo()
                    log.append((who, "undo"))
                else:
                    try:
                        replica.set("Data", a1, text)
                    except cx.XlsxError:
                        continue
                    log.append((who, a1, text))
                update = replica.diff(vector)
                if len(update) <= 2:
                    continue
                if kept:
                    kept[who].append(update)
                for i, relay in enumerate(relays):
                    if i != who:
                        relay.send(update)
                targets = js_relays if server is None else [rng.choice(js_relays)]
                for relay in targets:
                    relay.send(update)
            elif roll < 0.23:
                # A client renames or adds a sheet: the replicas refuse it; the other clients never hear it.
                rogue = f"relay{seed}-rogue"
                js.new(rogue, base + 99)
                try:
                    js.apply(rogue, ours[0].state_as_update())
                    add = rng.random() < 0.5
                    update = js.sheet(rogue, "sheet:9" if add else "sheet:0", "Other", add=add)
                finally:
                    js.drop(rogue)
                vector, shown = ours[0].state_vector(), grid(ours[0])
                try:
                    ours[0].apply_update(update)
                    return f"seed {seed} step {step}: a sheet {'added' if add else 'renamed'} is taken"
                except cx.XlsxError:
                    pass
                if ours[0].state_vector() != vector or grid(ours[0]) != shown:
                    return f"seed {seed} step {step}: a refused sheet change changed the replica"
                log.append(("sheet", add))
            else:
                who = rng.randrange(len(names))
                what, update = client_step(rng, js, names[who])
                if update is None:
                    continue
                log.append((names[who][-1], what))
                for relay in relays:
                    relay.send(update)
                if server is None:
                    for i, relay in enumerate(js_relays):
                        if i != who:
                            relay.send(update)
            for relay in relays + (js_relays if server is None else []):
                relay.pass_some(0.35)
        for relay in relays + js_relays:
            relay.flush()
        # The full exchange: whatever a side still lacks, from every other side.
        for i, replica in enumerate(ours):
            for name in names:
                to_replica(i)(js.state(name, replica.state_vector()))
            for other in ours:
                if other is not replica:
                    to_replica(i)(other.diff(replica.state_vector()))
        for name in names:
            js.apply(name, ours[0].diff(js.state_vector(name)))
            for other in names:
                js.apply(name, js.state(other, js.state_vector(name)))
        if server is not None:
            end = time.monotonic() + 30
            while len({tuple(sorted(clocks(js.state_vector(n)).items())) for n in names}) > 1:
                if time.monotonic() > end:
                    return f"seed {seed}: the room did not settle"
                time.sleep(0.01)
        if refusals:
            return f"seed {seed}: a replica refused what the clients took: {refusals[:3]}; {log[-8:]}"

        vectors = [clocks(r.state_vector()) for r in ours] + [clocks(js.state_vector(n)) for n in names]
        if any(v != vectors[0] for v in vectors):
            return f"seed {seed}: state vectors differ at the end"
        documents = [js.read(n)["xlsx:sheets"] for n in names] + [js.decode(r.state_as_update())["xlsx:sheets"]
                                                                   for r in ours]
        if any(d != documents[0] for d in documents):
            return f"seed {seed}: the documents differ as the reference Yjs reads them"
        read = [pycrdt_sheets(js.state(n)) for n in names] + [pycrdt_sheets(r.state_as_update()) for r in ours]
        if any(d != read[0] for d in read):
            return f"seed {seed}: the documents differ as pycrdt reads them"

        shown = grid(ours[0])
        for i, replica in enumerate(ours):
            if parted(shown, grid(replica)):
                return f"seed {seed}: replica {i} differs from replica 0: {parted(shown, grid(replica))}; {log[-8:]}"
        first = settled(ours[0])
        if isinstance(first, str):
            return f"seed {seed}: replica 0: {first}; {log[-8:]}"
        join = cx.Workbook.open_collaborative(BOOK, client_id=base + 50, recalculate=recalculate)
        join.apply_update(ours[0].state_as_update())
        twin = typed_twin(comparable(read[0][0]["sheet:0"]["contents"]), recalculate, rng)
        for label, other in [("replica 1", ours[1]), ("a fresh join", join), ("a plain workbook typed alike", twin)]:
            got = settled(other)
            if isinstance(got, str):
                return f"seed {seed}: {label}: {got}; {log[-8:]}"
            if got != first:
                return (f"seed {seed}: {label} differs from replica 0: {parted(first[0], got[0])}, areas "
                        f"{first[1]} / {got[1]}, cycles {first[2]} / {got[2]}; {log[-8:]}")
        return None
    finally:
        for name in names:
            js.drop(name)
        for store in kept:
            store.close()
