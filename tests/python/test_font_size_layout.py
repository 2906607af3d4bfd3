"""A font size beyond what a spreadsheet accepts (409 points) is laid out at 409 points: the sheet renders, its row
grows as a 409-point row does, and a save keeps the size the file stated, as openpyxl reads it."""

import io

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
Image = pytest.importorskip("PIL.Image")


def book_with_font(size):
    book = openpyxl.Workbook()
    book.active["A1"] = "big"
    book.active["A1"].font = openpyxl.styles.Font(size=size)
    out = io.BytesIO()
    book.save(out)
    return out.getvalue()


@pytest.mark.parametrize("size", [1e308, 1e6, 410.0])
def test_an_absurd_font_size_is_laid_out_at_the_largest(size):
    book = cx.Workbook.open(book_with_font(size))
    png = book.render_png(0, range="A1:B2")
    largest = cx.Workbook.open(book_with_font(409.0)).render_png(0, range="A1:B2")
    assert (png.width, png.height) == (largest.width, largest.height)
    assert Image.open(io.BytesIO(png.bytes)).size == (png.width, png.height)
    book.set(0, "B2", "1")
    assert openpyxl.load_workbook(io.BytesIO(book.save())).active["A1"].font.sz == size
