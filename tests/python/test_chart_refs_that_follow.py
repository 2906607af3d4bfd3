"""Chart references of the shapes a row or column edit used to refuse now follow it: multi-level categories (a
range of several columns, cached one level per column), sheet names quoted for the punctuation they hold, and a
series read from a union of areas. After each edit the saved part holds the rewritten references (read back by
openpyxl), each cache holds exactly the cells its reference names, the render equals the render of the saved and
reopened workbook (decoded with Pillow), and undo gives the save back byte for byte."""
import io
import re
import zipfile

import openpyxl
import pytest
import xlsxwriter
from PIL import Image, ImageChops

import cindermantle_xlsx as cx

GROUPS = [["Fruit", "Apple", 5], [None, "Pear", 7], ["Veg", "Kale", 3], [None, "Leek", 9], [None, "Okra", 4]]


def multi_level_cache(rows):
    """The cache of Sheet1!$A$2:$B$6 as a spreadsheet writes it: the innermost level (column B) first."""
    levels = "".join(
        "<c:lvl>" + "".join(f'<c:pt idx="{i}"><c:v>{row[col]}</c:v></c:pt>' for i, row in enumerate(rows)
                            if row[col] is not None) + "</c:lvl>"
        for col in (1, 0))
    return f'<c:multiLvlStrCache><c:ptCount val="{len(rows)}"/>{levels}</c:multiLvlStrCache>'


def number_cache(values):
    points = "".join(f'<c:pt idx="{i}"><c:v>{v}</c:v></c:pt>' for i, v in enumerate(values))
    return f'<c:numCache><c:formatCode>General</c:formatCode><c:ptCount val="{len(values)}"/>{points}</c:numCache>'


def patched(data, replacements):
    """The package with chart1.xml's texts replaced, for references xlsxwriter does not write itself."""
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as src, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as dst:
        for name in src.namelist():
            part = src.read(name)
            if name == "xl/charts/chart1.xml":
                text = part.decode()
                for old, new in replacements:
                    assert old in text, old
                    text = text.replace(old, new)
                part = text.encode()
            dst.writestr(name, part.replace(b' fullCalcOnLoad="1"', b"") if name == "xl/workbook.xml" else part)
    return out.getvalue()


def multi_level_book():
    """Sheet1!A2:B6 two levels of categories (groups in A, items in B), values in C2:C6; the chart on Sheet1."""
    out = io.BytesIO()
    book = xlsxwriter.Workbook(out, {"in_memory": True})
    sheet = book.add_worksheet("Sheet1")
    sheet.write_row(0, 0, ["Group", "Item", "Sales"])
    for row, values in enumerate(GROUPS, start=1):
        sheet.write_row(row, 0, values)
    chart = book.add_chart({"type": "column"})
    chart.add_series({"categories": "=Sheet1!$A$2:$B$6", "values": "=Sheet1!$C$2:$C$6"})
    sheet.insert_chart("E2", chart)
    book.close()
    return patched(out.getvalue(), [(
        "<c:cat><c:numRef><c:f>Sheet1!$A$2:$B$6</c:f></c:numRef></c:cat>",
        f"<c:cat><c:multiLvlStrRef><c:f>Sheet1!$A$2:$B$6</c:f>{multi_level_cache(GROUPS)}</c:multiLvlStrRef></c:cat>")])


def quoted_book():
    """Sheets whose names need quotes ("Sheet'1", "Sheet,6", "Sheet;8"); the chart on Sheet,6 reads only its own
    cells, A1:A5."""
    out = io.BytesIO()
    book = xlsxwriter.Workbook(out, {"in_memory": True})
    for name in ("Sheet'1", "Sheet,6", "Sheet;8"):
        sheet = book.add_worksheet(name)
        sheet.write_column(0, 0, [1, 2, 3, 4, 5])
    chart = book.add_chart({"type": "column"})
    chart.add_series({"values": "='Sheet,6'!$A$1:$A$5"})
    book.get_worksheet_by_name("Sheet,6").insert_chart("C2", chart)
    book.close()
    return patched(out.getvalue(), [])


def union_book():
    """Sheet1!A1:A5 numbers; a series of A1:A2 and A4:A5 as one union, cached as a spreadsheet caches it."""
    out = io.BytesIO()
    book = xlsxwriter.Workbook(out, {"in_memory": True})
    sheet = book.add_worksheet("Sheet1")
    sheet.write_column(0, 0, [10, 20, 30, 40, 50])
    chart = book.add_chart({"type": "column"})
    chart.add_series({"values": "=Sheet1!$A$1:$A$5"})
    sheet.insert_chart("C2", chart)
    book.close()
    data = out.getvalue()
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        authored = re.search(r"<c:val><c:numRef>.*?</c:numRef></c:val>", archive.read("xl/charts/chart1.xml").decode())
    return patched(data, [(authored.group(0), "<c:val><c:numRef><c:f>(Sheet1!$A$1:$A$2,Sheet1!$A$4:$A$5)</c:f>"
                                              f"{number_cache([10, 20, 40, 50])}</c:numRef></c:val>")])


FIXTURES = {"multi-level": multi_level_book, "quoted": quoted_book, "union": union_book}

# (fixture, sheet, edit, the chart's references after it in document order)
CASES = [
    ("multi-level", "Sheet1", lambda b: b.insert_rows("Sheet1", 3), ["Sheet1!$A$2:$B$7", "Sheet1!$C$2:$C$7"]),
    ("multi-level", "Sheet1", lambda b: b.delete_rows("Sheet1", 2), ["Sheet1!$A$2:$B$5", "Sheet1!$C$2:$C$5"]),
    ("multi-level", "Sheet1", lambda b: b.insert_columns("Sheet1", "B"), ["Sheet1!$A$2:$C$6", "Sheet1!$D$2:$D$6"]),
    ("multi-level", "Sheet1", lambda b: b.delete_columns("Sheet1", "A"), ["Sheet1!$A$2:$A$6", "Sheet1!$B$2:$B$6"]),
    ("quoted", "Sheet,6", lambda b: b.insert_rows("Sheet,6", 1), ["'Sheet,6'!$A$2:$A$6"]),
    ("quoted", "Sheet,6", lambda b: b.delete_rows("Sheet,6", 2, 2), ["'Sheet,6'!$A$1:$A$3"]),
    ("quoted", "Sheet,6", lambda b: b.insert_columns("Sheet,6", "A"), ["'Sheet,6'!$B$1:$B$5"]),
    ("quoted", "Sheet,6", lambda b: b.delete_columns("Sheet,6", "A"), ["#REF!"]),
    # A chart that names another sheet does not stand in the way of an edit here, and does not change.
    ("quoted", "Sheet'1", lambda b: b.insert_rows("Sheet'1", 1), ["'Sheet,6'!$A$1:$A$5"]),
    ("quoted", "Sheet;8", lambda b: b.delete_columns("Sheet;8", "A"), ["'Sheet,6'!$A$1:$A$5"]),
    ("union", "Sheet1", lambda b: b.insert_rows("Sheet1", 3), ["(Sheet1!$A$1:$A$2,Sheet1!$A$5:$A$6)"]),
    ("union", "Sheet1", lambda b: b.delete_rows("Sheet1", 5), ["(Sheet1!$A$1:$A$2,Sheet1!$A$4:$A$4)"]),
    # An area all deleted leaves the union; with all gone the reference is #REF!.
    ("union", "Sheet1", lambda b: b.delete_rows("Sheet1", 1, 2), ["Sheet1!$A$2:$A$3"]),
    ("union", "Sheet1", lambda b: b.delete_columns("Sheet1", "A"), ["#REF!"]),
    ("union", "Sheet1", lambda b: b.insert_columns("Sheet1", "A"), ["(Sheet1!$B$1:$B$2,Sheet1!$B$4:$B$5)"]),
]


def chart_sheet(fixture):
    return "Sheet,6" if fixture == "quoted" else "Sheet1"


def picture(book, sheet):
    return Image.open(io.BytesIO(book.render_png(sheet, "A1:M20").bytes)).convert("RGB")


def same_picture(a, b):
    return a.size == b.size and ImageChops.difference(a, b).getbbox() is None


def saved_refs(data):
    """(reference text, cache element, its ptCount, its points by level) of each `c:f` of the saved chart part."""
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        xml = archive.read("xl/charts/chart1.xml").decode()
    out = []
    for ref in re.finditer(r"<c:(numRef|strRef|multiLvlStrRef)>(.*?)</c:\1>", xml, re.S):
        body = ref.group(2)
        text = re.search(r"<c:f>([^<]*)</c:f>", body).group(1).replace("&apos;", "'")
        cache = re.search(r"<c:(numCache|strCache|multiLvlStrCache)>(.*?)</c:\1>", body, re.S)
        count = int(re.search(r'<c:ptCount val="(\d+)"', cache.group(2)).group(1))
        levels = re.findall(r"<c:lvl>(.*?)</c:lvl>", cache.group(2), re.S) or [cache.group(2)]
        points = [dict((int(i), v) for i, v in re.findall(r'<c:pt idx="(\d+)"><c:v>([^<]*)</c:v>', lvl))
                  for lvl in levels]
        out.append((text, cache.group(1), count, points))
    return out


def text(value):
    if isinstance(value, float) and value.is_integer():
        value = int(value)
    return None if value is None else str(value)


def area_cells(wb, member):
    """The cells of one area as rows of texts, read by openpyxl."""
    sheet, area = member.rsplit("!", 1)
    sheet = sheet[1:-1].replace("''", "'") if sheet.startswith("'") else sheet
    return [[text(c.value) for c in row] for row in wb[sheet][area.replace("$", "")]] if ":" in area else \
        [[text(wb[sheet][area.replace("$", "")].value)]]


def expected_cache(wb, ref, element):
    """(ptCount, points by level) a reference's cache must hold, from the cells openpyxl reads in the save."""
    if ref == "#REF!" or ref.endswith("!#REF!"):
        return 0, [{}]
    members = ref[1:-1].split(",Sheet1!") if ref.startswith("(") else [ref]
    members = [m if "!" in m else "Sheet1!" + m for m in members]
    if element == "multiLvlStrCache":
        [rows] = [area_cells(wb, m) for m in members]
        levels = [{i: row[col] for i, row in enumerate(rows) if row[col] is not None}
                  for col in reversed(range(len(rows[0])))]
        return len(rows), levels
    values = [v for m in members for row in area_cells(wb, m) for v in row]
    return len(values), [{i: v for i, v in enumerate(values) if v is not None}]


def openpyxl_refs(wb, sheet):
    """The references openpyxl reads from the saved chart, in document order."""
    [chart] = wb[sheet]._charts
    out = []
    for series in chart.series:
        if series.cat is not None:
            out.append((series.cat.multiLvlStrRef or series.cat.numRef or series.cat.strRef).f)
        out.append(series.val.numRef.f)
    return out


@pytest.mark.parametrize("fixture, sheet, edit, refs", CASES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_a_chart_follows_the_edit_and_its_undo(fixture, sheet, edit, refs):
    book = cx.Workbook.open(FIXTURES[fixture]())
    shown = chart_sheet(fixture)
    before_picture, before_save = picture(book, shown), book.save()
    edit(book)
    data = book.save()
    saved = saved_refs(data)
    assert [r[0] for r in saved] == refs
    wb = openpyxl.load_workbook(io.BytesIO(data))
    assert openpyxl_refs(wb, shown) == refs
    for ref, element, count, points in saved:
        assert (count, points) == expected_cache(wb, ref, element), ref
    ours = picture(book, shown)
    assert same_picture(ours, picture(cx.Workbook.open(data), shown))
    book.undo()
    assert same_picture(picture(book, shown), before_picture)
    assert book.save() == before_save


def test_a_multi_level_category_cache_follows_a_later_set_values():
    book = cx.Workbook.open(multi_level_book())
    book.insert_rows("Sheet1", 4)
    book.set_values("Sheet1", "A4", [["Nuts", "Pecan", 6]])
    data = book.save()
    [(ref, element, count, points), _] = saved_refs(data)
    assert (ref, count) == ("Sheet1!$A$2:$B$7", 6)
    assert points == [{0: "Apple", 1: "Pear", 2: "Pecan", 3: "Kale", 4: "Leek", 5: "Okra"},
                      {0: "Fruit", 2: "Nuts", 3: "Veg"}]
    assert same_picture(picture(book, "Sheet1"), picture(cx.Workbook.open(data), "Sheet1"))
