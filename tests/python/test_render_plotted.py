"""Measured checks of what a render plots, on the workbooks of tests/fixtures/chart_golden/plotted_cases.py: a blank
breaks, joins or drops a line as the chart says, a hidden row's point is left out, a lone series keeps one colour,
columns stand at their dates, no-fill slices and columns paint nothing inside, a wrapping cell shows several lines,
and a chart sheet's chart is the whole picture. Each is rendered by the test driver render_png and measured with
Pillow."""

import math

import pytest
from PIL import Image

from test_chart_golden import TOOL, render_data_case


BLUE = (0x44, 0x72, 0xC4)
ORANGE = (0xED, 0x7D, 0x31)
GREY = (0xA5, 0xA5, 0xA5)


def pixels_of(out, colour, box=None):
    """The (x, y) of every pixel of exactly `colour` (inside `box` = x0, y0, x1, y1)."""
    with Image.open(out) as im:
        rgb = im.convert("RGB")
        x0, y0, x1, y1 = box or (0, 0, rgb.width, rgb.height)
        x1, y1 = min(x1, rgb.width), min(y1, rgb.height)  # a frame may run past the rendered range
        data = rgb.load()
        return [(x, y) for x in range(x0, x1) for y in range(y0, y1) if data[x, y] == colour]


def frame_box(region, width_share=1.0):
    x, y, w, h = (int(v) for v in region["frame"])
    return x, y, x + int(width_share * w), y + h


def line_strip(tmp_path, name):
    """Blue pixels of the plot (left of the legend) and the strip at the middle category, c of a to e."""
    out, answer = render_data_case(tmp_path, name)
    [region] = answer["charts"]
    blue = pixels_of(out, BLUE, frame_box(region, 0.8))
    xs = [x for x, _ in blue]
    middle = (min(xs) + max(xs)) / 2  # the markers of a and e stand at the ends
    strip = [y for x, y in blue if abs(x - middle) <= 2]
    return blue, strip


def test_blanks_break_join_or_drop_the_line(tmp_path):
    _, gap = line_strip(tmp_path, "blanks_gap")
    _, span = line_strip(tmp_path, "blanks_span")
    blue, zero = line_strip(tmp_path, "blanks_zero")
    _, unstated = line_strip(tmp_path, "blanks_unstated")
    assert gap == []  # nothing is drawn over the blank
    assert span and zero
    assert unstated == zero  # a later writer leaves the setting out for zero
    # Zero drops to the lowest point of the line; span passes between 4 and 8, above every point but a's 2.
    assert max(zero) >= max(y for _, y in blue) - 1
    assert max(span) < max(zero) - 40


def test_a_hidden_rows_point_is_left_out(tmp_path):
    out, answer = render_data_case(tmp_path, "hidden_points")
    [region] = answer["charts"]
    x0, y0, x1, y1 = frame_box(region, 0.8)
    # Along a line just above the category axis, the columns are the runs of blue: four, not five.
    blue = sorted(x for x, _ in pixels_of(out, BLUE, (x0, y1 - 45, x1, y1 - 44)))
    runs = 1 + sum(1 for a, b in zip(blue, blue[1:]) if b > a + 1)
    assert runs == 4
    # The hidden 40 does not set the scale: the tallest column (8 of an axis to 9) reaches near the plot's top,
    # not a fifth of the way up.
    top = min(y for _, y in pixels_of(out, BLUE, (x0, y0, x1, y1)))
    assert top < y0 + 0.35 * (y1 - y0)


def test_a_lone_series_keeps_one_colour(tmp_path):
    out, answer = render_data_case(tmp_path, "one_colour")
    [region] = answer["charts"]
    box = frame_box(region)
    assert len(pixels_of(out, BLUE, box)) > 2000
    # (Text edges may hit a colour exactly here and there; a coloured column would take thousands of pixels.)
    assert len(pixels_of(out, ORANGE, box)) < 20 and len(pixels_of(out, GREY, box)) < 20


def test_columns_stand_at_their_dates(tmp_path):
    out, answer = render_data_case(tmp_path, "date_columns")
    [region] = answer["charts"]
    x0, y0, x1, y1 = frame_box(region)
    # Along a line just above the category axis (below the legend's key) the columns are the runs of blue; their
    # centres are as far apart as the days between 1 Jan, 11 Jan, 31 Jan, 1 Apr and 1 Dec.
    blue = sorted(x for x, _ in pixels_of(out, BLUE, (x0, y1 - 50, x1, y1 - 49)))
    runs = [[blue[0]]]
    for a, b in zip(blue, blue[1:]):
        if b > a + 1:
            runs.append([])
        runs[-1].append(b)
    assert len(runs) == 5
    centres = [(run[0] + run[-1]) / 2 for run in runs]
    days = [0, 10, 30, 91, 335]
    for centre, day in zip(centres[1:4], days[1:4]):
        assert abs((centre - centres[0]) / (centres[4] - centres[0]) - day / 335) < 0.01
    # Each column is narrower than the closest two dates are apart.
    assert max(len(run) for run in runs) < centres[1] - centres[0]


def test_no_fill_paints_nothing_inside(tmp_path):
    out, answer = render_data_case(tmp_path, "no_fill")
    pie, columns = answer["charts"]
    # The gauge's hidden third slice (grey, the third automatic colour) shows nowhere, not even as a legend key.
    assert len(pixels_of(out, GREY, frame_box(pie))) < 20
    assert len(pixels_of(out, BLUE, frame_box(pie))) > 1000
    # The outlined columns have no blue inside, only their black outline.
    assert len(pixels_of(out, BLUE, frame_box(columns, 0.8))) < 20
    # (Filled with the outline's black, the columns would take over ten thousand pixels.)
    assert 100 < len(pixels_of(out, (0, 0, 0), frame_box(columns, 0.8))) < 3000


def test_a_wrapping_cell_shows_several_lines(tmp_path):
    out, _ = render_data_case(tmp_path, "wrapped_text")
    # Rows of ink inside A1 (14 characters wide, 60 points high, rendered at 1.5): bands of text lines.
    with Image.open(out) as im:
        grey = im.convert("L")
        rows = [any(grey.getpixel((x, y)) < 100 for x in range(4, 140)) for y in range(2, 118)]
    bands = sum(1 for above, here in zip([False] + rows, rows) if here and not above)
    assert bands >= 4


def test_a_chart_sheet_is_its_chart(tmp_path):
    out, answer = render_data_case(tmp_path, "chart_sheet")
    [region] = answer["charts"]
    x, y, w, h = region["frame"]
    with Image.open(out) as im:
        assert (x, y) == (0, 0)
        assert im.size == (math.ceil(w), math.ceil(h))
