"""Renders of sheet ranges, checked by Pillow and against reference images.

Our side is the test-only driver tests/cpp/render/render_png, built by CMake into $CMX_BUILD_DIR (default
build/release): it opens an .xlsx, renders one range to PNG the way the render call does. Pillow decodes every
image; colours are checked exactly where a fill covers whole pixels; each feature's image is compared with its
reference in tests/fixtures/render/, which only tests/fixtures/render/make_references.py writes.
"""

import json
import os
import subprocess
import sys
from pathlib import Path

import openpyxl
import pytest
import xlsxwriter
from drivers import driver
from openpyxl.styles import Alignment, PatternFill
from PIL import Image

ROOT = Path(__file__).resolve().parents[2]
TOOL = driver("render", "render_png")
REFERENCES = ROOT / "tests" / "fixtures" / "render"


sys.path.insert(0, str(REFERENCES))
import make_references as references  # noqa: E402  (the workbooks and the way they are rendered)

# Anti-aliased edges may differ in their last bits between builds; a fill or a missing glyph may not.
CHANNEL_TOLERANCE = 6
MAX_DIFFERING_PIXELS = 0.002


def run(xlsx, out, rng="-", scale=1.0):
    result = subprocess.run([str(TOOL), str(xlsx), "0", rng, str(scale), str(out)], capture_output=True,
                            text=True, check=True)
    return result.stdout


def decode(path):
    with Image.open(path) as im:
        assert im.format == "PNG"
        assert im.mode == "RGBA"
        im.load()
        return im.copy()


@pytest.mark.parametrize("name", sorted(references.FEATURES), ids=sorted(references.FEATURES))
def test_feature_matches_its_reference(name, tmp_path):
    out = tmp_path / f"{name}.png"
    assert '"ok":true' in references.render(name, tmp_path, out)
    got = decode(out)
    want = decode(REFERENCES / f"{name}.png")
    assert got.size == want.size
    assert all(a == 255 for a in got.getchannel("A").get_flattened_data())
    differing = 0
    for g, w in zip(got.get_flattened_data(), want.get_flattened_data()):
        if max(abs(x - y) for x, y in zip(g, w)) > CHANNEL_TOLERANCE:
            differing += 1
    assert differing <= MAX_DIFFERING_PIXELS * got.size[0] * got.size[1]


def test_fills_and_gridlines_have_exact_colours(tmp_path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.column_dimensions["A"].width = 20
    ws["A1"].fill = PatternFill("solid", fgColor="1E90FF")
    ws["B2"].fill = PatternFill("solid", fgColor="00AA00")
    ws["C3"] = 1
    xlsx = tmp_path / "fills.xlsx"
    wb.save(xlsx)
    for scale in (1.0, 2.0):
        out = tmp_path / f"fills{scale}.png"
        assert '"ok":true' in run(xlsx, out, "A1:C3", scale)
        im = decode(out)
        col_a = references.col_px(20)
        # Rows holding 11-point text are 14 points high here (the default font's height).
        row = im.size[1] / 3 / scale
        assert im.size[0] == int(-(-(col_a + 2 * 64.01171875) * scale // 1))
        px = im.load()
        assert px[int(col_a * scale / 2), int(row / 2 * scale)] == (0x1E, 0x90, 0xFF, 255)
        assert px[int((col_a + 32) * scale), int(row * 1.5 * scale)] == (0x00, 0xAA, 0x00, 255)
        # An empty cell is white; the gridline between rows 2 and 3 is grey.
        assert px[int((col_a + 96) * scale), int(row * 1.5 * scale)] == (255, 255, 255, 255)
        line = px[int((col_a + 96) * scale), int(row * 2 * scale)]
        assert line[0] == line[1] == line[2] and 0xD4 <= line[0] < 0xFF


# Pattern fills pixel by pixel: each tile pixel of the pattern in the pattern's colour, every other in the colour
# under it, the tiles laid from the image's corner and each tile pixel `scale` pixels square. (xlsxwriter pattern
# number, pattern colour, colour under it, the tile as 8 rows of bits, leftmost pixel the highest bit)
PATTERN_CASES = {
    "gray125 in automatic colours": (17, None, None, (0, 0, 0), (255, 255, 255),
                                     [0x88, 0x00, 0x22, 0x00, 0x88, 0x00, 0x22, 0x00]),
    "darkGrid in its colours": (9, "#C00000", "#FFF2CC", (0xC0, 0, 0), (0xFF, 0xF2, 0xCC),
                                [0xFF, 0xFF, 0xCC, 0xCC, 0xFF, 0xFF, 0xCC, 0xCC]),
}


@pytest.mark.parametrize("scale", [1, 2])
@pytest.mark.parametrize("name", sorted(PATTERN_CASES))
def test_pattern_fills_draw_their_tiles(tmp_path, name, scale):
    number, fg, bg, ink, paper, tile = PATTERN_CASES[name]
    xlsx = tmp_path / "pattern.xlsx"
    book = xlsxwriter.Workbook(str(xlsx))
    sheet = book.add_worksheet("P")
    style = {"pattern": number}
    if fg:
        style["fg_color"], style["bg_color"] = fg, bg
    sheet.set_column("B:B", 20)
    sheet.set_row(1, 40)
    sheet.write_blank("B2", None, book.add_format(style))
    book.close()
    out = tmp_path / "pattern.png"
    answer = json.loads(subprocess.run([str(TOOL), str(xlsx), "0", "A1:C3", str(scale), str(out), "--commands"],
                                       capture_output=True, text=True, check=True).stdout)
    [fill] = [r for r in answer["rects"] if r["pattern"]]
    assert_tile_drawn(decode(out).convert("RGB").load(), fill["rect"], scale, tile, ink, paper, at_least=1000)


def assert_tile_drawn(px, rect, scale, tile, ink, paper, at_least):
    """Checks every pixel of the fill but a 2-pixel rim, and that there are more than `at_least` of them."""
    x, y, w, h = rect
    checked = 0
    for j in range(int(y) + 2, int(y + h) - 2):
        for i in range(int(x) + 2, int(x + w) - 2):
            on = (tile[(j // scale) % 8] >> (7 - (i // scale) % 8)) & 1
            assert px[i, j] == (ink if on else paper), (i, j)
            checked += 1
    assert checked > at_least


TILES = {
    "lightHorizontal": [0xFF, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00],
    "darkGrid": [0xFF, 0xFF, 0xCC, 0xCC, 0xFF, 0xFF, 0xCC, 0xCC],
    "lightGray": [0x88, 0x22, 0x88, 0x22, 0x88, 0x22, 0x88, 0x22],
    "gray125": [0x88, 0x00, 0x22, 0x00, 0x88, 0x00, 0x22, 0x00],
    "darkDown": [0xCC, 0x66, 0x33, 0x99, 0xCC, 0x66, 0x33, 0x99],
    "solid": [0xFF] * 8,
}


# Cells whose formats differ only in their fill's pattern, all in one colour over white: each is drawn with its own
# tile, whichever of them comes first in the file.
@pytest.mark.parametrize("order", [
    ["lightHorizontal", "darkGrid", "lightGray", "gray125", "darkDown", "solid"],
    ["solid", "darkDown", "gray125", "lightGray", "darkGrid", "lightHorizontal"],
], ids=["striped first", "solid first"])
def test_patterns_sharing_a_colour_draw_apart(tmp_path, order):
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.column_dimensions["B"].width = 20
    for row, kind in enumerate(order, start=2):
        sheet.row_dimensions[row].height = 30
        sheet.cell(row, 2).fill = PatternFill(kind, fgColor="1F4E78", bgColor="FFFFFF")
    xlsx = tmp_path / "shared.xlsx"
    book.save(xlsx)
    out = tmp_path / "shared.png"
    answer = json.loads(subprocess.run([str(TOOL), str(xlsx), "0", "A1:C7", "1", str(out), "--commands"],
                                       capture_output=True, text=True, check=True).stdout)
    cells = sorted((r for r in answer["rects"] if r["rect"][0] > 0), key=lambda r: r["rect"][1])
    assert [r["pattern"] or "solid" for r in cells] == order
    px = decode(out).convert("RGB").load()
    for kind, rect in zip(order, cells):
        # A cell 30 points high at scale 1 holds fewer pixels than the large fill above.
        assert_tile_drawn(px, rect["rect"], 1, TILES[kind], (0x1F, 0x4E, 0x78), (255, 255, 255), at_least=500)


@pytest.mark.parametrize("scale", [1, 2])
def test_double_borders_show_two_lines(tmp_path, scale):
    xlsx = tmp_path / "double.xlsx"
    book = xlsxwriter.Workbook(str(xlsx))
    sheet = book.add_worksheet("D")
    sheet.set_column("B:B", 20)
    sheet.set_row(2, 30)
    sheet.write("B3", "boxed", book.add_format({"border": 6}))
    book.close()
    out = tmp_path / "double.png"
    answer = json.loads(subprocess.run([str(TOOL), str(xlsx), "0", "A1:C4", str(scale), str(out), "--commands"],
                                       capture_output=True, text=True, check=True).stdout)
    lines = [line for line in answer["lines"] if line["style"] == "double"]
    assert len(lines) == 4
    im = decode(out).convert("L")
    px = im.load()
    for line in lines:
        (x1, y1), (x2, y2) = line["from"], line["to"]
        level = y1 == y2
        # Across the middle of the rule: ink, a gap as wide as one line, ink again.
        mid = int((x1 + x2) / 2) if level else int((y1 + y2) / 2)
        at = y1 if level else x1
        run = [px[mid, k] if level else px[k, mid] for k in range(int(at) - 4 * scale, int(at) + 4 * scale + 1)]
        dark = "".join("#" if v < 100 else "." if v > 200 else "?" for v in run)
        assert "#" * scale + "." * scale + "#" * scale in dark, (line, dark)
        assert dark.strip(".").count("#") == 2 * scale, (line, dark)


def test_default_range_and_errors(tmp_path):
    wb = openpyxl.Workbook()
    xlsx = tmp_path / "empty.xlsx"
    wb.save(xlsx)
    out = tmp_path / "empty.png"
    assert '"ok":true' in run(xlsx, out)
    # An empty sheet renders A1:Z50.
    assert decode(out).size == (1665, 1000)
    assert '"ok":false' in run(xlsx, out, "A1:B2", 0)
    assert "scale must be a positive number" in run(xlsx, out, "A1:B2", -1)
    assert "exceeds the 16384px per-side cap" in run(xlsx, out, "A1:ZZ2", 1)


def test_tall_merged_label_renders_within_the_image(tmp_path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws["A1"] = "a label far wider than its column, in a very tall merge"
    ws["A1"].alignment = Alignment(vertical="top")
    ws.merge_cells("A1:A100000")
    xlsx = tmp_path / "tall.xlsx"
    wb.save(xlsx)
    out = tmp_path / "tall.png"
    assert '"ok":true' in run(xlsx, out, "A1:B5")
    im = decode(out)
    # The text crosses its clip (the merge, 2,000,000 pixels tall), so it is cut at the merge's right edge;
    # only the part of the clip inside the image is painted.
    px = im.load()
    ink = [x for x in range(im.size[0]) for y in range(im.size[1]) if px[x, y][0] < 128]
    assert ink and max(ink) < 65


# --- the corpus ---------------------------------------------------------------------------------------------

CORPUS = ROOT.parent / "shared" / "corpus"
# Known refusals of the render request checks; anything else from the driver is a failure.
STATED_REFUSALS = ("unreadable package", "unreadable workbook", "exceeds the", "viewport", "spans")


def corpus_sample():
    files = sorted(CORPUS.rglob("*.xlsx")) if CORPUS.is_dir() else []
    if os.environ.get("CMX_RENDER_CORPUS") == "all":
        return files
    return files[::25]


@pytest.mark.skipif(not CORPUS.is_dir(), reason=f"no corpus at {CORPUS}")
def test_corpus_renders_or_is_refused(tmp_path):
    """Every sampled workbook's first sheet renders (default range) to a PNG Pillow reads, or is refused with a
    stated reason; never a crash. CMX_RENDER_CORPUS=all renders the whole corpus."""
    rendered = 0
    for path in corpus_sample():
        out = tmp_path / "corpus.png"
        result = run(path, out)
        if '"ok":true' in result:
            im = decode(out)
            assert im.size[0] <= 16384 and im.size[1] <= 16384
            rendered += 1
        else:
            assert any(reason in result for reason in STATED_REFUSALS), (path, result)
    assert rendered > 0


# Justified and distributed texts wrap, and their words spread over the cell: each spread line's first word starts
# at the left inset and its last ends at the right one. (alignment, text, per line: "spread", "left" or "centre")
SPREAD_CASES = {
    "justify": ("justify", "the quick brown fox jumps over the lazy dog and runs far away", ["spread", "left"]),
    "distributed": ("distributed", "the quick brown fox jumps over the lazy dog and runs far away",
                    ["spread", "spread"]),
    "distributed word": ("distributed", "alone", ["centre"]),
    "left": ("left", "the quick brown fox jumps over the lazy dog", ["left"]),
}


@pytest.mark.parametrize("name", sorted(SPREAD_CASES))
def test_justified_and_distributed_text_spreads_its_words(tmp_path, name):
    horizontal, text, shapes = SPREAD_CASES[name]
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.column_dimensions["B"].width = 30
    sheet.row_dimensions[2].height = 48
    sheet["B2"] = text
    sheet["B2"].alignment = Alignment(horizontal=horizontal, vertical="top")
    xlsx = tmp_path / "spread.xlsx"
    book.save(xlsx)
    out = tmp_path / "spread.png"
    answer = json.loads(subprocess.run([str(TOOL), str(xlsx), "0", "B2", "1", str(out), "--commands"],
                                       capture_output=True, text=True, check=True).stdout)
    width = decode(out).size[0]
    lines = {}
    for t in answer["texts"]:
        lines.setdefault(round(t["y"], 1), []).append(t)
    assert len(lines) == len(shapes)
    words = []
    for (_, parts), shape in zip(sorted(lines.items()), shapes):
        parts.sort(key=lambda t: t["x"])
        words += [w for t in parts for w in t["text"].split()]
        if shape == "spread":
            assert len(parts) > 2 and parts[0]["align"] == 0
            assert abs(parts[0]["x"] - 2) < 1.5 and abs(parts[-1]["x"] + parts[-1]["width"] - (width - 2)) < 1.5
        elif shape == "left":
            assert len(parts) == 1 and parts[0]["align"] == 0 and abs(parts[0]["x"] - 2) < 1.5
        else:
            assert len(parts) == 1 and parts[0]["align"] == 1 and abs(parts[0]["x"] - width / 2) < 1.5
    assert words == text.split()
