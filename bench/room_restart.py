"""A service's room kept in SQLite (examples/room_store.py) and restarted from it, beside pycrdt on the same room;
prints seconds and pycrdt's time over ours (above 1: we are faster).

1. Keeping: 1,000 one-cell updates of a peer on a workbook of 10^4 cells, applied by our replica and each appended to
   the store (one committed SQLite transaction each), beside the same applies alone and beside pycrdt applying them
   alone: what keeping the room adds to a service's cost per update.
2. Restarting a room of 10^4 and 10^5 cells, with 1,000 peer edits, from its compacted state: ours opens the file the
   room began with and applies the kept state (`RoomStore.open_replica`, which folds a log of more than one update
   back into one state, and leaves this one as it is); pycrdt applies the same state into a fresh document, as a
   service that keeps a Yjs document and no workbook would. Each side in fresh processes, in turn, CPU seconds, the
   fastest of CMX_BENCH_REPEATS (3 unless set).

The machine may be loaded by other work: compare ratios of one run, not seconds across runs."""

import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import cindermantle_xlsx as cx
import pycrdt

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))
sys.path.insert(0, str(BENCH.parent / "examples"))
from collab_remote import contents, overwrites, peer_of, workbook_bytes  # noqa: E402
from room_store import RoomStore  # noqa: E402

EDITS = 1000

# One side of a restart in a fresh process: argv is the examples folder, "ours" or "pycrdt", the store's path
# (ours) or the kept state's (pycrdt). Prints the CPU seconds of the restart.
RESTART_CHILD = r"""
import sys, time
sys.path.insert(0, sys.argv[1])
side, path = sys.argv[2], sys.argv[3]
if side == "ours":
    from room_store import RoomStore
    store = RoomStore(path, "room")
    start = time.process_time()
    replica = store.open_replica()
    seconds = time.process_time() - start
    store.close()
else:
    import pycrdt
    state = open(path, "rb").read()
    start = time.process_time()
    doc = pycrdt.Doc()
    doc.apply_update(state)
    seconds = time.process_time() - start
print(seconds)
"""


def room(cells):
    """A workbook of `cells` cells and a peer's one-cell updates on it (row by row, ten columns)."""
    book = workbook_bytes(cells)
    replica = cx.Workbook.open_collaborative(book, client_id=1)
    updates = overwrites(peer_of(replica, 2), EDITS, lambda i: f"{i // 10}:{i % 10}")
    return book, replica, updates


def keeping():
    book, _, updates = room(10_000)
    with tempfile.TemporaryDirectory() as folder:
        store = RoomStore(Path(folder) / "rooms.sqlite", "room")
        store.begin(book)
        kept = cx.Workbook.open_collaborative(book, client_id=3)
        alone = cx.Workbook.open_collaborative(book, client_id=4)
        follower = pycrdt.Doc(client_id=5)
        follower.apply_update(alone.state_as_update())

        def keep(update):
            kept.apply_update(update)
            store.append(update)

        start = time.perf_counter()
        for update in updates:
            keep(update)
        ours_kept = time.perf_counter() - start
        start = time.perf_counter()
        for update in updates:
            alone.apply_update(update)
        ours_alone = time.perf_counter() - start
        start = time.perf_counter()
        for update in updates:
            follower.apply_update(update)
        theirs = time.perf_counter() - start
        store.close()
    assert kept.state_vector() == alone.state_vector() and len(contents(follower)) >= EDITS
    print(f"{EDITS} one-cell peer updates on a 10,000-cell workbook")
    print(f"  applied and kept {ours_kept:.3f}s, applied alone {ours_alone:.3f}s "
          f"(keeping adds {ours_kept / ours_alone - 1:.0%}); pycrdt {theirs:.3f}s, "
          f"{theirs / ours_kept:.2f}x of ours kept, {theirs / ours_alone:.2f}x of ours alone")


def restart_in_child(side, path):
    run = subprocess.run([sys.executable, "-c", RESTART_CHILD, str(BENCH.parent / "examples"), side, str(path)],
                         capture_output=True, text=True, check=True)
    return float(run.stdout)


def restarting(cells, repeats):
    book, replica, updates = room(cells)
    for update in updates:
        replica.apply_update(update)
    state = replica.state_as_update()
    ours, theirs = [], []
    with tempfile.TemporaryDirectory() as folder:
        kept_state = Path(folder) / "state.bin"
        kept_state.write_bytes(state)
        for _ in range(repeats):
            path = Path(folder) / "rooms.sqlite"
            path.unlink(missing_ok=True)
            store = RoomStore(path, "room")
            store.begin(book)
            store.compact(state)
            store.close()
            ours.append(restart_in_child("ours", path))
            theirs.append(restart_in_child("pycrdt", kept_state))
    print(f"restart of a {cells:,}-cell room with {EDITS} peer edits ({len(state):,} bytes of kept state)")
    print(f"  ours {min(ours):.3f}s, pycrdt {min(theirs):.3f}s, {min(theirs) / min(ours):.2f}x")


def main():
    repeats = int(os.environ.get("CMX_BENCH_REPEATS", "3"))
    keeping()
    for cells in (10_000, 100_000):
        restarting(cells, repeats)


if __name__ == "__main__":
    main()
