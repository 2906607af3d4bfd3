#!/usr/bin/env python3
"""Windows filled down a column, ours beside formualizer on the same generated files, in one run.

Each book (xlsxwriter, cached values 0) holds per row a key A (one of 200 texts) and a value C, and one column of
formulas of one shape, filled down the rows:
- running windows from a fixed first row: =COUNTIF($A$2:A2,A2) (the occurrence number), =STDEV.S($C$2:C2), VAR.S,
  AVERAGE, SUM, COUNT, MAX and MIN the same way;
- windows to a fixed last row: =SUM(C2:$C$N), =MAX(C2:$C$N), =COUNTIF(A2:$A$N,A2), and SUM and AVERAGE of whole
  numbers (sum.end.whole, average.end.whole; the values C are otherwise numbers with three decimals);
- windows of 100 rows sliding a row apart: =AVERAGE(C2:C101), =COUNT(...), =SUM(...), =MAX(...).
Read cell by cell, each costs the square of its rows.

Each child opens a book and calculates it whole (ours open_recalculated; formualizer load_workbook_bytes then
evaluate_all), then edits one C or A cell four times (ours set; formualizer set_value then evaluate_all), on
bench/edit_mixes_peer.py's machinery. The engines alternate (--runs rounds; ours once per thread count, 1 and
every core by default) and the best of each is compared: open wall and CPU seconds, the best of the second to
fourth edits. Ratios are formualizer's over ours: above 1 means we are faster. Each child reads back sampled cells
after its edits, which must agree between the engines; ours also reports the cells the budget cut.

Usage: bench/running_windows_peer.py [--rows 20000,40000] [--runs 3] [--threads 1,0] [--only countif.run,...]
"""
import argparse
import random
import sys
from pathlib import Path

import xlsxwriter
from scratch_folder import scratch_folder

sys.path.insert(0, str(Path(__file__).resolve().parent))
import edit_mixes_peer  # noqa: E402
import formula_mix_peer  # noqa: E402

SHEET = "Windows"
KEYS = 200
WIDTH = 100


def shape(kind, fn, key_column=False, whole=False):
    """The formula of row r of `rows` rows (the last row N = rows + 1) for a window kind."""
    column = "A" if key_column else "C"
    extra = f",A{{r}}" if key_column else ""

    def formula(r, end):
        if kind == "run":
            window = f"${column}$2:{column}{r}"
        elif kind == "end":
            window = f"{column}{r}:${column}${end}"
        else:
            window = f"{column}{r}:{column}{r + WIDTH - 1}"
        return f"={fn}({window}{extra.format(r=r)})"
    return formula, key_column, whole


SHAPES = {
    "countif.run": shape("run", "COUNTIF", True),
    "stdev.run": shape("run", "STDEV.S"),
    "var.run": shape("run", "VAR.S"),
    "average.run": shape("run", "AVERAGE"),
    "sum.run": shape("run", "SUM"),
    "count.run": shape("run", "COUNT"),
    "max.run": shape("run", "MAX"),
    "min.run": shape("run", "MIN"),
    "sum.end": shape("end", "SUM"),
    "max.end": shape("end", "MAX"),
    "countif.end": shape("end", "COUNTIF", True),
    "sum.end.whole": shape("end", "SUM", whole=True),
    "average.end.whole": shape("end", "AVERAGE", whole=True),
    "average.slide": shape("slide", "AVERAGE"),
    "count.slide": shape("slide", "COUNT"),
    "sum.slide": shape("slide", "SUM"),
    "max.slide": shape("slide", "MAX"),
}


def writer(name):
    formula, key_column, whole = SHAPES[name]

    def write(path, rows, seed=11):
        rng = random.Random(seed)
        end = rows + 1
        wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
        ws = wb.add_worksheet(SHEET)
        for col, head in enumerate(["key", "", "value", "window"]):
            ws.write_string(0, col, head)
        for r in range(2, end + 1):
            ws.write_string(r - 1, 0, f"k{rng.randrange(KEYS)}")
            ws.write_number(r - 1, 2, rng.randrange(1, 500) if whole else round(rng.gauss(100, 15), 3))
            ws.write_formula(r - 1, 3, formula(r, end), None, 0)
        wb.close()
        edited = [2 + (rows * k) // 4 + 7 for k in range(4)]
        reads = sorted({2, 3, rows // 3, rows // 2, end - WIDTH, end, *edited})
        if key_column:
            edits = [(SHEET, f"A{r}", f"k{k}") for k, r in enumerate(edited)]
            peer_edits = [(SHEET, r, 1, f"k{k}") for k, r in enumerate(edited)]
        else:
            # Whole numbers stay whole: a fraction among them sums in order again.
            values = [55.0 + k if whole else 55.5 + k for k in range(4)]
            edits = [(SHEET, f"C{r}", v) for v, r in zip(values, edited)]
            peer_edits = [(SHEET, r, 3, v) for v, r in zip(values, edited)]
        return {"edits": edits, "peer_edits": peer_edits, "reads": [(SHEET, f"D{r}") for r in reads],
                "peer_reads": [(SHEET, r, 4) for r in reads]}
    return write


def best(results, index):
    return min(r["open"][index] for r in results)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", default="20000,40000")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--threads", default="1,0", help="our thread counts, comma separated (0: every core)")
    parser.add_argument("--only", default=",".join(SHAPES))
    args = parser.parse_args()
    folder = scratch_folder()
    counts = [t for t in args.threads.split(",") if t]
    print(f"{'shape':<15}{'rows':>7} {'engine':<12}{'open s':>8}{'cpu':>8}{'wall×':>7}{'cpu×':>7}"
          f"{'edit ms':>10}{'cpu':>9}{'wall×':>7}{'cpu×':>7}  values", flush=True)
    for name in args.only.split(","):
        for rows in (int(n) for n in args.rows.split(",")):
            path = folder / f"{name}-{rows}.xlsx"
            plan = writer(name)(path, rows)
            ours, peer = formula_mix_peer.alternate(edit_mixes_peer.OURS, edit_mixes_peer.PEER, path, plan,
                                                    counts, args.runs)
            head = f"{name:<15}{rows:>7} "
            if peer:
                peer_edit = edit_mixes_peer.best_edit(peer, False)
                print(f"{head}{'formualizer':<12}{best(peer, 0):>8.3f}{best(peer, 1):>8.2f}{'':>14}"
                      f"{peer_edit[0] * 1e3:>10.2f}{peer_edit[1] * 1e3:>9.2f}", flush=True)
            for t in counts:
                results = ours[t]
                line = (f"{head}{'ours ' + (t if t != '0' else 'all'):<12}{best(results, 0):>8.3f}"
                        f"{best(results, 1):>8.2f}")
                if peer:
                    line += (f"{best(peer, 0) / best(results, 0):>7.2f}{best(peer, 1) / best(results, 1):>7.2f}"
                             + edit_mixes_peer.edit_columns(results, peer, peer_edit))
                else:
                    limited = max(r["limited"] for r in results)
                    line += f"  limited {limited}" if limited else ""
                print(line, flush=True)


if __name__ == "__main__":
    main()
