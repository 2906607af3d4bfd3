"""A small file of many implicit-reference cells opens in little memory, its first edit builds no document, and a
collaborative open of it is refused by the payload cap before the document (many times the file) is built: in a
child process under an address-space limit that the model fits in and the document would not."""

import io
import re
import subprocess
import sys
import textwrap
import zipfile

import pytest

cx = pytest.importorskip("cindermantle_xlsx")

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"
CAP = 67108864


def implicit_cells_workbook(rows, cols):
    row = "<row>" + "<c><v>1</v></c>" * cols + "</row>"
    sheet = f'<worksheet xmlns="{MAIN}"><sheetData>' + row * rows + "</sheetData></worksheet>"
    parts = {
        "[Content_Types].xml": '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/>'
        '<Override PartName="/xl/workbook.xml" '
        'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
        '<Override PartName="/xl/worksheets/sheet1.xml" '
        'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>',
        "_rels/.rels": f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" '
        f'Type="{REL}/officeDocument" Target="xl/workbook.xml"/></Relationships>',
        "xl/workbook.xml": f'<workbook xmlns="{MAIN}" xmlns:r="{REL}"><sheets>'
        '<sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>',
        "xl/_rels/workbook.xml.rels": f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" '
        f'Type="{REL}/worksheet" Target="worksheets/sheet1.xml"/></Relationships>',
        "xl/worksheets/sheet1.xml": sheet,
    }
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        for name, text in parts.items():
            z.writestr(name, text)
    return out.getvalue()


@pytest.mark.parametrize(
    "rows, cols, limit_mib, refused",
    [
        pytest.param(2000, 1000, 900, True, id="2e6 cells refused under 900 MiB"),
        pytest.param(200, 500, None, False, id="1e5 cells open"),
    ],
)
def test_collaborative_open_charges_the_cap_first(tmp_path, rows, cols, limit_mib, refused):
    path = tmp_path / "implicit.xlsx"
    path.write_bytes(implicit_cells_workbook(rows, cols))
    assert path.stat().st_size < 256 * 1024
    limit = "" if limit_mib is None else (
        f"resource.setrlimit(resource.RLIMIT_AS, ({limit_mib} << 20, {limit_mib} << 20))"
    )
    script = textwrap.dedent(
        f"""
        import resource, cindermantle_xlsx as cx
        data = open({str(path)!r}, "rb").read()
        {limit}
        book = cx.Workbook.open(data)
        assert book.value("Data", "A1") == 1
        # The first edit of a plain open leaves the document for later.
        book.set("Data", "B2", "5")
        assert book.value("Data", "B2") == 5
        try:
            replica = cx.Workbook.open_collaborative(data, client_id=5)
        except cx.XlsxError as error:
            print("refused", error)
        else:
            print("opened", len(replica.state_as_update()), replica.value("Data", "A{rows}"))
        """
    )
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-2000:]
    if refused:
        found = re.fullmatch(r"refused collaboration payload is (\d+) bytes, exceeds the (\d+)-byte limit\n", run.stdout)
        assert found, run.stdout
        assert int(found[1]) > CAP and int(found[2]) == CAP
    else:
        words = run.stdout.split()
        assert words[0] == "opened", run.stdout
        assert 0 < int(words[1]) <= CAP and float(words[2]) == 1


def repeated_text_workbook(cells, length):
    """`cells` cells holding one shared text of `length` characters: a small file whose document holds the text
    once per cell."""
    xlsxwriter = pytest.importorskip("xlsxwriter")
    out = io.BytesIO()
    book = xlsxwriter.Workbook(out, {"in_memory": True})
    sheet = book.add_worksheet("Data")
    text = "x" * length
    for index in range(cells):
        sheet.write_string(index, 0, text)
    sheet.write_formula(0, 1, "=LEN(A1)", None, length)
    book.close()
    return out.getvalue()


@pytest.mark.parametrize("cells, refused", [pytest.param(2200, True, id="over"), pytest.param(1900, False, id="under")])
def test_every_road_to_a_plain_workbooks_whole_state_refuses_it_alike(cells, refused):
    # The whole state of a plain workbook is what a peer joining from nothing would take: over the cap,
    # state_as_update refuses it as diff against nothing and open_collaborative do.
    data = repeated_text_workbook(cells, 32000)
    book = cx.Workbook.open(data)
    roads = {"state_as_update": book.state_as_update, "diff": lambda: book.diff(b"\x00"),
             "open_collaborative": lambda: cx.Workbook.open_collaborative(data, client_id=5).state_as_update()}
    answers = {}
    for road, call in roads.items():
        try:
            answers[road] = len(call())
        except cx.XlsxError as error:
            answers[road] = str(error)
    if refused:
        for road, answer in answers.items():
            found = re.fullmatch(r"collaboration payload is (\d+) bytes, exceeds the (\d+)-byte limit", str(answer))
            assert found and int(found[1]) > CAP and int(found[2]) == CAP, (road, answer)
    else:
        assert len(set(answers.values())) == 1 and 0 < answers["state_as_update"] <= CAP, answers
    book.set("Data", "C1", "4")
    assert book.value("Data", "B1") == 32000
