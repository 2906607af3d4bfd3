"""A peer's update restyling every cell of a legacy array formula's area ({=ROW(A1:An)} over A1:An), applied to a
replica whose array is calculated, beside pycrdt applying the same update to a document of the same state; prints
CPU seconds and pycrdt's time over ours for 16,000, 32,000 and 64,000 cells (CMX_BENCH_CELLS, comma-separated).
Each restyled cell of the area is checked against what the update rewrote so far, so our time grows with the
count, not with its square.

Each side applies the update in a fresh process of its own, the sides in turn, the fastest of CMX_BENCH_REPEATS (3
unless set): in one process, the side measured second would take its memory from what the first just freed, and
the replica's whole recalculation before its update hands the heap's free pages back to the system.
CMX_BENCH_SHARED_PROCESS=1 measures both in this process instead, pycrdt after ours, as this benchmark once did."""

import io
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import cindermantle_xlsx as cx
import pycrdt

try:
    import openpyxl
    from openpyxl.worksheet.formula import ArrayFormula
except ImportError:  # the peer is needed to build the file
    raise SystemExit("openpyxl is needed to build the workbook")

# One side in a fresh process: argv is "ours" or "pycrdt", the folder holding book.xlsx (ours) or state.bin
# (pycrdt) and update.bin, and the cell count. Prints the CPU seconds of applying the update.
CHILD = r"""
import sys, time
from pathlib import Path
side, folder, cells = sys.argv[1], Path(sys.argv[2]), int(sys.argv[3])
update = (folder / "update.bin").read_bytes()
if side == "ours":
    import cindermantle_xlsx as cx
    replica = cx.Workbook.open_collaborative((folder / "book.xlsx").read_bytes(), client_id=6)
    replica.recalculate()
    assert replica.value("Data", f"A{cells}") == float(cells)
    start = time.process_time()
    replica.apply_update(update)
    seconds = time.process_time() - start
    assert replica.value("Data", f"A{cells}") == float(cells)
else:
    import pycrdt
    doc = pycrdt.Doc(client_id=9)
    doc.apply_update((folder / "state.bin").read_bytes())
    start = time.process_time()
    doc.apply_update(update)
    seconds = time.process_time() - start
print(seconds)
"""


def array_book(cells):
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "Data"
    sheet["A1"] = ArrayFormula(f"A1:A{cells}", f"=ROW(A1:A{cells})")
    out = io.BytesIO()
    book.save(out)
    return out.getvalue()


def cpu(body):
    start = time.process_time()
    body()
    return time.process_time() - start


def in_child(side, folder, cells):
    run = subprocess.run([sys.executable, "-c", CHILD, side, str(folder), str(cells)], capture_output=True, text=True,
                         check=True)
    return float(run.stdout)


def shared_process(data, state, update, cells, repeats):
    ours = peer = float("inf")
    for _ in range(repeats):
        replica = cx.Workbook.open_collaborative(data, client_id=6)
        replica.recalculate()
        assert replica.value("Data", f"A{cells}") == float(cells)
        ours = min(ours, cpu(lambda: replica.apply_update(update)))
        assert replica.value("Data", f"A{cells}") == float(cells)
        doc = pycrdt.Doc(client_id=9)
        doc.apply_update(state)
        peer = min(peer, cpu(lambda: doc.apply_update(update)))
    return ours, peer


def main():
    sizes = [int(n) for n in os.environ.get("CMX_BENCH_CELLS", "16000,32000,64000").split(",")]
    repeats = int(os.environ.get("CMX_BENCH_REPEATS", "3"))
    shared = os.environ.get("CMX_BENCH_SHARED_PROCESS") == "1"
    for cells in sizes:
        data = array_book(cells)
        editor = cx.Workbook.open_collaborative(data, client_id=5)
        state = editor.state_as_update()
        editor.set_style("Data", f"A1:A{cells}", bold=True)
        update = editor.diff(pycrdt.Doc(client_id=8).get_state())
        if shared:
            ours, peer = shared_process(data, state, update, cells, repeats)
        else:
            with tempfile.TemporaryDirectory() as name:
                folder = Path(name)
                (folder / "book.xlsx").write_bytes(data)
                (folder / "state.bin").write_bytes(state)
                (folder / "update.bin").write_bytes(update)
                ours = peer = float("inf")
                for _ in range(repeats):
                    ours = min(ours, in_child("ours", folder, cells))
                    peer = min(peer, in_child("pycrdt", folder, cells))
        print(f"{cells:>7} cells restyled: ours {ours:.4f} s, pycrdt {peer:.4f} s, ratio {peer / ours:.2f}")


if __name__ == "__main__":
    main()
