#!/usr/bin/env python3
"""A cycle over a range: n cells of column B each hold =SUM(B:B), so every one reads every other. Our module
(Workbook.open, then recalculate()) beside LibreOffice (soffice --headless converting the file with every formula
recalculated on load), on the same generated file in one run. Each side runs in a child process, ours under an
address-space guard; the table gives wall seconds and peak resident memory (our child's own VmHWM; for
LibreOffice the soffice process's, polled), and the ratios ours over LibreOffice's.

Usage: bench/cycle_ranges.py [--cells 10000,20000] [--guard-mib 4096] [--no-peer]
"""
import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import xlsxwriter

OURS = """
import json, sys, time
import cindermantle_xlsx as cx
data = open(sys.argv[1], "rb").read()
start = time.perf_counter()
wb = cx.Workbook.open(data)
result = wb.recalculate()
seconds = time.perf_counter() - start
with open("/proc/self/status") as status:
    peak = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM"))
print(json.dumps({"seconds": seconds, "peak": peak, "cycles": result.cycles, "b1": wb.value(0, "B1")}))
"""

RECALC_ALWAYS = """<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema">
<item oor:path="/org.openoffice.Office.Calc/Formula/Load"><prop oor:name="OOXMLRecalcMode" oor:op="fuse">
<value>0</value></prop></item>
</oor:items>
"""


def write_workbook(path, count):
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    ws = wb.add_worksheet("Sheet1")
    for row in range(count):
        ws.write_formula(row, 1, "=SUM(B:B)", None, 0)
    wb.close()


def guarded(limit):
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


def ours(path, guard):
    run = subprocess.run([sys.executable, "-c", OURS, str(path)], capture_output=True, text=True,
                         preexec_fn=guarded(guard), timeout=600)
    if run.returncode != 0:
        return {"failed": run.stderr.strip().splitlines()[-1:] or [str(run.returncode)]}
    return json.loads(run.stdout.strip().splitlines()[-1])


def peak_of(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM"))
    except (OSError, StopIteration):
        return 0


def libreoffice(path):
    soffice = shutil.which("soffice")
    if soffice is None:
        return {"failed": ["soffice not found"]}
    with tempfile.TemporaryDirectory() as out:
        profile = Path(out) / "profile"
        # Recalculate every formula on load, whoever wrote the file.
        (profile / "user").mkdir(parents=True)
        (profile / "user" / "registrymodifications.xcu").write_text(RECALC_ALWAYS)
        start = time.perf_counter()
        child = subprocess.Popen(
            [soffice, f"-env:UserInstallation=file://{profile}", "--headless", "--convert-to", "xlsx",
             "--outdir", str(Path(out) / "converted"), str(path)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        peak = 0
        while child.poll() is None:
            # The converting process is soffice.bin, started by the launcher
            # with the private profile on its command line.
            for pid in [child.pid] + with_argument(str(profile)):
                peak = max(peak, peak_of(pid))
            time.sleep(0.05)
        seconds = time.perf_counter() - start
        return {"seconds": seconds, "peak": peak}


def with_argument(text):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if text.encode() in f.read():
                    found.append(int(entry))
        except OSError:
            pass
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", default="10000,20000")
    parser.add_argument("--guard-mib", type=int, default=4096)
    parser.add_argument("--no-peer", action="store_true")
    args = parser.parse_args()
    guard = args.guard_mib << 20
    print(f"{'cells':>7} {'ours s':>8} {'ours MB':>8} {'LO s':>7} {'LO MB':>7} {'time x':>7} {'mem x':>6}")
    with tempfile.TemporaryDirectory() as tmp:
        for count in (int(c) for c in args.cells.split(",")):
            path = Path(tmp) / f"cycle{count}.xlsx"
            write_workbook(path, count)
            mine = ours(path, guard)
            if "failed" in mine:
                print(f"{count:>7} ours failed: {mine['failed']}")
                continue
            assert mine["cycles"] == count and mine["b1"] == 0, mine
            line = f"{count:>7} {mine['seconds']:>8.2f} {mine['peak'] / 1e6:>8.0f}"
            if not args.no_peer:
                peer = libreoffice(path)
                if "failed" in peer:
                    line += f"  LibreOffice failed: {peer['failed']}"
                else:
                    line += (f" {peer['seconds']:>7.2f} {peer['peak'] / 1e6:>7.0f}"
                             f" {mine['seconds'] / peer['seconds']:>7.2f} {mine['peak'] / max(peer['peak'], 1):>6.2f}")
            print(line, flush=True)


if __name__ == "__main__":
    main()
