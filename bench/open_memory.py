#!/usr/bin/env python3
"""Peak memory of opening two small-on-disk workbooks that are large once read, beside openpyxl.

- "strings": a shared-string table of 10^6 one-character items (about 43 KB zipped), one cell naming item 0;
- "whitespace": a worksheet of 400 MiB of white space inside its sheetData (a few hundred KB zipped);
- "between": the same white space between the worksheet's own elements, before its sheetData;
- "media": a one-cell sheet beside a part of MEDIA_MIB of zeros in xl/media (about 0.5 MB zipped at 500 MiB),
  which no reader parses; ours is measured opening it and again through state_vector, validate_edits_json,
  set_style, undo and a save.

Each reader opens each file in a child process of its own and reports its peak resident memory (VmHWM), so
that one reader's memory is not counted against another. Our side is the installed cindermantle_xlsx module.

Usage: bench/open_memory.py [--strings 1000000] [--whitespace-mib 400] [--media-mib 500] [--keep DIR]
"""
import argparse
import json
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/package/2006/relationships"
OFFICE = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
CT = "application/vnd.openxmlformats-officedocument.spreadsheetml"


def write_package(path, sheet_xml, shared_strings_xml=None):
    overrides = (
        f'<Override PartName="/xl/workbook.xml" ContentType="{CT}.sheet.main+xml"/>'
        f'<Override PartName="/xl/worksheets/sheet1.xml" ContentType="{CT}.worksheet+xml"/>'
    )
    rels = f'<Relationship Id="rId1" Type="{OFFICE}/worksheet" Target="worksheets/sheet1.xml"/>'
    if shared_strings_xml is not None:
        overrides += f'<Override PartName="/xl/sharedStrings.xml" ContentType="{CT}.sharedStrings+xml"/>'
        rels += f'<Relationship Id="rId2" Type="{OFFICE}/sharedStrings" Target="sharedStrings.xml"/>'
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        z.writestr(
            "[Content_Types].xml",
            '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
            f'<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
            f'<Default Extension="xml" ContentType="application/xml"/>{overrides}</Types>',
        )
        z.writestr(
            "_rels/.rels",
            f'<Relationships xmlns="{REL}"><Relationship Id="rId1" Type="{OFFICE}/officeDocument" '
            'Target="xl/workbook.xml"/></Relationships>',
        )
        z.writestr(
            "xl/workbook.xml",
            f'<workbook xmlns="{MAIN}" xmlns:r="{OFFICE}"><sheets><sheet name="Data" sheetId="1" r:id="rId1"/>'
            "</sheets></workbook>",
        )
        z.writestr("xl/_rels/workbook.xml.rels", f'<Relationships xmlns="{REL}">{rels}</Relationships>')
        if shared_strings_xml is not None:
            z.writestr("xl/sharedStrings.xml", shared_strings_xml)
        z.writestr("xl/worksheets/sheet1.xml", sheet_xml)


def strings_workbook(path, count):
    items = "<si><t>a</t></si>" * count
    sst = f'<sst xmlns="{MAIN}" count="{count}" uniqueCount="{count}">{items}</sst>'
    sheet = f'<worksheet xmlns="{MAIN}"><sheetData><row r="1"><c r="A1" t="s"><v>0</v></c></row></sheetData></worksheet>'
    write_package(path, sheet, sst)


def whitespace_workbook(path, mib, between=False):
    pad = " " * (mib << 20)
    row = '<row r="1"><c r="A1"><v>1</v></c></row>'
    if between:
        sheet = f'<worksheet xmlns="{MAIN}"><dimension ref="A1"/>{pad}<sheetData>{row}</sheetData></worksheet>'
    else:
        sheet = f'<worksheet xmlns="{MAIN}"><sheetData>{pad}{row}</sheetData></worksheet>'
    write_package(path, sheet)


def media_workbook(path, mib):
    sheet = f'<worksheet xmlns="{MAIN}"><sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData></worksheet>'
    write_package(path, sheet)
    with zipfile.ZipFile(path, "a", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        with z.open("xl/media/image1.png", "w", force_zip64=True) as media:
            zeros = bytes(1 << 20)
            for _ in range(mib):
                media.write(zeros)


EDITS = """
import json
wb.state_vector()
target = {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": "A2"}}
wb.validate_edits_json(json.dumps({"expectVersion": wb.version(),
                                   "steps": [{"op": "setCellInputs", "target": target, "inputs": [["2"]]}]}))
wb.set_style(0, "A1", bold=True)
wb.undo()
wb.save()
"""

READERS = {
    "cindermantle_xlsx": """
import cindermantle_xlsx as cx
wb = cx.Workbook.open(open(PATH, "rb").read())
""",
    "cindermantle_xlsx, edits": """
import cindermantle_xlsx as cx
wb = cx.Workbook.open(open(PATH, "rb").read())
""" + EDITS,
    "openpyxl": """
import openpyxl
wb = openpyxl.load_workbook(PATH)
""",
}

CHILD = """
import json, sys, time
PATH = sys.argv[1]
start = time.perf_counter()
{body}
seconds = time.perf_counter() - start
peak = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM:"))
print(json.dumps({{"seconds": seconds, "peak_kib": peak}}))
"""


def run_child(source, path):
    """Runs a measuring child script on the file; its JSON answer, or the error that ended it."""
    proc = subprocess.run([sys.executable, "-c", source, str(path)], capture_output=True, text=True)
    if proc.returncode != 0:
        return {"error": proc.stderr.strip().splitlines()[-1] if proc.stderr.strip() else f"exit {proc.returncode}"}
    return json.loads(proc.stdout)


def measure(reader, path):
    return run_child(CHILD.format(body=READERS[reader]), path)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--strings", type=int, default=1_000_000)
    parser.add_argument("--whitespace-mib", type=int, default=400)
    parser.add_argument("--media-mib", type=int, default=500)
    parser.add_argument("--keep", type=Path)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        folder = args.keep or Path(scratch)
        folder.mkdir(parents=True, exist_ok=True)
        files = {"strings": folder / "strings.xlsx", "whitespace": folder / "whitespace.xlsx",
                 "between": folder / "between.xlsx"}
        strings_workbook(files["strings"], args.strings)
        whitespace_workbook(files["whitespace"], args.whitespace_mib)
        whitespace_workbook(files["between"], args.whitespace_mib, between=True)
        files["media"] = folder / "media.xlsx"
        media_workbook(files["media"], args.media_mib)
        for name, path in files.items():
            results = {reader: measure(reader, path) for reader in READERS if not reader.endswith("edits")}
            if name == "media":
                results["cindermantle_xlsx, edits"] = measure("cindermantle_xlsx, edits", path)
            ours, peer = results["cindermantle_xlsx"], results["openpyxl"]
            line = f"{name:<11} {path.stat().st_size / 1024:8.0f} KB on disk"
            for reader, result in results.items():
                if "error" in result:
                    line += f" | {reader}: {result['error']}"
                else:
                    line += f" | {reader}: {result['peak_kib'] / 1024:7.0f} MB peak, {result['seconds']:6.2f} s"
            if "peak_kib" in ours and "peak_kib" in peer:
                line += f" | ratio {ours['peak_kib'] / peer['peak_kib']:.2f}"
            print(line, flush=True)


if __name__ == "__main__":
    main()
