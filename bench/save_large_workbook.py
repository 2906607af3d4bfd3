#!/usr/bin/env python3
"""Saving a large workbook back into its own package: unchanged, and after one cell edit, beside openpyxl's
load-and-save of the same file in the same run.

The workbook is generated here with xlsxwriter: one sheet of numbers and shared-string texts whose worksheet part
holds about --mb megabytes of XML (50 by default), then a small second sheet. Our side is the test-only driver
source_save from $CMX_BUILD_DIR (default build/release), run as a process that opens the file, saves it back
into its source (unchanged, or after setting A1 of the big sheet) and writes the archive; it reports the seconds
of the save itself, and the wall time covers opening too. openpyxl can only load and save the whole workbook, so
its figure is compared with our wall time. Each side takes the best of --rounds rounds. Ratios are peer time /
our time.

A last row weighs the deflater: the parts our one-edit save deflated afresh (those not copied from the source),
their compressed size beside zlib's level 6 on the same bytes, and the time zlib's level 6 takes on them. A save
deflating with zlib would take less than our time plus that time (ours already holds our own deflating), so
openpyxl's ratio against that sum is a floor for the ratio such a save would have.

First, a one-cell edit's save beside our open of the same file, at 10^4, 10^5 and 10^6 numbers (10 columns), in
this process through the installed module, with openpyxl's save of the same edit (its load not counted) in the same
run: wall and CPU seconds (the best of --rounds), on every core and on one (CINDERMANTLE_THREADS=1), and for ours the
serial seconds, the calling thread's CPU: the work no other thread shares, which bounds the wall time from below on
free cores. Ratios: our save / our open, and openpyxl's save / ours. The machine may be shared: the CPU seconds say
what the work costs, the serial ones how long it must take on any number of cores.

Usage: bench/save_large_workbook.py [--mb 50] [--rounds 2] [--cells 10000,100000,1000000]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
import warnings
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("CMX_BUILD_DIR", ROOT / "build" / "release"))
if not BUILD.is_absolute():
    BUILD = ROOT / BUILD
TOOL = BUILD / "tests" / "cpp" / "writer" / "source_save"
COLS = 10
# About this many bytes of worksheet XML per row of COLS cells, half numbers, half texts.
ROW_BYTES = 450


def generate(path, megabytes):
    import xlsxwriter
    rows = megabytes * 1_000_000 // ROW_BYTES
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    ws = wb.add_worksheet("Data")
    for row in range(rows):
        for col in range(COLS):
            if col % 2 == 0:
                ws.write_number(row, col, row * 1.5 + col)
            else:
                ws.write_string(row, col, f"item {(row * COLS + col) % 20000}")
    other = wb.add_worksheet("Notes")
    other.write_string(0, 0, "kept as it was")
    wb.close()
    with zipfile.ZipFile(path) as archive:
        xml_bytes = archive.getinfo("xl/worksheets/sheet1.xml").file_size
    return rows * COLS, xml_bytes


def ours(source, target, flags, rounds):
    best_wall, best_save = float("inf"), float("inf")
    for _ in range(rounds):
        started = time.perf_counter()
        run = subprocess.run([str(TOOL), "--time", *flags, str(source), str(target)], capture_output=True)
        wall = time.perf_counter() - started
        if run.returncode != 0:
            sys.exit(run.stderr.decode(errors="replace"))
        answer = json.loads(run.stdout)
        if not answer["ok"]:
            sys.exit(f"our save refused the workbook: {answer['error']}")
        best_wall, best_save = min(best_wall, wall), min(best_save, answer["seconds"])
    return best_wall, best_save


def with_openpyxl(source, target, edit, rounds):
    import openpyxl
    best = float("inf")
    for _ in range(rounds):
        started = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            wb = openpyxl.load_workbook(source)
        if edit:
            wb["Data"]["A1"] = 4242
        wb.save(target)
        best = min(best, time.perf_counter() - started)
    return best


def numbers_workbook(path, cells):
    import xlsxwriter
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    ws = wb.add_worksheet("Data")
    for row in range(cells // COLS):
        for col in range(COLS):
            ws.write_number(row, col, row * 1.5 + col)
    wb.close()
    with zipfile.ZipFile(path) as archive:
        return archive.getinfo("xl/worksheets/sheet1.xml").file_size


def best_of(rounds, run):
    """The least wall, CPU and calling thread's CPU seconds of `run` over the rounds."""
    wall = cpu = caller = float("inf")
    for _ in range(rounds):
        started, started_cpu, started_caller = time.perf_counter(), time.process_time(), time.thread_time()
        run()
        wall = min(wall, time.perf_counter() - started)
        cpu = min(cpu, time.process_time() - started_cpu)
        caller = min(caller, time.thread_time() - started_caller)
    return wall, cpu, caller


def one_edit_by_size(sizes, rounds):
    import cindermantle_xlsx as cx
    import openpyxl
    print("one-cell edit: our save beside our open, and openpyxl's save of the same edit (load not counted)")
    print("(serial: the calling thread's CPU, the part no other thread takes: on a loaded machine the closest figure "
          "to the wall time on free cores)")
    print(f"{'cells':>9} {'XML MB':>7} {'threads':>7} | {'open':>20} | {'save':>20} | {'save/open':>20} | "
          f"{'openpyxl save':>13} | {'openpyxl/ours':>13}")
    print(f"{'':>9} {'':>7} {'':>7} | {'wall   cpu serial':>20} | {'wall   cpu serial':>20} | "
          f"{'wall   cpu serial':>20} | {'wall   cpu':>13} | {'wall   cpu':>13}")
    with tempfile.TemporaryDirectory() as tmp:
        for cells in sizes:
            source = Path(tmp) / f"numbers{cells}.xlsx"
            xml_bytes = numbers_workbook(source, cells)
            data = source.read_bytes()
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                peer = openpyxl.load_workbook(source)
            peer["Data"]["A1"] = 4242
            peer_wall, peer_cpu, _ = best_of(rounds, lambda: peer.save(Path(tmp) / "peer.xlsx"))
            for threads in (None, "1"):
                if threads is None:
                    os.environ.pop("CINDERMANTLE_THREADS", None)
                else:
                    os.environ["CINDERMANTLE_THREADS"] = threads
                open_wall, open_cpu, open_serial = best_of(rounds, lambda: cx.Workbook.open(data))
                book = cx.Workbook.open(data)
                book.set("Data", "A1", "4242")
                save_wall, save_cpu, save_serial = best_of(rounds, book.save)
                label = threads or str(os.cpu_count())
                print(f"{cells:>9,} {xml_bytes / 1e6:>7.1f} {label:>7} | {open_wall:>6.3f} {open_cpu:>6.3f} "
                      f"{open_serial:>6.3f} | {save_wall:>6.3f} {save_cpu:>6.3f} {save_serial:>6.3f} | "
                      f"{save_wall / open_wall:>5.1f}x {save_cpu / open_cpu:>5.1f}x {save_serial / open_serial:>5.1f}x | "
                      f"{peer_wall:>6.3f} {peer_cpu:>6.3f} | {peer_wall / save_wall:>6.1f}x {peer_cpu / save_cpu:>5.1f}x")
            os.environ.pop("CINDERMANTLE_THREADS", None)


def deflate_row(source, saved):
    """Sizes of the parts `saved` deflated afresh, ours against zlib level 6, and zlib's seconds on them."""
    import zlib
    with zipfile.ZipFile(source) as before:
        was = {i.filename: (i.CRC, i.compress_size) for i in before.infolist()}
    ours = theirs = plain = 0
    seconds = 0.0
    with zipfile.ZipFile(saved) as after:
        for info in after.infolist():
            if info.compress_type != zipfile.ZIP_DEFLATED or was.get(info.filename) == (info.CRC, info.compress_size):
                continue
            data = after.read(info)
            started = time.perf_counter()
            packer = zlib.compressobj(6, zlib.DEFLATED, -15)
            size = len(packer.compress(data)) + len(packer.flush())
            seconds += time.perf_counter() - started
            ours += info.compress_size
            theirs += size
            plain += len(data)
    return ours, theirs, plain, seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mb", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--cells", default="10000,100000,1000000")
    args = parser.parse_args()
    one_edit_by_size([int(n) for n in args.cells.split(",") if n], args.rounds)
    if not TOOL.exists():
        sys.exit(f"source_save not built at {TOOL}")
    with tempfile.TemporaryDirectory() as tmp:
        source, target = Path(tmp) / "source.xlsx", Path(tmp) / "saved.xlsx"
        cells, xml_bytes = generate(source, args.mb)
        print(f"workbook: {cells:,} cells, worksheet XML {xml_bytes / 1e6:.1f} MB, file {source.stat().st_size / 1e6:.1f} MB")
        for label, flags, edit in (("unchanged", [], False), ("one edit", ["--set-a1"], True)):
            wall, save = ours(source, target, flags, args.rounds)
            peer = with_openpyxl(source, target, edit, args.rounds)
            print(f"{label:9}  ours: open+save {wall:7.3f} s (save {save:6.3f} s)   openpyxl load+save {peer:7.2f} s   "
                  f"ratio {peer / wall:6.1f}x (save alone {peer / save:7.1f}x)")
        # The loop's last row is the one-edit save; openpyxl wrote over its output, so ours is saved again.
        mine = Path(tmp) / "ours.xlsx"
        ours(source, mine, ["--set-a1"], 1)
        packed, zlib6, plain, zlib_seconds = deflate_row(source, mine)
        if plain:
            print(f"deflate    parts written afresh: {plain / 1e6:.1f} MB -> ours {packed / 1e6:.2f} MB, zlib level 6 "
                  f"{zlib6 / 1e6:.2f} MB (size {packed / zlib6:.3f} of zlib's); zlib level 6 alone takes {zlib_seconds:.3f} s "
                  f"on them: openpyxl ratio of a save with it at least {peer / (wall + zlib_seconds):.1f}x "
                  f"(save alone {peer / (save + zlib_seconds):.1f}x)")


if __name__ == "__main__":
    main()
