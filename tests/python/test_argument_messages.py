"""What a newcomer's mistaken call is told: each message names the argument and what was wanted, and the call
changes nothing."""

import io

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")


@pytest.fixture(scope="module")
def data():
    wb = openpyxl.Workbook()
    wb.active.title = "Data"
    wb.active["A1"] = 1
    wb.active["B2"] = "=A1*2"
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


CASES = [
    ("edits given as one str", lambda wb: wb.set_many(0, "A1"), TypeError,
     "Can't extract `str` to `Vec`: edits must be a sequence of (address, value) tuples, not a str"),
    ("proposed edits given as one str", lambda wb: wb.propose("agent", "A1"), TypeError,
     "Can't extract `str` to `Vec`: edits must be a sequence of (sheet, address, value) tuples, not a str"),
    ("a sheet-qualified address", lambda wb: wb.value(0, "Data!A1"), cx.RangeError,
     'invalid cell Data!A1: malformed address; the sheet is not part of the address: pass sheet="Data" and '
     'address="A1"'),
    ("a quoted sheet-qualified range", lambda wb: wb.merged_ranges(0, "'My Data'!A1:B2"), cx.RangeError,
     "invalid range 'My Data'!A1:B2: malformed address; the sheet is not part of the range: pass "
     "sheet=\"'My Data'\" and range=\"A1:B2\""),
    ("a sheet-qualified cell to set", lambda wb: wb.set(0, "Data!B3", "5"), cx.RangeError,
     'invalid cell Data!B3: malformed address; the sheet is not part of the address: pass sheet="Data" and '
     'address="B3"'),
    ("a width of no pixels", lambda wb: wb.render_png(0, max_width=0), cx.RenderError,
     "max_width must be an integer from 1 to 4294967295, got 0"),
    ("a sheet name with a lone surrogate", lambda wb: wb.value("Da\ud800ta", "A1"), KeyError,
     'no sheet named "Da\\u{d800}ta": it holds a lone surrogate, which no sheet name holds; the sheets are "Data"'),
]


@pytest.mark.parametrize("label, call, error, message", CASES, ids=[label for label, *_ in CASES])
def test_a_mistaken_call_names_its_argument_and_what_was_wanted(data, label, call, error, message):
    wb = cx.Workbook.open(data)
    version, saved = wb.version(), wb.save()
    with pytest.raises(error) as raised:
        call(wb)
    shown = raised.value.args[0] if error is KeyError else str(raised.value)
    assert shown == message
    assert (wb.version(), wb.save()) == (version, saved)
