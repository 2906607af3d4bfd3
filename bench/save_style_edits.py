#!/usr/bin/env python3
"""Saving after style edits over many styled cells, beside openpyxl in the same run.

The workbook is generated here with openpyxl: --rows rows of 10 columns whose cells carry a few fonts the model
does not show whole (superscripts, double underlines, outlines, charsets), pattern fills and diagonal borders, so
that a style edit saves every edited cell's records over the source's markup. Our side opens the file, makes one
`set_style` (bold) and one `set_number_format` over the whole range and saves; openpyxl loads the file, sets the
same bold font and number format on every cell and saves. Each side takes the best of --rounds rounds; the ratio
is openpyxl's time / ours.

Usage: CMX_BUILD_DIR=build/release .venv/bin/python bench/save_style_edits.py [--rows 20000] [--rounds 2]
"""
import argparse
import copy
import io
import time
import warnings

import cindermantle_xlsx as cx
import openpyxl
from openpyxl.styles import Border, Font, PatternFill, Side

STYLES = [
    {"font": Font(name="Calibri", sz=11, vertAlign="superscript")},
    {"font": Font(name="Arial", sz=10, u="double")},
    {"font": Font(name="Arial", sz=12, outline=True, charset=204)},
    {"fill": PatternFill("gray0625", fgColor="FF00FF00", bgColor="FF0000FF")},
    {"border": Border(diagonal=Side("thin"), diagonalUp=True, left=Side("mediumDashed"))},
]


def source(rows):
    wb = openpyxl.Workbook()
    ws = wb.active
    for row in range(1, rows + 1):
        for col in range(1, 11):
            cell = ws.cell(row=row, column=col, value=row * col)
            for key, value in STYLES[(row + col) % len(STYLES)].items():
                setattr(cell, key, value)
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


def ours(data, rows):
    book = cx.Workbook.open(data)
    book.set_style(0, f"A1:J{rows}", bold=True)
    book.set_number_format(0, f"A1:J{rows}", "0.00")
    return book.save()


def peer(data, rows):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        wb = openpyxl.load_workbook(io.BytesIO(data))
    ws = wb.active
    for row in ws.iter_rows(min_row=1, max_row=rows, max_col=10):
        for cell in row:
            font = copy.copy(cell.font)
            font.b = True
            cell.font = font
            cell.number_format = "0.00"
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


def best(run, rounds):
    times = []
    for _ in range(rounds):
        started = time.perf_counter()
        run()
        times.append(time.perf_counter() - started)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()
    data = source(args.rows)
    cells = args.rows * 10
    ours_s = best(lambda: ours(data, args.rows), args.rounds)
    peer_s = best(lambda: peer(data, args.rows), args.rounds)
    print(f"{cells} styled cells: ours {ours_s:.3f} s, openpyxl {peer_s:.3f} s, ratio {peer_s / ours_s:.1f}")


if __name__ == "__main__":
    main()
