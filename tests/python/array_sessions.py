"""Random sessions over a workbook of array formulas, shared by test_array_sessions.py and
scripts/array_sessions.py (which runs many more seeds). Each session returns None, or a text saying where a
replica parted from what its document, its peers, a fresh join or its save say.

The workbook (xlsxwriter writes it, caching 0 in every formula cell): on sheet Data, numbers in A1:A6 and
B1:B6, {=A1:A3*B1:B3} over C1:C3, {=SUM(A1:A6*B1:B6)} over D1, SORT(A1:A6) at E1, UNIQUE(A1:A6) at F1,
SEQUENCE(3) at G1 and FILTER(A1:A6,A1:A6>2) at H1."""

import io
import random

import cindermantle_xlsx as cx
import pycrdt
import xlsxwriter


def array_book():
    out = io.BytesIO()
    book = xlsxwriter.Workbook(out)
    sheet = book.add_worksheet("Data")
    for row, (a, b) in enumerate(zip([1, 2, 3, 4, 5, 6], [6, 8, 10, 12, 14, 5])):
        sheet.write_number(row, 0, a)
        sheet.write_number(row, 1, b)
    sheet.write_array_formula("C1:C3", "{=A1:A3*B1:B3}", None, 0)
    sheet.write_array_formula("D1:D1", "{=SUM(A1:A6*B1:B6)}", None, 0)
    sheet.write_dynamic_array_formula("E1:E6", "=SORT(A1:A6)", None, 0)
    sheet.write_dynamic_array_formula("F1:F6", "=UNIQUE(A1:A6)", None, 0)
    sheet.write_dynamic_array_formula("G1:G3", "=SEQUENCE(3)", None, 0)
    sheet.write_dynamic_array_formula("H1:H4", "=FILTER(A1:A6,A1:A6>2)", None, 0)
    book.close()
    return out.getvalue()


BOOK = array_book()
GRID = [f"{col}{row}" for col in "ABCDEFGH" for row in range(1, 9)]
CELLS = ["A1", "A2", "A3", "A4", "B2", "B7", "B8", "C1", "C2", "D1", "E1", "E2", "E4", "E5", "F1", "F3", "G1", "G2",
         "G3", "H1", "H3", "H5", "A7", "E8"]
TEXTS = ["7", "", "0", "-2", "x", "=1/0", "=SEQUENCE(3)", "=A1:A3*B1:B3", "=SUM(A1:A6*B1:B6)",
         "=INDEX(A1:A3*10,2)", "=SORT(A1:A6)", "=FILTER(A1:A6,A1:A6>2)", "=A1+1", "=SUM(H1:H6)", "=COUNT(E1:E6)",
         "=E1:E3", "=SUM(E1:E6)", "=D1*2", "=E2"]


def grid(workbook):
    return [workbook.value("Data", cell) for cell in GRID]


def parted(a, b):
    """The grid cells whose values differ, with both values."""
    return {GRID[i]: (x, y) for i, (x, y) in enumerate(zip(a, b)) if x != y}


def names(cells):
    return [str(cell) for cell in cells]


def answer(mutation):
    return mutation.applied, names(mutation.changed), names(mutation.cycles)


def random_call(rng, workbook):
    """A step a user or an agent takes: (what, the call, the cells it writes as typed)."""
    roll = rng.random()
    if roll < 0.4:
        cell, text = rng.choice(CELLS), rng.choice(TEXTS)
        return ("set", cell, text), lambda: workbook.set("Data", cell, text), {cell}
    if roll < 0.47:
        pairs = [(rng.choice(CELLS), rng.choice(TEXTS)) for _ in range(2)]
        return ("set_many", pairs), lambda: workbook.set_many("Data", pairs), {cell for cell, _ in pairs}
    if roll < 0.57:
        area, bold = rng.choice(["E2:F4", "C1:C3", "H1:H6", "G1", "A1:B2", "D1"]), rng.random() < 0.5
        return ("style", area, bold), lambda: workbook.set_style("Data", area, bold=bold), None
    if roll < 0.6:
        area = rng.choice(["E2:F4", "A3", "H2"])
        return ("number format", area), lambda: workbook.set_number_format("Data", area, "0.00"), None
    if roll < 0.67:
        cell, text = rng.choice(CELLS), rng.choice(TEXTS)

        def accept():
            proposal = workbook.propose("agent", [("Data", cell, text)])
            return workbook.accept_proposal(proposal.id, force=True)
        return ("proposal", cell, text), accept, {cell}
    if roll < 0.85:
        return ("undo",), workbook.undo, None
    return ("redo",), workbook.redo, None


def joined(workbook, client_id, book=BOOK):
    fresh = cx.Workbook.open_collaborative(book, client_id=client_id, recalculate=True)
    fresh.apply_update(workbook.state_as_update())
    return fresh


def unlisted(before, after, mutation, written=()):
    """Cells whose values changed that the Mutation leaves out (the cells written as typed aside)."""
    listed = set(names(mutation.changed)) | set(written)
    return [cell for cell in parted(before, after) if cell not in listed]


def peer_write(peer, entries):
    """The update of one pycrdt transaction writing (or, for None, removing) cell entries of Data."""
    before = peer.get_state()
    contents = peer.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["contents"]
    with peer.transaction():
        for key, entry in entries.items():
            if entry is None:
                if key in contents:
                    del contents[key]
            else:
                contents[key] = entry
    return peer.get_update(before)


def replicas_and_peer(rng, base, most):
    """Two to `most` replicas of BOOK, and a pycrdt document that starts from the first one's state."""
    replicas = [cx.Workbook.open_collaborative(BOOK, client_id=base + i + 1, recalculate=True)
                for i in range(rng.randrange(2, most + 1))]
    peer = pycrdt.Doc(client_id=base + 99)
    peer.apply_update(replicas[0].state_as_update())
    return replicas, peer


def honest_session(seed, steps=30):
    """Two to four replicas and a pycrdt relay, which also writes entries as a peer; updates delivered in a
    random order, some late, some twice, some from the relay. After every delivery the Mutation lists every
    value that changed and the replica shows what a fresh join of its state shows; at the end every replica
    takes the others' diffs, and all agree with each other, a join and their save opened again."""
    rng = random.Random(seed)
    base = 1000 * seed
    replicas, relay = replicas_and_peer(rng, base, 4)
    inboxes = [[] for _ in replicas]
    sent = []
    log = []

    def send(update, sender):
        sent.append(update)
        relay.apply_update(update)
        for i, inbox in enumerate(inboxes):
            if i != sender:
                inbox.append(update)
                if rng.random() < 0.1:
                    inbox.append(update)

    for step in range(steps):
        who = rng.randrange(len(replicas) + 1)
        if who == len(replicas):
            key = rng.choice(["0:0", "2:0", "5:1", "1:6", "0:7", "6:1"])
            entry = None if rng.random() < 0.3 else [0, [1, float(rng.randrange(-2, 9))]]
            send(peer_write(relay, {key: entry}), None)
            log.append(("peer", key, entry))
            continue
        replica = replicas[who]
        if rng.random() < 0.5 and (inboxes[who] or rng.random() < 0.2):
            if inboxes[who]:
                update = inboxes[who].pop(rng.randrange(len(inboxes[who])) if rng.random() < 0.6 else 0)
            else:
                update = relay.get_update(replica.state_vector())
            before = grid(replica)
            mutation = replica.apply_update(update)
            log.append((who, "delivery"))
            missing = unlisted(before, grid(replica), mutation)
            if missing:
                return f"seed {seed} step {step}: replica {who}'s delivery leaves {missing} unlisted; {log[-8:]}"
            differs = parted(grid(joined(replica, base + 70)), grid(replica))
            if differs:
                return f"seed {seed} step {step}: replica {who} differs from its join: {differs}; {log[-8:]}"
            continue
        vector = replica.state_vector()
        what, call, written = random_call(rng, replica)
        before = grid(replica)
        try:
            mutation = call()
        except cx.XlsxError:
            if replica.state_vector() != vector:
                return f"seed {seed} step {step}: a refused {what} changed the state"
            continue
        log.append((who, what))
        if written is not None:
            missing = unlisted(before, grid(replica), mutation, written)
            if missing:
                return f"seed {seed} step {step}: {what} leaves {missing} unlisted; {log[-8:]}"
        update = replica.diff(vector)
        if len(update) > 2:
            send(update, who)
    for i, replica in enumerate(replicas):
        for update in inboxes[i] + rng.sample(sent, len(sent)):
            replica.apply_update(update)
    for replica in replicas:
        for other in replicas:
            replica.apply_update(other.diff(replica.state_vector()))
    if any(replica.state_vector() != replicas[0].state_vector() for replica in replicas):
        return f"seed {seed}: state vectors differ at the end"
    shown = grid(replicas[0])
    for i, replica in enumerate(replicas):
        if parted(shown, grid(replica)):
            return f"seed {seed}: replica {i} differs from replica 0: {parted(shown, grid(replica))}; {log[-10:]}"
    for other in (joined(replicas[0], base + 71), cx.Workbook.open_recalculated(replicas[0].save())):
        if parted(shown, grid(other)):
            return f"seed {seed}: a join or the save differs at the end: {parted(shown, grid(other))}; {log[-10:]}"
    return None


def twin_session(seed, recalculate, steps=25):
    """A plain workbook and a replica under its client id given the same calls answer alike (applied, changed,
    cycles, refusals), show the same values and hold the same document after every call; over exact results
    the values are those a whole recalculation gives."""
    rng = random.Random(seed)
    plain = cx.Workbook.open_recalculated(BOOK) if recalculate else cx.Workbook.open(BOOK)
    replica = cx.Workbook.open_collaborative(BOOK, client_id=plain.client_id, recalculate=recalculate)
    log = []
    for step in range(steps):
        choice = rng.random()
        answers = []
        for workbook in (plain, replica):
            what, call, _ = random_call(random.Random(choice), workbook)
            try:
                answers.append(answer(call()))
            except cx.XlsxError as error:
                answers.append((type(error).__name__, str(error)))
        log.append(what)
        if answers[0] != answers[1]:
            return f"seed {seed} step {step}: {what} answers {answers[0]} and {answers[1]}; {log}"
        if parted(grid(plain), grid(replica)):
            return f"seed {seed} step {step}: {what} parts the values {parted(grid(plain), grid(replica))}; {log}"
        if plain.state_as_update() != replica.state_as_update():
            return f"seed {seed} step {step}: {what} parts the documents; {log}"
        if recalculate and any([workbook.recalculate().changed for workbook in (plain, replica)]):
            return f"seed {seed} step {step}: {what} leaves values a whole recalculation changes; {log}"
    if recalculate and parted(grid(replica), grid(cx.Workbook.open_recalculated(replica.save()))):
        return f"seed {seed}: the save opens otherwise; {log}"
    return None


BAD = ["not a cell", [], [0, [1, 2.0], 5], [7, "x", [0]], [0, [0]], [1, 5, [0]], [0, [9, 1]], [0, [1, "nan"]],
       3.5, [0, [4, "#BOGUS"]], {}]
GOOD = [[0, [1, 2.0]], [0, [2, "t"]], [1, "A1*2", [0]], [2, "SUM(A1:A3*2)", [0]], [0, [3, True]]]
KEYS = ["4:3", "0:4", "1:4", "2:2", "0:0", "9:9", "0:7", "1:6"]


def hostile_write(rng, peer):
    """One transaction of a hostile peer: good and wrong-typed cell entries, removals, bad style entries."""
    before = peer.get_state()
    sheet = peer.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]
    contents = sheet["contents"]
    with peer.transaction():
        for _ in range(rng.randrange(1, 3)):
            key = rng.choice(KEYS)
            roll = rng.random()
            if roll < 0.45:
                contents[key] = rng.choice(GOOD)
            elif roll < 0.85:
                entry = rng.choice(BAD)
                contents[key] = pycrdt.Map() if entry == {} else entry
            elif key in contents:
                del contents[key]
            if rng.random() < 0.15:
                sheet["styles"][key] = rng.choice(["nope", 5.0, "0" * 64])
    return peer.get_update(before)


def hostile_session(seed, steps=30):
    """Honest replicas beside a hostile pycrdt peer whose updates reach each replica or not, many of them
    waiting behind one a replica never got (so a wrong-typed entry waits where nobody can tell where it
    lands), until some arrive late. A refusal changes nothing; a delivery taken lists what it changed and
    leaves the replica as a fresh join of its state shows it; at the end the honest replicas take each
    other's diffs without a refusal and agree, a fresh replica joins from each, and each saves."""
    rng = random.Random(seed)
    base = 1000 * seed
    replicas, hostile = replicas_and_peer(rng, base, 3)
    inboxes = [[] for _ in replicas]
    sent = []
    held = []
    for step in range(steps):
        if rng.random() < 0.25:
            update = hostile_write(rng, hostile)
            held.append(update)
            for inbox in inboxes:
                if rng.random() < 0.6:
                    inbox.append(update)
            continue
        who = rng.randrange(len(replicas))
        replica = replicas[who]
        if inboxes[who] and rng.random() < 0.5:
            update = inboxes[who].pop(rng.randrange(len(inboxes[who])))
            vector, before = replica.state_vector(), grid(replica)
            try:
                mutation = replica.apply_update(update)
            except cx.XlsxError as error:
                if update in sent:
                    return f"seed {seed} step {step}: an honest update refused: {error}"
                if replica.state_vector() != vector or parted(before, grid(replica)):
                    return f"seed {seed} step {step}: a refusal changed the replica"
                continue
            missing = unlisted(before, grid(replica), mutation)
            if missing:
                return f"seed {seed} step {step}: a delivery leaves {missing} unlisted"
            if parted(grid(joined(replica, base + 70)), grid(replica)):
                return f"seed {seed} step {step}: replica {who} differs from its join"
            continue
        vector = replica.state_vector()
        _, call, _ = random_call(rng, replica)
        try:
            call()
        except cx.XlsxError:
            continue
        update = replica.diff(vector)
        if len(update) > 2:
            sent.append(update)
            for i, inbox in enumerate(inboxes):
                if i != who:
                    inbox.append(update)
    for update in held:
        for replica in replicas:
            if rng.random() < 0.5:
                try:
                    replica.apply_update(update)
                except cx.XlsxError:
                    pass
    try:
        for i, replica in enumerate(replicas):
            for update in [u for u in inboxes[i] if u in sent] + sent:
                replica.apply_update(update)
        for _ in range(2):
            for a in replicas:
                for b in replicas:
                    if a is not b:
                        a.apply_update(b.diff(a.state_vector()))
    except cx.XlsxError as error:
        return f"seed {seed}: an honest replica refused another's update: {type(error).__name__}: {error}"
    if any(replica.state_vector() != replicas[0].state_vector() for replica in replicas):
        return f"seed {seed}: state vectors differ at the end"
    shown = grid(replicas[0])
    for replica in replicas:
        if parted(shown, grid(replica)):
            return f"seed {seed}: honest replicas differ: {parted(shown, grid(replica))}"
        try:
            joined(replica, base + 90)
            replica.save()
        except cx.XlsxError as error:
            return f"seed {seed}: a replica's state or save is refused: {error}"
    return None
