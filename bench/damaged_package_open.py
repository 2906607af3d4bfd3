#!/usr/bin/env python3
"""Opening a large damaged package from its path, beside openpyxl and python-calamine.

The package is a one-sheet workbook beside a stored part of SIZE_MIB MiB of zeros (900 by default, written sparse
where the file system allows), damaged in one of these ways:

- "directory at start": the end record names the archive's first byte as where its directory starts;
- "directory entry": the last directory entry has lost its signature;
- "no end record": the file's last 22 bytes (its end record) are cut off;
- "too many entries": the directory lists 5,001 entries, more than a package may hold.

Each reader opens each file in a child process of its own, which reports how the open ended, its peak resident
memory (VmHWM, the interpreter and the reader's module included) and the CPU time of the open; the ratios are ours
over the peer's (of CPU time only where both took a millisecond or more). Our side is the installed cindermantle_xlsx
module (Workbook.open_path); openpyxl (load_workbook, read-only) and python-calamine (load_workbook) are what a
user would call instead. Each refuses every file; the question is what the refusal costs.

Usage: bench/damaged_package_open.py [--size-mib 900] [--only NAME ...] [--keep DIR]
"""
import argparse
import io
import json
import struct
import subprocess
import sys
import zipfile
import zlib
from scratch_folder import scratch_folder

CHILD = r"""
import json, sys, time
reader, path = sys.argv[1], sys.argv[2]
if reader == "ours":
    import cindermantle_xlsx as cx
    open_it = cx.Workbook.open_path
elif reader == "openpyxl":
    import openpyxl
    open_it = lambda path: openpyxl.load_workbook(path, read_only=True)
else:
    import python_calamine
    open_it = python_calamine.load_workbook
start_cpu, start = time.process_time(), time.perf_counter()  # the open alone, not the import
try:
    open_it(path)
    outcome = "opened"
except Exception as error:  # every refusal is an outcome here
    outcome = f"{type(error).__name__}: {str(error)[:70]}"
cpu, wall = time.process_time() - start_cpu, time.perf_counter() - start
peak = 0
with open("/proc/self/status") as status:
    for line in status:
        if line.startswith("VmHWM:"):
            peak = int(line.split()[1]) * 1024
print(json.dumps({"outcome": outcome, "cpu": cpu, "wall": wall, "peak": peak}))
"""

MIB = 1 << 20


def small_package(extra_entries=0):
    """A one-sheet workbook's parts, with `extra_entries` tiny parts more."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("[Content_Types].xml",
                         '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                         '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships'
                         '+xml"/><Default Extension="xml" ContentType="application/xml"/>'
                         '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-'
                         'officedocument.spreadsheetml.sheet.main+xml"/></Types>')
        archive.writestr("_rels/.rels",
                         '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                         '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
                         'relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>')
        archive.writestr("xl/workbook.xml",
                         '<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
                         'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>'
                         '<sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>')
        archive.writestr("xl/_rels/workbook.xml.rels",
                         '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                         '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
                         'relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>')
        archive.writestr("xl/worksheets/sheet1.xml",
                         '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>'
                         '<row r="1"><c r="A1"><v>7</v></c></row></sheetData></worksheet>')
        for index in range(extra_entries):
            archive.writestr(f"xl/extra/p{index}.xml", "<p/>")
    return out.getvalue()


def write_package(path, size, extra_entries=0):
    """The small package's entries, then a stored part of `size` zero bytes (a sparse run), then the directory.
    Returns where the directory starts."""
    source = zipfile.ZipFile(io.BytesIO(small_package(extra_entries)))
    raw = source.fp.getvalue()
    body_end = source.start_dir
    name = b"xl/media/blob.bin"
    crc = 0
    block = bytes(MIB)
    for _ in range(size // MIB):
        crc = zlib.crc32(block, crc)
    crc = zlib.crc32(bytes(size % MIB), crc)
    blob_at = body_end
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0x21, crc, size, size, len(name), 0) + name
    directory = raw[source.start_dir:len(raw) - 22]  # the small package's directory, no archive comment
    directory += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 0, 0, 0x21, crc, size, size, len(name),
                             0, 0, 0, 0, 0, blob_at) + name
    count = len(source.infolist()) + 1
    with open(path, "wb") as out:
        out.write(raw[:body_end])
        out.write(local)
        out.seek(size, 1)  # a hole the file system need not store
        directory_at = out.tell()
        out.write(directory)
        out.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(directory), directory_at, 0))
    return directory_at


def damage(path, how, directory_at):
    with open(path, "r+b") as file:
        file.seek(0, 2)
        end = file.tell()
        if how == "directory at start":
            file.seek(end - 6)
            file.write(struct.pack("<I", 0))
        elif how == "directory entry":
            file.seek(directory_at)
            directory = file.read(end - 22 - directory_at)
            file.seek(directory_at + directory.rfind(b"PK\x01\x02"))
            file.write(b"QK")
        elif how == "no end record":
            file.truncate(end - 22)


CASES = ["directory at start", "directory entry", "no end record", "too many entries"]


def measure(reader, path):
    done = subprocess.run([sys.executable, "-c", CHILD, reader, str(path)], capture_output=True, text=True,
                          check=False, timeout=900)
    if done.returncode != 0:
        return {"outcome": f"child failed: {done.stderr.strip()[-70:]}", "cpu": 0.0, "wall": 0.0, "peak": 0}
    return json.loads(done.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mib", type=int, default=900)
    parser.add_argument("--only", nargs="*", default=CASES)
    parser.add_argument("--keep")
    args = parser.parse_args()
    folder = scratch_folder(args.keep, prefix="damaged-package-")
    print(f"A {args.size_mib} MiB package, damaged; peak memory (MB), CPU time and wall time of the open (ms); "
          "ratio ours / peer")
    for case in args.only:
        path = folder / "damaged.xlsx"
        directory_at = write_package(path, args.size_mib * MIB, 5000 if case == "too many entries" else 0)
        damage(path, case, directory_at)
        results = {reader: measure(reader, path) for reader in ("ours", "openpyxl", "calamine")}
        ours = results["ours"]
        print(f"{case}:")
        for reader, result in results.items():
            ratio = ""
            if reader != "ours" and result["peak"]:
                ratio = f"  memory {ours['peak'] / result['peak']:.2f}x"
                if min(ours["cpu"], result["cpu"]) >= 1e-3:
                    ratio += f", CPU {ours['cpu'] / result['cpu']:.2f}x"
            print(f"  {reader:9} {result['peak'] / 1e6:8.1f} MB {result['cpu'] * 1e3:8.1f} ms CPU "
                  f"{result['wall'] * 1e3:8.1f} ms  {result['outcome']}{ratio}")
        path.unlink()
    if not args.keep:
        folder.rmdir()


if __name__ == "__main__":
    main()
