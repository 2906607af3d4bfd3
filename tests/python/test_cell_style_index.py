"""A cell's style index that names no cell format is refused on open however large it is, never ignored and
then written back into a save other readers refuse."""

import pytest
from test_read_caps import one_sheet_book

cx = pytest.importorskip("cindermantle_xlsx")


@pytest.mark.parametrize("index", ["99999", "4294967295", "4294967296", "18446744073709551616"],
                         ids=["past the table", "2^32-1", "2^32", "2^64"])
def test_a_style_index_past_the_table_refuses_the_workbook(index):
    data = one_sheet_book(f'<row r="1"><c r="A1" s="{index}"><v>1</v></c><c r="B1"><v>2</v></c></row>')
    with pytest.raises(cx.XlsxError) as raised:
        cx.Workbook.open(data)
    assert str(raised.value) == "workbook contains an invalid cell style index"


def test_a_style_index_of_the_table_opens():
    book = cx.Workbook.open(one_sheet_book('<row r="1"><c r="A1" s="0"><v>1</v></c></row>'))
    assert book.value("Data", "A1") == 1
