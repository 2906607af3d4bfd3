#!/usr/bin/env python3
"""Peak memory of a one-cell edit and save of workbooks that are small on disk and large once read, beside
openpyxl loading, assigning and saving the same file.

- "strings": a shared-string table of STRINGS one-character items (about 744 KB zipped at 10^7), one cell naming
  item 0;
- "whitespace": a worksheet of WHITESPACE_MIB of white space inside its sheetData;
- "distinct": DISTINCT different shared strings, each named by a cell of column A (an analyst's column of labels).

Each side runs in a child process of its own, which reports its peak resident memory (VmHWM) after the open and
again after the edit and the save; each line prints both and the ratio of the save's peak to the open's. Ours edits
B1 to a number (the shared strings stay as read) and, in another child, to a new text (their part is rewritten).

Usage: bench/save_memory.py [--strings 10000000] [--whitespace-mib 400] [--distinct 1000000] [--keep DIR]
"""
import argparse
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from open_memory import MAIN, run_child, strings_workbook, whitespace_workbook, write_package  # noqa: E402


def distinct_workbook(path, count):
    items = "".join(f"<si><t>label {n}</t></si>" for n in range(count))
    sst = f'<sst xmlns="{MAIN}" count="{count}" uniqueCount="{count}">{items}</sst>'
    rows = "".join(f'<row r="{n + 1}"><c r="A{n + 1}" t="s"><v>{n}</v></c></row>' for n in range(count))
    write_package(path, f'<worksheet xmlns="{MAIN}"><sheetData>{rows}</sheetData></worksheet>', sst)


OURS_OPEN = """
import cindermantle_xlsx as cx
wb = cx.Workbook.open(open(PATH, "rb").read())
"""

# A number leaves the shared strings as read; a new text makes the save rewrite their part.
READERS = {
    "ours, number": (OURS_OPEN, """
wb.set("Data", "B1", "2")
saved = wb.save()
"""),
    "ours, text": (OURS_OPEN, """
wb.set("Data", "B1", "a new text")
saved = wb.save()
"""),
    "openpyxl, number": ("""
import openpyxl
wb = openpyxl.load_workbook(PATH)
""", """
import io
wb["Data"]["B1"] = 2
saved = io.BytesIO()
wb.save(saved)
"""),
}

CHILD = """
import json, sys, time
PATH = sys.argv[1]

def peak_kib():
    return next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM:"))

start = time.perf_counter()
{open}
opened = time.perf_counter()
open_peak = peak_kib()
{save}
saved_at = time.perf_counter()
print(json.dumps({{"open_s": opened - start, "save_s": saved_at - opened, "open_kib": open_peak,
                  "save_kib": peak_kib()}}))
"""


def measure(reader, path):
    opening, saving = READERS[reader]
    return run_child(CHILD.format(open=opening, save=saving), path)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--strings", type=int, default=10_000_000)
    parser.add_argument("--whitespace-mib", type=int, default=400)
    parser.add_argument("--distinct", type=int, default=1_000_000)
    parser.add_argument("--keep", type=Path)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        folder = args.keep or Path(scratch)
        folder.mkdir(parents=True, exist_ok=True)
        files = {"strings": folder / "save_strings.xlsx", "whitespace": folder / "save_whitespace.xlsx",
                 "distinct": folder / "save_distinct.xlsx"}
        strings_workbook(files["strings"], args.strings)
        whitespace_workbook(files["whitespace"], args.whitespace_mib)
        distinct_workbook(files["distinct"], args.distinct)
        for name, path in files.items():
            line = f"{name}: {path.stat().st_size / 1024:.0f} KB on disk"
            results = {}
            for reader in READERS:
                result = results[reader] = measure(reader, path)
                if "error" in result:
                    line += f"\n  {reader:<17} {result['error']}"
                    continue
                line += (f"\n  {reader:<17} open {result['open_kib'] / 1024:6.0f} MB, {result['open_s']:6.2f} s;"
                         f" edit + save {result['save_kib'] / 1024:6.0f} MB, {result['save_s']:6.2f} s"
                         f" (save peak / open peak {result['save_kib'] / result['open_kib']:.2f})")
            ours, peer = results["ours, number"], results["openpyxl, number"]
            if "save_kib" in ours and "save_kib" in peer:
                line += f"\n  our peak / openpyxl's (number edit) {ours['save_kib'] / peer['save_kib']:.2f}"
            print(line, flush=True)


if __name__ == "__main__":
    main()
