#!/usr/bin/env python3
"""What one render of a small range costs as the sheet grows: render_png of A1, of a 10×10 range at the top and of
one in the middle of sheets of 10^4, 10^5 and 10^6 cells (numbers, texts and formulas, ten columns wide), and of such
renders after a one-cell edit, on a sheet that states no default row height and on one that does (where every row
with a cell takes its own height, so that a render must know which rows an edit changed). A render should cost what
it shows, so each row of the table should stay flat as the sheet grows; the last column gives the time at the largest
sheet over the time at the smallest. The last row changes the first row's height at each call, which moves every row
below it: that one grows with the number of rows.

No peer renders a range of a workbook in-process (a headless office suite takes seconds per file to start), so the
comparison is across sizes. Each figure is the best of --repeat renders, in milliseconds.

Usage: bench/render_cost.py [--sizes 10000,100000,1000000] [--repeat 20]
"""
import argparse
import io
import itertools
import time
import zipfile

import cindermantle_xlsx as cx

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/package/2006/relationships"
OFFICE = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
CT = "application/vnd.openxmlformats-officedocument.spreadsheetml"
COLS = 10


def column(index):
    return chr(65 + index)


def cell(r, c):
    ref = f"{column(c)}{r + 1}"
    if c % 3 == 0:
        return f'<c r="{ref}"><v>{r * 7 + c}</v></c>'
    if c % 3 == 1:
        return f'<c r="{ref}" t="inlineStr"><is><t>row {r} text {c}</t></is></c>'
    return f'<c r="{ref}"><f>{column(c - 2)}{r + 1}*2</f><v>{(r * 7 + c - 2) * 2}</v></c>'


def package(cells, sheet_format=""):
    rows = cells // COLS
    body = "".join(f'<row r="{r + 1}">' + "".join(cell(r, c) for c in range(COLS)) + "</row>" for r in range(rows))
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml",
                   '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                   '<Default Extension="xml" ContentType="application/xml"/>'
                   f'<Override PartName="/xl/workbook.xml" ContentType="{CT}.sheet.main+xml"/>'
                   f'<Override PartName="/xl/worksheets/sheet1.xml" ContentType="{CT}.worksheet+xml"/></Types>')
        z.writestr("_rels/.rels", f'<Relationships xmlns="{REL}"><Relationship Id="rId1" Type="{OFFICE}/officeDocument" '
                                  'Target="xl/workbook.xml"/></Relationships>')
        z.writestr("xl/workbook.xml", f'<workbook xmlns="{MAIN}" xmlns:r="{OFFICE}"><sheets>'
                                      '<sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>')
        z.writestr("xl/_rels/workbook.xml.rels",
                   f'<Relationships xmlns="{REL}">'
                   f'<Relationship Id="rId1" Type="{OFFICE}/worksheet" Target="worksheets/sheet1.xml"/></Relationships>')
        z.writestr("xl/worksheets/sheet1.xml", f'<worksheet xmlns="{MAIN}">{sheet_format}<sheetData>{body}</sheetData></worksheet>')
    return out.getvalue()


def best_ms(call, repeat):
    call()
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times) * 1e3


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="10000,100000,1000000")
    parser.add_argument("--repeat", type=int, default=20)
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    renders = {}
    for size in sizes:
        wb = cx.Workbook.open(package(size))
        middle = size // COLS // 2
        counter = itertools.count()
        cases = {
            "A1": lambda: wb.render_png(0, range="A1"),
            "A1:J10": lambda: wb.render_png(0, range="A1:J10"),
            "10x10 in the middle": lambda: wb.render_png(0, range=f"A{middle}:J{middle + 9}"),
            "set A1, render A1": lambda: (wb.set(0, "A1", str(next(counter))), wb.render_png(0, range="A1")),
        }
        # A stated default height (as most writers give) lets every row with a cell take its own height.
        stated = cx.Workbook.open(package(size, '<sheetFormatPr defaultRowHeight="15"/>'))
        cases["set A1, render A1, stated default height"] = lambda: (stated.set(0, "A1", str(next(counter))),
                                                                     stated.render_png(0, range="A1"))
        cases["set A1, render the middle, stated"] = lambda: (stated.set(0, "A1", str(next(counter))),
                                                              stated.render_png(0, range=f"A{middle}:J{middle + 9}"))
        # A font that changes the first row's height moves every row below it.
        font_sizes = itertools.cycle([20, 11])
        cases["restyle A1's height, render A1, stated"] = lambda: (
            stated.set_style(0, "A1", font_size=next(font_sizes)), stated.render_png(0, range="A1"))
        for name, call in cases.items():
            renders.setdefault(name, {})[size] = best_ms(call, args.repeat)
    width = max(len(name) for name in renders) + 2
    print(f"{'render (ms)':<{width}}" + "".join(f"{s:>12,}" for s in sizes) + f"{'largest/smallest':>18}")
    for name, by_size in renders.items():
        ratio = by_size[sizes[-1]] / by_size[sizes[0]]
        print(f"{name:<{width}}" + "".join(f"{by_size[s]:>12.3f}" for s in sizes) + f"{ratio:>18.2f}")


if __name__ == "__main__":
    main()
