"""A render measures the sheet once while nothing changes; whatever changes the sheet's geometry (a taller font in a
row, a new cell, an undo, a peer's update, another sheet) shows in the next render exactly as in a workbook opened
afresh on the saved bytes."""

import io

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")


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
