"""Rows inserted over and over at the top of a plain workbook of CMX_BENCH_DOC_ROWS rows (default 20,000) of ten
numbers, each insert followed by `state_as_update`: the state's size and the CPU time of the insert and of the
insert with the encoding, per insert (CMX_BENCH_DOC_INSERTS, default 9), and at the end the size pycrdt re-encodes
the last state at (it writes a number that a 32-bit float holds in 5 bytes where we write 9; its structs and
deletions are ours).
Checks that every state stays within the 64 MiB collaboration limit."""

import os
import time

import cindermantle_xlsx as cx
import pycrdt

ROWS = int(os.environ.get("CMX_BENCH_DOC_ROWS", "20000"))
INSERTS = int(os.environ.get("CMX_BENCH_DOC_INSERTS", "9"))


def main():
    wb = cx.Workbook.new()
    sheet = wb.sheet_names[0]
    wb.set_values(sheet, "A1", [[r * 10 + c for c in range(10)] for r in range(ROWS)])
    state = wb.state_as_update()
    print(f"{ROWS * 10} cells: state {len(state) / 2**20:.2f} MiB")
    cpu = time.process_time
    for i in range(INSERTS):
        start = cpu()
        wb.insert_rows(sheet, 1, 1)
        inserted = cpu()
        state = wb.state_as_update()
        encoded = cpu()
        print(f"insert {i + 1}: state {len(state) / 2**20:.2f} MiB, insert {inserted - start:.2f} s, "
              f"with the encoding {encoded - start:.2f} s")
        assert len(state) <= cx.MAX_COLLABORATION_BYTES
    peer = pycrdt.Doc()
    peer.apply_update(state)
    print(f"pycrdt re-encodes the last state at {len(peer.get_update()) / 2**20:.2f} MiB")


if __name__ == "__main__":
    main()
