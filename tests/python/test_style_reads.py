"""Styles read and written: style() and number_format() of cells styled by us and by openpyxl, set_style's
borders (every preset, line style and colour) and clear list against openpyxl reading our save, style() fed back
to set_style, every bad argument refused with nothing changed, and styles, formats and values written on one
replica reaching another."""

import ast
import datetime
import io
import json
import pathlib
import re

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
from openpyxl.styles import Alignment, Border, Font, PatternFill, Side  # noqa: E402


def workbook_bytes(build=None):
    wb = openpyxl.Workbook()
    wb.active.title = "Data"
    if build:
        build(wb.active)
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


BLANK = workbook_bytes()


def saved(book):
    return openpyxl.load_workbook(io.BytesIO(book.save()))["Data"]


def styled_by_openpyxl(sheet):
    sheet["A1"] = 1
    sheet["A1"].font = Font(name="Arial", size=14, bold=True, italic=True, strike=True, color="FF112233",
                            underline="double")
    sheet["A1"].fill = PatternFill("solid", fgColor="FFAABBCC")
    sheet["A1"].alignment = Alignment(horizontal="right", vertical="top", wrap_text=True)
    sheet["A1"].border = Border(left=Side("thin", color="FF00FF00"), bottom=Side("medium"))
    sheet["A1"].number_format = "0.00%"
    sheet["B1"].alignment = Alignment(horizontal="justify", vertical="center", shrink_to_fit=True)
    sheet["B1"].border = Border(left=Side("hair"), right=Side("hair"), top=Side("hair"), bottom=Side("hair"))


def test_style_reads_what_another_writer_set():
    book = cx.Workbook.open(workbook_bytes(styled_by_openpyxl))
    assert book.style("Data", "A1") == {
        "bold": True, "italic": True, "strikethrough": True, "font_family": "Arial", "font_size": 14.0,
        "underline": "double", "text_color": "#112233", "fill_color": "#aabbcc", "horizontal_alignment": "right",
        "vertical_alignment": "top", "text_wrapping": "wrap", "border": ("left", "bottom"),
        "border_style": "solid", "border_color": "#00ff00",
    }
    assert book.number_format("Data", "a1") == "0.00%"
    b1 = book.style("Data", "B1")
    assert (b1["horizontal_alignment"], b1["vertical_alignment"], b1["text_wrapping"]) == ("justify", "middle", "clip")
    assert (b1["border"], b1["border_style"], b1["border_color"]) == ("all", "hair", None)
    assert book.number_format("Data", "B1") == "General"


def test_an_untouched_cell_shows_the_defaults():
    style = cx.Workbook.open(BLANK).style(0, "Z99")
    assert style["bold"] is False and style["fill_color"] is None and style["border"] == "none"
    assert style["text_wrapping"] == "overflow" and style["border_style"] is None and style["underline"] is None
    assert set(style) == {"bold", "italic", "underline", "strikethrough", "font_family", "font_size", "text_color",
                          "fill_color",
                          "horizontal_alignment", "vertical_alignment", "text_wrapping", "border", "border_style",
                          "border_color"}


EDGES = ("left", "top", "right", "bottom")


def edges_of(cell):
    return tuple(edge for edge in EDGES if getattr(cell.border, edge) is not None
                 and getattr(cell.border, edge).style is not None)


@pytest.mark.parametrize(
    "preset, expected",
    [
        ("all", {"B2": EDGES, "C2": EDGES, "B3": EDGES, "C3": EDGES}),
        ("outer", {"B2": ("left", "top"), "C2": ("top", "right"), "B3": ("left", "bottom"),
                   "C3": ("right", "bottom")}),
        ("inner", {"B2": ("right", "bottom"), "C2": ("left", "bottom"), "B3": ("top", "right"),
                   "C3": ("left", "top")}),
        ("horizontal", {"B2": ("bottom",), "C2": ("bottom",), "B3": ("top",), "C3": ("top",)}),
        ("vertical", {"B2": ("right",), "C2": ("left",), "B3": ("right",), "C3": ("left",)}),
        ("LEFT", {"B2": ("left",), "C2": (), "B3": ("left",), "C3": ()}),
        ("top", {"B2": ("top",), "C2": ("top",), "B3": (), "C3": ()}),
        ("right", {"B2": (), "C2": ("right",), "B3": (), "C3": ("right",)}),
        ("bottom", {"B2": (), "C2": (), "B3": ("bottom",), "C3": ("bottom",)}),
        ("none", {"B2": (), "C2": (), "B3": (), "C3": ()}),
    ],
    ids=["all", "outer", "inner", "horizontal", "vertical", "left-in-capitals", "top", "right", "bottom", "none"],
)
def test_border_presets_as_openpyxl_reads_them(preset, expected):
    book = cx.Workbook.open(BLANK)
    book.set_style("Data", "B2:C3", border=preset, border_style="double", border_color="#123456")
    sheet = saved(book)
    for address, edges in expected.items():
        assert edges_of(sheet[address]) == edges, address
        for edge in edges:
            side = getattr(sheet[address].border, edge)
            assert side.style == "double" and side.color.rgb.lower().endswith("123456")
        read = book.style("Data", address)
        assert read["border"] == ({(): "none", EDGES: "all"}.get(edges) or (edges[0] if len(edges) == 1 else edges))


@pytest.mark.parametrize("word, theirs", [("solid", "thin"), ("dashed", "dashed"), ("dotted", "dotted"),
                                          ("Double", "double")])
def test_border_styles(word, theirs):
    book = cx.Workbook.open(BLANK)
    book.set_style("Data", "A1", border="all", border_style=word)
    cell = saved(book)["A1"]
    assert {getattr(cell.border, e).style for e in EDGES} == {theirs}
    assert book.style("Data", "A1")["border_style"] == word.lower()


def test_a_style_without_a_preset_restyles_the_edges_cells_have():
    book = cx.Workbook.open(BLANK)
    book.set_style("Data", "A1:B1", border="left")
    book.set_style("Data", "A1:B1", border_style="dotted", border_color="#ff0000")
    sheet = saved(book)
    assert edges_of(sheet["A1"]) == ("left",) and sheet["A1"].border.left.style == "dotted"
    assert edges_of(sheet["B1"]) == ()


def test_style_fed_back_to_set_style_draws_the_same_cell():
    source = cx.Workbook.open(workbook_bytes(styled_by_openpyxl))
    wanted = source.style("Data", "A1")
    wanted["border_style"] = "solid"
    book = cx.Workbook.open(BLANK)
    assert book.set_style("Data", "C3", **wanted).applied
    assert book.style("Data", "C3") == wanted
    cell = saved(book)["C3"]
    assert (cell.font.b, cell.font.i, cell.font.strike, cell.font.name, cell.font.sz) == (True, True, True, "Arial", 14)
    assert cell.fill.fgColor.rgb.lower().endswith("aabbcc") and edges_of(cell) == ("left", "bottom")
    assert (cell.alignment.horizontal, cell.alignment.vertical, cell.alignment.wrap_text) == ("right", "top", True)


# The alignments, lines and underlines set_style takes, by openpyxl's names, with the word style() gives and
# set_style takes: every one a file may give a cell.
HORIZONTAL = [("left", "left"), ("center", "center"), ("right", "right"), ("fill", "fill"), ("justify", "justify"),
              ("centerContinuous", "center_continuous"), ("distributed", "distributed")]
VERTICAL = [("top", "top"), ("center", "middle"), ("bottom", "bottom"), ("justify", "justify"),
            ("distributed", "distributed")]
LINES = [("thin", "solid"), ("dashed", "dashed"), ("dotted", "dotted"), ("double", "double"), ("medium", "medium"),
         ("thick", "thick"), ("hair", "hair"), ("mediumDashed", "medium_dashed"), ("dashDot", "dash_dot"),
         ("mediumDashDot", "medium_dash_dot"), ("dashDotDot", "dash_dot_dot"),
         ("mediumDashDotDot", "medium_dash_dot_dot"), ("slantDashDot", "slant_dash_dot")]
# A cell without an underline reads None; "none" is the word that takes one away.
UNDERLINES = [(None, None), ("single", "single"), ("double", "double"), ("singleAccounting", "single_accounting"),
              ("doubleAccounting", "double_accounting")]
ROUND_TRIPS = list(range(max(len(HORIZONTAL), len(VERTICAL), len(LINES), len(UNDERLINES))))
TAKES = {"horizontal_alignment": [w for _, w in HORIZONTAL], "vertical_alignment": [w for _, w in VERTICAL],
         "border_style": [w for _, w in LINES], "underline": ["none"] + [w for _, w in UNDERLINES[1:]]}
REFUSAL = {"horizontal_alignment": "horizontal_alignment must be left, center, right, fill, justify, "
                                   "center_continuous, or distributed, not ",
           "vertical_alignment": "vertical_alignment must be top, middle, bottom, justify, or distributed, not ",
           "border_style": "border_style must be solid, dashed, dotted, double, medium, thick, hair, medium_dashed, "
                           "dash_dot, medium_dash_dot, dash_dot_dot, medium_dash_dot_dot, or slant_dash_dot, not ",
           "underline": "underline must be none, single, double, single_accounting, or double_accounting, not "}


def every_alignment_and_line(sheet):
    """Row i holds the i-th horizontal alignment, vertical alignment, underline and line set_style takes (each
    list cycled), the line on all four edges."""
    for i in ROUND_TRIPS:
        cell = sheet.cell(row=i + 1, column=1, value=i)
        cell.alignment = Alignment(horizontal=HORIZONTAL[i % len(HORIZONTAL)][0],
                                   vertical=VERTICAL[i % len(VERTICAL)][0])
        cell.font = Font(underline=UNDERLINES[i % len(UNDERLINES)][0])
        side = Side(LINES[i % len(LINES)][0], color="FF336699")
        cell.border = Border(left=side, right=side, top=side, bottom=side)


EVERY_KIND = workbook_bytes(every_alignment_and_line)


@pytest.mark.parametrize("i", ROUND_TRIPS, ids=[f"{h[1]}-{v[1]}-{line[1]}-{u[1]}" for h, v, line, u in
                                                 ((HORIZONTAL[i % len(HORIZONTAL)], VERTICAL[i % len(VERTICAL)],
                                                   LINES[i % len(LINES)], UNDERLINES[i % len(UNDERLINES)])
                                                  for i in ROUND_TRIPS)])
def test_every_alignment_and_line_set_style_takes_round_trips_through_style(i):
    (h_file, h_word), (v_file, v_word), (line_file, line_word), (u_file, u_word) = (
        HORIZONTAL[i % len(HORIZONTAL)], VERTICAL[i % len(VERTICAL)], LINES[i % len(LINES)],
        UNDERLINES[i % len(UNDERLINES)])
    source = cx.Workbook.open(EVERY_KIND)
    wanted = source.style("Data", f"A{i + 1}")
    assert (wanted["horizontal_alignment"], wanted["vertical_alignment"], wanted["underline"]) == (
        h_word, v_word, u_word)
    assert (wanted["border"], wanted["border_style"], wanted["border_color"]) == ("all", line_word, "#336699")
    book = cx.Workbook.open(BLANK)
    assert book.set_style("Data", "C3", **wanted).applied
    assert book.style("Data", "C3") == wanted
    cell = saved(book)["C3"]
    assert (cell.alignment.horizontal, cell.alignment.vertical, cell.font.u) == (h_file, v_file, u_file)
    assert {getattr(cell.border, edge).style for edge in EDGES} == {line_file}
    # Restyled in place with its own reading, the cell stays as it was.
    source.set_style("Data", f"A{i + 1}", **wanted)
    assert source.style("Data", f"A{i + 1}") == wanted
    again = saved(source)[f"A{i + 1}"]
    assert (again.alignment.horizontal, again.alignment.vertical, again.font.u) == (h_file, v_file, u_file)
    assert {getattr(again.border, edge).style for edge in EDGES} == {line_file}


STUB = pathlib.Path(__file__).resolve().parents[2] / "python" / "cindermantle_xlsx" / "_cindermantle_xlsx.pyi"
README = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text(encoding="utf-8")


def stub_method(tree, name):
    return next(member for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "Workbook"
                for member in node.body if isinstance(member, ast.FunctionDef) and member.name == name)


def literal_words(node, aliases):
    """The words of a Literal type, following aliases and `|` unions."""
    if isinstance(node, ast.Name):
        return literal_words(aliases[node.id], aliases)
    if isinstance(node, ast.BinOp):
        return literal_words(node.left, aliases) + literal_words(node.right, aliases)
    assert isinstance(node, ast.Subscript) and ast.unparse(node.value) == "Literal"
    return [element.value for element in node.slice.elts]


@pytest.mark.parametrize("parameter", TAKES)
def test_the_stub_readme_and_refusal_list_the_words_set_style_takes(parameter):
    takes = TAKES[parameter]
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    aliases = {node.targets[0].id: node.value for node in tree.body
               if isinstance(node, ast.Assign) and isinstance(node.targets[0], ast.Name)}
    annotation = next(arg.annotation for arg in stub_method(tree, "set_style").args.kwonlyargs
                      if arg.arg == parameter)
    assert literal_words(annotation.left, aliases) == takes  # `Alias | None`
    # style() answers a TypedDict whose field has the same type: every word read is one set_style takes.
    read = next(node for node in tree.body if isinstance(node, ast.ClassDef)
                and node.name == ast.unparse(stub_method(tree, "style").returns))
    field = next(item.annotation for item in read.body if isinstance(item, ast.AnnAssign)
                 and item.target.id == parameter)
    assert ast.unparse(field) == ast.unparse(annotation)
    with pytest.raises(ValueError) as refused:
        cx.Workbook.open(BLANK).set_style("Data", "A1", **{parameter: "nowhere"})
    assert str(refused.value) == REFUSAL[parameter] + "nowhere"
    row = next(line for line in README.splitlines() if line.startswith("| style | `set_style("))
    assert re.search(rf"`{parameter}`: ([^;)]*)", row).group(1) == ", ".join(f"`{w}`" for w in takes)


# The JSON members of an edit request's style patch, beside set_style's arguments.
JSON_MEMBER = {"horizontal_alignment": "horizontalAlignment", "vertical_alignment": "verticalAlignment",
               "underline": "underline"}


@pytest.mark.parametrize("parameter", TAKES)
def test_an_edit_request_takes_every_word_set_style_takes_to_the_same_look(parameter):
    def patch(word):
        if parameter == "border_style":
            return {"borders": {"preset": "outer", "style": word}}
        return {JSON_MEMBER[parameter]: word}

    ours, requested = cx.Workbook.open(BLANK), cx.Workbook.open(BLANK)
    steps = []
    for row, word in enumerate(TAKES[parameter], start=1):
        extra = {"border": "outer"} if parameter == "border_style" else {}
        ours.set_style("Data", f"A{row}", **{parameter: word}, **extra)
        steps.append({"op": "patchStyle", "target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": f"A{row}"}},
                      "patch": patch(word)})
    answer = json.loads(requested.apply_edits_json(json.dumps({"expectVersion": requested.version(),
                                                               "steps": steps})))
    assert answer["ok"] is True, answer
    for row in range(1, len(TAKES[parameter]) + 1):
        assert requested.style("Data", f"A{row}") == ours.style("Data", f"A{row}")


def test_clear_resets_each_attribute_before_anything_is_set():
    book = cx.Workbook.open(workbook_bytes(styled_by_openpyxl))
    every = ["bold", "italic", "underline", "strikethrough", "font_family", "font_size", "text_color", "fill_color",
             "border", "horizontal_alignment", "vertical_alignment", "text_wrapping"]
    assert book.set_style("Data", "A1", clear=every, bold=True).applied
    style = book.style("Data", "A1")
    assert style["bold"] is True and style["italic"] is False and style["font_family"] is None
    assert style["underline"] is None
    assert style["fill_color"] is None and style["border"] == "none" and style["text_wrapping"] == "overflow"
    assert book.number_format("Data", "A1") == "0.00%"
    cell = saved(book)["A1"]
    assert cell.font.b and not cell.font.i and cell.font.u is None and cell.fill.fill_type is None
    assert edges_of(cell) == ()
    assert cell.number_format == "0.00%" and cell.value == 1
    book.undo()
    assert book.style("Data", "A1")["italic"] is True


def test_number_format_follows_set_number_format_and_openpyxl_agrees():
    book = cx.Workbook.open(BLANK)
    # openpyxl spells the built-in format 14 its own way.
    for code, expected, theirs in [("percent", "0.00%", "0.00%"), ("date", "m/d/yy", "mm-dd-yy"),
                                   ("#,##0.0", "#,##0.0", "#,##0.0")]:
        book.set_number_format("Data", "B2", code)
        assert book.number_format("Data", "B2") == expected
        assert saved(book)["B2"].number_format == theirs


class Odd:
    pass


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"border": "diagonal"}, ValueError,
         "border must be all, inner, horizontal, vertical, outer, left, top, right, bottom, or none, not diagonal"),
        ({"border": ["left", "middle"]}, ValueError, "or none, not middle"),
        ({"border": 3}, TypeError, "border is a preset word"),
        ({"border": [3]}, TypeError, "border is a preset word"),
        ({"horizontal_alignment": "middle"}, ValueError, "center_continuous, or distributed, not middle"),
        ({"border_style": "wavy"}, ValueError, "border_style must be solid, dashed, dotted, double, medium, thick, "
                                               "hair, medium_dashed, dash_dot, medium_dash_dot, dash_dot_dot, "
                                               "medium_dash_dot_dot, or slant_dash_dot, not wavy"),
        ({"border_style": ""}, ValueError, "or slant_dash_dot, not "),
        ({"underline": "singleAccounting"}, ValueError, "underline must be none, single, double, single_accounting, "
                                                        "or double_accounting, not singleaccounting"),
        ({"underline": True}, TypeError, "'bool' object is not an instance of 'str': underline is a word such as"),
        ({"border": "all", "border_color": "red"}, ValueError, "invalid color red; expected #rrggbb"),
        ({"clear": ["colour"]}, ValueError, 'clear names "colour", which is no style attribute; it takes bold'),
        ({"clear": "bold"}, TypeError, "clear is a list of set_style's attribute names"),
        ({"clear": [Odd()]}, TypeError, "clear is a list"),
        ({"clear": ["bold"], "bold": 1}, TypeError, "bold"),
    ],
    ids=["unknown-preset", "unknown-preset-in-a-list", "border-not-text", "border-list-item-not-text",
         "vertical-word-as-horizontal", "unknown-line", "empty-line", "file-underline-name", "underline-a-bool",
         "bad-border-colour", "unknown-clear-name",
         "clear-a-str", "clear-item-odd", "flag-an-int"],
)
def test_bad_style_arguments_are_refused_and_change_nothing(kwargs, error, message):
    book = cx.Workbook.open(workbook_bytes(styled_by_openpyxl))
    before = book.save()
    with pytest.raises(error) as raised:
        book.set_style("Data", "A1:B2", **kwargs)
    assert message in str(raised.value)
    assert book.save() == before and not book.can_undo


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda b: b.style("Data", "A0"), cx.RangeError, "invalid cell A0"),
        (lambda b: b.number_format("Data", "A1:B2"), cx.RangeError, "invalid cell A1:B2"),
        (lambda b: b.style("Nope", "A1"), KeyError, "no sheet named"),
        (lambda b: b.number_format(0, 5), TypeError, "address"),
    ],
    ids=["row-zero", "a-range", "unknown-sheet", "address-not-text"],
)
def test_bad_style_reads_are_refused(call, error, message):
    with pytest.raises(error) as raised:
        call(cx.Workbook.open(BLANK))
    assert message in str(raised.value)


def test_styles_formats_and_values_reach_a_peer_replica():
    book = workbook_bytes()
    ours = cx.Workbook.open_collaborative(book, client_id=11)
    peer = cx.Workbook.open_collaborative(book, client_id=12)
    ours.set_values("Data", "A1", [["label", 1.5, datetime.date(2024, 3, 1)], ["007", True, None]])
    ours.set_style("Data", "A1:C1", bold=True, border="outer", border_style="dashed", border_color="#0000ff",
                   fill_color="#ffeeaa")
    ours.set_number_format("Data", "B1", "0.000")
    ours.set_style("Data", "A1", clear=["bold"])
    assert peer.apply_update(ours.diff(peer.state_vector())).applied
    for book_ in (ours, peer):
        assert book_.values("Data", dates=True) == [["label", 1.5, datetime.datetime(2024, 3, 1)], ["007", True, None]]
        assert book_.number_format("Data", "B1") == "0.000"
        assert book_.number_format("Data", "C1") == "yyyy-mm-dd"
    for address in ("A1", "B1", "C1", "A2"):
        assert peer.style("Data", address) == ours.style("Data", address), address
    assert peer.style("Data", "C1")["border"] == ("top", "right", "bottom")
    sheet = saved(peer)
    assert sheet["A1"].value == "label" and not sheet["A1"].font.b and sheet["B1"].font.b
    assert edges_of(sheet["C1"]) == ("top", "right", "bottom") and sheet["C1"].border.top.style == "dashed"
    assert sheet["A2"].value == "007" and sheet["A2"].data_type == "s"
