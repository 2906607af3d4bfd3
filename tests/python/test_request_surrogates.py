"""A JSON request whose str holds a lone surrogate, which UTF-8 cannot carry, is a malformed request like any other
undecodable text: ValueError "malformed request: ..." with the place, never the codec's UnicodeEncodeError, and the
workbook unchanged."""

import io
import json

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")


@pytest.fixture
def book():
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out)
    wb.add_worksheet("S").write_number("A1", 1)
    wb.close()
    return cx.Workbook.open(out.getvalue())


def version(book):
    return json.loads(book.find_text_json('{"text": "?"}'))["version"]


REQUESTS = {
    "read_cells_json": '{"ranges": [{"sheetId": "sheet:0", "range": {"kind": "a1", "a1": "A1\ud800"}}]}',
    "find_text_json": '{"text": "x\udfff"}',
    "validate_edits_json": '{"expectVersion": "\ud83d", "steps": []}',
    "apply_edits_json": '\udc00{"steps": []}',
}
EXPORTS = {
    "export_structured_json": lambda b, t: b.export_structured_json(t),
    "export_markdown_json options": lambda b, t: b.export_markdown_json(t, "{}"),
    "export_markdown_json markdown options": lambda b, t: b.export_markdown_json("{}", t),
    "render_xlsx_markdown_json": lambda b, t: cx.render_xlsx_markdown_json(t, "{}"),
}


@pytest.mark.parametrize("method", REQUESTS)
def test_a_lone_surrogate_in_an_agent_request_is_a_malformed_request(book, method):
    before = version(book)
    with pytest.raises(ValueError, match=r"^malformed request: .* at line 1 column \d+$") as raised:
        getattr(book, method)(REQUESTS[method])
    assert not isinstance(raised.value, UnicodeError)
    assert version(book) == before and book.value(0, "A1") == 1


@pytest.mark.parametrize("call", EXPORTS.values(), ids=EXPORTS.keys())
def test_a_lone_surrogate_in_export_options_is_a_malformed_request(book, call):
    with pytest.raises(ValueError, match="^malformed request: ") as raised:
        call(book, '{"maxCells": 5, "x": "\ud800"}')
    assert not isinstance(raised.value, UnicodeError)
