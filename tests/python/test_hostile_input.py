"""Hostile and odd input as Python sees it: refusals that depend only on the package's structure come before the
expensive reads, messages show huge input cut to a short prefix with its length, and a cell of style 0 without a
style sheet opens everywhere, as openpyxl reads it."""

import io
import zipfile

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"


def package(sheets, parts, styles=None):
    """A package whose workbook lists `sheets` as (name, target) pairs, with the given worksheet parts."""
    entries = {
        "[Content_Types].xml": '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/>'
        '<Override PartName="/xl/workbook.xml" '
        'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
        + "".join(
            f'<Override PartName="/xl/{name}" '
            'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
            for name in parts
        )
        + "</Types>",
        "_rels/.rels": f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" Type="{REL}/officeDocument" '
        'Target="xl/workbook.xml"/></Relationships>',
        "xl/workbook.xml": f'<workbook xmlns="{MAIN}" xmlns:r="{REL}"><sheets>'
        + "".join(
            f'<sheet name="{name}" sheetId="{i + 1}" r:id="rId{i + 1}"/>' for i, (name, _) in enumerate(sheets)
        )
        + "</sheets></workbook>",
        "xl/_rels/workbook.xml.rels": f'<Relationships xmlns="{PKG}">'
        + "".join(
            f'<Relationship Id="rId{i + 1}" Type="{REL}/worksheet" Target="{target}"/>'
            for i, (_, target) in enumerate(sheets)
        )
        + "</Relationships>",
    }
    for name, text in parts.items():
        entries[f"xl/{name}"] = text
    if styles is not None:
        entries["xl/styles.xml"] = styles
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, text in entries.items():
            archive.writestr(name, text)
    return out.getvalue()


def worksheet(rows):
    return f'<worksheet xmlns="{MAIN}"><sheetData>{rows}</sheetData></worksheet>'


def test_sheets_sharing_one_big_part_are_refused_before_it_is_read():
    # 400 sheets name one part of 100,000 cells: the claim of the second sheet refuses the workbook, which reading
    # the part once per sheet would only do after 40 million cells.
    rows = "".join(f'<row r="{r}"><c r="A{r}"><v>{r}</v></c></row>' for r in range(1, 100001))
    data = package([(f"S{i}", "worksheets/one.xml") for i in range(400)], {"worksheets/one.xml": worksheet(rows)})
    with pytest.raises(cx.ParseError, match="^malformed spreadsheetml: duplicate sheet part xl/worksheets/one.xml$"):
        cx.Workbook.open(data)


def small_book():
    return package([("Data", "worksheets/sheet1.xml")], {"worksheets/sheet1.xml": worksheet(
        '<row r="1"><c r="A1"><v>1</v></c></row>')})


HUGE = 10**7


@pytest.mark.parametrize(
    "call, exception, shown",
    [
        (lambda wb: wb.value("x" * HUGE, "A1"), KeyError, 'no sheet named "' + "x" * 64 + f'"... ({HUGE} bytes)'),
        (lambda wb: wb.value(0, "A" * HUGE), cx.RangeError, "invalid cell " + "A" * 64 + f"... ({HUGE} bytes): "),
        (lambda wb: wb.merged_ranges(0, "B" * HUGE), cx.RangeError, "invalid range " + "B" * 64 + f"... ({HUGE} bytes): "),
        (lambda wb: wb.accept_proposal("p" * HUGE), KeyError, "no proposal " + "p" * 64 + f"... ({HUGE} bytes)"),
    ],
    ids=["sheet name", "cell address", "range", "proposal id"],
)
def test_a_huge_argument_is_shown_cut(call, exception, shown):
    wb = cx.Workbook.open(small_book())
    with pytest.raises(exception) as raised:
        call(wb)
    message = raised.value.args[0]
    assert message.startswith(shown)
    assert len(message) < 400


def test_a_huge_sheet_name_in_a_file_is_shown_cut():
    name = "n" * (3 * 10**6)
    data = package([(name, "worksheets/sheet1.xml")], {"worksheets/sheet1.xml": worksheet("")})
    with pytest.raises(cx.XlsxError) as raised:
        cx.Workbook.open(data)
    assert str(raised.value) == 'invalid sheet name: "' + "n" * 64 + f'"... ({len(name)} bytes)'


def style_zero_book():
    return package(
        [("Data", "worksheets/sheet1.xml")],
        {"worksheets/sheet1.xml": worksheet('<row r="1"><c r="A1" s="0"><v>4</v></c><c r="B1" s="0" t="s"/></row>')},
    )


@pytest.mark.parametrize(
    "opener",
    [
        lambda data: cx.Workbook.open(data),
        lambda data: cx.Workbook.open_recalculated(data),
        lambda data: cx.Workbook.open_collaborative(data, client_id=7),
    ],
    ids=["open", "open_recalculated", "open_collaborative"],
)
def test_style_zero_without_a_style_sheet_opens_everywhere(opener, tmp_path):
    data = style_zero_book()
    peer = openpyxl.load_workbook(io.BytesIO(data))
    assert peer["Data"]["A1"].value == 4
    wb = opener(data)
    assert wb.value(0, "A1") == 4
    wb.set(0, "A2", "=A1*3")
    assert wb.value(0, "A2") == 12
    wb.export_structured_json("{}")
    wb.render_png(0, range="A1:B2")
    saved = wb.save()
    again = openpyxl.load_workbook(io.BytesIO(saved))
    assert again["Data"]["A1"].value == 4 and again["Data"]["A2"].value == "=A1*3"
    assert cx.Workbook.open(saved).value(0, "A2") == 12


@pytest.mark.parametrize("collaborative", [False, True], ids=["open", "open_collaborative"])
def test_an_oversized_number_format_is_refused_for_what_it_is(collaborative):
    styles = (
        f'<styleSheet xmlns="{MAIN}"><numFmts><numFmt numFmtId="164" formatCode="{"0" * 70000}"/></numFmts>'
        '<cellXfs><xf/><xf numFmtId="164"/></cellXfs></styleSheet>'
    )
    data = package([("Data", "worksheets/sheet1.xml")], {"worksheets/sheet1.xml": worksheet("")}, styles)
    with pytest.raises(cx.XlsxError) as raised:
        cx.Workbook.open_collaborative(data, client_id=7) if collaborative else cx.Workbook.open(data)
    assert type(raised.value) is cx.XlsxError
    assert str(raised.value) == "workbook contains a cell format above its size limit"
