#!/usr/bin/env python3
"""Time of rendering cells that hold long texts, of which only a little shows.

- "shared": ROWS × COLS cells sharing one 32,767-character string (a few KB zipped);
- "distinct": the same grid, each cell its own 32,767-character text;
each drawn left, right and centre aligned, and wrapping aligned to the bottom, top and centre; distinct prose (words
drawn at random, so that no two cells and no two stretches of one cell repeat) centred, across the selection and
wrapped; distinct random letters and digits (nothing repeats: the measure gives up and the text is shaped whole)
centred and wrapped; and distinct right-to-left texts aligned right.

Each render is the whole used range through Workbook.render_png; the best of --repeat runs is reported in
seconds. Our side is the installed cindermantle_xlsx module.

Usage: bench/render_long_text.py [--rows 200] [--cols 5] [--repeat 3]
"""
import argparse
import io
import random
import time
import zipfile

import cindermantle_xlsx as cx

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/package/2006/relationships"
OFFICE = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
CT = "application/vnd.openxmlformats-officedocument.spreadsheetml"


def column(index):
    name = ""
    index += 1
    while index:
        index, rest = divmod(index - 1, 26)
        name = chr(65 + rest) + name
    return name


def package(rows, cols, texts, alignment):
    style = ' s="1"' if alignment else ""
    sheet_rows = []
    for r in range(rows):
        cells = "".join(f'<c r="{column(c)}{r + 1}" t="s"{style}><v>{(r * cols + c) % len(texts)}</v></c>'
                        for c in range(cols))
        sheet_rows.append(f'<row r="{r + 1}">{cells}</row>')
    items = "".join(f"<si><t>{t}</t></si>" for t in texts)
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml",
                   '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   f'<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                   '<Default Extension="xml" ContentType="application/xml"/>'
                   f'<Override PartName="/xl/workbook.xml" ContentType="{CT}.sheet.main+xml"/>'
                   f'<Override PartName="/xl/worksheets/sheet1.xml" ContentType="{CT}.worksheet+xml"/>'
                   f'<Override PartName="/xl/sharedStrings.xml" ContentType="{CT}.sharedStrings+xml"/>'
                   f'<Override PartName="/xl/styles.xml" ContentType="{CT}.styles+xml"/></Types>')
        z.writestr("_rels/.rels", f'<Relationships xmlns="{REL}"><Relationship Id="rId1" Type="{OFFICE}/officeDocument" '
                                  'Target="xl/workbook.xml"/></Relationships>')
        z.writestr("xl/workbook.xml", f'<workbook xmlns="{MAIN}" xmlns:r="{OFFICE}"><sheets>'
                                      '<sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>')
        z.writestr("xl/_rels/workbook.xml.rels",
                   f'<Relationships xmlns="{REL}">'
                   f'<Relationship Id="rId1" Type="{OFFICE}/worksheet" Target="worksheets/sheet1.xml"/>'
                   f'<Relationship Id="rId2" Type="{OFFICE}/sharedStrings" Target="sharedStrings.xml"/>'
                   f'<Relationship Id="rId3" Type="{OFFICE}/styles" Target="styles.xml"/></Relationships>')
        z.writestr("xl/worksheets/sheet1.xml", f'<worksheet xmlns="{MAIN}"><sheetData>{"".join(sheet_rows)}'
                                               '</sheetData></worksheet>')
        z.writestr("xl/sharedStrings.xml", f'<sst xmlns="{MAIN}">{items}</sst>')
        z.writestr("xl/styles.xml",
                   f'<styleSheet xmlns="{MAIN}"><fonts count="1"><font><sz val="11"/><name val="Calibri"/></font>'
                   '</fonts><fills count="1"><fill><patternFill patternType="none"/></fill></fills>'
                   '<borders count="1"><border/></borders><cellXfs count="2"><xf/>'
                   f'<xf applyAlignment="1"><alignment {alignment}/></xf></cellXfs></styleSheet>')
    return out.getvalue()


def best(data, repeat):
    wb = cx.Workbook.open(data)
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        wb.render_png(0)
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=200)
    parser.add_argument("--cols", type=int, default=5)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    text = ("lorem ipsum " * 2731)[:32767]
    layouts = [
        ("left", ""),
        ("right", 'horizontal="right"'),
        ("centre", 'horizontal="center"'),
        ("wrapped, bottom", 'wrapText="1"'),
        ("wrapped, top", 'wrapText="1" vertical="top"'),
        ("wrapped, centre", 'wrapText="1" vertical="center"'),
    ]
    distinct = [f"{i} {text}"[:32767] for i in range(args.rows * args.cols)]
    hebrew = ("\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd " * 3300)[:32767]
    cases = [(f"shared, {name}", [text], alignment) for name, alignment in layouts]
    cases += [(f"distinct, {name}", distinct, alignment) for name, alignment in layouts]
    words = ["Office", "fjord", "AVATAR", "Wy.", "lorem", "ipsum", "kilo", "FLUFF", "tally", "q", "zebra", "Thy",
             "naïve", "Ångström", "1234", "(draft)", "effect", "Hi!", "yes,", "LT"]
    rng = random.Random(87)
    prose = [" ".join(rng.choice(words) for _ in range(6000))[:32767] for _ in range(args.rows * args.cols)]
    cases += [(f"distinct prose, {name}", prose, alignment) for name, alignment in
              [("centre", 'horizontal="center"'), ("across selection", 'horizontal="centerContinuous"'),
               ("wrapped, bottom", 'wrapText="1"')]]
    letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    blobs = ["".join(rng.choice(letters) for _ in range(32767)) for _ in range(args.rows * args.cols)]
    cases += [(f"distinct letters, {name}", blobs, alignment) for name, alignment in
              [("centre", 'horizontal="center"'), ("wrapped, bottom", 'wrapText="1"')]]
    # Right-to-left text is shaped whole: the row shows what that costs.
    cases += [("distinct RTL, right", [f"{i} {hebrew}"[:32767] for i in range(args.rows * args.cols)],
               'horizontal="right"')]
    for name, texts, alignment in cases:
        data = package(args.rows, args.cols, texts, alignment)
        print(f"{name:34} {len(data):>10,} bytes  {best(data, args.repeat):8.3f} s", flush=True)


if __name__ == "__main__":
    main()
