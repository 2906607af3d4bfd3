"""open_path with recalculate: a file written by a library that does not calculate shows its formulas' results
as they open, as open_recalculated gives them from bytes; without it the stored (absent) results show."""

import io

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")


@pytest.fixture()
def uncalculated(tmp_path):
    wb = openpyxl.Workbook()
    wb.active.title = "Data"
    wb.active.append([2, "=A1*2", "=NOW()>1"])
    path = tmp_path / "written.xlsx"
    wb.save(path)
    return path


def test_recalculate_calculates_every_formula_as_the_file_opens(uncalculated):
    assert cx.Workbook.open_path(uncalculated).values("Data") == [[2, None, None]]
    opened = cx.Workbook.open_path(str(uncalculated), recalculate=True, now_serial=46000.5)
    assert opened.values("Data") == [[2, 4, True]]
    assert opened.values("Data") == cx.Workbook.open_recalculated(uncalculated.read_bytes(),
                                                                  now_serial=46000.5).values("Data")
    # Without a clock NOW() answers #VALUE!, as open_recalculated's does.
    assert cx.Workbook.open_path(uncalculated, recalculate=True).value("Data", "C1").code == "#VALUE!"


@pytest.mark.parametrize("kwargs, error, words", [
    ({"recalculate": 1}, TypeError, "recalculate"),
    ({"recalculate": True, "now_serial": "today"}, TypeError, "now_serial"),
    ({"now_serial": float("nan"), "recalculate": True}, ValueError, "now_serial"),
], ids=["recalculate-int", "serial-str", "serial-nan"])
def test_bad_options_are_refused_naming_them(uncalculated, kwargs, error, words):
    with pytest.raises(error) as refused:
        cx.Workbook.open_path(uncalculated, **kwargs)
    assert words in str(refused.value) or words in "".join(getattr(refused.value, "__notes__", []))
