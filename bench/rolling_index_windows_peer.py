#!/usr/bin/env python3
"""Rolling windows written INDEX(r,n):INDEX(r,n+11) beside the same windows as plain ranges, ours beside
formualizer on the same generated files, in one run.

Each book (xlsxwriter, cached values 0) holds per row an x (A, the day) and a y (B, a measurement), a helper
position C (=ROW()-12, the window's first position in the columns) and one column D of twelve-row rolling windows
ending at the row, filled down from row 13:
- index: =SLOPE(INDEX($B$2:$B$N,ROW()-12):INDEX($B$2:$B$N,ROW()-1),INDEX($A$2:$A$N,ROW()-12):INDEX(...)), AVERAGE
  and SUM the same way over B;
- helper: the same windows with their positions read from C (INDEX($B$2:$B$N,C13):INDEX($B$2:$B$N,C13+11));
- plain: the same windows written as ranges, =SLOPE(B2:B13,A2:A13).
Each child opens a book and calculates it whole (ours open_recalculated; formualizer load_workbook_bytes then
evaluate_all), then edits one y four times (ours set; formualizer set_value then evaluate_all): an edit inside twelve
windows, outside the rest, on bench/edit_mixes_peer.py's machinery. The engines alternate (--runs rounds; ours once
per thread count, 1 and every core by default) and the best of each is compared: open wall and CPU seconds, the best
of the second to fourth edits. Ratios are formualizer's over ours: above 1 means we are faster. Each child reads back
sampled cells after its edits, which must agree between the engines.

Usage: bench/rolling_index_windows_peer.py [--rows 12000,48000] [--runs 3] [--threads 1,0] [--only slope.index,...]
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

SHEET = "Roll"
WIDTH = 12


def window(form, column, r, end):
    """The twelve rows of `column` ending at row r, in one of the three forms."""
    if form == "plain":
        return f"{column}{r - WIDTH + 1}:{column}{r}"
    whole = f"${column}$2:${column}${end}"
    if form == "helper":
        return f"INDEX({whole},C{r}):INDEX({whole},C{r}+{WIDTH - 1})"
    return f"INDEX({whole},ROW()-{WIDTH}):INDEX({whole},ROW()-1)"


def shape(fn, form):
    def formula(r, end):
        if fn == "SLOPE":
            return f"=SLOPE({window(form, 'B', r, end)},{window(form, 'A', r, end)})"
        return f"={fn}({window(form, 'B', r, end)})"
    return formula


SHAPES = {f"{fn.lower()}.{form}": shape(fn, form)
          for fn in ("SLOPE", "AVERAGE", "SUM") for form in ("index", "helper", "plain")}


def writer(name):
    formula = SHAPES[name]

    def write(path, rows, seed=5):
        rng = random.Random(seed)
        end = rows + 1
        wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
        ws = wb.add_worksheet(SHEET)
        for col, head in enumerate(["day", "y", "from", "window"]):
            ws.write_string(0, col, head)
        for r in range(2, end + 1):
            ws.write_number(r - 1, 0, r - 1)
            ws.write_number(r - 1, 1, round(100 + 0.05 * r + rng.gauss(0, 3), 3))
            ws.write_formula(r - 1, 2, f"=ROW()-{WIDTH}", None, 0)
            if r >= WIDTH + 1:
                ws.write_formula(r - 1, 3, formula(r, end), None, 0)
        wb.close()
        edited = [WIDTH + 1 + (rows * k) // 4 + 7 for k in range(4)]
        reads = sorted({WIDTH + 1, WIDTH + 2, rows // 3, rows // 2, end, *[e + d for e in edited for d in (0, 11)]})
        values = [55.5 + k for k in range(4)]
        return {"edits": [(SHEET, f"B{r}", v) for v, r in zip(values, edited)],
                "peer_edits": [(SHEET, r, 2, v) for v, r in zip(values, edited)],
                "reads": [(SHEET, f"D{r}") for r in reads], "peer_reads": [(SHEET, r, 4) for r in reads]}
    return write


def best(results, index):
    return min(r["open"][index] for r in results)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", default="12000,48000")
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
                    edit = edit_mixes_peer.best_edit(results, False)
                    line += f"{'':>14}{edit[0] * 1e3:>10.2f}{edit[1] * 1e3:>9.2f}"
                print(line, flush=True)


if __name__ == "__main__":
    main()
