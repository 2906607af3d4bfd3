"""Charts draw what their cells hold: text categories under a number cache, values past a few thousand points after
an edit, whole-column references, and the series' name as the title of an untitled chart. Each check renders two
workbooks that must look alike (or must not) through Workbook.render_png and compares the pictures with Pillow."""
import io
import re
import zipfile

import openpyxl
import pytest
from openpyxl.chart import BarChart, LineChart, PieChart, Reference
from PIL import Image, ImageChops

import cindermantle_xlsx as cx

RANGE = "A1:P30"


def picture(book, rng=RANGE):
    with Image.open(io.BytesIO(book.render_png(0, range=rng).bytes)) as im:
        return im.convert("RGB")


def differing(a, b):
    """How many pixels differ between two pictures of one size."""
    assert a.size == b.size
    diff = ImageChops.difference(a, b).convert("L").point(lambda v: 255 if v > 24 else 0)
    return diff.histogram()[255]


def saved(wb):
    buffer = io.BytesIO()
    wb.save(buffer)
    return buffer.getvalue()


def edit_chart(data, edit):
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as src, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as dst:
        for name in src.namelist():
            part = src.read(name)
            if name == "xl/charts/chart1.xml":
                part = edit(part.decode()).encode()
            dst.writestr(name, part)
    return out.getvalue()


def number_cache(values):
    points = "".join(f'<pt idx="{i}"><v>{v}</v></pt>' for i, v in enumerate(values))
    return f'<numCache><formatCode>General</formatCode><ptCount val="{len(values)}"/>{points}</numCache>'


def year_chart(years, cached):
    """A column chart of three values over the categories `years` (cells), each reference with a number cache
    holding `cached` categories, as libraries write them."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Data"
    for row, (year, value) in enumerate(zip(years, (3, 5, 4)), start=1):
        ws.cell(row, 1, year)
        ws.cell(row, 2, value)
    chart = BarChart()
    chart.add_data(Reference(ws, min_col=2, min_row=1, max_row=3), titles_from_data=False)
    chart.set_categories(Reference(ws, min_col=1, min_row=1, max_row=3))
    ws.add_chart(chart, "D2")
    return edit_chart(saved(wb), lambda xml: xml.replace(
        "<f>'Data'!$A$1:$A$3</f></numRef>", "<f>'Data'!$A$1:$A$3</f>" + number_cache(cached) + "</numRef>").replace(
        "<f>'Data'!$B$1:$B$3</f></numRef>", "<f>'Data'!$B$1:$B$3</f>" + number_cache([3, 5, 4]) + "</numRef>"))


def test_text_categories_under_a_number_cache_draw_their_texts():
    # The chart alone: the cells themselves align text and numbers differently.
    typed = picture(cx.Workbook.open(year_chart(["2021", "2022", "2023"], [1, 2, 3])), "D1:P30")
    numbers = picture(cx.Workbook.open(year_chart([2021, 2022, 2023], [2021, 2022, 2023])), "D1:P30")
    counted = picture(cx.Workbook.open(year_chart([1, 2, 3], [1, 2, 3])), "D1:P30")
    assert differing(typed, numbers) == 0
    assert differing(typed, counted) > 20  # 1, 2, 3 would be a different picture


def long_series(points):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Data"
    for row in range(1, points + 1):
        ws.cell(row, 1, row % 50)
        ws.cell(row, 2, 100 - row % 50)
    chart = LineChart()
    chart.add_data(Reference(ws, min_col=1, min_row=1, max_row=points), titles_from_data=False)
    chart.add_data(Reference(ws, min_col=2, min_row=1, max_row=points), titles_from_data=False)
    ws.add_chart(chart, "D2")
    return saved(wb)


@pytest.mark.parametrize("points", [100, 5000, 20000], ids=["100 points", "5,000 points", "20,000 points"])
def test_a_render_after_an_edit_draws_what_the_saved_workbook_draws(points):
    book = cx.Workbook.open_recalculated(long_series(points))
    before = picture(book)
    # Both series move: the first to a flat line at 70, the second to one at 10.
    book.set_many("Data", [(f"A{row}", "70") for row in range(1, points + 1)] +
                  [(f"B{row}", "10") for row in range(1, points + 1)])
    after = picture(book)
    reopened = picture(cx.Workbook.open(book.save()))
    assert differing(before, after) > 100
    assert differing(after, reopened) == 0


def whole_column_chart(reference):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Data"
    for row, value in enumerate((3, 7, 12, 5), start=1):
        ws.cell(row, 2, value)
    chart = BarChart()
    chart.add_data(Reference(ws, min_col=2, min_row=1, max_row=4), titles_from_data=False)
    ws.add_chart(chart, "D2")
    return edit_chart(saved(wb), lambda xml: xml.replace("'Data'!$B$1:$B$4", reference))


def test_a_whole_column_without_a_cache_draws_its_values():
    whole = picture(cx.Workbook.open(whole_column_chart("'Data'!$B:$B")))
    bounded = picture(cx.Workbook.open(whole_column_chart("'Data'!$B$1:$B$4")))
    empty = picture(cx.Workbook.open(whole_column_chart("'Data'!$C:$C")))
    assert differing(whole, empty) > 100
    assert differing(whole, bounded) == 0


def titled(kind, series, title, deleted=None):
    """A chart of `series` named series; `title` None leaves the title element out, "" writes one without text."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Data"
    names = ["Sales", "Costs"][:series]
    ws.append([""] + names)
    for row, label in enumerate(["North", "South", "East"], start=2):
        ws.append([label] + [row * (k + 2) for k in range(series)])
    chart = kind()
    chart.add_data(Reference(ws, min_col=2, max_col=1 + series, min_row=1, max_row=4), titles_from_data=True)
    chart.set_categories(Reference(ws, min_col=1, min_row=2, max_row=4))
    ws.add_chart(chart, "E2")

    def edit(xml):
        xml = re.sub(r"<autoTitleDeleted[^>]*/>", "", xml)
        head = ""
        if title == "":
            head = "<title><overlay val=\"0\"/></title>"
        elif title is not None:
            head = (f"<title><tx><rich><a:bodyPr/><a:p><a:r><a:t>{title}</a:t></a:r></a:p></rich></tx>"
                    "<overlay val=\"0\"/></title>")
        if deleted is not None:
            head += f'<autoTitleDeleted val="{deleted}"/>'
        return xml.replace("<chart>", "<chart>" + head, 1)

    return cx.Workbook.open(edit_chart(saved(wb), edit))


# (id, chart kind, series, title element, autoTitleDeleted, the chart it must look like)
TITLES = [
    ("one series, nothing said", BarChart, 1, None, None, "Sales"),
    ("one series, title element without text", BarChart, 1, "", None, "Sales"),
    ("one series, title deleted", BarChart, 1, None, "1", None),
    ("two series, nothing said", BarChart, 2, None, None, None),
    ("two series, title element without text", BarChart, 2, "", None, "Chart Title"),
    # A pie draws its first series only, and is named for it.
    ("pie of two series, title element without text", PieChart, 2, "", None, "Sales"),
]


@pytest.mark.parametrize("kind, series, title, deleted, shown", [c[1:] for c in TITLES], ids=[c[0] for c in TITLES])
def test_untitled_charts_show_what_spreadsheets_show(kind, series, title, deleted, shown):
    got = picture(titled(kind, series, title, deleted))
    expected = picture(titled(kind, series, shown, "1" if shown is None else None))
    assert differing(got, expected) == 0
    if shown is not None:
        assert differing(got, picture(titled(kind, series, None, "1"))) > 20


def axis_grey(pixel):
    """The axis line's grey, or as anti-aliasing lightens it (to about 0xB1 when the line falls evenly across two
    pixel columns); never a gridline's (0xD9) or a series' colour."""
    r, g, b = pixel
    return abs(r - g) < 8 and abs(g - b) < 8 and r < 0xC4


def vertical_axis_x(im):
    """The column holding the longest vertical run of the axis grey."""
    best, best_x = 0, None
    for x in range(im.width):
        run = longest = 0
        for y in range(im.height):
            run = run + 1 if axis_grey(im.getpixel((x, y))) else 0
            longest = max(longest, run)
        if longest > best:
            best, best_x = longest, x
    return best_x


def crossing_book(kind, crossing, dates=False):
    """A scatter (x 1..5) or a date-axis line chart (5 days); the vertical axis crosses at `crossing`."""
    from openpyxl.chart import ScatterChart, Series
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Data"
    for row in range(1, 6):
        ws.cell(row, 1, 39082 + row if dates else row)
        ws.cell(row, 2, row * 2)
    if kind == "scatter":
        chart = ScatterChart()
        chart.series.append(Series(Reference(ws, min_col=2, min_row=1, max_row=5),
                                   Reference(ws, min_col=1, min_row=1, max_row=5)))
    else:
        chart = LineChart()
        chart.add_data(Reference(ws, min_col=2, min_row=1, max_row=5), titles_from_data=False)
        chart.set_categories(Reference(ws, min_col=1, min_row=1, max_row=5))
    chart.legend = None
    ws.add_chart(chart, "D2")

    def edit(xml):
        if dates:
            xml = xml.replace("<catAx>", "<dateAx>").replace("</catAx>", "</dateAx>")
        if kind == "scatter":
            # The first value axis is the horizontal one, at the bottom.
            xml = xml.replace('<valAx><axId val="10" /><scaling><orientation val="minMax" /></scaling><axPos val="l" />'
                              '<majorGridlines />', '<valAx><axId val="10" /><scaling><orientation val="minMax" />'
                              '</scaling><axPos val="b" />', 1)
        # The vertical (value) axis says where it crosses the horizontal one.
        head, tail = xml.split("<valAx>", 1) if kind != "scatter" else xml.rsplit("<valAx>", 1)
        tail = re.sub(r"<crosses val=\"[^\"]*\" ?/>", "", tail, count=1)
        tail = tail.replace("</valAx>", f'<crossesAt val="{crossing}"/></valAx>', 1)
        return head + "<valAx>" + tail

    return cx.Workbook.open(edit_chart(saved(wb), edit))


# (id, chart kind, dates on the horizontal axis, the crossings at its start, middle and end)
CROSSINGS = [
    ("scatter's vertical axis", "scatter", False, (1, 3, 5)),
    ("date axis", "line", True, (39083, 39085, 39087)),
]


@pytest.mark.parametrize("kind, dates, crossings", [c[1:] for c in CROSSINGS], ids=[c[0] for c in CROSSINGS])
def test_the_vertical_axis_crosses_where_it_says(kind, dates, crossings):
    first, middle, last = (vertical_axis_x(picture(crossing_book(kind, c, dates), "D2:L16")) for c in crossings)
    assert last - first > 100
    assert first < middle < last
    if kind == "scatter":
        assert abs(middle - (first + last) / 2) <= 2


def dated_book(first_day, last_day, bounds):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Data"
    values = [30, 20, 40, 20, 60, 50, 40, 30, 20, 10]
    for row, day in enumerate(range(first_day, last_day + 1), start=1):
        ws.cell(row, 1, 41274 + day)
        ws.cell(row, 2, values[day - 1])
    chart = LineChart()
    rows = last_day - first_day + 1
    chart.add_data(Reference(ws, min_col=2, min_row=1, max_row=rows), titles_from_data=False)
    chart.set_categories(Reference(ws, min_col=1, min_row=1, max_row=rows))
    ws.add_chart(chart, "D12")

    def edit(xml):
        xml = xml.replace("<catAx>", "<dateAx>").replace("</catAx>", "</dateAx>")
        if bounds:
            low, high = bounds
            xml = re.sub(r"(<dateAx>.*?<scaling>)(.*?)(</scaling>)",
                         lambda m: m.group(1) + m.group(2) + f'<max val="{41274 + high}"/><min val="{41274 + low}"/>'
                         + m.group(3), xml, count=1, flags=re.S)
        return xml

    return cx.Workbook.open(edit_chart(saved(wb), edit))


def test_a_date_axis_keeps_its_minimum_and_maximum():
    bounded = picture(dated_book(1, 10, (2, 9)), "D12:L26")
    inside = picture(dated_book(2, 9, None), "D12:L26")
    whole = picture(dated_book(1, 10, None), "D12:L26")
    assert differing(bounded, inside) == 0
    assert differing(bounded, whole) > 100
