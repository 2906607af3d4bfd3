"""Undo on collaborative replicas beside pycrdt's UndoManager, in one run; prints CPU seconds and pycrdt's time over
ours (above 1: we are faster). CPU time, as other work may share the machine.

1. 200 one-cell edits on replicas of workbooks of 10^3 and 10^5 numbers, then 200 undos and 200 redos (ours: each
   written into the document, read back where it wrote and its dependents recalculated; pycrdt: an UndoManager over
   "xlsx:sheets" of a document holding the same state, the same 200 cell entries written, undone and redone). The
   fastest of CMX_BENCH_REPEATS (3 unless set) rounds counts, on fresh replicas.
2. One cell written HISTORY (6,000 unless CMX_BENCH_HISTORY is set) times, then as many undos and redos: on a plain
   workbook whose document is built (state_as_update first), on a replica, and with pycrdt's UndoManager writing one
   key. Each step's cost must not grow with the cell's history.
3. The first state vector after a typed cell and its undo on a workbook opened without a client id (`open`) of 10^6
   numbers, which builds its document and replays the two, in a fresh process: its time, the memory it adds (the process's peak above what it held before, bench/peak_memory.py)
   and what it keeps, beside what a replica opened with open_collaborative holds for the same document, the
   document's encoded size, and what a pycrdt document that applies that state holds."""

import json
import os
import subprocess
import sys
import time
from pathlib import Path

import cindermantle_xlsx as cx
import pycrdt

from collab_remote import workbook_bytes

BENCH = Path(__file__).resolve().parent
STEPS = 200

FIRST_UNDO_CHILD = r"""
import io, json, sys, time
sys.path.insert(0, sys.argv[1])
import peak_memory
import cindermantle_xlsx as cx
kind, data = sys.argv[2], open(sys.argv[3], "rb").read()
held = peak_memory.start()
if kind == "pycrdt":
    import pycrdt
    before = held
    start = time.process_time()
    doc = pycrdt.Doc(client_id=9)
    doc.apply_update(data)
    seconds = time.process_time() - start
    state = len(data)
elif kind == "undo":
    book = cx.Workbook.open(data)
    book.set("Data", "A1", "7")
    # Typed cells and their undo wait for the document: the state vector builds it.
    assert book.undo().applied
    before = peak_memory.start()
    start = time.process_time()
    book.state_vector()
    seconds = time.process_time() - start
    state = len(book.state_as_update())
else:
    before = held
    start = time.process_time()
    book = cx.Workbook.open_collaborative(data, client_id=5)
    seconds = time.process_time() - start
    state = len(book.state_as_update())
print(json.dumps({"seconds": seconds, "peak_mb": (peak_memory.peak() - before) / 2**20,
                  "kept_mb": (peak_memory._status_bytes("VmRSS") - before) / 2**20, "state_mb": state / 2**20}))
"""


def cpu(body):
    start = time.process_time()
    body()
    return time.process_time() - start


def ours_round(book):
    replica = cx.Workbook.open_collaborative(book, client_id=5)
    for i in range(STEPS):
        replica.set("Data", f"A{i + 1}", str(i * 7))
    undo = cpu(lambda: [replica.undo() for _ in range(STEPS)])
    assert replica.value("Data", "A2") == 0.5 and not replica.can_undo
    redo = cpu(lambda: [replica.redo() for _ in range(STEPS)])
    assert replica.value("Data", "A2") == 7.0 and not replica.can_redo
    return undo, redo


def pycrdt_document(state):
    """A pycrdt document holding `state`, an UndoManager over its sheets, and the first sheet's cell contents."""
    doc = pycrdt.Doc(client_id=9)
    doc.apply_update(state)
    sheets = doc.get("xlsx:sheets", type=pycrdt.Map)
    return doc, pycrdt.UndoManager(scopes=[sheets], capture_timeout_millis=0), sheets["sheet:0"]["contents"]


def pycrdt_round(state):
    doc, manager, contents = pycrdt_document(state)
    for i in range(STEPS):
        with doc.transaction():
            contents[f"{i}:0"] = [0, [1, float(i * 7)]]
    undo = cpu(lambda: [manager.undo() for _ in range(STEPS)])
    assert contents["1:0"][1][1] == 0.5 and not manager.can_undo()
    redo = cpu(lambda: [manager.redo() for _ in range(STEPS)])
    assert contents["1:0"][1][1] == 7.0 and not manager.can_redo()
    return undo, redo


def undo_and_redo(repeats):
    print(f"{STEPS} undos and {STEPS} redos of one-cell edits (CPU, fastest of {repeats})")
    for cells in (1_000, 100_000):
        book = workbook_bytes(cells)
        state = cx.Workbook.open_collaborative(book, client_id=5).state_as_update()
        best = {"ours": [float("inf")] * 2, "pycrdt": [float("inf")] * 2}
        for _ in range(repeats):
            for side, run in (("ours", lambda: ours_round(book)), ("pycrdt", lambda: pycrdt_round(state))):
                best[side] = [min(a, b) for a, b in zip(best[side], run())]
        for k, what in enumerate(("undo", "redo")):
            ours, theirs = best["ours"][k], best["pycrdt"][k]
            print(f"  {cells} cells, {what}: ours {ours * 1e3:.2f} ms ({ours / STEPS * 1e6:.1f} us each), pycrdt "
                  f"{theirs * 1e3:.2f} ms, pycrdt/ours {theirs / ours:.2f}")


def long_history(steps):
    print(f"one cell written {steps} times, then {steps} undos and {steps} redos (CPU)")
    book = workbook_bytes(1_000)
    state = cx.Workbook.open_collaborative(book, client_id=5).state_as_update()
    found = {}
    for kind in ("plain", "replica"):
        if kind == "plain":
            workbook = cx.Workbook.open(book)
            workbook.state_as_update()
        else:
            workbook = cx.Workbook.open_collaborative(book, client_id=5)
        for i in range(steps):
            workbook.set("Data", "B1", str(i))
        undo = cpu(lambda: [workbook.undo() for _ in range(steps)])
        redo = cpu(lambda: [workbook.redo() for _ in range(steps)])
        assert workbook.value("Data", "B1") == steps - 1
        found[kind] = (undo, redo)
    doc, manager, contents = pycrdt_document(state)
    for i in range(steps):
        with doc.transaction():
            contents["0:1"] = [0, [1, float(i)]]
    undo = cpu(lambda: [manager.undo() for _ in range(steps)])
    redo = cpu(lambda: [manager.redo() for _ in range(steps)])
    assert contents["0:1"][1][1] == steps - 1
    for kind, (undo_s, redo_s) in found.items():
        print(f"  {kind}: undos {undo_s * 1e3:.0f} ms, redos {redo_s * 1e3:.0f} ms; pycrdt/ours {undo / undo_s:.2f} "
              f"and {redo / redo_s:.2f}")
    print(f"  pycrdt: undos {undo * 1e3:.0f} ms, redos {redo * 1e3:.0f} ms")


def first_undo(cells=1_000_000):
    folder = os.environ.get("TMPDIR", "/tmp")
    book = workbook_bytes(cells)
    files = {"book": os.path.join(folder, f"cmx-first-undo-{os.getpid()}.xlsx"),
             "state": os.path.join(folder, f"cmx-first-undo-{os.getpid()}.state")}
    with open(files["book"], "wb") as f:
        f.write(book)
    with open(files["state"], "wb") as f:
        f.write(cx.Workbook.open_collaborative(book, client_id=5).state_as_update())
    try:
        found = {}
        for kind, path in (("undo", files["book"]), ("replica", files["book"]), ("pycrdt", files["state"])):
            done = subprocess.run([sys.executable, "-c", FIRST_UNDO_CHILD, str(BENCH), kind, path], check=True,
                                  capture_output=True, text=True)
            found[kind] = json.loads(done.stdout)
    finally:
        for path in files.values():
            os.unlink(path)
    undo, replica, peer = found["undo"], found["replica"], found["pycrdt"]
    print(f"first undo on a plain workbook of {cells} numbers (CPU): {undo['seconds']:.2f} s, peak +"
          f"{undo['peak_mb']:.0f} MB, kept +{undo['kept_mb']:.0f} MB; open_collaborative of the same file: "
          f"{replica['seconds']:.2f} s, peak +{replica['peak_mb']:.0f} MB, kept +{replica['kept_mb']:.0f} MB; "
          f"the document encodes in {undo['state_mb']:.1f} MB; pycrdt applies it in {peer['seconds']:.2f} s, "
          f"peak +{peer['peak_mb']:.0f} MB, kept +{peer['kept_mb']:.0f} MB (kept ours/pycrdt "
          f"{undo['kept_mb'] / peer['kept_mb']:.2f})")


def main():
    repeats = int(os.environ.get("CMX_BENCH_REPEATS", "3"))
    undo_and_redo(repeats)
    long_history(int(os.environ.get("CMX_BENCH_HISTORY", "6000")))
    first_undo()


if __name__ == "__main__":
    main()
