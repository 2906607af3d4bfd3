"""A render measures the sheet once while nothing changes; whatever changes the sheet's geometry (a taller font in a
row, a new cell, an undo, a peer's update, another sheet) shows in the next render exactly as in a workbook opened
afresh on the saved bytes."""

import io
import random
import re
import zipfile
from pathlib import Path

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")
pycrdt = pytest.importorskip("pycrdt")


def book_bytes():
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out)
    first = wb.add_worksheet("One")
    for row in range(30):
        first.write_row(row, 0, [row, f"t{row}", row * 2])
    second = wb.add_worksheet("Two")
    second.write_number("A1", 5)
    second.set_row(0, 40)
    wb.close()
    return out.getvalue()


RANGES = ["A1", "A1:C3", "B10:C20", None]


def renders(book, sheet):
    return [book.render_png(sheet, **({"range": r} if r else {})).bytes for r in RANGES]


def fresh(book, sheet):
    return renders(cx.Workbook.open(book.save()), sheet)


EDITS = {
    "a taller font": lambda b: b.set_style("One", "B2", font_size=30),
    "a new cell far below": lambda b: b.set("One", "A200", "x"),
    "a value": lambda b: b.set("One", "A1", "77"),
    "a taller font, undone": lambda b: (b.set_style("One", "A1:C1", font_size=40), b.undo()),
    "values in several cells": lambda b: b.set_many("One", [("C5", "1"), ("C6", "2")]),
}


@pytest.mark.parametrize("edit", EDITS.values(), ids=EDITS.keys())
def test_a_render_after_an_edit_draws_the_edited_sheet(edit):
    book = cx.Workbook.open(book_bytes())
    renders(book, 0)
    renders(book, 1)
    renders(book, 0)
    edit(book)
    assert renders(book, 0) == fresh(book, 0)
    assert renders(book, 1) == fresh(book, 1)


def test_a_peers_update_shows_in_the_next_render():
    data = book_bytes()
    ours = cx.Workbook.open_collaborative(data, client_id=1)
    theirs = cx.Workbook.open_collaborative(data, client_id=2)
    renders(ours, 0)
    theirs.set_style("One", "A3", font_size=36)
    theirs.set("One", "B3", "peer")
    ours.apply_update(theirs.diff(ours.state_vector()))
    assert renders(ours, 0) == renders(theirs, 0)


# --- a render after edits measures again only the rows they wrote ------------------------------------------


def tall_book_bytes(stated_default):
    """Forty rows of numbers and texts with a long text formula and a spilling array, on a sheet that states its
    default row height (every row with a cell then takes its font's height, 14 points below the 15 of an empty row)
    or one that does not (only a font taller than the default grows a row)."""
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out)
    sheet = wb.add_worksheet("Tall")
    for row in range(40):
        if row % 7 != 3:  # a few rows stay empty
            sheet.write_row(row, 0, [row, f"text {row}"])
    sheet.write_formula("C2", '=REPT("long text ",A2)', None, "")
    sheet.write_dynamic_array_formula("D5:D7", "=SEQUENCE(A4)", None, 1)
    wb.close()
    if stated_default:
        return out.getvalue()
    # xlsxwriter states 15 points; the sheet without a statement is the same package less that element.
    stripped = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(out.getvalue())) as source, zipfile.ZipFile(stripped, "w") as target:
        for item in source.infolist():
            data = source.read(item.filename)
            if item.filename == "xl/worksheets/sheet1.xml":
                data = re.sub(rb"<sheetFormatPr[^>]*/>", b"", data)
            target.writestr(item, data)
    return stripped.getvalue()


TALL_RANGES = ["A1", "A1:E12", "A18:E30", "C30:D45", None]


def tall_renders(book):
    return [book.render_png(0, **({"range": r} if r else {})).bytes for r in TALL_RANGES]


# Applied one after another to one workbook, each followed by renders compared with a fresh open of its save.
STEPS = {
    "a value in a cell": lambda b: b.set("Tall", "A1", "77"),
    "a new cell in an empty row": lambda b: b.set("Tall", "A11", "x"),
    "a new cell below the last row": lambda b: b.set("Tall", "B60", "far"),
    "the only cell of a row cleared": lambda b: b.set("Tall", "A11", ""),
    "a taller font": lambda b: b.set_style("Tall", "B20", font_size=30),
    "a smaller font": lambda b: b.set_style("Tall", "A21:B21", font_size=8),
    "wrap text": lambda b: b.set_style("Tall", "B22", text_wrapping="wrap"),
    "a number format": lambda b: b.set_number_format("Tall", "A23", "0.000"),
    "a font on an empty cell": lambda b: b.set_style("Tall", "E25", font_size=20),
    "a longer text recalculated": lambda b: b.set("Tall", "A2", "12"),
    "a spill grown by recalculation": lambda b: b.set("Tall", "A4", "9"),
    "a spill shrunk by recalculation": lambda b: b.set("Tall", "A4", "1"),
    "values in several rows": lambda b: b.set_many("Tall", [("E30", "1"), ("E44", "2"), ("A25", "")]),
    "undo": lambda b: b.undo(),
    "redo": lambda b: b.redo(),
    "a recalculation": lambda b: b.recalculate(),
}


@pytest.mark.parametrize("stated_default", [True, False], ids=["stated default height", "no default height"])
def test_renders_after_each_edit_draw_what_a_fresh_open_draws(stated_default):
    book = cx.Workbook.open(tall_book_bytes(stated_default))
    assert tall_renders(book) == tall_renders(cx.Workbook.open(book.save()))
    for name, step in STEPS.items():
        step(book)
        assert tall_renders(book) == tall_renders(cx.Workbook.open(book.save())), name


@pytest.mark.parametrize("seed", range(4))
def test_random_edits_render_as_a_fresh_open(seed):
    """Random writes, clears and restyles, sometimes several between two renders; each render equals that of the
    saved bytes opened afresh."""
    rng = random.Random(seed)
    book = cx.Workbook.open(tall_book_bytes(seed % 2 == 0))
    cells = [f"{c}{r}" for c in "ABCDE" for r in range(1, 61)]
    for _ in range(25):
        for _ in range(rng.choice([1, 1, 2, 3])):
            kind = rng.random()
            address = rng.choice(cells)
            if kind < 0.4:
                book.set("Tall", address, rng.choice(["", "1", "word", "=A1*2", "a much longer text than the column"]))
            elif kind < 0.6:
                book.set_many("Tall", [(rng.choice(cells), rng.choice(["", "3", "t"])) for _ in range(3)])
            elif kind < 0.9:
                book.set_style("Tall", address, font_size=rng.choice([6, 11, 14, 28]))
            else:
                book.set_style("Tall", address, text_wrapping=rng.choice(["wrap", "overflow"]))
        assert tall_renders(book) == tall_renders(cx.Workbook.open(book.save()))


def test_a_peers_row_height_shows_in_the_next_render():
    data = tall_book_bytes(True)
    ours = cx.Workbook.open_collaborative(data, client_id=1)
    tall_renders(ours)
    ours.set("Tall", "A5", "before")
    tall_renders(ours)
    peer = pycrdt.Doc()
    peer.apply_update(ours.state_as_update())
    with peer.transaction():
        peer.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["rowHeights"]["3"] = 33.0
    ours.apply_update(peer.get_update(ours.state_vector()))
    assert tall_renders(ours) == tall_renders(cx.Workbook.open(ours.save()))


CORPUS = Path(__file__).resolve().parents[2].parent / "shared" / "corpus"


@pytest.mark.skipif(not CORPUS.is_dir(), reason=f"no corpus at {CORPUS}")
def test_real_workbooks_render_after_edits_as_a_fresh_measure():
    """Over a sample of real workbooks (explicit heights, merges, column formats, stated default heights): edits
    rendered one by one draw what the same edits draw when the sheet is first measured after all of them."""
    rng = random.Random(97)
    compared = 0
    for path in sorted(CORPUS.rglob("*.xlsx"))[::40]:
        data = path.read_bytes()
        try:
            step_by_step, all_at_once = cx.Workbook.open(data), cx.Workbook.open(data)
            step_by_step.render_png(0, range="A1:H40")
        except (cx.XlsxError, ValueError, MemoryError):
            continue  # refused on open or not a worksheet to draw
        edits = []
        for _ in range(4):
            cell = f"{rng.choice('ABCDEFGH')}{rng.randint(1, 60)}"
            if rng.random() < 0.5:
                edits.append(lambda b, c=cell, t=rng.choice(["", "x", "12"]): b.set(0, c, t))
            else:
                edits.append(lambda b, c=cell, s=rng.choice([8, 20, 36]): b.set_style(0, c, font_size=s))
        try:
            for edit in edits:
                edit(step_by_step)
                step_by_step.render_png(0, range="A1:H40")
            for edit in edits:
                edit(all_at_once)
        except (cx.XlsxError, ValueError):
            continue  # a cell that refuses the write (an array, a table header)
        for area in ["A1:H40", "C20:H70"]:
            assert step_by_step.render_png(0, range=area).bytes == all_at_once.render_png(0, range=area).bytes, (
                path.name, area)
        compared += 1
    assert compared > 5, compared
