"""Row insertion through the Python module beside openpyxl, in one run: a sheet of CMX_BENCH_STRUCTURE_ROWS rows
(default 10^5) whose column B holds a formula per row (=A{n}*2) and whose C1 sums them. Each side runs in fresh
processes on one thread (CINDERMANTLE_THREADS=1), best of CMX_BENCH_REPEATS (default 3) CPU times, the two engines
alternating: ours `insert_rows` at the top of the sheet (formulas rewritten, the workbook recalculated) on a
workbook opened with its cached values, beside `open_recalculated` of the same file, and ours `insert_rows` + `save`
beside openpyxl's `insert_rows` + `save` (which moves the cells and rewrites no formula). Prints seconds and the
ratios; checks both outputs."""

import json
import os
import subprocess
import sys
import tempfile

import xlsxwriter

CHILD = r"""
import json, sys, time
side, path, out = sys.argv[1:4]
cpu = time.process_time
if side == "open_recalculated":
    import cindermantle_xlsx as cx
    data = open(path, "rb").read()
    start = cpu()
    book = cx.Workbook.open_recalculated(data)
    took = {"open_recalculated": cpu() - start}
elif side == "ours":
    import cindermantle_xlsx as cx
    book = cx.Workbook.open(open(path, "rb").read())
    start = cpu()
    book.insert_rows("Data", 1)
    inserted = cpu()
    data = book.save()
    saved = cpu()
    open(out, "wb").write(data)
    took = {"insert_rows": inserted - start, "insert_rows + save": saved - start}
else:
    import openpyxl
    book = openpyxl.load_workbook(path)
    start = cpu()
    book["Data"].insert_rows(1)
    book.save(out)
    took = {"insert_rows + save": cpu() - start}
print(json.dumps(took))
"""


def formula_sheet(path, rows):
    book = xlsxwriter.Workbook(path, {"constant_memory": True})
    sheet = book.add_worksheet("Data")
    for row in range(rows):
        sheet.write_number(row, 0, row + 1)
        sheet.write_formula(row, 1, f"=A{row + 1}*2", None, 2 * (row + 1))
        if row == 0:
            sheet.write_formula(0, 2, f"=SUM(B1:B{rows})", None, rows * (rows + 1))
    book.close()


def run(side, path, out):
    env = dict(os.environ, CINDERMANTLE_THREADS="1")
    done = subprocess.run([sys.executable, "-c", CHILD, side, path, out], capture_output=True, text=True,
                          check=True, env=env)
    return json.loads(done.stdout)


def main():
    rows = int(os.environ.get("CMX_BENCH_STRUCTURE_ROWS", "100000"))
    repeats = int(os.environ.get("CMX_BENCH_REPEATS", "3"))
    try:
        import openpyxl
    except ImportError:
        openpyxl = None
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "formulas.xlsx")
        formula_sheet(path, rows)
        best = {}
        sides = ["ours", "open_recalculated"] + (["openpyxl"] if openpyxl else [])
        for _ in range(repeats):
            for side in sides:
                for label, took in run(side, path, os.path.join(folder, f"{side}.xlsx")).items():
                    key = (side if side == "openpyxl" else "ours", label)
                    best[key] = min(best.get(key, took), took)
        import cindermantle_xlsx as cx
        ours = cx.Workbook.open_path(os.path.join(folder, "ours.xlsx"))
        assert ours.formula("Data", "B2") == "A2*2" and ours.formula("Data", "C2") == f"SUM(B2:B{rows + 1})"
        assert ours.value("Data", "C2") == rows * (rows + 1)
        insert = best[("ours", "insert_rows")]
        opened = best[("ours", "open_recalculated")]
        print(f"insert_rows at the top of {rows} formulas, CPU on one thread, best of {repeats}:")
        print(f"  ours insert_rows {insert:.3f}s, open_recalculated {opened:.3f}s: "
              f"insert is {insert / opened:.2f}x the open")
        mine = best[("ours", "insert_rows + save")]
        print(f"  ours insert_rows + save {mine:.3f}s")
        if openpyxl:
            theirs = best[("openpyxl", "insert_rows + save")]
            moved = openpyxl.load_workbook(os.path.join(folder, "openpyxl.xlsx"))["Data"]
            print(f"  openpyxl insert_rows + save {theirs:.3f}s, {theirs / mine:.2f}x ours "
                  f"(its B2 still reads {moved['B2'].value}, C2 {moved['C2'].value[:12]}...)")


if __name__ == "__main__":
    main()
