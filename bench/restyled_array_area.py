"""A peer's update restyling every cell of a legacy array formula's area ({=ROW(A1:An)} over A1:An), applied to a
replica whose array is calculated, beside pycrdt applying the same update to a document of the same state; prints
CPU seconds and pycrdt's time over ours for 16,000, 32,000 and 64,000 cells (CMX_BENCH_CELLS, comma-separated).
Each restyled cell of the area is checked against what the update rewrote so far, so our time grows with the
count, not with its square."""

import io
import os
import time

import cindermantle_xlsx as cx
import pycrdt

try:
    import openpyxl
    from openpyxl.worksheet.formula import ArrayFormula
except ImportError:  # the peer is needed to build the file
    raise SystemExit("openpyxl is needed to build the workbook")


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


def main():
    sizes = [int(n) for n in os.environ.get("CMX_BENCH_CELLS", "16000,32000,64000").split(",")]
    for cells in sizes:
        data = array_book(cells)
        editor = cx.Workbook.open_collaborative(data, client_id=5)
        state = editor.state_as_update()
        editor.set_style("Data", f"A1:A{cells}", bold=True)
        update = editor.diff(pycrdt.Doc(client_id=8).get_state())
        ours = peer = float("inf")
        for _ in range(3):
            replica = cx.Workbook.open_collaborative(data, client_id=6)
            replica.recalculate()
            assert replica.value("Data", f"A{cells}") == float(cells)
            ours = min(ours, cpu(lambda: replica.apply_update(update)))
            assert replica.value("Data", f"A{cells}") == float(cells)
            doc = pycrdt.Doc(client_id=9)
            doc.apply_update(state)
            peer = min(peer, cpu(lambda: doc.apply_update(update)))
        print(f"{cells:>7} cells restyled: ours {ours:.4f} s, pycrdt {peer:.4f} s, ratio {peer / ours:.2f}")


if __name__ == "__main__":
    main()
