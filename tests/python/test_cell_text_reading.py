"""Cell texts read as openpyxl reads them: white space standing between the runs of a rich text (and inside their
properties) is markup, in shared strings and inline strings alike; only the lower-case `_xHHHH_` is an escape in a
cell's text, so an upper-case `_X0000_` stays as written."""

import io
import warnings
from pathlib import Path

import pytest
from tiny_package import MAIN, package, worksheet

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")

CORPUS = Path("/work/shared/corpus")

RICH_ITEM = """<si>
  <r>
    <rPr>
      <b val="1" />
      <sz val="11.0" />
    </rPr>
    <t xml:space="preserve">NN</t>
  </r>
  <r>
    <t> and more</t>
  </r>
</si>"""
RICH_INLINE = RICH_ITEM.replace("<si>", "<is>").replace("</si>", "</is>")

CASES = [
    ("pretty-printed shared runs", RICH_ITEM, None),
    ("pretty-printed inline runs", None, RICH_INLINE),
    ("upper-case escape shared", "<si><t>_X0000_ and _X0041_</t></si>", None),
    ("upper-case escape inline", None, "<is><t>_X0000_ and _X0041_</t></is>"),
    ("plain item keeps its spaces", "<si><t xml:space=\"preserve\">  two  </t></si>", None),
    ("run text keeps its spaces", "<si><r><t xml:space=\"preserve\"> a </t></r><r><t xml:space=\"preserve\"> b"
                                  "</t></r></si>", None),
]

# openpyxl leaves every escape as written; the lower-case one is the file format's own, and the other readers
# decode it.
ESCAPES = [
    ("lower-case escape shared", "<si><t>_x0041_ and _x005F_x0041_</t></si>", None, "A and _x0041_"),
    ("lower-case escape inline", None, "<is><t>_x0041_ _X0041_</t></is>", "A _X0041_"),
    ("mixed escape shared", "<si><t>_x0041__X0042_</t></si>", None, "A_X0042_"),
]


def text_package(item, inline):
    if inline is not None:
        return package(worksheet(f'<row r="1"><c r="A1" t="inlineStr">{inline}</c></row>'))

    def encode(text):
        if text.startswith("<sst"):
            text = f'<sst xmlns="{MAIN}">{item}</sst>'
        return text.encode()

    return package(worksheet('<row r="1"><c r="A1" t="s"><v>0</v></c></row>'), shared_strings=["x"], encode=encode)


@pytest.mark.parametrize("name, item, inline", CASES, ids=[case[0] for case in CASES])
def test_cell_text_reads_as_openpyxl_reads_it(name, item, inline):
    data = text_package(item, inline)
    theirs = openpyxl.load_workbook(io.BytesIO(data)).active["A1"].value
    assert cx.Workbook.open(data).value(0, "A1") == theirs


@pytest.mark.parametrize("name, item, inline, expected", ESCAPES, ids=[case[0] for case in ESCAPES])
def test_only_the_lower_case_escape_decodes_in_cell_text(name, item, inline, expected):
    assert cx.Workbook.open(text_package(item, inline)).value(0, "A1") == expected


CORPUS_CELLS = [
    ("calamine/inlineStr_with_value.xlsx", "A1", "NN"),
    ("calamine/inlineStr_with_value.xlsx", "B1", None),
    ("excel/shared_strings02.xlsx", "A10", "_X0000_"),
    ("excel/optimize07.xlsx", "A10", "_X0000_"),
    ("excel/shared_strings02.xlsx", "A1", None),
]


@pytest.mark.parametrize("path, a1, expected", CORPUS_CELLS, ids=[f"{p}:{a}" for p, a, _ in CORPUS_CELLS])
def test_corpus_texts_read_as_openpyxl_reads_them(path, a1, expected):
    file = CORPUS / path
    if not file.exists():
        pytest.skip("no corpus")
    data = file.read_bytes()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        theirs = openpyxl.load_workbook(io.BytesIO(data)).worksheets[0][a1].value
    ours = cx.Workbook.open(data).value(0, a1)
    assert ours == theirs
    if expected is not None:
        assert ours == expected
