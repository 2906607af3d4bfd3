"""Edits one by one, each compared with a fresh calculation of the saved workbook: every listed cell reads alike
and no edit's results were limited; and the random steps of an analyst and an agent on one workbook."""

import io
import zipfile

import cindermantle_xlsx as cx


def plain(v):
    """A value as both sides compare it: an error by its code."""
    return ("error", v.code) if isinstance(v, cx.CellError) else v


def without_full_calculation(data):
    """The package as a spreadsheet that calculated it saves it: no full calculation asked for on load."""
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as source, zipfile.ZipFile(out, "w") as target:
        for info in source.infolist():
            part = source.read(info)
            if info.filename == "xl/workbook.xml":
                part = part.replace(b' fullCalcOnLoad="1"', b"")
            target.writestr(info, part)
    return out.getvalue()


def check_edits_against_fresh_calculation(book, sheet, edits, cells):
    for step, (address, text) in enumerate(edits):
        mutation = book.set(sheet, address, text)
        assert not mutation.limited, (step, address)
        twin = cx.Workbook.open_recalculated(book.save())
        for cell in cells:
            assert plain(book.value(sheet, cell)) == plain(twin.value(sheet, cell)), (step, address, text, cell)


def random_steps(book, rng, steps, kinds, edits, values, check, refused=()):
    """`steps` random steps of an analyst and an agent, each of a kind drawn from `kinds` ("set", "propose",
    "accept", "reject", "undo", "redo"; repeat one to draw it more often); `edits(rng)` draws the (sheet, address,
    text) list a proposal makes, whose first a set makes. A proposal changes nothing until it is accepted, a stale
    one is accepted by force, a step's report lists only cells whose values changed, and an error of a type in
    `refused` (an edit an agent may not make) changes nothing. After every step, `check(step, kind, batch)`."""
    pending = []
    for step in range(steps):
        kind = rng.choice(kinds)
        batch = edits(rng) if kind in ("set", "propose") else []
        before = values(book)
        mutation = None
        if kind == "set":
            mutation = book.set(*batch[0])
        elif kind == "propose":
            try:
                pending.append(book.propose("agent", batch).id)
            except refused:
                pass
            assert values(book) == before, (step, batch)
        elif kind == "accept" and pending:
            proposal = pending.pop(rng.randrange(len(pending)))
            try:
                mutation = book.accept_proposal(proposal)
            except cx.StaleProposalError:
                assert values(book) == before, step
                mutation = book.accept_proposal(proposal, force=True)
            except refused:
                assert values(book) == before, step
        elif kind == "reject" and pending:
            assert book.reject_proposal(pending.pop(rng.randrange(len(pending))))
            assert values(book) == before, step
        elif kind in ("undo", "redo"):
            history = book.history()
            if (history.undo_depth if kind == "undo" else history.redo_depth) > 0:
                mutation = getattr(book, kind)()
        if mutation is not None:
            after = values(book)
            assert all(after[a] != before[a] for a in mutation.changed if a in after), (step, kind)
        check(step, kind, batch)
