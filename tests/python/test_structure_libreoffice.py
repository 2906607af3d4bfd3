"""LibreOffice's reading of a workbook made with the structural methods: tests/fixtures/structure_edits holds
LibreOffice's calculated save of it, made once by make_structure_edits.py. The same steps, run now, must give what
LibreOffice read: the sheets in order, the formula texts, LibreOffice's values equal to ours, the merges, the width
and the height."""

import importlib.util
import warnings
from pathlib import Path

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures" / "structure_edits"


def steps():
    spec = importlib.util.spec_from_file_location("make_structure_edits", FIXTURES / "make_structure_edits.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.build


def load(path, **options):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return openpyxl.load_workbook(path, **options)


def test_libreoffice_reads_our_structural_edits_as_we_do(tmp_path):
    ours_path = tmp_path / "ours.xlsx"
    steps()(ours_path)
    ours = load(ours_path)
    engine = cx.Workbook.open_path(ours_path)
    theirs = load(FIXTURES / "structure_edits.xlsx")
    their_values = load(FIXTURES / "structure_edits.xlsx", data_only=True)
    assert theirs.sheetnames == ours.sheetnames == engine.sheet_names == ["Summary", "Sales Data", "Notes"]
    formulas = 0
    for sheet in ours:
        for row in sheet.iter_rows():
            for cell in row:
                if cell.value is None:
                    continue
                theirs_cell = theirs[sheet.title][cell.coordinate]
                assert theirs_cell.value == cell.value, (sheet.title, cell.coordinate)
                if cell.data_type == "f":
                    formulas += 1
                    mine = engine.value(sheet.title, cell.coordinate)
                    seen = their_values[sheet.title][cell.coordinate].value
                    assert (str(mine) if isinstance(mine, cx.CellError) else mine) == seen, cell.coordinate
    assert formulas == 5
    data, read = ours["Sales Data"], theirs["Sales Data"]
    assert [str(r) for r in read.merged_cells.ranges] == [str(r) for r in data.merged_cells.ranges] == ["D1:E2"]
    # LibreOffice sizes columns by the workbook's normal font: the width reads back as set only when the new
    # workbook names it.
    assert read.column_dimensions["B"].width == data.column_dimensions["B"].width == 18
    assert read.row_dimensions[2].height == data.row_dimensions[2].height == 30
    # A headless conversion keeps no view settings, a frozen pane among them, whoever wrote the file.
    assert data.freeze_panes == "B2"
