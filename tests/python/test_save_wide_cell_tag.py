"""An edited cell whose tag carries attributes the engine does not model keeps every one of them on save, in
their order, once each; the values it models are written fresh."""

import io
import re
import zipfile

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")

from tiny_package import package, worksheet  # noqa: E402


def wide_tag_book(count):
    extra = " ".join(f'x{i}="v{i}"' for i in range(count))
    return package(worksheet(f'<row r="1"><c r="A1" {extra} t="n"><v>1</v></c><c r="B1"><f>A1*2</f><v>2</v></c>'
                             '</row>'), sheet_name="Data")


@pytest.mark.parametrize("count", [1, 3, 20000], ids=["one", "three", "twenty thousand"])
def test_an_edited_cell_keeps_every_attribute_it_carries(count):
    book = cx.Workbook.open(wide_tag_book(count))
    book.set("Data", "A1", "text now")
    saved = book.save()
    sheet = zipfile.ZipFile(io.BytesIO(saved)).read("xl/worksheets/sheet1.xml").decode()
    tag = re.search(r'<c r="A1"[^>]*>', sheet).group(0)
    assert re.findall(r' x(\d+)="v(\d+)"', tag) == [(str(i), str(i)) for i in range(count)]
    assert len(re.findall(r' t="', tag)) == 1
    peer = openpyxl.load_workbook(io.BytesIO(saved))["Data"]
    assert peer["A1"].value == "text now" and peer["B1"].value == "=A1*2"
