#!/usr/bin/env python3
"""Formulas that form their references while evaluated, beside formualizer, on the same generated file in one run:
a column of =INDIRECT("A"&ROW())*2, a column of =SUM(OFFSET($A$1,ROW()-1,0,1,1))*2, and the INDIRECT column with a
total under it that reads itself (=SUM(INDIRECT("B1:B"&ROW())), a cycle) and a cell reading that total. For each,
a full calculation (ours Workbook.open_recalculated, formualizer load_workbook_bytes then evaluate_all) and one edit
of A1 (ours Workbook.set, formualizer set_value then evaluate_all), in process seconds; the speed columns are
formualizer's time over ours (above 1: ours is faster). The column's last value is checked on both sides.

Usage: bench/formed_refs_peer.py [--rows 1000,10000,100000]
"""
import argparse
import io
import time

import formualizer
import xlsxwriter

import cindermantle_xlsx as cx

SHAPES = {
    "INDIRECT per row": '=INDIRECT("A"&ROW())*2',
    "OFFSET per row": "=SUM(OFFSET($A$1,ROW()-1,0,1,1))*2",
    "INDIRECT with a total reading itself": '=INDIRECT("A"&ROW())*2',
}


def workbook(rows, shape):
    out = io.BytesIO()
    book = xlsxwriter.Workbook(out, {"in_memory": True})
    sheet = book.add_worksheet("Sheet1")
    formula = SHAPES[shape]
    for r in range(rows):
        sheet.write_number(r, 0, r + 1)
        sheet.write_formula(r, 1, formula)
    if shape.startswith("INDIRECT with a total"):
        sheet.write_formula(rows, 1, '=SUM(INDIRECT("B1:B"&ROW()))')
        sheet.write_formula(0, 2, f"=B{rows + 1}+1")
    book.close()
    return out.getvalue()


def timed(fn):
    start = time.process_time()
    result = fn()
    return time.process_time() - start, result


def ours(data, rows):
    full, book = timed(lambda: cx.Workbook.open_recalculated(data))
    assert book.value(0, f"B{rows}") == 2 * rows
    edit, _ = timed(lambda: book.set(0, "A1", "5"))
    assert book.value(0, "B1") == 10
    return full, edit


def peer(data, rows):
    def load():
        book = formualizer.load_workbook_bytes(data)
        book.evaluate_all()
        return book

    full, book = timed(load)
    assert book.get_value("Sheet1", rows, 2) == 2 * rows

    def edit():
        book.set_value("Sheet1", 1, 1, 5)
        book.evaluate_all()

    changed, _ = timed(edit)
    assert book.get_value("Sheet1", 1, 2) == 10
    return full, changed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", default="1000,10000,100000")
    args = parser.parse_args()
    print(f"{'shape':38} {'rows':>7} {'ours s':>9} {'peer s':>9} {'speed':>7} {'ours edit':>10} {'peer edit':>10} {'speed':>7}")
    for shape in SHAPES:
        for rows in (int(n) for n in args.rows.split(",")):
            data = workbook(rows, shape)
            full, edit = ours(data, rows)
            peer_full, peer_edit = peer(data, rows)
            print(f"{shape:38} {rows:>7} {full:>9.4f} {peer_full:>9.4f} {peer_full / full:>6.2f}x "
                  f"{edit:>10.5f} {peer_edit:>10.5f} {peer_edit / edit:>6.2f}x", flush=True)


if __name__ == "__main__":
    main()
