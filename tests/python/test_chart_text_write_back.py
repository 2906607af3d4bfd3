"""Chart texts read from cells follow their cells in a save: a title, an axis title or a data label whose text is a
cell reference (`c:tx/c:strRef`) caches the edited cell's text (a number as its format shows it), and a category range
holding a control character is regenerated with it escaped as `_x001B_`; a save without edits leaves the part as it
was."""

import io
import xml.etree.ElementTree as ET
import zipfile
from pathlib import Path

import pytest

cx = pytest.importorskip("cindermantle_xlsx")

CORPUS = Path("/work/shared/corpus/excel")
C = "{http://schemas.openxmlformats.org/drawingml/2006/chart}"


def cached_points(chart_xml, formula):
    """The cached point texts of every reference whose `c:f` reads `formula`, by the kind of element holding it."""
    root = ET.fromstring(chart_xml)
    parents = {child: parent for parent in root.iter() for child in parent}
    out = []
    for f in root.iter(f"{C}f"):
        if (f.text or "").strip() != formula:
            continue
        reference = parents[f]
        holder = parents[reference]
        cache = next((child for child in reference if child.tag in (f"{C}strCache", f"{C}numCache")), None)
        points = [] if cache is None else [pt.find(f"{C}v").text for pt in cache.iter(f"{C}pt")]
        out.append((parents[holder].tag.replace(C, ""), points))
    return out


def chart_part(data, name="xl/charts/chart1.xml"):
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        return archive.read(name)


# (file, cell written, input, the reference reading it, the kind of element holding the text, the cached text)
CASES = [
    ("chart_bar07.xlsx", "A1", "Revenue", "Sheet1!$A$1", "title", ["Revenue"]),
    ("chart_bar07.xlsx", "A3", "Across", "Sheet1!$A$3", "title", ["Across"]),  # an axis title
    ("chart_bar07.xlsx", "A2", "Down", "Sheet1!$A$2", "title", ["Down"]),
    ("chart_bar07.xlsx", "A1", "250", "Sheet1!$A$1", "title", ["250"]),
    ("chart_data_labels34.xlsx", "D1", "Label text", "Sheet1!$D$1", "dLbl", ["Label text"]),
    ("escapes09.xlsx", "A2", "Data\x1b[33mX", "Sheet1!$A$1:$A$4", "ser",
     ["Data_x001B_[32m1", "Data_x001B_[33mX", "Data_x001B_[32m3", "Data_x001B_[32m4"]),
]


@pytest.mark.parametrize("name, a1, text, formula, holder, expected", CASES,
                         ids=[f"{c[0]}:{c[1]}={c[2]!r}" for c in CASES])
def test_chart_texts_read_from_cells_follow_them(name, a1, text, formula, holder, expected):
    path = CORPUS / name
    if not path.exists():
        pytest.skip("no corpus")
    data = path.read_bytes()
    book = cx.Workbook.open(data)
    assert book.save() == data
    book.set(0, a1, text)
    found = cached_points(chart_part(book.save()), formula)
    assert found, "the reference is gone"
    texts = [points for kind, points in found if kind == holder or holder == "ser"]
    assert texts and all(points == expected for points in texts), found


def test_an_edit_elsewhere_leaves_chart_texts_as_cached():
    path = CORPUS / "chart_bar07.xlsx"
    if not path.exists():
        pytest.skip("no corpus")
    data = path.read_bytes()
    book = cx.Workbook.open(data)
    book.set(0, "H20", "5")
    assert chart_part(book.save()) == chart_part(data)


def test_a_title_read_from_a_number_cell_caches_the_text_its_format_shows():
    path = CORPUS / "chart_bar07.xlsx"
    if not path.exists():
        pytest.skip("no corpus")
    book = cx.Workbook.open(path.read_bytes())
    book.set_number_format(0, "A2", "0.0%")
    book.set(0, "A2", "0.25")
    assert cached_points(chart_part(book.save()), "Sheet1!$A$2") == [("title", ["25.0%"])]
