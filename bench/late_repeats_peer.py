#!/usr/bin/env python3
"""Calls over one fixed column that repeat only late in a formula shape's run, ours beside formualizer, in one run.

Each book (xlsxwriter, cached values 0) holds per row a group key B (one of 200 texts) and a value C over --rows rows,
and about --formulas formulas of one shape:
- cross tables filled row by row, each column's call naming its own header (row 1) beside the fixed column, with the
  row's weight J: =$J5*STDEV.S($C$2:$C$N,K$1) (stdev.cross), =$J5-MEDIAN($C$2:$C$N,K$1) (median.cross),
  =$J5*TRIMMEAN($C$2:$C$N,K$1) (trimmean.cross) and =$J5*SKEW($C$2:$C$N,K$1) (skew.cross), over as many columns
  as the suffix says. Row by row, the first row makes as many different calls as there are columns, and each call
  comes back only in the next row, that many calls later: one value per column is all the table needs;
- shapes whose every call is its own, which a check for repeats only costs: a running =COUNT($C$2:C5)
  (count.run) and =MEDIAN($C$2:C5) (median.run), and =LARGE($C$2:$C$N,A5) with each row's own k in A (large.own).

Each child opens a book and calculates it whole (ours open_recalculated; formualizer load_workbook_bytes then
evaluate_all), then edits one C cell four times, each edit reaching every formula of the shape (ours set;
formualizer set_value then evaluate_all), on bench/edit_mixes_peer.py's machinery. The engines alternate (--runs
rounds; ours on one thread by default) and the best of each is compared: open wall and CPU seconds, the best of the
second to fourth edits (--no-peer: ours alone, for a before and after of our own). Ratios are formualizer's over
ours: above 1 means we are faster. Each child reads back sampled cells after its edits, which must agree between the
engines; ours also reports the cells the budget cut. The tables are no wider than lets each column's call read the
20,000 values twice within a recalculation's budget of cells.

Usage: bench/late_repeats_peer.py [--rows 20000] [--formulas 20000] [--runs 3] [--threads 1] [--no-peer]
                                  [--only median.cross.199,count.run,...]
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
from running_windows_peer import best  # noqa: E402

SHEET = "Late"
GROUPS = 200
FIRST = 11  # the first column of a cross table, K (1-based)

CROSS = {
    "stdev": ("=$J{r}*STDEV.S($C$2:$C${end},{h}$1)", lambda c: 0.5 + c),
    "trimmean": ("=$J{r}*TRIMMEAN($C$2:$C${end},{h}$1)", lambda c: (c % 90 + 1) / 100),
    "median": ("=$J{r}-MEDIAN($C$2:$C${end},{h}$1)", lambda c: 100.0 + c),
    "skew": ("=$J{r}*SKEW($C$2:$C${end},{h}$1)", lambda c: 100.0 + c),
}

OWN = {
    "count.run": "=COUNT($C$2:C{r})",
    "median.run": "=MEDIAN($C$2:C{r})",
    "large.own": "=LARGE($C$2:$C${end},A{r})",
}

SHAPES = ["stdev.cross.101", "median.cross.199", "trimmean.cross.150", "skew.cross.245", "count.run", "median.run",
          "large.own"]


def write_data(ws, rows, rng):
    """The group keys B, the values C and each row's own k in A; the last row N."""
    end = rows + 1
    for r in range(2, end + 1):
        ws.write_number(r - 1, 0, (r * 7919) % rows + 1)
        ws.write_string(r - 1, 1, f"g{rng.randrange(GROUPS)}")
        ws.write_number(r - 1, 2, round(rng.gauss(100, 15), 3))
    return end


def write_book(name, path, rows, formulas, seed=5):
    """The book of one shape; the plan of its edits and reads (cells as (row, 1-based column))."""
    rng = random.Random(seed)
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": False})
    ws = wb.add_worksheet(SHEET)
    end = write_data(ws, rows, rng)
    if name in OWN:
        column = 4
        cells = []
        for r in range(2, min(formulas, rows) + 2):
            ws.write_formula(r - 1, column - 1, OWN[name].format(r=r, end=end), None, 0)
            cells.append((r, column))
    else:
        kind, _, width = name.split(".")
        width = int(width)
        text, header = CROSS[kind]
        height = max(formulas // width, 1)
        cells = []
        for c in range(width):
            value = header(c)
            if isinstance(value, str):
                ws.write_string(0, FIRST - 1 + c, value)
            else:
                ws.write_number(0, FIRST - 1 + c, value)
        for r in range(2, height + 2):
            ws.write_number(r - 1, FIRST - 2, 1 + (r % 9) / 8)
            for c in range(width):
                h = xlsxwriter.utility.xl_col_to_name(FIRST - 1 + c)
                ws.write_formula(r - 1, FIRST - 1 + c, text.format(r=r, end=end, h=h), None, 0)
                cells.append((r, FIRST + c))
    wb.close()
    edited = [2 + (rows * k) // 4 + 7 for k in range(4)]
    reads = cells[:: max(len(cells) // 24, 1)] + cells[-2:]
    return {"edits": [(SHEET, f"C{r}", 55.5 + k) for k, r in enumerate(edited)],
            "peer_edits": [(SHEET, r, 3, 55.5 + k) for k, r in enumerate(edited)],
            "reads": [(SHEET, f"{xlsxwriter.utility.xl_col_to_name(c - 1)}{r}") for r, c in reads],
            "peer_reads": [(SHEET, r, c) for r, c in reads]}, len(cells)


def measure(name, args, counts, folder):
    """One shape's book opened and edited by ours (per thread count) and, unless --no-peer, formualizer, in
    alternating fresh processes; a report line per engine."""
    path = folder / f"{name}.xlsx"
    plan, formulas = write_book(name, path, args.rows, args.formulas)
    if args.no_peer:
        ours = {t: [formula_mix_peer.run(edit_mixes_peer.OURS, path, plan, formula_mix_peer.our_env(t))
                    for _ in range(args.runs)] for t in counts}
        peer = []
    else:
        ours, peer = formula_mix_peer.alternate(edit_mixes_peer.OURS, edit_mixes_peer.PEER, path, plan, counts,
                                                args.runs)
    head = f"{name:<21}{formulas:>9} "
    lines = []
    if peer:
        peer_edit = edit_mixes_peer.best_edit(peer, False)
        lines.append(f"{head}{'formualizer':<12}{best(peer, 0):>8.3f}{best(peer, 1):>8.2f}{'':>14}"
                     f"{peer_edit[0] * 1e3:>10.2f}{peer_edit[1] * 1e3:>9.2f}")
    for t in counts:
        results = ours[t]
        line = f"{head}{'ours ' + (t if t != '0' else 'all'):<12}{best(results, 0):>8.3f}{best(results, 1):>8.2f}"
        if peer:
            line += (f"{best(peer, 0) / best(results, 0):>7.2f}{best(peer, 1) / best(results, 1):>7.2f}"
                     + edit_mixes_peer.edit_columns(results, peer, peer_edit))
        else:
            edit = edit_mixes_peer.best_edit(results, False)
            limited = max(r["limited"] for r in results)
            line += f"{'':>14}{edit[0] * 1e3:>10.2f}{edit[1] * 1e3:>9.2f}" + (f"  limited {limited}" if limited else "")
        lines.append(line)
    return lines


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=20_000, help="values in the fixed column")
    parser.add_argument("--formulas", type=int, default=20_000, help="formulas of each shape, about")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--threads", default="1", help="our thread counts, comma separated (0: every core)")
    parser.add_argument("--only", default=",".join(SHAPES))
    parser.add_argument("--no-peer", action="store_true", help="ours alone (for before/after comparisons)")
    args = parser.parse_args()
    print(f"{'shape':<21}{'formulas':>9} {'engine':<12}{'open s':>8}{'cpu':>8}{'wall×':>7}{'cpu×':>7}"
          f"{'edit ms':>10}{'cpu':>9}{'wall×':>7}{'cpu×':>7}  values", flush=True)
    folder = scratch_folder()
    for name in args.only.split(","):
        for line in measure(name, args, [t for t in args.threads.split(",") if t], folder):
            print(line, flush=True)


if __name__ == "__main__":
    main()
