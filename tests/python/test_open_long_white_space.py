"""A worksheet with megabytes of white space in its markup (a few KB zipped) opens, exports and saves as the same
worksheet without it: wherever the run stands, the cells, merges and data validation read as before, an unchanged save
is the source itself, and an edited save keeps everything openpyxl reads. The runs are long enough that the sheet is
read through a window, which reports such a run in pieces and keeps none of it between the sheet's elements."""
import io
import json
import zipfile

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")

from test_save_keeps_formats import parts, peer, saved  # noqa: E402
from test_save_keeps_parts import repack  # noqa: E402

RUN = " \r\n\t" * (1 << 19)  # 2 MiB
VALIDATION = ('<dataValidations count="1"><dataValidation type="whole" sqref="A1"><formula1>0</formula1>'
              '</dataValidation></dataValidations>')


def source_with(where):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws["A1"] = 1
    ws["B1"] = "text"
    ws["A2"] = "=A1*2"
    ws.merge_cells("C3:D4")
    data = saved(wb)
    sheet = parts(data)["xl/worksheets/sheet1.xml"].decode()
    places = {
        "before the cells": ("<sheetData>", RUN + "<sheetData>"),
        "among the cells": ("<row ", RUN + "<row "),
        "after the cells": ("</sheetData>", "</sheetData>" + RUN),
        "after the root": ("</worksheet>", "</worksheet>" + RUN),
    }
    old, new = places[where]
    assert old in sheet
    sheet = sheet.replace(old, new, 1).replace("</mergeCells>", "</mergeCells>" + VALIDATION, 1)
    return repack(data, {"xl/worksheets/sheet1.xml": sheet.encode()})


PLACES = ["before the cells", "among the cells", "after the cells", "after the root"]


@pytest.mark.parametrize("where", PLACES)
def test_a_long_run_of_white_space_reads_exports_and_saves_as_without_it(where):
    source = source_with(where)
    assert len(source) < 100_000
    book = cx.Workbook.open(source)
    assert [book.value(0, a1) for a1 in ("A1", "B1")] == [1, "text"]
    assert book.save() == source
    exported = book.export_structured_json("{}")
    assert "data validation" in exported
    book.set(0, "A1", "11")
    book.set(0, "E5", "new")
    data = book.save()
    ws = peer(data).active
    assert {c.coordinate: c.value for row in ws.iter_rows() for c in row if c.value is not None} == {
        "A1": 11, "B1": "text", "A2": "=A1*2", "E5": "new"}
    assert [str(r) for r in ws.merged_cells.ranges] == ["C3:D4"]
    assert [str(v.sqref) for v in ws.data_validations.dataValidation] == ["A1"]
    again = cx.Workbook.open(data)
    assert [again.value(0, a1) for a1 in ("A1", "B1", "E5")] == [11, "text", "new"]
    # The run itself is saved as it stood: only the cells changed.
    sheet = parts(data)["xl/worksheets/sheet1.xml"].decode()
    assert RUN in sheet
