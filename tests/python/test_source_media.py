"""Media and other parts no reader parses: a workbook holding a large zero-filled media part (a few KB zipped)
opens, edits, undoes and saves, and zipfile finds the part in the save byte for byte, stored as it was; openpyxl
reads the edits. The memory this keeps is measured by bench/open_memory.py --media-mib."""

import io
import json
import zipfile

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")

MEDIA_BYTES = 16 << 20


def with_media(name, content):
    wb = openpyxl.Workbook()
    wb.active.title = "Sheet"
    wb.active["A1"] = "kept"
    wb.active["B2"] = 2
    plain = io.BytesIO()
    wb.save(plain)
    out = io.BytesIO()
    with zipfile.ZipFile(plain) as src, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as dst:
        for info in src.infolist():
            dst.writestr(info, src.read(info.filename))
        dst.writestr(name, content)
    return out.getvalue()


@pytest.mark.parametrize("name", ["xl/media/image1.png", "xl/embeddings/oleObject1.BIN", "xl/media/noext"])
def test_an_unparsed_part_survives_edits_and_saves_byte_for_byte(name):
    content = bytes(MEDIA_BYTES - 7) + b"trailer"
    data = with_media(name, content)
    assert len(data) < MEDIA_BYTES // 100
    wb = cx.Workbook.open(data)
    wb.state_vector()
    target = {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": "A2"}}
    request = {"expectVersion": wb.version(), "steps": [{"op": "setCellInputs", "target": target, "inputs": [["1"]]}]}
    assert json.loads(wb.validate_edits_json(json.dumps(request)))
    wb.set("Sheet", "C3", "=B2*3")
    wb.set_style("Sheet", "A1", bold=True)
    wb.undo()
    saved = wb.save()
    with zipfile.ZipFile(io.BytesIO(data)) as src, zipfile.ZipFile(io.BytesIO(saved)) as out:
        assert out.testzip() is None
        assert out.read(name) == content
        before, after = src.getinfo(name), out.getinfo(name)
        assert (after.CRC, after.compress_type, after.compress_size) == (before.CRC, before.compress_type,
                                                                        before.compress_size)
    book = openpyxl.load_workbook(io.BytesIO(saved))
    assert book["Sheet"]["C3"].value == "=B2*3"
    assert book["Sheet"]["A1"].font.b is not True
    again = cx.Workbook.open(saved)
    assert again.value("Sheet", "C3") == 6
    with zipfile.ZipFile(io.BytesIO(again.save())) as twice:
        assert twice.read(name) == content


def test_a_broken_media_part_is_refused_on_open():
    data = bytearray(with_media("xl/media/image1.png", bytes(1 << 20)))
    # The stored CRC of the media entry, in its local header and the central directory, no longer matches.
    with zipfile.ZipFile(io.BytesIO(bytes(data))) as z:
        crc = z.getinfo("xl/media/image1.png").CRC.to_bytes(4, "little")
    assert data.count(crc) == 2
    data = bytes(data).replace(crc, bytes(b ^ 0xFF for b in crc))
    with pytest.raises(cx.ParseError):
        cx.Workbook.open(data)
