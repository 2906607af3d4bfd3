"""Defined names and hyperlinks: define_name, remove_name, defined_names, set_hyperlink and hyperlinks, each
checked against openpyxl reading our save and against undo; every bad argument refused naming it, nothing
changed."""

import io

import pytest

from refusals import refused_unchanged

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")


def book_with_price():
    book = cx.Workbook.new(["Data", "Notes"])
    book.set_values("Data", "A1", [["Item", "Price", "Total"], ["Tea", 2.5, None]])
    book.set("Data", "C2", "=Price*2")
    return book


def reread(book):
    return openpyxl.load_workbook(io.BytesIO(book.save()))


def test_a_defined_name_reaches_formulas_openpyxl_and_undo():
    book = book_with_price()
    assert book.value("Data", "C2").code == "#NAME?"
    edit = book.define_name("Price", "=Data!$B$2")
    assert edit.applied and edit.changed == ["C2"]
    assert book.value("Data", "C2") == 5
    assert book.defined_names() == [{"name": "Price", "refers_to": "Data!$B$2", "sheet": None}]
    assert reread(book).defined_names["Price"].attr_text == "Data!$B$2"
    # Defined again (letter case aside), the name keeps its place and takes the new formula.
    book.define_name("PRICE", "Data!$B$2*10")
    assert book.value("Data", "C2") == 50 and len(book.defined_names()) == 1
    book.undo()
    assert book.value("Data", "C2") == 5
    book.remove_name("price")
    assert book.defined_names() == [] and book.value("Data", "C2").code == "#NAME?"
    assert "Price" not in reread(book).defined_names
    book.undo()
    assert book.value("Data", "C2") == 5


def test_a_sheet_local_name_is_kept_apart_from_the_workbook_one():
    book = book_with_price()
    book.define_name("Rate", "0.2", sheet="Notes")
    book.define_name("Rate", "0.5")
    assert book.defined_names() == [{"name": "Rate", "refers_to": "0.2", "sheet": "Notes"},
                                    {"name": "Rate", "refers_to": "0.5", "sheet": None}]
    saved = reread(book)
    assert saved["Notes"].defined_names["Rate"].attr_text == "0.2"
    assert saved.defined_names["Rate"].attr_text == "0.5"
    book.remove_name("Rate", sheet="Notes")
    assert book.defined_names() == [{"name": "Rate", "refers_to": "0.5", "sheet": None}]


@pytest.mark.parametrize("call, error, words", [
    (lambda b: b.define_name("A1", "1"), ValueError, "name 'A1' is not a valid name"),
    (lambda b: b.define_name("r1c1", "1"), ValueError, "name 'r1c1' is not a valid name"),
    (lambda b: b.define_name("R", "1"), ValueError, "name 'R' is not a valid name"),
    (lambda b: b.define_name("TRUE", "1"), ValueError, "name 'TRUE' is not a valid name"),
    (lambda b: b.define_name("1st", "1"), ValueError, "name '1st' is not a valid name"),
    (lambda b: b.define_name("two words", "1"), ValueError, "name 'two words' is not a valid name"),
    (lambda b: b.define_name("", "1"), ValueError, "name '' is not a valid name"),
    (lambda b: b.define_name("n" * 256, "1"), ValueError, "is not a valid name"),
    (lambda b: b.define_name(5, "1"), TypeError, "name is a str"),
    (lambda b: b.define_name("Rate", "SUM("), ValueError, "refers_to 'SUM(' is not a formula"),
    (lambda b: b.define_name("Rate", ""), ValueError, "refers_to '' is not a formula"),
    (lambda b: b.define_name("Rate", None), TypeError, "refers_to is what the name stands for"),
    (lambda b: b.define_name("Rate", "1", sheet="Nowhere"), KeyError, "Nowhere"),
    (lambda b: b.remove_name("Missing"), KeyError, "name 'Missing' is not defined"),
    (lambda b: b.set_hyperlink("Data", "A1", ""), ValueError, "target is empty"),
    (lambda b: b.set_hyperlink("Data", "A1", "#"), ValueError, "target \"#\" names no place"),
    (lambda b: b.set_hyperlink("Data", "A1", "https://a\x01b"), ValueError, "target carries U+0001"),
    (lambda b: b.set_hyperlink("Data", "A1", 5), TypeError, "target is an address"),
    (lambda b: b.set_hyperlink("Data", "A1", "https://a", tooltip=""), ValueError, "tooltip is empty"),
    (lambda b: b.set_hyperlink("Data", "ZZZZ1", "https://a"), cx.RangeError, "ZZZZ1"),
], ids=["cell-name", "r1c1-name", "r-name", "true", "digit-first", "space", "empty-name", "too-long",
        "name-not-str", "open-call", "empty-formula", "formula-none", "unknown-sheet", "remove-missing",
        "empty-target", "bare-hash", "control-character", "target-not-str", "empty-tooltip", "bad-address"])
def test_bad_arguments_are_refused_naming_them_and_change_nothing(call, error, words):
    book = book_with_price()
    book.define_name("Price", "Data!$B$2")
    book.set_hyperlink("Data", "A1", "https://example.com")
    assert words in refused_unchanged(book, call, error)


def test_hyperlinks_reach_openpyxl_and_none_removes_them():
    book = book_with_price()
    book.set_hyperlink("Data", "A2", "https://example.com/tea", tooltip="Tea prices")
    book.set_hyperlink("Data", "B2", "#Notes!A1")
    assert book.hyperlinks("Data") == [
        {"address": "A2", "target": "https://example.com/tea", "tooltip": "Tea prices"},
        {"address": "B2", "target": "#Notes!A1", "tooltip": None}]
    sheet = reread(book)["Data"]
    assert (sheet["A2"].hyperlink.target, sheet["A2"].hyperlink.tooltip) == ("https://example.com/tea", "Tea prices")
    assert sheet["B2"].hyperlink.location == "Notes!A1"
    assert sheet["A2"].value == "Tea"  # the cell keeps its value
    # A second link on the same cell replaces the first; None removes it; undo brings it back.
    book.set_hyperlink("Data", "A2", "mailto:shop@example.com")
    assert book.hyperlinks("Data")[-1] == {"address": "A2", "target": "mailto:shop@example.com", "tooltip": None}
    book.set_hyperlink("Data", "A2", None)
    assert [link["address"] for link in book.hyperlinks("Data")] == ["B2"]
    assert reread(book)["Data"]["A2"].hyperlink is None
    book.undo()
    assert book.hyperlinks("Data")[-1]["target"] == "mailto:shop@example.com"


def test_links_and_names_of_a_file_read_back():
    wb = openpyxl.Workbook()
    wb.active.title = "Data"
    wb.active["A1"] = "home"
    wb.active["A1"].hyperlink = "https://example.org"
    wb.defined_names["Total"] = openpyxl.workbook.defined_name.DefinedName("Total", attr_text="Data!$A$1")
    out = io.BytesIO()
    wb.save(out)
    book = cx.Workbook.open(out.getvalue())
    assert book.hyperlinks("Data") == [{"address": "A1", "target": "https://example.org", "tooltip": None}]
    assert book.defined_names() == [{"name": "Total", "refers_to": "Data!$A$1", "sheet": None}]
