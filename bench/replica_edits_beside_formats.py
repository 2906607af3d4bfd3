#!/usr/bin/env python3
"""One-cell edits on a workbook of many cell formats, ours on a replica and on a plain workbook whose document is
built, beside the same edits on a workbook of a few formats: an edit writes its cell, and the catalog of formats it
must hold already holds them, so its cost must not grow with the formats the workbook has. pycrdt writing the same
cell entries into a document of the replica's state is printed beside. CPU milliseconds per edit, best of
CMX_BENCH_REPEATS (3 unless set).

Usage: bench/replica_edits_beside_formats.py [formats ...]   (default 10 1000 5000)"""
import os
import sys
import time

import cindermantle_xlsx as cx
import pycrdt

EDITS = 500


def styled_book(formats):
    book = cx.Workbook.new()
    for i in range(formats):
        book.set_style(0, f"A{i + 1}", fill_color=f"#{i * 7919 % 0xFFFFFF:06x}", bold=bool(i % 2))
    return book.save()


def per_edit(body):
    start = time.process_time()
    body()
    return (time.process_time() - start) / EDITS * 1e3


def edits(workbook):
    return per_edit(lambda: [workbook.set(0, "C1", str(i)) for i in range(EDITS)])


def main():
    repeats = int(os.environ.get("CMX_BENCH_REPEATS", "3"))
    for formats in [int(a) for a in sys.argv[1:]] or [10, 1000, 5000]:
        data = styled_book(formats)
        best = {"replica": float("inf"), "plain": float("inf"), "pycrdt": float("inf")}
        for _ in range(repeats):
            replica = cx.Workbook.open_collaborative(data, client_id=5)
            best["replica"] = min(best["replica"], edits(replica))
            plain = cx.Workbook.open(data)
            plain.state_as_update()
            best["plain"] = min(best["plain"], edits(plain))
            doc = pycrdt.Doc(client_id=9)
            doc.apply_update(replica.state_as_update())
            contents = doc.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["contents"]

            def write():
                for i in range(EDITS):
                    with doc.transaction():
                        contents["0:2"] = [0, [1, float(i)]]

            best["pycrdt"] = min(best["pycrdt"], per_edit(write))
        print(f"{formats} formats: replica {best['replica']:.3f} ms an edit, plain {best['plain']:.3f} ms; "
              f"pycrdt {best['pycrdt']:.3f} ms (pycrdt/replica {best['pycrdt'] / best['replica']:.2f})")


if __name__ == "__main__":
    main()
