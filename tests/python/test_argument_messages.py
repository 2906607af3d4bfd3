"""What a newcomer's mistaken call is told: each message names the argument and what was wanted, and the call
changes nothing."""

import io
import json

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")


@pytest.fixture(scope="module")
def data():
    wb = openpyxl.Workbook()
    wb.active.title = "Data"
    wb.active["A1"] = 1
    wb.active["B2"] = "=A1*2"
    wb.active.merge_cells("D1:F1")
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
     "max_width must be an integer from 1 to 4294967295, got 0: it is the image's largest width in pixels, or None "
     "for no cap"),
    ("a negative height, refused as no pixels are", lambda wb: wb.render_png(0, max_height=-5), cx.RenderError,
     "max_height must be an integer from 1 to 4294967295, got -5: it is the image's largest height in pixels, or "
     "None for no cap"),
    ("a number typed as an int", lambda wb: wb.set(0, "A1", 5), TypeError,
     "'int' object is not an instance of 'str': value is the cell's input as typed, a str such as \"5\", \"TRUE\" "
     "or \"=A1*2\""),
    ("an edit list of ints", lambda wb: wb.set_many(0, [("A1", 5)]), TypeError,
     "'int' object is not an instance of 'str': edits holds (address, value) tuples of str, such as [(\"A1\", \"5\")]"),
    ("a negative client id", lambda wb: cx.Workbook.open_collaborative(wb.save(), client_id=-1), cx.XlsxError,
     "collaboration client ID -1 is negative: client_id is None, to draw one, or an int from 0 to 9007199254740991"),
    ("a client id past 64 bits", lambda wb: cx.Workbook.open_collaborative(wb.save(), client_id=2**64),
     cx.XlsxError, "collaboration client ID 18446744073709551616 exceeds 9007199254740991: client_id is None, to "
     "draw one, or an int from 0 to 9007199254740991"),
    ("a flag given as 1", lambda wb: wb.set_style(0, "A1", bold=1), TypeError,
     "'int' object is not an instance of 'bool': bold is True, False, or None to leave it as it is"),
    ("a whole column to style", lambda wb: wb.set_style(0, "A:A", bold=True), cx.RangeError,
     'invalid range A:A: malformed address; whole columns and rows are not taken: name their cells, '
     'range="A1:A1048576"'),
    ("whole rows to format", lambda wb: wb.set_number_format(0, "2:3", "0.0"), cx.RangeError,
     'invalid range 2:3: malformed address; whole columns and rows are not taken: name their cells, range="A2:XFD3"'),
    ("a clock given as text", lambda wb: wb.set(0, "A1", "5", now_serial="x"), TypeError,
     "must be real number, not str: now_serial is the current date and time as a serial number (days since "
     "1899-12-30, such as 46000.5), or None"),
    ("too many cells to style", lambda wb: wb.set_style(0, "A1:A100001", bold=True), cx.RangeError,
     "range 100001x1 exceeds the 100000-cell copy cap: a style or number-format edit takes at most 100000 cells; "
     "split the range over several calls"),
    ("a path holding NUL", lambda wb: cx.Workbook.open_path("book\0.xlsx"), OSError,
     "file name contained an unexpected NUL byte: 'book\\x00.xlsx'"),
    # Requests in JSON: the reader's words, then where the refused value sits and what it takes.
    ("an empty array as a batch", lambda wb: wb.apply_edits_json("[]"), ValueError,
     "malformed request: invalid length 0, expected struct EditRequest with 5 elements at line 1 column 2; request "
     "is an object of named members, or an array of all 5 of them in order"),
    ("a negative row", lambda wb: wb.read_cells_json(json.dumps({"ranges": [{"sheetId": "sheet:0", "range": {
        "kind": "rowCol", "start": {"row": -1, "col": 0}, "end": {"row": 0, "col": 0}}}]})), ValueError,
     "malformed request: invalid value: integer `-1`, expected u32 at line 1 column 124; ranges[0].range.start.row "
     "takes a whole number from 0 to 4294967295"),
    ("a range given as a number", lambda wb: wb.read_cells_json(json.dumps({"ranges": [
        {"sheetId": "sheet:0", "range": 5}]})), ValueError,
     "malformed request: invalid type: integer `5`, expected internally tagged enum RangeAddress at line 1 column 45; "
     "ranges[0].range takes an object whose `kind` is `a1` or `rowCol`, with that kind's members"),
    ("an input given as a number", lambda wb: wb.apply_edits_json(json.dumps({"expectVersion": "v", "steps": [
        {"op": "setCellInputs", "target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": "A1"}},
         "inputs": [[1]]}]})), ValueError,
     "malformed request: invalid type: integer `1`, expected a string at line 1 column 145; steps[0].inputs[0][0] "
     "takes a string"),
    ("a colour by name", lambda wb: wb.set_style(0, "A1", text_color="red"), ValueError,
     'invalid color red; expected #rrggbb: text_color takes "#" and six hexadecimal digits, such as "#ff0000"'),
    ("a fill colour of three digits", lambda wb: wb.set_style(0, "A1", fill_color="#abc"), ValueError,
     'invalid color #abc; expected #rrggbb: fill_color takes "#" and six hexadecimal digits, such as "#ff0000"'),
    ("export options left empty", lambda wb: wb.export_structured_json(""), ValueError,
     'malformed request: EOF while parsing a value at line 1 column 0; options is empty: pass "{}" for the '
     'defaults'),
    ("markdown options of blanks", lambda wb: wb.export_markdown_json("{}", "  "), ValueError,
     'malformed request: EOF while parsing a value at line 1 column 2; options is empty: pass "{}" for the '
     'defaults'),
    ("a number format given as its pattern", lambda wb: wb.apply_edits_json(json.dumps({
        "expectVersion": wb.version(), "steps": [{"op": "setNumberFormat", "target": {
            "sheetId": "sheet:0", "range": {"kind": "a1", "a1": "A1"}}, "format": "0.0%"}]})), ValueError,
     "malformed request: unknown variant `0.0%`, expected one of `automatic`, `plainText`, `number`, `percent`, "
     "`scientific`, `currency`, `date`, `time`, `custom`, `increaseDecimal`, `decreaseDecimal` at line 1 column "
     '181; steps[0].format takes one of those names, or a pattern as {"type": "custom", "pattern": "0.0%"}'),
    ("a bare pattern too long to echo", lambda wb: wb.apply_edits_json(json.dumps({
        "expectVersion": wb.version(), "steps": [{"op": "setNumberFormat", "target": {
            "sheetId": "sheet:0", "range": {"kind": "a1", "a1": "A1"}}, "format": "0" * 70}]})), ValueError,
     "malformed request: unknown variant `" + "0" * 64 + "... (70 bytes)`, expected one of `automatic`, `plainText`, "
     "`number`, `percent`, `scientific`, `currency`, `date`, `time`, `custom`, `increaseDecimal`, `decreaseDecimal` at "
     'line 1 column 247; steps[0].format takes one of those names, or a pattern as {"type": "custom", "pattern": '
     '"0.00"}'),
    ("a merged area's second cell", lambda wb: wb.set(0, "E1", "5"), cx.XlsxError,
     "E1 follows a merged cell (D1:F1): a merged area takes input in its first cell only; write to D1"),
    ("an update on a plain workbook", lambda wb: wb.apply_update(b"\x00\x00"), cx.NotCollaborativeError,
     "remote updates require a collaborative workbook: open a replica with Workbook.open_collaborative(data) to "
     "take updates"),
    ("a directory to open", lambda wb: cx.Workbook.open_path("/"), IsADirectoryError,
     "[Errno 21] Is a directory (os error 21); the path names a directory: pass the path of a file: '/'"),
    ("a directory to save over", lambda wb: wb.save_path("/"), IsADirectoryError,
     "[Errno 21] Is a directory (os error 21); the path names a directory: pass the path of a file: '/'"),
    ("a missing directory to save in", lambda wb: wb.save_path("/nonexistent/book.xlsx"), FileNotFoundError,
     "[Errno 2] No such file or directory (os error 2); nothing is at that path, or a directory on it is missing: "
     "check the path (a relative one starts from os.getcwd()): '/nonexistent/book.xlsx'"),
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
    assert type(raised.value) is error or error is OSError
    assert (wb.version(), wb.save()) == (version, saved)


def test_a_file_error_without_a_system_error_number_is_an_os_error_that_says_so_plainly():
    with pytest.raises(OSError) as raised:
        cx.Workbook.open_path("book\0.xlsx")
    assert (raised.value.errno, raised.value.strerror, raised.value.filename) == (
        None, "file name contained an unexpected NUL byte", "book\0.xlsx")
    assert "[Errno" not in str(raised.value)
    with pytest.raises(FileNotFoundError) as missing:
        cx.Workbook.open_path("/nonexistent/book.xlsx")
    assert str(missing.value).startswith("[Errno 2] No such file or directory (os error 2); nothing is at that path")


@pytest.fixture(scope="module")
def pair(data):
    """A replica and a workbook holding a proposal one of whose cells was edited after it was staged."""
    replica = cx.Workbook.open_collaborative(data, client_id=7)
    staged = cx.Workbook.open(data)
    proposal = staged.propose("agent", [(0, "B4", "7")])
    staged.set(0, "B4", "8")
    return replica, staged, proposal.id


PEER_CASES = [
    ("an empty update", lambda replica, staged, _: replica.apply_update(b""), cx.InvalidUpdateError,
     "invalid Yjs v1 update: while trying to read more data (expected: 1 bytes), an unexpected end of buffer was "
     "reached; the update is empty or cut short: pass the whole bytes a peer's state_as_update() or diff() "
     "returned"),
    ("a state vector of noise", lambda replica, staged, _: replica.diff(b"\xff\xff"), cx.InvalidUpdateError,
     "invalid Yjs v1 state vector: invalid state vector entry count; a state vector is the bytes a peer's "
     "state_vector() returns, passed whole and unchanged"),
    ("an empty state vector", lambda replica, staged, _: staged.diff(b""), cx.InvalidUpdateError,
     "invalid Yjs v1 state vector: state vector is empty; a state vector is the bytes a peer's state_vector() "
     "returns, passed whole and unchanged"),
    ("a proposal whose cell changed", lambda replica, staged, pid: staged.accept_proposal(pid),
     cx.StaleProposalError,
     "stale: B4: these cells, or what they calculate, changed since the proposal was staged; check them, then "
     "accept_proposal(proposal_id, force=True) applies it as it is, or reject_proposal(proposal_id) drops it"),
]


@pytest.mark.parametrize("label, call, error, message", PEER_CASES, ids=[label for label, *_ in PEER_CASES])
def test_a_refused_update_or_proposal_says_where_its_bytes_or_its_way_out_come_from(pair, label, call, error,
                                                                                     message):
    before = [(wb.version(), wb.save(), wb.state_vector()) for wb in pair[:2]]
    with pytest.raises(error) as raised:
        call(*pair)
    assert str(raised.value) == message and type(raised.value) is error
    assert [(wb.version(), wb.save(), wb.state_vector()) for wb in pair[:2]] == before
