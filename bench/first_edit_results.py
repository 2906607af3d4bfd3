"""Open + first `set` of a workbook with CMX_BENCH_FORMULAS formulas (default "100000,1000000"), each count in
a fresh process: B{n} = A{n}*2 over numbers in column A and C1 = SUM(B:B); the set writes A1, which every
recalculation path must reach C1 through. Two files per count: one whose results a spreadsheet calculated (every
formula has its result, no request for a full calculation on load), one a library wrote (results of 0 and
`fullCalcOnLoad`). The first must cost what an incremental edit costs; the second pays one full calculation.
Then the first file as our save leaves it after one edit (a note typed in E1, saved), which must cost what the
first does, and the same save asking for a full calculation on load, as saves did after any edit before they asked
only when a result was owed one. Each checks C1 after the edit (printed as "right" or "WRONG"). Prints seconds per
step and each file's total over the spreadsheet-saved one's."""

import io
import json
import os
import subprocess
import sys
import tempfile
import time
import zipfile

import cindermantle_xlsx as cx
import xlsxwriter

CHILD = r"""
import json, sys, time
import cindermantle_xlsx as cx
path, count = sys.argv[1], int(sys.argv[2])
start = time.perf_counter()
book = cx.Workbook.open_path(path)
opened = time.perf_counter()
book.set("Data", "A1", "10")
done = time.perf_counter()
right = book.value("Data", "C1") == 2.0 * (count + 9)
print(json.dumps({"open": opened - start, "set": done - opened, "right": right}))
"""


def write_sheet(path, count, calculated):
    book = xlsxwriter.Workbook(path, {"constant_memory": True})
    sheet = book.add_worksheet("Data")
    for row in range(count):
        sheet.write_number(row, 0, 1)
        sheet.write_formula(row, 1, f"=A{row + 1}*2", None, 2 if calculated else 0)
        if row == 0:
            sheet.write_formula(0, 2, "=SUM(B:B)", None, 2 * count if calculated else 0)
    book.close()
    if calculated:
        # As a spreadsheet saves it: results present and no full calculation asked for.
        with zipfile.ZipFile(path) as source:
            entries = [(info, source.read(info)) for info in source.infolist()]
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as target:
            for info, data in entries:
                if info.filename == "xl/workbook.xml":
                    data = data.replace(b' fullCalcOnLoad="1"', b"")
                target.writestr(info, data)
        with open(path, "wb") as f:
            f.write(out.getvalue())


def run(path, count):
    done = subprocess.run([sys.executable, "-c", CHILD, path, str(count)], capture_output=True, text=True,
                          check=True)
    return json.loads(done.stdout)


def save_after_edit(source, path, asking):
    """The workbook at `source` as our save leaves it after one edit; with `asking`, the request for a full
    calculation on load put back in."""
    book = cx.Workbook.open_path(source)
    book.set("Data", "E1", "a note")  # read by no formula
    data = book.save()
    if asking:
        with zipfile.ZipFile(io.BytesIO(data)) as archive:
            entries = [(info, archive.read(info)) for info in archive.infolist()]
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as target:
            for info, part in entries:
                if info.filename == "xl/workbook.xml":
                    part = part.replace(b"<calcPr", b'<calcPr fullCalcOnLoad="1"', 1)
                    if b"fullCalcOnLoad" not in part:
                        part = part.replace(b"</workbook>", b'<calcPr fullCalcOnLoad="1"/></workbook>')
                target.writestr(info, part)
        data = out.getvalue()
    with open(path, "wb") as f:
        f.write(data)


def main():
    counts = [int(c) for c in os.environ.get("CMX_BENCH_FORMULAS", "100000,1000000").split(",")]
    with tempfile.TemporaryDirectory() as folder:
        for count in counts:
            results = {}
            for calculated in (True, False):
                path = os.path.join(folder, f"f{count}_{int(calculated)}.xlsx")
                write_sheet(path, count, calculated)
                results["spreadsheet-saved" if calculated else "library-written"] = run(path, count)
                if calculated:
                    for label, asking in (("our save", False), ("our save asking a full calculation", True)):
                        ours = os.path.join(folder, f"f{count}_ours.xlsx")
                        save_after_edit(path, ours, asking)
                        results[label] = run(ours, count)
                        os.remove(ours)
                os.remove(path)
            base = results["spreadsheet-saved"]
            for label, r in results.items():
                print(f"{count} formulas, {label}: open {r['open']:.3f} s, first set {r['set']:.4f} s, "
                      f"total {r['open'] + r['set']:.3f} s, C1 {'right' if r['right'] else 'WRONG'}")
            for label, r in results.items():
                if r is not base:
                    ratio = (r["open"] + r["set"]) / (base["open"] + base["set"])
                    print(f"  {label} total over spreadsheet-saved: {ratio:.2f}x, first set "
                          f"{r['set'] / base['set']:.2f}x")


if __name__ == "__main__":
    main()
