"""A live chart follows the rows, columns and sheets its data moves with: after each structural edit the export names
the series as the cells its rewritten references now read (checked through values() and through openpyxl on the
save), the render draws what the saved and reopened workbook draws (decoded with Pillow), the saved caches hold the
cells they name, undo gives the picture and the save back byte for byte, and a later set_values reaches the chart."""
import io
import json
import re
import zipfile

import openpyxl
import pytest
import xlsxwriter
from PIL import Image, ImageChops

import cindermantle_xlsx as cx

QUARTERS = ["Q1", "Q2", "Q3", "Q4"]
SALES = [40, 65, 20, 80]
COSTS = [30, 25, 55, 10]


def workbook(kind, categories=True):
    """Data!A1:C5: quarters down A, Sales and Costs with their names in row 1; a chart of both on the sheet View
    (over the quarters unless `categories` is false), written with caches as spreadsheets write them."""
    out = io.BytesIO()
    book = xlsxwriter.Workbook(out, {"in_memory": True})
    view = book.add_worksheet("View")
    data = book.add_worksheet("Data")
    data.write_row(0, 0, ["", "Sales", "Costs"])
    for row, quarter in enumerate(QUARTERS, start=1):
        data.write_row(row, 0, [quarter, SALES[row - 1], COSTS[row - 1]])
    chart = book.add_chart({"type": kind})
    for col in ("B", "C"):
        series = {"name": f"=Data!${col}$1", "values": f"=Data!${col}$2:${col}$5"}
        if categories:
            series["categories"] = "=Data!$A$2:$A$5"
        chart.add_series(series)
    view.insert_chart("A1", chart)
    book.close()
    # As a spreadsheet saves it, without asking readers to calculate on load: a sheet's removal calculates the
    # workbook in full, and a save then drops that request, which is not what these tests check.
    rewritten = io.BytesIO()
    with zipfile.ZipFile(out) as src, zipfile.ZipFile(rewritten, "w", zipfile.ZIP_DEFLATED) as dst:
        for name in src.namelist():
            part = src.read(name)
            dst.writestr(name, part.replace(b' fullCalcOnLoad="1"', b"") if name == "xl/workbook.xml" else part)
    return rewritten.getvalue()


def picture(book):
    return Image.open(io.BytesIO(book.render_png("View", "A1:J18").bytes)).convert("RGB")


def same_picture(a, b):
    return a.size == b.size and ImageChops.difference(a, b).getbbox() is None


def exported_series(book):
    envelope = json.loads(book.export_structured_json("{}"))
    assert envelope["ok"], envelope
    [chart] = [o["chart"] for s in envelope["content"]["sheets"] for o in s["objects"] if o["kind"] == "chart"]
    return [(s.get("name"), s.get("categories"), s.get("values")) for p in chart["plots"] for s in p["series"]]


def cells(read, ref):
    """The values a reference names, through `read(sheet, range)`; none for a reference that names no cells."""
    if ref is None or "#REF!" in ref:
        return None
    sheet, area = ref.rsplit("!", 1)
    return [v for row in read(sheet.strip("'"), area.replace("$", "")) for v in row]


def openpyxl_reader(data):
    wb = openpyxl.load_workbook(io.BytesIO(data))
    return lambda sheet, area: [[c.value for c in row] for row in wb[sheet][area]] if ":" in area else \
        [[wb[sheet][area].value]]


def saved_chart(data):
    """Per series (name ref, categories ref, values ref) and the cached points of each, from the saved part."""
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        xml = archive.read("xl/charts/chart1.xml").decode()
    series = []
    for ser in re.findall(r"<c:ser>(.*?)</c:ser>", xml, re.S):
        def part(tag):
            found = re.search(rf"<c:{tag}>(.*?)</c:{tag}>", ser, re.S)
            if not found:
                return None, None
            ref = re.search(r"<c:f>([^<]*)</c:f>", found.group(1))
            points = re.findall(r'<c:pt idx="(\d+)"><c:v>([^<]*)</c:v>', found.group(1))
            count = re.search(r'<c:ptCount val="(\d+)"', found.group(1))
            cached = [None] * int(count.group(1)) if count else []
            for idx, text in points:
                cached[int(idx)] = text
            return (ref.group(1) if ref else None), cached
        series.append((part("tx"), part("cat"), part("val")))
    return series


def as_cache_text(value):
    if value is None:
        return None
    if isinstance(value, float) and value.is_integer():
        value = int(value)
    return str(value)


# (id, edit, whether the picture changes)
EDITS = [
    ("insert a row inside the data", lambda b: b.insert_rows("Data", 3), True),
    ("insert a row above the names", lambda b: b.insert_rows("Data", 1), False),
    ("delete a quarter's row", lambda b: b.delete_rows("Data", 3), True),
    ("delete the names' row", lambda b: b.delete_rows("Data", 1), True),
    ("insert a column before the series", lambda b: b.insert_columns("Data", "B"), False),
    ("delete the categories' column", lambda b: b.delete_columns("Data", "A"), True),
    ("delete a series' column", lambda b: b.delete_columns("Data", "C"), True),
    ("rename the data's sheet", lambda b: b.rename_sheet("Data", "Numbers"), False),
    ("remove the data's sheet", lambda b: b.remove_sheet("Data"), True),
]


@pytest.mark.parametrize("kind", ["column", "line"])
@pytest.mark.parametrize("edit, changes", [c[1:] for c in EDITS], ids=[c[0] for c in EDITS])
def test_a_chart_reads_its_rewritten_references_at_once(kind, edit, changes):
    book = cx.Workbook.open(workbook(kind))
    before_picture, before_save = picture(book), book.save()
    edit(book)
    data = book.save()
    ours = picture(book)
    assert same_picture(ours, picture(cx.Workbook.open(data)))
    assert same_picture(ours, before_picture) != changes

    # The export names each series as the cell its reference now reads, and lists the references the save holds.
    saved = saved_chart(data)
    listed = exported_series(book)
    assert [(c[1], c[2]) for c in listed] == [(cat[0], val[0]) for _, cat, val in saved]
    read_back = openpyxl_reader(data)
    for (name, _, _), ((name_ref, name_cache), (cat_ref, cat_cache), (val_ref, val_cache)) in zip(listed, saved):
        shown = cells(book.values, name_ref)
        assert (name,) == ((shown[0] if shown else None),)
        assert cells(read_back, name_ref) == shown
        # What the save caches is what the cells hold now, and no reference keeps points it no longer names.
        for ref, cache in ((name_ref, name_cache), (cat_ref, cat_cache), (val_ref, val_cache)):
            expected = cells(read_back, ref)
            assert cache == ([as_cache_text(v) for v in expected] if expected is not None else []), ref

    book.undo()
    assert picture(book).tobytes() == before_picture.tobytes()
    assert book.save() == before_save


def test_a_deleted_categories_column_leaves_no_categories_and_a_deleted_series_no_name():
    book = cx.Workbook.open(workbook("column"))
    book.delete_columns("Data", "A")
    assert [s[0] for s in exported_series(book)] == ["Sales", "Costs"]
    # No categories: the axis counts 1 to 4, with no legend of old quarters.
    assert same_picture(picture(book), picture(cx.Workbook.open(workbook("column", categories=False))))
    book.delete_columns("Data", "B")  # Costs, now in column B
    assert [s[0] for s in exported_series(book)] == ["Sales", None]
    (name_ref, name_cache), _, (values_ref, values_cache) = saved_chart(book.save())[1]
    assert "#REF!" in name_ref and "#REF!" in values_ref and name_cache == values_cache == []


@pytest.mark.parametrize("edit", [c[1] for c in EDITS[:7]], ids=[c[0] for c in EDITS[:7]])
def test_a_later_set_values_reaches_the_chart(edit):
    book = cx.Workbook.open(workbook("column"))
    edit(book)
    before = picture(book)
    (_, _, values_ref), *_ = saved_chart(book.save())
    sheet, area = values_ref[0].split("!")
    first = area.replace("$", "").split(":")[0]
    book.set_values(sheet, first, [[500]])
    after = picture(book)
    assert not same_picture(before, after)
    data = book.save()
    assert same_picture(after, picture(cx.Workbook.open(data)))
    (_, _, (_, cache)), *_ = saved_chart(data)
    assert cache == [as_cache_text(v) for v in cells(book.values, values_ref[0])] and cache[0] == "500"
