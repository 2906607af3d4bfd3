#!/usr/bin/env python3
"""What describing charts costs the exports: a workbook of --charts column, line and pie charts (four series of
--points points each, drawn from a sheet of data), exported to the structured document and to Markdown through the
module, beside openpyxl loading the same file (which reads every chart part into its chart objects) in the same
run. Each figure is the best of --repeat runs in CPU seconds of this process (the machine may be shared); the last
column is the peer's time over ours.

With --baseline DIR (a folder holding another build's cindermantle_xlsx package), the same exports of that build run
in a child process on the same file, and the ratio of this build's time over the baseline's is printed too.

Usage: bench/export_charts.py [--charts 60] [--points 200] [--repeat 5] [--baseline DIR]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import xlsxwriter

FULL = json.dumps({"maxCells": 1000000, "maxBytes": 16777216})
MD = json.dumps({"maxBytes": 16777216})


def generate(path, charts, points):
    book = xlsxwriter.Workbook(path)
    data = book.add_worksheet("Data")
    for row in range(points):
        data.write_string(row, 0, f"Region {row}")
        for col in range(1, 5):
            data.write_number(row, col, (row * 7 + col * 13) % 97)
    report = book.add_worksheet("Report")
    for k in range(charts):
        chart = book.add_chart({"type": ["column", "line", "pie"][k % 3]})
        for col in range(1, 5):
            letter = "ABCDE"[col]
            chart.add_series({"name": f"Series {col}", "categories": f"=Data!$A$1:$A${points}",
                              "values": f"=Data!${letter}$1:${letter}${points}"})
        chart.set_title({"name": f"Chart {k}"})
        report.insert_chart(k * 16, 0, chart)
    book.close()


def best_cpu(run, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.process_time()
        run()
        best = min(best, time.process_time() - start)
    return best


def ours(path, repeat):
    import cindermantle_xlsx as cx

    data = Path(path).read_bytes()
    return {"structured": best_cpu(lambda: cx.export_xlsx_structured_json(data, FULL), repeat),
            "markdown": best_cpu(lambda: cx.export_xlsx_markdown_json(data, FULL, MD), repeat)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--charts", type=int, default=60)
    parser.add_argument("--points", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--baseline")
    parser.add_argument("--ours-only", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.ours_only:
        print(json.dumps(ours(args.ours_only, args.repeat)))
        return
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "charts.xlsx")
        generate(path, args.charts, args.points)
        import openpyxl

        peer = best_cpu(lambda: openpyxl.load_workbook(path), args.repeat)
        mine = ours(path, args.repeat)
        baseline = None
        if args.baseline:
            env = dict(os.environ, PYTHONPATH=args.baseline)
            out = subprocess.run([sys.executable, __file__, "--ours-only", path, "--repeat", str(args.repeat)],
                                 env=env, capture_output=True, text=True, check=True)
            baseline = json.loads(out.stdout)
        print(f"{args.charts} charts of 4 series x {args.points} points; CPU seconds, best of {args.repeat}")
        print(f"{'export':<12}{'ours':>10}{'openpyxl load':>16}{'openpyxl/ours':>15}"
              + (f"{'baseline':>10}{'ours/baseline':>15}" if baseline else ""))
        for name, seconds in mine.items():
            line = f"{name:<12}{seconds:>10.4f}{peer:>16.4f}{peer / seconds:>15.2f}"
            if baseline:
                line += f"{baseline[name]:>10.4f}{seconds / baseline[name]:>15.2f}"
            print(line)


if __name__ == "__main__":
    main()
