"""Shared-string items that are easy to get wrong in a table held as one buffer: the empty item, a rich item (its runs
read as one text, and saved back as the source wrote them), non-ASCII text, an escaped control character, and a text
listed twice. Each reads as openpyxl reads it; a save after an edit elsewhere keeps every item's cells reading the
same, and an unchanged save is the source."""
import io

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
xlsxwriter = pytest.importorskip("xlsxwriter")

from test_save_keeps_formats import parts, peer  # noqa: E402
from test_save_keeps_parts import repack  # noqa: E402

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
RICH = '<si><r><rPr><b/></rPr><t>bold</t></r><r><t xml:space="preserve"> plain</t></r></si>'
ITEMS = [  # (the item as written, its text, as openpyxl reads it: escapes undecoded)
    ("<si><t/></si>", "", ""),
    (RICH, "bold plain", "bold plain"),
    ("<si><t>日本語 é 😀</t></si>", "日本語 é 😀", "日本語 é 😀"),
    ("<si><t>a_x0001_b</t></si>", "a\x01b", "a_x0001_b"),
    ("<si><t>twice</t></si>", "twice", "twice"),
    ("<si><t>twice</t></si>", "twice", "twice"),
]
TEXTS = [text for _, text, _ in ITEMS]


@pytest.fixture(scope="module")
def source():
    buffer = io.BytesIO()
    book = xlsxwriter.Workbook(buffer)
    sheet = book.add_worksheet()
    # Distinct placeholders written in order are items 0, 1, …: the cells then name the items that replace them.
    for row in range(len(ITEMS)):
        sheet.write_string(row, 0, "placeholder %d" % row)
    sheet.write_number(0, 2, 5)
    book.close()
    sst = (f'<?xml version="1.0" encoding="UTF-8"?><sst xmlns="{MAIN}" count="{len(ITEMS)}" '
           f'uniqueCount="{len(ITEMS)}">' + "".join(item for item, _, _ in ITEMS) + "</sst>")
    return repack(buffer.getvalue(), {"xl/sharedStrings.xml": sst.encode()})


def texts_by_peer(data):
    ws = peer(data).active
    return [ws.cell(row, 1).value for row in range(1, len(ITEMS) + 1)]


def test_items_read_as_the_peer_reads_them(source):
    book = cx.Workbook.open(source)
    ours = [book.value(0, f"A{row}") for row in range(1, len(ITEMS) + 1)]
    assert ours == TEXTS
    assert texts_by_peer(source) == [peers for _, _, peers in ITEMS]
    assert book.save() == source


def test_an_edit_elsewhere_keeps_every_item(source):
    book = cx.Workbook.open(source)
    book.set(0, "C1", "6")
    book.set(0, "C2", "日本語 é 😀")
    data = book.save()
    assert texts_by_peer(data) == texts_by_peer(source)
    assert peer(data).active["C2"].value == "日本語 é 😀"
    # The rich item is the source's, runs and all.
    assert RICH.encode() in parts(data)["xl/sharedStrings.xml"]
    again = cx.Workbook.open(data)
    assert [again.value(0, f"A{row}") for row in range(1, len(ITEMS) + 1)] == TEXTS
