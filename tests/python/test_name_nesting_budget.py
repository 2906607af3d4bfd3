"""Defined names nested past the nesting budget show #NUM! and are listed as limited, as every budget's stop is;
within the budget they calculate."""

import io

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
from openpyxl.workbook.defined_name import DefinedName  # noqa: E402


def nested_names(depth):
    """nm_1 reads Data!A1, each later name adds one to the one before, and B1 reads the last."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Data"
    ws["A1"] = 1
    wb.defined_names["nm_1"] = DefinedName("nm_1", attr_text="Data!$A$1")
    for k in range(2, depth + 1):
        wb.defined_names[f"nm_{k}"] = DefinedName(f"nm_{k}", attr_text=f"nm_{k - 1}+1")
    ws["B1"] = f"=nm_{depth}"
    ws["C1"] = "=B1*2"
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


@pytest.mark.parametrize("depth", [250, 300], ids=["within", "past"])
def test_names_nested_past_the_budget_are_listed_as_limited(depth):
    book = cx.Workbook.open(nested_names(depth))
    mutation = book.set("Data", "A1", "2")
    if depth == 250:
        assert book.value("Data", "B1") == 251 and book.value("Data", "C1") == 502
        assert mutation.limited == []
    else:
        assert str(book.value("Data", "B1")) == "#NUM!"
        assert mutation.limited == ["B1", "C1"]
