"""Saving after an edit of a cell whose tag carries many attributes the engine does not model (all kept), beside
openpyxl loading, assigning and saving the same file (it drops them); prints seconds and the peer's time over
ours for 16,000, 64,000 and 200,000 attributes (CMX_BENCH_WIDE_TAGS, comma-separated)."""

import io
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))

import cindermantle_xlsx as cx  # noqa: E402
from test_save_wide_cell_tag import wide_tag_book  # noqa: E402

try:
    import openpyxl
except ImportError:  # the peer is optional where it is not installed
    openpyxl = None


def main():
    counts = [int(n) for n in os.environ.get("CMX_BENCH_WIDE_TAGS", "16000,64000,200000").split(",")]
    for count in counts:
        data = wide_tag_book(count)
        book = cx.Workbook.open(data)
        book.set("Data", "A1", "5")
        start = time.perf_counter()
        book.save()
        ours = time.perf_counter() - start
        line = f"{count} attributes ({len(data)} byte file): save after a one-cell edit {ours:.3f}s"
        if openpyxl is not None:
            start = time.perf_counter()
            peer = openpyxl.load_workbook(io.BytesIO(data))
            peer["Data"]["A1"] = 5
            peer.save(io.BytesIO())
            theirs = time.perf_counter() - start
            line += f"; openpyxl load + assign + save {theirs:.3f}s, {theirs / ours:.2f}x ours"
        print(line)


if __name__ == "__main__":
    main()
