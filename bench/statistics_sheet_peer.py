#!/usr/bin/env python3
"""A statistics sheet, ours beside formualizer on the same generated file, in one run.

The sheet (xlsxwriter, cached values 0) holds per row a group key B (one of 50) and a value C, and four formulas:
D a z-score =(C2-AVERAGE($C$2:$C$N))/STDEV.S($C$2:$C$N), E =LARGE($C$2:$C$N,k) with k the row's own, F a running
=MEDIAN($C$2:C2) and G a running =RANK(C2,$C$2:C2); beside them 50 group array formulas
{=MEDIAN(IF($B$2:$B$N=H2,$C$2:$C$N))}. Every formula reads the whole column or a window of it: read cell by cell,
the sheet costs the square of its rows.

Each child process opens the file and calculates it whole (ours open_recalculated; formualizer load_workbook_bytes
then evaluate_all), then edits one C cell four times in the same process (ours set; formualizer set_value then
evaluate_all), each edit reaching every z-score, LARGE and group median and the running windows below it. The open is
timed in that fresh process, with its peak resident memory just after it; the edit figure is the best of the second
to fourth. The engines alternate (--runs rounds; ours once per thread count given, 1 and every core by default) and
the best of each is compared; times are wall seconds with CPU seconds beside them (formualizer uses every core). Ratios
are formualizer's over ours: above 1 means we are faster or smaller. Each child reads back sampled cells after its
edits, which must agree between the engines; ours also reports the cells the budget cut.

With --whole the z-scores and LARGE read the whole column C:C instead, and the z-score's divisor goes round the
dispersion functions row by row (STDEV.S, VAR.S, VAR.P, STDEV, STDEV.P, DEVSQ, and MODE subtracted).

Usage: bench/statistics_sheet_peer.py [--rows 20000] [--runs 3] [--threads 1,0] [--whole]
"""
import argparse
import os
import random
import sys
from pathlib import Path

import xlsxwriter
from scratch_folder import scratch_folder

sys.path.insert(0, str(Path(__file__).resolve().parent))
import edit_mixes_peer  # noqa: E402
import formula_mix_peer  # noqa: E402

GROUPS = 50
SHEET = "Stats"


WHOLE_STATISTICS = ["(C{r}-AVERAGE(C:C))/STDEV.S(C:C)", "(C{r}-AVERAGE(C:C))/VAR.S(C:C)",
                    "(C{r}-AVERAGE(C:C))/VAR.P(C:C)", "(C{r}-AVERAGE(C:C))/STDEV(C:C)",
                    "(C{r}-AVERAGE(C:C))/STDEV.P(C:C)", "(C{r}-AVERAGE(C:C))/DEVSQ(C:C)", "C{r}-MODE(C:C)"]


def write_sheet(path, rows, seed=7, whole=False):
    """The statistics sheet of `rows` data rows; the plan of its edits and reads."""
    rng = random.Random(seed)
    end = rows + 1
    column = "C:C" if whole else f"$C$2:$C${end}"
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    ws = wb.add_worksheet(SHEET)
    for col, head in enumerate(["", "group", "value", "z", "large", "running median", "running rank", "key",
                                "group median"]):
        ws.write_string(0, col, head)
    for r in range(2, end + 1):
        ws.write_string(r - 1, 1, f"g{rng.randrange(GROUPS)}")
        ws.write_number(r - 1, 2, round(rng.gauss(100, 15), 3))
        if whole:
            ws.write_formula(r - 1, 3, "=" + WHOLE_STATISTICS[r % len(WHOLE_STATISTICS)].format(r=r), None, 0)
        else:
            ws.write_formula(r - 1, 3, f"=(C{r}-AVERAGE({column}))/STDEV.S({column})", None, 0)
        ws.write_formula(r - 1, 4, f"=LARGE({column},{r - 1})", None, 0)
        ws.write_formula(r - 1, 5, f"=MEDIAN($C$2:C{r})", None, 0)
        ws.write_formula(r - 1, 6, f"=RANK(C{r},$C$2:C{r})", None, 0)
        if r - 2 < GROUPS:
            ws.write_string(r - 1, 7, f"g{r - 2}")
            ws.write_array_formula(r - 1, 8, r - 1, 8, f"{{=MEDIAN(IF($B$2:$B${end}=H{r},$C$2:$C${end}))}}", None, 0)
    wb.close()
    # The children of bench/edit_mixes_peer.py: four edits of one value each, then the reads.
    edited = [2 + (rows * k) // 4 + 7 for k in range(4)]
    reads = [(letter, r) for r in sorted({2, 3, rows // 2, end, *edited}) for letter in "DEFG"]
    reads += [("I", r) for r in range(2, 2 + min(GROUPS, rows), 7)]
    return {"edits": [(SHEET, f"C{r}", 55.5 + k) for k, r in enumerate(edited)],
            "peer_edits": [(SHEET, r, 3, 55.5 + k) for k, r in enumerate(edited)],
            "reads": [(SHEET, f"{letter}{r}") for letter, r in reads],
            "peer_reads": [(SHEET, r, ord(letter) - 64) for letter, r in reads]}


def best(results, index):
    return min(r["open"][index] for r in results)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=20_000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--threads", default="1,0", help="our thread counts, comma separated (0: every core)")
    parser.add_argument("--whole", action="store_true", help="z-scores and LARGE over C:C")
    args = parser.parse_args()
    folder = scratch_folder()
    path = folder / "statistics.xlsx"
    plan = write_sheet(path, args.rows, whole=args.whole)
    counts = [t for t in args.threads.split(",") if t]
    ours = {t: [] for t in counts}
    peer = []
    for _ in range(args.runs):
        for t in counts:
            env = {k: v for k, v in os.environ.items() if k != "CINDERMANTLE_THREADS"}
            if t != "0":
                env["CINDERMANTLE_THREADS"] = t
            ours[t].append(formula_mix_peer.run(edit_mixes_peer.OURS, path, plan, env))
        peer.append(formula_mix_peer.run(edit_mixes_peer.PEER, path, plan))
    print(f"statistics sheet{' over whole columns' if args.whole else ''}, {args.rows:,} rows, "
          f"{4 * args.rows + GROUPS:,} formulas")
    print(f"{'engine':<14}{'open s':>8}{'cpu':>8}{'MB':>6}{'wall×':>7}{'cpu×':>7}{'mem×':>6}"
          f"{'edit ms':>10}{'cpu':>9}{'wall×':>7}{'cpu×':>7}  values", flush=True)
    peer_rss = min(r["rss"] for r in peer)
    peer_edit = edit_mixes_peer.best_edit(peer, False)
    print(f"{'formualizer':<14}{best(peer, 0):>8.3f}{best(peer, 1):>8.2f}{peer_rss / 1024:>6.0f}{'':>20}"
          f"{peer_edit[0] * 1e3:>10.2f}{peer_edit[1] * 1e3:>9.2f}")
    for t in counts:
        results = ours[t]
        rss = min(r["rss"] for r in results)
        line = (f"{'ours, ' + (t if t != '0' else 'all') + ' thr':<14}{best(results, 0):>8.3f}{best(results, 1):>8.2f}"
                f"{rss / 1024:>6.0f}{best(peer, 0) / best(results, 0):>7.2f}{best(peer, 1) / best(results, 1):>7.2f}"
                f"{peer_rss / rss:>6.2f}")
        print(line + edit_mixes_peer.edit_columns(results, peer, peer_edit), flush=True)


if __name__ == "__main__":
    main()
