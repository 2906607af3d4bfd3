#!/usr/bin/env python3
"""What drawing a chart's category labels costs as the categories grow: render_png of a column chart and of a line
chart over 12, 1,000 and 10,000 categories with long names ("Warehouse district k", wrapped, turned and
thinned as they need), and of the same charts with short names ("Wk"). Each figure is the best of --runs fresh
processes, each rendering --repeat times, in milliseconds per render. (At 100,000 categories a line or column chart
spends the render's drawing budget and is drawn as a placeholder.)

No peer renders a chart in-process (a headless office suite takes seconds per file to start), so the comparison is
across sizes and, with --baseline PATH, against another build's render_png on the same files in the same run (the
two interleaved, so both see the same load): the last column is this build's time over the baseline's.

Usage: bench/chart_label_cost.py [--tool build/release/tests/cpp/render/render_png] [--baseline OTHER_RENDER_PNG]
                                 [--sizes 12,1000,10000] [--runs 5] [--repeat 3]
"""
import argparse
import json
import subprocess
import tempfile
from pathlib import Path

import xlsxwriter

ROOT = Path(__file__).resolve().parents[1]


def workbook(path, kind, n, long_names):
    wb = xlsxwriter.Workbook(str(path))
    sheet = wb.add_worksheet("Report")
    data = wb.add_worksheet("Data")
    for k in range(n):
        data.write(k, 0, f"Warehouse district {k + 1}" if long_names else f"W{k + 1}")
        data.write(k, 1, 40 + (k * 29) % 70)
    chart = wb.add_chart({"type": kind})
    chart.add_series({"name": "Orders", "categories": f"=Data!$A$1:$A${n}", "values": f"=Data!$B$1:$B${n}"})
    sheet.insert_chart("A1", chart, {"x_scale": 1.3, "y_scale": 1.4})
    wb.close()


def best_ms(tool, xlsx, runs_out, repeat):
    out = subprocess.run([str(tool), str(xlsx), "0", "A1:L22", "1", str(xlsx.with_suffix(".png")), "--repeat",
                          str(repeat)], capture_output=True, text=True, check=True)
    answer = json.loads(out.stdout)
    assert answer["ok"], answer
    runs_out.append(answer["seconds"] * 1000)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", default=str(ROOT / "build" / "release" / "tests" / "cpp" / "render" / "render_png"))
    parser.add_argument("--baseline")
    parser.add_argument("--sizes", default="12,1000,10000")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    tools = [Path(args.tool)] + ([Path(args.baseline)] if args.baseline else [])
    header = f"{'chart':<28}" + "".join(f"{n:>12,}" for n in sizes)
    print(header + ("   (ms per render; second row: baseline; third: ratio)" if args.baseline else "   (ms per render)"))
    with tempfile.TemporaryDirectory() as tmp:
        for kind in ("column", "line"):
            for long_names in (True, False):
                label = f"{kind}, {'long' if long_names else 'short'} names"
                rows = [[] for _ in tools]
                for n in sizes:
                    xlsx = Path(tmp) / f"{kind}_{long_names}_{n}.xlsx"
                    workbook(xlsx, kind, n, long_names)
                    times = [[] for _ in tools]
                    for _ in range(args.runs):
                        for t, tool in enumerate(tools):  # interleaved, so both see the same load
                            best_ms(tool, xlsx, times[t], args.repeat)
                    for t in range(len(tools)):
                        rows[t].append(min(times[t]))
                print(f"{label:<28}" + "".join(f"{v:>12.2f}" for v in rows[0]))
                if args.baseline:
                    print(f"{'  baseline':<28}" + "".join(f"{v:>12.2f}" for v in rows[1]))
                    print(f"{'  ratio':<28}" + "".join(f"{a / b:>12.2f}" for a, b in zip(rows[0], rows[1])))


if __name__ == "__main__":
    main()
