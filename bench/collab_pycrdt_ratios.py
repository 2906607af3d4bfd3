"""The collaboration workloads where a service compares us with pycrdt, each side in a fresh process, the sides in
turn, round after round; prints each case's time ratio ours / pycrdt (below 1: we are faster) as the median of the
rounds' own ratios, with their range. CPU seconds of the step alone, as other work may share the machine.

- undo: 200 one-cell edits on a replica of 10^3 and of 10^5 numbers, then 200 undos and 200 redos, five times over
  (a round of them takes under a millisecond: alone it would measure the machine's noise) (ours: each written into
  the document, read back and recalculated; pycrdt: an UndoManager over "xlsx:sheets" of a document holding the
  same state, the same cell entries written, undone and redone; bench/collab_undo.py).
- remote: 1,000 one-cell updates of a peer on a workbook of 1,000 numbers and 100 formulas reading them, applied one
  by one (ours: each checked, integrated and its dependents recalculated; pycrdt: integrated).
- paste: one peer update pasting 10^5 cells into a replica of a 100-cell workbook.
- restart: a room of 10^4 and of 10^5 cells with 1,000 peer edits, restarted from its SQLite store
  (examples/room_store.py: the file opened, the kept state applied, the model built and calculated) beside pycrdt
  applying the same state into a fresh document (bench/room_restart.py).

CMX_BENCH_ROUNDS sets the rounds (5 unless set); CMX_BENCH_CASES (e.g. "undo,restart") runs only the cases named;
CMX_BENCH_FOLDER keeps the cases' inputs in that folder, so that one child can be run again under a profiler:
`python -c "$(python -c 'import collab_pycrdt_ratios as b; print(b.CHILD)')" bench remote ours FOLDER/remote`."""

import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import cindermantle_xlsx as cx

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))
sys.path.insert(0, str(BENCH.parent / "examples"))
from collab_remote import contents, overwrites, peer_of, workbook_bytes  # noqa: E402
from room_store import RoomStore  # noqa: E402

STEPS = 200
EDITS = 1000

# One side of one case in a fresh process: argv is the bench folder, the case, "ours" or "pycrdt" and the files
# the parent wrote (the workbook, a state, the updates joined with their lengths). Prints the step's CPU seconds.
CHILD = r"""
import sys, time
sys.path.insert(0, sys.argv[1])
sys.path.insert(0, sys.argv[1] + "/../examples")
case, side, folder = sys.argv[2], sys.argv[3], sys.argv[4]
read = lambda name: open(f"{folder}/{name}", "rb").read()
if side == "ours":
    import cindermantle_xlsx as cx
else:
    import pycrdt


def updates():
    data, out, at = read("updates"), [], 0
    while at < len(data):
        size = int.from_bytes(data[at:at + 4], "little")
        out.append(data[at + 4:at + 4 + size])
        at += 4 + size
    return out


def pycrdt_doc(state):
    doc = pycrdt.Doc(client_id=9)
    doc.apply_update(state)
    return doc


if case == "undo":
    steps, cycles = 200, 5
    if side == "ours":
        replica = cx.Workbook.open_collaborative(read("book"), client_id=5)
        for i in range(steps):
            replica.set("Data", f"A{i + 1}", str(i * 7))
        def step():
            for _ in range(cycles):
                for _ in range(steps):
                    replica.undo()
                for _ in range(steps):
                    replica.redo()
        check = lambda: replica.value("Data", "A2") == 7.0 and not replica.can_redo
    else:
        doc = pycrdt_doc(read("state"))
        sheets = doc.get("xlsx:sheets", type=pycrdt.Map)
        manager = pycrdt.UndoManager(scopes=[sheets], capture_timeout_millis=0)
        cells = sheets["sheet:0"]["contents"]
        for i in range(steps):
            with doc.transaction():
                cells[f"{i}:0"] = [0, [1, float(i * 7)]]
        def step():
            for _ in range(cycles):
                for _ in range(steps):
                    manager.undo()
                for _ in range(steps):
                    manager.redo()
        check = lambda: cells["1:0"][1][1] == 7.0 and not manager.can_redo()
elif case == "remote":
    kept = updates()
    if side == "ours":
        replica = cx.Workbook.open_collaborative(read("book"), client_id=1)
        step = lambda: [replica.apply_update(u) for u in kept]
        check = lambda: replica.value("Data", "K1") == 2 * replica.value("Data", "A1")
    else:
        doc = pycrdt_doc(read("state"))
        step = lambda: [doc.apply_update(u) for u in kept]
        check = lambda: doc.get_state() != b""
elif case == "paste":
    update = updates()[0]
    if side == "ours":
        replica = cx.Workbook.open_collaborative(read("book"), client_id=1)
        step = lambda: replica.apply_update(update)
        check = lambda: replica.value("Data", "A11") == 0.0
    else:
        doc = pycrdt_doc(read("state"))
        step = lambda: doc.apply_update(update)
        check = lambda: len(doc.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["contents"]) > 100_000
elif case == "restart":
    if side == "ours":
        from room_store import RoomStore
        def step():
            store = RoomStore(f"{folder}/rooms.sqlite", "room")
            store.open_replica()
            store.close()
    else:
        state = read("state")
        step = lambda: pycrdt_doc(state)
    check = lambda: True
start = time.process_time()
step()
seconds = time.process_time() - start
assert check(), (case, side)
print(seconds)
"""


def write_updates(path, updates):
    path.write_bytes(b"".join(len(u).to_bytes(4, "little") + u for u in updates))


def prepare_undo(folder, cells):
    book = workbook_bytes(cells)
    (folder / "book").write_bytes(book)
    (folder / "state").write_bytes(cx.Workbook.open_collaborative(book, client_id=5).state_as_update())


def prepare_remote(folder):
    book = workbook_bytes(1000, formulas=100)
    replica = cx.Workbook.open_collaborative(book, client_id=1)
    (folder / "book").write_bytes(book)
    (folder / "state").write_bytes(replica.state_as_update())
    write_updates(folder / "updates", overwrites(peer_of(replica, 2), EDITS, lambda i: f"{i % 100}:0"))


def prepare_paste(folder, cells=100_000):
    book = workbook_bytes(100)
    replica = cx.Workbook.open_collaborative(book, client_id=1)
    (folder / "book").write_bytes(book)
    (folder / "state").write_bytes(replica.state_as_update())
    editor = peer_of(replica, 2)
    before = editor.get_state()
    with editor.transaction():
        target = contents(editor)
        for i in range(cells):
            target[f"{10 + i // 10}:{i % 10}"] = [0, [1, float(i)]]
    write_updates(folder / "updates", [editor.get_update(before)])


def prepare_restart(folder, cells):
    book = workbook_bytes(cells)
    replica = cx.Workbook.open_collaborative(book, client_id=1)
    for update in overwrites(peer_of(replica, 2), EDITS, lambda i: f"{i // 10}:{i % 10}"):
        replica.apply_update(update)
    state = replica.state_as_update()
    (folder / "state").write_bytes(state)
    (folder / "rooms.sqlite").unlink(missing_ok=True)
    store = RoomStore(folder / "rooms.sqlite", "room")
    store.begin(book)
    store.compact(state)
    store.close()


CASES = {
    "undo 10^3": ("undo", lambda f: prepare_undo(f, 1_000)),
    "undo 10^5": ("undo", lambda f: prepare_undo(f, 100_000)),
    "remote": ("remote", prepare_remote),
    "paste 10^5": ("paste", prepare_paste),
    "restart 10^4": ("restart", lambda f: prepare_restart(f, 10_000)),
    "restart 10^5": ("restart", lambda f: prepare_restart(f, 100_000)),
}


def run_child(case, side, folder):
    done = subprocess.run([sys.executable, "-c", CHILD, str(BENCH), case, side, str(folder)], capture_output=True,
                          text=True)
    if done.returncode != 0:
        sys.exit(done.stderr)
    return float(done.stdout)


def main():
    rounds = int(os.environ.get("CMX_BENCH_ROUNDS", "5"))
    chosen = os.environ.get("CMX_BENCH_CASES")
    chosen = set(chosen.split(",")) if chosen else None
    kept = os.environ.get("CMX_BENCH_FOLDER")
    with tempfile.TemporaryDirectory() as scratch:
        root = kept or scratch
        folders = {}
        for label, (case, prepare) in CASES.items():
            if chosen and case not in chosen and label not in chosen:
                continue
            folders[label] = Path(root) / label.replace(" ", "_").replace("^", "")
            folders[label].mkdir(parents=True, exist_ok=True)
            prepare(folders[label])
        times = {label: {"ours": [], "pycrdt": []} for label in folders}
        for round_idx in range(rounds):
            for label, folder in folders.items():
                # Which side goes first alternates, so that neither always follows the other's cache misses.
                sides = ("ours", "pycrdt") if round_idx % 2 == 0 else ("pycrdt", "ours")
                for side in sides:
                    times[label][side].append(run_child(CASES[label][0], side, folder))
    print(f"ours / pycrdt, CPU seconds in fresh processes, {rounds} interleaved rounds (below 1: we are faster)")
    for label, sides in times.items():
        ratios = [o / p for o, p in zip(sides["ours"], sides["pycrdt"])]
        print(f"  {label}: ours {statistics.median(sides['ours']) * 1e3:.1f} ms, pycrdt "
              f"{statistics.median(sides['pycrdt']) * 1e3:.1f} ms; ratio median {statistics.median(ratios):.2f} "
              f"({min(ratios):.2f} to {max(ratios):.2f})")


if __name__ == "__main__":
    main()
