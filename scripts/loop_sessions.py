#!/usr/bin/env python3
"""Random sessions over a small grid of cycles, arrays, sums, lookups over plain ranges and defined names, and
criteria functions over key columns: each session types a few cells (one at a time, two at once, an undo now
and then) on a plain workbook, and on an author whose updates a replica receives; after each step the values and
the number of cells on cycles must equal a fresh open_recalculated of the save, and a last recalculate() must
change nothing. Prints each failing seed with its steps and where it parted. Run from the repository with the
package installed in .venv:

    .venv/bin/python scripts/loop_sessions.py [--seeds N] [--first SEED] [--jobs 2]"""

import argparse
import multiprocessing
import pathlib
import random
import sys

import cindermantle_xlsx as cx

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))

from test_loops_typed_in_any_order import book_bytes  # noqa: E402

COLS = "ABCDEF"
CELLS = [f"{c}{r}" for c in COLS for r in range(1, 9)]
NAMES = {"tbl": "$A$1:$B$8", "keys": "$A$1:$A$8", "vals": "$D$1:$D$8", "wide": "$A$1:$F$8"}
BOOK = book_bytes(NAMES.items())


def area(rng):
    c1, c2 = sorted(rng.sample(range(6), 2)) if rng.random() < 0.5 else [rng.randrange(6)] * 2
    r1, r2 = sorted(rng.sample(range(1, 9), 2))
    return f"{COLS[c1]}{r1}:{COLS[c2]}{r2}"


def column(rng):
    c = rng.choice(COLS)
    return f"{c}1:{c}8"


def text(rng, at):
    k = rng.randrange(1, 9)
    keys = rng.choice(["keys", "A1:A8"])
    made = [
        lambda: f"={at}*2",
        lambda: f"={rng.choice(CELLS)}+1",
        lambda: f"=SUM({area(rng)})",
        lambda: f"=SUM({rng.choice(list(NAMES))})",
        lambda: f"=VLOOKUP({k},{rng.choice(['tbl', 'A1:B8', 'A1:D8'])},2,FALSE)",
        lambda: f"=IFERROR(VLOOKUP({k},{rng.choice(['tbl', 'A1:C8'])},{rng.randrange(1, 3)},FALSE),0)",
        lambda: f"=MATCH({k},{rng.choice([keys, column(rng)])},0)",
        lambda: f"=XLOOKUP({k},{keys},{rng.choice(['vals', 'D1:D8', column(rng)])})",
        lambda: f"=INDEX({rng.choice(['vals', 'D1:D8', column(rng)])},MATCH({k},{keys},0))",
        lambda: f"=LOOKUP({k},A1:A8,{column(rng)})",
        lambda: f'=COUNTIFS({column(rng)},">{k}")',
        lambda: f'=SUMIFS({column(rng)},{column(rng)},">{k}")',
        lambda: f'=AVERAGEIFS({rng.choice(["vals", column(rng)])},{rng.choice(["keys", column(rng)])},">{k}")',
        lambda: f'=COUNTIFS(keys,">{k}",{column(rng)},">0")',
        lambda: f"=FILTER({column(rng)},{column(rng)}>{k})",
        lambda: f"=SORT({area(rng)})",
        lambda: f"=SUM({area(rng)}*1)",
        lambda: str(k),
        lambda: "",
    ]
    return rng.choice(made)()


def plan(seed):
    rng = random.Random(seed)
    steps = []
    for _ in range(rng.randrange(3, 10)):
        roll = rng.random()
        if roll < 0.1:
            steps.append(("undo",))
        elif roll < 0.3:
            a, b = rng.sample(CELLS, 2)
            steps.append(("many", [(a, text(rng, a)), (b, text(rng, b))]))
        else:
            a = rng.choice(CELLS)
            steps.append(("set", a, text(rng, a)))
    return steps


def shown(book):
    values = (book.value("S", a1) for a1 in CELLS)
    return [("error", v.code) if isinstance(v, cx.CellError) else v for v in values]


def typed(book, step):
    if step[0] == "undo":
        return book.undo() if book.can_undo else None
    if step[0] == "many":
        return book.set_many("S", step[1])
    return book.set("S", step[1], step[2])


def parted(book, mutation):
    """Where the book parts from a fresh calculation of its save, or None."""
    twin = cx.Workbook.open_recalculated(book.save())
    mine, theirs = shown(book), shown(twin)
    cycles = twin.last_calculation().cycles
    if mine != theirs or (mutation is not None and mutation.applied and len(mutation.cycles) != cycles):
        moved = {CELLS[i]: (a, b) for i, (a, b) in enumerate(zip(mine, theirs)) if a != b}
        return {"values": moved, "cycles": (len(mutation.cycles) if mutation else None, cycles)}
    return None


def session(seed, steps=None):
    steps = steps or plan(seed)
    book = cx.Workbook.open(BOOK)
    author = cx.Workbook.open_collaborative(BOOK, client_id=3)
    replica = cx.Workbook.open_collaborative(BOOK, client_id=4)
    for n, step in enumerate(steps):
        found = parted(book, typed(book, step))
        if found:
            return steps, n, "plain", found
        if step[0] != "undo":
            seen = replica.state_vector()
            typed(author, step)
            replica.apply_update(author.diff(seen))
            for who, peer in (("author", author), ("replica", replica)):
                found = parted(peer, None)
                if found:
                    return steps, n, who, found
    before = shown(book)
    book.recalculate()
    if shown(book) != before:
        return steps, len(steps), "recalculate", dict(enumerate(zip(before, shown(book))))
    return None


def one(seed):
    try:
        return seed, session(seed)
    except Exception as error:  # a crash is a failure of the session, reported with its seed
        return seed, f"{type(error).__name__}: {error}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=10_000)
    parser.add_argument("--first", type=int, default=0)
    parser.add_argument("--jobs", type=int, default=2)
    args = parser.parse_args()
    failed = 0
    with multiprocessing.Pool(args.jobs) as pool:
        for seed, found in pool.imap_unordered(one, range(args.first, args.first + args.seeds), chunksize=20):
            if found is not None:
                failed += 1
                print(seed, found, flush=True)
    print(f"{failed} of {args.seeds} sessions failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
