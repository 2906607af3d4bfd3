"""A style argument over a limit is refused as what it is, the same way on every path that takes it: a plain
workbook (with or without its document built), a replica and an agent batch; and one limit raises one class from
`set_style` and `set_number_format` alike. Nothing changes on a refusal."""

import io
import json
import re
import zipfile

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")

FONT = "font family exceeds the limit of 255 characters"
FORMAT_SIZE = "a resulting cell format exceeds the 65536-byte size a workbook can share"


def plain_book():
    wb = openpyxl.Workbook()
    wb.active["A1"] = 1
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


def built(data):
    book = cx.Workbook.open(data)
    book.state_vector()
    return book


OPENERS = {
    "plain": cx.Workbook.open,
    "plain, document built": built,
    "replica": lambda data: cx.Workbook.open_collaborative(data, client_id=3),
}

CALLS = [
    ("font family", lambda wb: wb.set_style(0, "A1:B2", font_family="x" * 70000), FONT),
    ("font family of 256", lambda wb: wb.set_style(0, "A1", font_family="\u00e9" * 256), FONT),
    ("pattern", lambda wb: wb.set_number_format(0, "A1:B2", '"' + "x" * 70000 + '"'), FORMAT_SIZE),
]


def agent_patch(wb, patch):
    version = json.loads(wb.find_text_json(json.dumps({"text": "?"})))["version"]
    return json.loads(wb.apply_edits_json(json.dumps({"expectVersion": version, "steps": [
        {"op": "patchStyle", "target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": "A1"}},
         "patch": patch}]})))


@pytest.mark.parametrize("opener", OPENERS.values(), ids=OPENERS.keys())
@pytest.mark.parametrize("call,message", [(c, m) for _, c, m in CALLS], ids=[n for n, _, _ in CALLS])
def test_an_argument_over_its_limit_is_a_value_error_naming_it(opener, call, message):
    wb = opener(plain_book())
    before = wb.save()
    with pytest.raises(ValueError) as raised:
        call(wb)
    assert str(raised.value) == message
    assert wb.save() == before and not wb.history().undo_depth
    # A family at the limit is taken, and written where a peer reads it.
    assert wb.set_style(0, "A1", font_family="F" * 255).applied
    assert openpyxl.load_workbook(io.BytesIO(wb.save())).active["A1"].font.name == "F" * 255


def test_an_agent_batch_refuses_the_font_family_as_the_step():
    wb = cx.Workbook.open(plain_book())
    answer = agent_patch(wb, {"fontFamily": "x" * 70000})
    assert answer["ok"] is False and answer["failure"]["code"] == "invalid-step", answer
    assert answer["failure"]["message"] == FONT and not wb.history().undo_depth


def full_style_table():
    """A workbook whose cell format table holds 65,536 entries, each a different indent."""
    data = plain_book()
    xfs = "".join(f'<xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0" applyAlignment="1">'
                  f'<alignment indent="{i % 250}" textRotation="{i // 250 % 180}"/></xf>' for i in range(65536))
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as src, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as dst:
        for name in src.namelist():
            part = src.read(name)
            if name == "xl/styles.xml":
                part, found = re.subn(rb"<cellXfs[^>]*>.*?</cellXfs>", f'<cellXfs count="65536">{xfs}</cellXfs>'.encode(),
                                      part, flags=re.S)
                assert found == 1
            dst.writestr(name, part)
    return out.getvalue()


def test_a_full_style_table_is_one_class_for_both_style_methods():
    wb = cx.Workbook.open(full_style_table())
    before = wb.save()
    errors = []
    for call in (lambda: wb.set_style(0, "A1", bold=True), lambda: wb.set_number_format(0, "A1", "0.000")):
        with pytest.raises(Exception) as raised:
            call()
        errors.append((type(raised.value), str(raised.value)))
    assert errors[0] == errors[1] and errors[0][0] is ValueError, errors
    assert wb.save() == before
