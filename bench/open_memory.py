#!/usr/bin/env python3
"""Peak memory of opening two small-on-disk workbooks that are large once read, beside openpyxl.

- "strings": a shared-string table of 10^6 one-character items (about 43 KB zipped), one cell naming item 0;
- "whitespace": a worksheet of 400 MiB of white space inside its sheetData (a few hundred KB zipped);
- "between": the same white space between the worksheet's own elements, before its sheetData;
- "sst-blank": a shared-string table of two items with SST_BLANK_MIB of white space between them, which no item holds;
- "styles-comments": a styles part with STYLES_COMMENTS_MIB of comments, half between its tables and half between
  the entries of its cellXfs; both are measured opening, and again through an edit and a save beside openpyxl
  loading, editing and saving: a new text beside the strings (written in its cell, so the part is kept as read), a
  bold cell for the styles (the part is rewritten, every comment kept);
- "media": a one-cell sheet beside a part of MEDIA_MIB of zeros in xl/media (about 0.5 MB zipped at 500 MiB),
  which no reader parses; ours is measured opening it and again through state_vector, validate_edits_json,
  set_style, undo and a save.

Each reader opens each file in a child process of its own and reports its peak resident memory (VmHWM), so
that one reader's memory is not counted against another. Our side is the installed cindermantle_xlsx module.

Usage: bench/open_memory.py [--strings 1000000] [--whitespace-mib 400] [--sst-blank-mib 300]
                            [--styles-comments-mib 200] [--media-mib 500] [--only NAME ...] [--keep DIR]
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


def write_package(path, sheet_xml, shared_strings_xml=None, styles_xml=None):
    overrides = (
        f'<Override PartName="/xl/workbook.xml" ContentType="{CT}.sheet.main+xml"/>'
        f'<Override PartName="/xl/worksheets/sheet1.xml" ContentType="{CT}.worksheet+xml"/>'
    )
    rels = f'<Relationship Id="rId1" Type="{OFFICE}/worksheet" Target="worksheets/sheet1.xml"/>'
    if shared_strings_xml is not None:
        overrides += f'<Override PartName="/xl/sharedStrings.xml" ContentType="{CT}.sharedStrings+xml"/>'
        rels += f'<Relationship Id="rId2" Type="{OFFICE}/sharedStrings" Target="sharedStrings.xml"/>'
    if styles_xml is not None:
        overrides += f'<Override PartName="/xl/styles.xml" ContentType="{CT}.styles+xml"/>'
        rels += f'<Relationship Id="rId3" Type="{OFFICE}/styles" Target="styles.xml"/>'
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
        if styles_xml is not None:
            z.writestr("xl/styles.xml", styles_xml)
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


def sst_blank_workbook(path, mib):
    pad = " " * (mib << 20)
    sst = f'<sst xmlns="{MAIN}" count="2" uniqueCount="2"><si><t>a</t></si>{pad}<si><t>b</t></si></sst>'
    sheet = (f'<worksheet xmlns="{MAIN}"><sheetData><row r="1"><c r="A1" t="s"><v>0</v></c>'
             '<c r="B1" t="s"><v>1</v></c></row></sheetData></worksheet>')
    write_package(path, sheet, sst)


def styles_comments_workbook(path, mib):
    comment = "<!--" + "c" * ((64 << 10) - 7) + "-->"
    half = comment * (mib * 8)
    styles = (
        f'<styleSheet xmlns="{MAIN}"><fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts>{half}'
        '<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/>'
        '</fill></fills><borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>'
        '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>'
        f'<cellXfs count="2"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>{half}'
        '<xf numFmtId="0" fontId="0" fillId="1" borderId="0" xfId="0" applyFill="1"/></cellXfs>'
        '<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles></styleSheet>'
    )
    sheet = (f'<worksheet xmlns="{MAIN}"><sheetData><row r="1"><c r="A1"><v>1</v></c><c r="B1" s="1"><v>2</v></c>'
             '</row></sheetData></worksheet>')
    write_package(path, sheet, styles_xml=styles)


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

# The edit before each save of a skipped-bytes file: a new text, a bold cell.
REWRITES = {
    "sst-blank": ('wb.set("Data", "C1", "a new text")', 'wb["Data"]["C1"] = "a new text"'),
    "styles-comments": ('wb.set_style("Data", "A1", bold=True)', 'wb["Data"]["A1"].font = openpyxl.styles.Font(bold=True)'),
}

SAVE_OURS = """
{edit}
saved = wb.save()
"""

SAVE_PEER = """
import io
{edit}
saved = io.BytesIO()
wb.save(saved)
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


def measure(reader, path, then=""):
    return run_child(CHILD.format(body=READERS[reader] + then), path)


def describe(results):
    line = ""
    for reader, result in results.items():
        if "error" in result:
            line += f" | {reader}: {result['error']}"
        else:
            line += f" | {reader}: {result['peak_kib'] / 1024:7.0f} MB peak, {result['seconds']:6.2f} s"
    return line


def ratio(ours, peer):
    if "peak_kib" in ours and "peak_kib" in peer:
        return f" | ratio {ours['peak_kib'] / peer['peak_kib']:.2f}"
    return ""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--strings", type=int, default=1_000_000)
    parser.add_argument("--whitespace-mib", type=int, default=400)
    parser.add_argument("--sst-blank-mib", type=int, default=300)
    parser.add_argument("--styles-comments-mib", type=int, default=200)
    parser.add_argument("--media-mib", type=int, default=500)
    parser.add_argument("--only", nargs="*", help="measure only these files")
    parser.add_argument("--keep", type=Path)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        folder = args.keep or Path(scratch)
        folder.mkdir(parents=True, exist_ok=True)
        makers = {
            "strings": lambda path: strings_workbook(path, args.strings),
            "whitespace": lambda path: whitespace_workbook(path, args.whitespace_mib),
            "between": lambda path: whitespace_workbook(path, args.whitespace_mib, between=True),
            "sst-blank": lambda path: sst_blank_workbook(path, args.sst_blank_mib),
            "styles-comments": lambda path: styles_comments_workbook(path, args.styles_comments_mib),
            "media": lambda path: media_workbook(path, args.media_mib),
        }
        for name, make in makers.items():
            if args.only and name not in args.only:
                continue
            path = folder / f"{name}.xlsx"
            make(path)
            results = {reader: measure(reader, path) for reader in READERS if not reader.endswith("edits")}
            if name == "media":
                results["cindermantle_xlsx, edits"] = measure("cindermantle_xlsx, edits", path)
            ours, peer = results["cindermantle_xlsx"], results["openpyxl"]
            line = f"{name:<15} {path.stat().st_size / 1024:8.0f} KB on disk" + describe(results) + ratio(ours, peer)
            print(line, flush=True)
            if name in REWRITES:
                ours_edit, peer_edit = REWRITES[name]
                saved = {"cindermantle_xlsx, edit + save": measure("cindermantle_xlsx", path,
                                                                    SAVE_OURS.format(edit=ours_edit)),
                         "openpyxl, edit + save": measure("openpyxl", path, SAVE_PEER.format(edit=peer_edit))}
                ours, peer = saved.values()
                print(f"{'':<15} {'':>8}            " + describe(saved) + ratio(ours, peer), flush=True)
            if not args.keep:
                path.unlink()

if __name__ == "__main__":
    main()
