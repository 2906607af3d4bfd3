"""set_many of as many cells as the sheet holds legacy array formulas (each {=An:An+1*2} over two cells of column C,
the written cells in column D beside them), and the undo of that step, beside openpyxl loading the same file and
assigning the same cells; prints seconds and openpyxl's time over ours for 2,500, 10,000 and 40,000 arrays
(CMX_BENCH_ARRAYS, comma-separated). Checking each written cell against the arrays is a lookup, so our time grows
with the count, not with its square."""

import io
import os
import time

import cindermantle_xlsx as cx

try:
    import openpyxl
    from openpyxl.worksheet.formula import ArrayFormula
except ImportError:  # the peer is needed to build the file
    raise SystemExit("openpyxl is needed to build the workbook")


def arrays_book(count):
    wb = openpyxl.Workbook()
    sheet = wb.active
    sheet.title = "Data"
    for i in range(count):
        top = 2 * i + 1
        sheet.cell(top, 1, i)
        sheet.cell(top + 1, 1, i + 1)
        ref = f"C{top}:C{top + 1}"
        sheet[f"C{top}"] = ArrayFormula(ref, f"=A{top}:A{top + 1}*2")
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


def main():
    counts = [int(n) for n in os.environ.get("CMX_BENCH_ARRAYS", "2500,10000,40000").split(",")]
    for count in counts:
        data = arrays_book(count)
        edits = [(f"D{2 * i + 2}", str(i)) for i in range(count)]
        book = cx.Workbook.open(data)
        start = time.perf_counter()
        mutation = book.set_many("Data", edits)
        written = time.perf_counter() - start
        assert mutation.applied
        start = time.perf_counter()
        book.undo()
        undone = time.perf_counter() - start
        start = time.perf_counter()
        peer = openpyxl.load_workbook(io.BytesIO(data))
        for address, text in edits:
            peer["Data"][address] = int(text)
        theirs = time.perf_counter() - start
        print(f"{count} arrays: set_many of {count} cells {written:.3f}s, undo {undone:.3f}s; "
              f"openpyxl load + assign {theirs:.3f}s, {theirs / written:.2f}x our set_many")


if __name__ == "__main__":
    main()
