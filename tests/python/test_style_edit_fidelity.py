"""A style edit changes only what it names: every other attribute of the cell's font, fill, border, number format,
alignment and protection reads back through openpyxl as it was in the source, whatever the model shows of it
(superscripts, double and accounting underlines, outline, shadow, condense, extend, character sets, schemes, colour
alphas and tints, family hints, pattern fills with both colours, diagonal borders, exact edge styles, formats whose
apply attributes say no). Edits: `set_style`, `set_number_format`, a border preset and an agent's style patch."""

import io
import json
import random
import warnings
from pathlib import Path

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
from openpyxl.styles import Border, Color, Font, PatternFill, Side  # noqa: E402
from openpyxl.utils import get_column_letter  # noqa: E402

CORPUS = Path(__file__).resolve().parents[2].parent / "shared" / "corpus"
if not CORPUS.is_dir():
    CORPUS = Path("/work/shared/corpus")


def peer(data):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return openpyxl.load_workbook(io.BytesIO(data))


def color_text(color):
    if color is None:
        return None
    return (color.type, str(color.value), color.tint)


def side_text(side):
    if side is None:
        return (None, None)
    return (side.style, color_text(side.color))


def attributes(cell):
    """Every attribute openpyxl reads of a cell's format, by name."""
    font, fill, border = cell.font, cell.fill, cell.border
    out = {f"font.{name}": getattr(font, name) for name in (
        "name", "sz", "b", "i", "u", "strike", "vertAlign", "outline", "shadow", "condense", "extend", "charset",
        "scheme", "family")}
    out["font.color"] = color_text(font.color)
    out["fill.type"] = fill.fill_type
    out["fill.fg"] = color_text(fill.fgColor) if fill.fill_type else None
    out["fill.bg"] = color_text(fill.bgColor) if fill.fill_type else None
    for name in ("left", "right", "top", "bottom", "diagonal"):
        out[f"border.{name}"] = side_text(getattr(border, name))
    out["border.diagonalUp"] = bool(border.diagonalUp)
    out["border.diagonalDown"] = bool(border.diagonalDown)
    out["number_format"] = cell.number_format
    for name in ("horizontal", "vertical", "wrap_text", "shrink_to_fit", "text_rotation", "indent"):
        out[f"alignment.{name}"] = getattr(cell.alignment, name)
    out["protection"] = (cell.protection.locked, cell.protection.hidden)
    return out


def agent_patch(book, sheet, a1, patch):
    request = {"expectVersion": book.version(), "steps": [{
        "op": "patchStyle", "target": {"sheetId": f"sheet:{sheet}", "range": {"kind": "a1", "a1": a1}},
        "patch": patch}]}
    answer = json.loads(book.apply_edits_json(json.dumps(request)))
    if answer.get("failure", {}).get("code") == "locked-target":
        raise cx.XlsxError(answer["failure"]["message"])
    assert answer.get("ok") is True, answer  # not applied when the cell already reads as patched


# Each edit with the attributes it names; a new typeface takes none of the old one's scheme, family or charset.
EDITS = {
    "bold": (lambda b, s, a: b.set_style(s, a, bold=True), {"font.b"}),
    "strikethrough": (lambda b, s, a: b.set_style(s, a, strikethrough=True), {"font.strike"}),
    "size": (lambda b, s, a: b.set_style(s, a, font_size=17), {"font.sz"}),
    "family": (lambda b, s, a: b.set_style(s, a, font_family="Courier New"),
               {"font.name", "font.scheme", "font.family", "font.charset"}),
    "text colour": (lambda b, s, a: b.set_style(s, a, text_color="#123456"), {"font.color"}),
    "fill colour": (lambda b, s, a: b.set_style(s, a, fill_color="#abcdef"), {"fill.type", "fill.fg", "fill.bg"}),
    "centered": (lambda b, s, a: b.set_style(s, a, horizontal_alignment="center"), {"alignment.horizontal"}),
    "number format": (lambda b, s, a: b.set_number_format(s, a, "0.000%"), {"number_format"}),
    "border top": (lambda b, s, a: agent_patch(b, s, a, {"borders": {"preset": "top", "style": "double"}}),
                   {"border.top"}),
    "border outer": (lambda b, s, a: agent_patch(b, s, a, {"borders": {"preset": "outer", "style": "solid"}}),
                     {"border.left", "border.right", "border.top", "border.bottom"}),
    "agent italic": (lambda b, s, a: agent_patch(b, s, a, {"italic": True}), {"font.i"}),
}


def check_edit(data, sheet_index, a1, *edits, source=None):
    """Applies the edits in turn to one cell; every attribute none of them names reads back as in the source
    (`source`: openpyxl's reading of `data`, where the caller has it already)."""
    before = attributes((source or peer(data)).worksheets[sheet_index][a1])
    book = cx.Workbook.open(data)
    named = set()
    for edit in edits:
        apply, names = EDITS[edit]
        apply(book, sheet_index, a1)
        named |= names
    after = attributes(peer(book.save()).worksheets[sheet_index][a1])
    changed = {name: (before[name], after[name]) for name in before if name not in named and before[name] != after[name]}
    assert not changed, changed
    return before, after


# --- cells carrying each attribute, built with openpyxl -------------------------------------------------------------

CASES = {
    "superscript": {"font": Font(name="Calibri", sz=11, vertAlign="superscript")},
    "subscript": {"font": Font(name="Calibri", sz=11, vertAlign="subscript", scheme="minor", family=2)},
    "double underline": {"font": Font(name="Arial", sz=10, u="double")},
    "accounting underline": {"font": Font(name="Arial", sz=10, u="singleAccounting")},
    "double accounting": {"font": Font(name="Arial", sz=10, u="doubleAccounting")},
    "outline shadow": {"font": Font(name="Arial", sz=12, outline=True, shadow=True)},
    "condense extend": {"font": Font(name="Arial", sz=12, condense=True, extend=True)},
    "charset family": {"font": Font(name="Times New Roman", sz=9, charset=204, family=1)},
    "no scheme": {"font": Font(name="Calibri", sz=11, family=2)},
    "colour alpha": {"font": Font(name="Calibri", sz=11, color=Color(rgb="80FF0000"))},
    "theme tint": {"font": Font(name="Calibri", sz=11, color=Color(theme=4, tint=0.3999755851924192))},
    "gray0625": {"fill": PatternFill("gray0625", fgColor="FF00FF00", bgColor="FF0000FF")},
    "darkVertical background": {"fill": PatternFill("darkVertical", bgColor="FFFF0000")},
    "diagonal": {"border": Border(diagonal=Side("thin", color="FF0000FF"), diagonalUp=True, diagonalDown=True)},
    "edge styles": {"border": Border(left=Side("mediumDashed"), right=Side("slantDashDot"), top=Side("dashDotDot"),
                                     bottom=Side("mediumDashDot", color="FF00FF00"))},
}


@pytest.fixture(scope="module")
def attribute_table():
    wb = openpyxl.Workbook()
    ws = wb.active
    for row, (name, style) in enumerate(CASES.items(), start=1):
        cell = ws.cell(row=row, column=1, value=name)
        for key, value in style.items():
            setattr(cell, key, value)
    buffer = io.BytesIO()
    wb.save(buffer)
    return buffer.getvalue(), {name: f"A{row}" for row, name in enumerate(CASES, start=1)}


@pytest.mark.parametrize("edit", list(EDITS), ids=list(EDITS))
@pytest.mark.parametrize("case", list(CASES), ids=list(CASES))
def test_an_edit_keeps_every_attribute_it_does_not_name(attribute_table, case, edit):
    data, cells = attribute_table
    before, after = check_edit(data, 0, cells[case], edit)
    # The edit itself took: what it names reads as it asked.
    if edit == "bold":
        assert after["font.b"]
    if edit == "number format":
        assert after["number_format"] == "0.000%"
    if edit == "border top":
        assert after["border.top"][0] == "double"
    if edit == "family":
        assert after["font.name"] == "Courier New" and after["font.scheme"] is None


# --- corpus files the faults were found in ---------------------------------------------------------------------------

CORPUS_CELLS = [
    ("excel/format21.xlsx", 0, "A1"),  # darkVertical with a background colour only
    ("excel/format23.xlsx", 0, "A1"),  # a diagonal border
    ("excel/simple05.xlsx", 0, "A6"),  # superscript
    ("excel/simple05.xlsx", 0, "A7"),  # subscript
    ("calamine/date.xlsx", 0, "A1"),  # applyFont="false": Arial 10
    ("calamine/date.xlsx", 0, "B1"),
    ("calamine/date_1904.xlsx", 0, "A1"),
    ("calamine/rph.xlsx", 0, "A1"),
]


@pytest.mark.parametrize("edit", ["bold", "strikethrough", "number format", "border top", "agent italic"])
@pytest.mark.parametrize("path, sheet, a1", CORPUS_CELLS, ids=[f"{p}:{a}" for p, _, a in CORPUS_CELLS])
def test_corpus_cells_keep_what_an_edit_does_not_name(path, sheet, a1, edit):
    file = CORPUS / path
    if not file.exists():
        pytest.skip("no corpus")
    check_edit(file.read_bytes(), sheet, a1, edit)


def test_a_font_hidden_by_its_apply_attribute_is_the_start_of_an_edit():
    file = CORPUS / "calamine/date.xlsx"
    if not file.exists():
        pytest.skip("no corpus")
    book = cx.Workbook.open(file.read_bytes())
    book.set_style(0, "A1", bold=True)
    font = peer(book.save()).worksheets[0]["A1"].font
    assert (font.name, font.sz, font.b) == ("Arial", 10, True)


# --- a seeded random sample over the corpus --------------------------------------------------------------------------


def styled_cells(wb, limit):
    """Up to `limit` cells per workbook whose format is not the default one, by sheet."""
    out = []
    for index, ws in enumerate(wb.worksheets):
        if not hasattr(ws, "iter_rows"):
            continue
        # The cells the sheet holds, in reading order over the first 60 rows and 12 columns: walking that block
        # with iter_rows would make every empty position a cell first, and an empty one carries no format.
        for key in sorted(key for key in ws._cells if key[0] <= 60 and key[1] <= 12):
            cell = ws._cells[key]
            if cell.has_style and cell.style_id != 0 and cell.coordinate:
                out.append((index, cell.coordinate))
                if len(out) >= limit:
                    return out
    return out


def test_random_style_edits_over_the_corpus_keep_unnamed_attributes():
    files = sorted(CORPUS.glob("*/*.xlsx"))
    if not files:
        pytest.skip("no corpus")
    rng = random.Random(84)
    rng.shuffle(files)
    checked = 0
    for file in files:
        if checked >= 240:
            break
        data = file.read_bytes()
        try:
            cx.Workbook.open(data)
            source = peer(data)
            cells = styled_cells(source, 30)
        except Exception:  # noqa: BLE001 - refusals and peer failures are other tests' business
            continue
        if not cells:
            continue
        for sheet, a1 in rng.sample(cells, min(3, len(cells))):
            edits = rng.sample(list(EDITS), rng.choice([1, 1, 2]))
            try:
                check_edit(data, sheet, a1, *edits, source=source)
            except cx.XlsxError:
                continue  # a protected sheet refuses the edit
            except AssertionError as fault:
                raise AssertionError(f"{file.name} {a1} {edits}: {fault}") from None
            checked += 1
    assert checked >= 200
