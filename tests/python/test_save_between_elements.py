"""What lies between the elements of the styles and shared-strings parts (comments, processing instructions, white
space, before the root, between and inside the tables, after the root) comes back byte for byte from a save: an edit
that leaves a part alone keeps it whole, and a style edit adds its entries after the last listed ones and changes only
the tables' counts. Parts of 64 KiB and more are kept in the archive while the workbook is open and read again by the
save, so each case runs short and long."""
import io

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
xlsxwriter = pytest.importorskip("xlsxwriter")

from test_save_keeps_formats import bare_package, parts, peer  # noqa: E402
from test_save_keeps_parts import repack  # noqa: E402

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
BETWEEN = {
    "comment": "<!-- c -->",
    "processing instruction": "<?keep this?>",
    "white space": "\n\t ",
    "mixed": "\n<!--a--><?p q?> ",
    # Past the size from which the archive step leaves a part in the archive.
    "long comment": "<!--" + "c" * 70_000 + "-->",
    "long white space": " " * 70_000,
}

STYLES = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>{b}<styleSheet xmlns="' + MAIN + '">{b}'
          '<fonts count="1">{b}<font><sz val="11"/><name val="Calibri"/></font>{b}</fonts>{b}'
          '<fills count="2"><fill><patternFill patternType="none"/></fill>{b}'
          '<fill><patternFill patternType="gray125"/></fill></fills>{b}'
          '<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>'
          '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>{b}'
          '<cellXfs count="1">{b}<xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>{b}</cellXfs>{b}'
          '<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>{b}</styleSheet>{b}')

# Each edit and the pieces of the part it rewrites: (source text, saved text).
STYLE_EDITS = {
    "bold": (
        lambda book: book.set_style(0, "A1", bold=True),
        lambda wb: wb.active["A1"].font.b,
        [('<fonts count="1">', '<fonts count="2">'),
         ('<name val="Calibri"/></font>', '<name val="Calibri"/></font><font><b/><sz val="11"/><name val="Calibri"/></font>'),
         ('<cellXfs count="1">', '<cellXfs count="2">'),
         ('xfId="0"/>{b}</cellXfs>', 'xfId="0"/><xf numFmtId="0" fontId="1" fillId="0" borderId="0" '
          'applyNumberFormat="0" applyFont="1" applyFill="0" applyBorder="0" xfId="0"/>{b}</cellXfs>')],
    ),
    "fill": (
        lambda book: book.set_style(0, "B1", fill_color="#ff0000"),
        lambda wb: wb.active["B1"].fill.fgColor.rgb == "FFFF0000",
        [('<fills count="2">', '<fills count="3">'),
         ('gray125"/></fill>', 'gray125"/></fill><fill><patternFill patternType="solid"><fgColor rgb="FFFF0000"/>'
          '</patternFill></fill>'),
         ('<cellXfs count="1">', '<cellXfs count="2">'),
         ('xfId="0"/>{b}</cellXfs>', 'xfId="0"/><xf numFmtId="0" fontId="0" fillId="2" borderId="0" '
          'applyNumberFormat="0" applyFont="1" applyFill="1" applyBorder="0"/>{b}</cellXfs>')],
    ),
    "number format": (
        lambda book: book.set_number_format(0, "A2", "0.00%"),
        lambda wb: wb.active["A2"].number_format == "0.00%",
        [('<fonts count="1">', '<numFmts count="1"><numFmt numFmtId="164" formatCode="0.00%"/></numFmts>'
          '<fonts count="1">'),
         ('<cellXfs count="1">', '<cellXfs count="2">'),
         ('xfId="0"/>{b}</cellXfs>', 'xfId="0"/><xf numFmtId="164" fontId="0" fillId="0" borderId="0" '
          'applyNumberFormat="1" applyFont="1" applyFill="0" applyBorder="0"/>{b}</cellXfs>')],
    ),
}


def saved_part(book, name):
    return parts(book.save())[name].decode()


@pytest.mark.parametrize("between", BETWEEN)
@pytest.mark.parametrize("edit", STYLE_EDITS)
def test_a_style_edit_rewrites_only_the_tables_it_adds_to(between, edit):
    b = BETWEEN[between]
    source = STYLES.format(b=b)
    make, reads, pieces = STYLE_EDITS[edit]
    expected = STYLES
    for old, new in pieces:
        assert expected.count(old) == 1
        expected = expected.replace(old, new)
    book = cx.Workbook.open(bare_package(source))
    make(book)
    data = book.save()
    assert parts(data)["xl/styles.xml"].decode() == expected.format(b=b)
    assert reads(peer(data))
    # The saved part opens and saves again as it stands.
    assert saved_part(cx.Workbook.open(data), "xl/styles.xml") == expected.format(b=b)


@pytest.mark.parametrize("between", BETWEEN)
def test_an_edit_that_keeps_the_styles_keeps_the_part(between):
    source = STYLES.format(b=BETWEEN[between])
    book = cx.Workbook.open(bare_package(source))
    book.set(0, "C1", "5")
    book.set(0, "A1", "a text")
    assert saved_part(book, "xl/styles.xml") == source
    # A style edit taken back leaves the part as read too.
    book.set_style(0, "A1", bold=True)
    book.undo()
    assert saved_part(book, "xl/styles.xml") == source


SST = ('<?xml version="1.0" encoding="UTF-8"?>{b}<sst xmlns="' + MAIN + '" count="3" uniqueCount="3">{b}'
       '<si><t>one</t></si>{b}<si><r><t>two</t></r></si>{b}<si><t>three</t></si>{b}</sst>{b}')
TEXTS = ["one", "two", "three"]


def strings_package(sst):
    buffer = io.BytesIO()
    book = xlsxwriter.Workbook(buffer)
    sheet = book.add_worksheet()
    for row, text in enumerate(TEXTS):
        sheet.write_string(row, 0, text)
    book.close()
    return repack(buffer.getvalue(), {"xl/sharedStrings.xml": sst.encode()})


# Each edit and what column A and B1 read afterwards.
STRING_EDITS = {
    "number": (lambda book: book.set(0, "B1", "5"), TEXTS, 5),
    "new text": (lambda book: book.set(0, "B1", "four & more"), TEXTS, "four & more"),
    "an item's last cell": (lambda book: book.set(0, "A2", "2"), ["one", 2, "three"], None),
    "a listed text": (lambda book: book.set(0, "B1", "three"), TEXTS, "three"),
}
OPENERS = {"plain": cx.Workbook.open, "replica": lambda data: cx.Workbook.open_collaborative(data, client_id=7)}


@pytest.mark.parametrize("between", BETWEEN)
@pytest.mark.parametrize("edit", STRING_EDITS)
@pytest.mark.parametrize("opener", OPENERS)
def test_a_shared_strings_part_saved_after_edits_is_kept(between, edit, opener):
    source = SST.format(b=BETWEEN[between])
    book = OPENERS[opener](strings_package(source))
    make, column, b1 = STRING_EDITS[edit]
    make(book)
    data = book.save()
    assert parts(data)["xl/sharedStrings.xml"].decode() == source
    ws = peer(data).active
    assert [ws.cell(row, 1).value for row in range(1, 4)] == column
    assert ws["B1"].value == b1
    again = cx.Workbook.open(data)
    assert [again.value(0, f"A{row}") for row in range(1, 4)] == column
