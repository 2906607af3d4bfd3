"""Formulas that share a shape (a file's shared formulas, texts filled down and across) answer as the same texts do
written cell by cell: the same formula texts, the same values, the same texts after a save."""

import random

import pytest

cx = pytest.importorskip("cindermantle_xlsx")

from tiny_package import package, worksheet  # noqa: E402

LAST_ROW = 1048576


def letters(col):
    out = ""
    col += 1
    while col:
        col, rest = divmod(col - 1, 26)
        out = chr(65 + rest) + out
    return out


def number(col):
    return sum((ord(c) - 64) * 26 ** i for i, c in enumerate(reversed(col))) - 1


# Each case: the anchor's text with {A}, {r}, {r+1} … marking the relative parts (moved by the distance from the
# anchor), the anchor cell, the shared area, and the inputs in columns A and B by row.
CASES = [
    ("filled column", "{A}{r}*2+{B}{r}*0.5-1", "C2", "C2:C9", range(1, 11)),
    ("mixed absolute and relative", "$A$2*{B}{r}+{A}$3-$A{r}", "C2", "C2:C9", range(1, 11)),
    ("down and across", "SUM({A}{r}:{B}{r+1})", "D2", "D2:E8", range(1, 11)),
    ("anchor below its children", "{A}{r-1}+{B}{r}", "C6", "C2:C9", range(1, 11)),
    ("past the bottom edge", "{A}{r+1}*2", "C1048574", "C1048574:C1048576", range(1048570, LAST_ROW + 1)),
    ("past the top edge", "{A}{r-2}+1", "C4", "C1:C6", range(1, 8)),
]


def text_at(template, anchor_row, anchor_col, row, col):
    """The template written at (row, col): relative parts moved, "#REF!" where they leave the grid."""
    dr, dc = row - anchor_row, col - anchor_col
    out, i = "", 0
    while i < len(template):
        if template[i] != "{":
            out += template[i]
            i += 1
            continue
        end = template.index("}", i)
        mark = template[i + 1:end]
        i = end + 1
        if not mark.startswith("r"):
            moved = number(mark) + dc
            after = template[i:i + 1]
            if after == "{":  # a moving row follows: the pair is one reference
                end = template.index("}", i)
                shift = template[i + 2:end].replace("r", "0") or "0"
                moved_row = anchor_row + int(shift) + dr
                i = end + 1
                out += letters(moved) + str(moved_row) if 0 <= moved and 1 <= moved_row <= LAST_ROW else "#REF!"
            else:
                out += letters(moved) if moved >= 0 else "#REF!"
        else:
            moved_row = anchor_row + int(mark.replace("r", "0") or "0") + dr
            out += str(moved_row) if 1 <= moved_row <= LAST_ROW else "#REF!"
    return out


def area_cells(area):
    first, last = area.split(":")
    split = lambda a: (number("".join(c for c in a if c.isalpha())), int("".join(c for c in a if c.isdigit())))
    (c0, r0), (c1, r1) = split(first), split(last)
    return [(r, c) for r in range(r0, r1 + 1) for c in range(c0, c1 + 1)]


def inputs(rows):
    return {r: (r * 3 % 17 + 0.5, 100 - r % 13) for r in rows}


def sheet_xml(rows, formulas):
    """Rows of inputs in A and B, and `formulas`: {(row, col): <f> markup}."""
    by_row = {}
    for r, (a, b) in inputs(rows).items():
        by_row.setdefault(r, []).append((0, f'<c r="A{r}"><v>{a}</v></c>'))
        by_row[r].append((1, f'<c r="B{r}"><v>{b}</v></c>'))
    for (r, c), f in formulas.items():
        by_row.setdefault(r, []).append((c, f'<c r="{letters(c)}{r}">{f}<v>0</v></c>'))
    return worksheet("".join(f'<row r="{r}">' + "".join(x for _, x in sorted(cells)) + "</row>"
                             for r, cells in sorted(by_row.items())))


def plain(v):
    return v.code if isinstance(v, cx.CellError) else v


@pytest.mark.parametrize("name,template,anchor,area,rows", CASES, ids=[c[0] for c in CASES])
def test_shared_formulas_answer_as_their_texts_written_one_by_one(name, template, anchor, area, rows):
    (anchor_row, anchor_col), = area_cells(f"{anchor}:{anchor}")
    cells = area_cells(area)
    expected = {cell: text_at(template, anchor_row, anchor_col, *cell) for cell in cells}
    anchor_text = expected[(anchor_row, anchor_col)]
    shared = {cell: '<f t="shared" si="0"/>' for cell in cells}
    shared[(anchor_row, anchor_col)] = f'<f t="shared" ref="{area}" si="0">{anchor_text}</f>'
    own = {cell: f"<f>{text}</f>" for cell, text in expected.items()}

    books = {"shared": cx.Workbook.open_recalculated(package(sheet_xml(rows, shared))),
             "own texts": cx.Workbook.open_recalculated(package(sheet_xml(rows, own)))}
    # Typed one cell at a time in a random order, so no cell follows the one above it.
    typed = cx.Workbook.open_recalculated(package(sheet_xml(rows, {})))
    order = list(cells)
    random.Random(len(name)).shuffle(order)
    for r, c in order:
        typed.set(0, f"{letters(c)}{r}", "=" + expected[(r, c)])
    books["typed one by one"] = typed
    books["shared, saved and opened"] = cx.Workbook.open_recalculated(books["shared"].save())

    want = {cell: plain(books["typed one by one"].value(0, f"{letters(c)}{r}")) for cell in cells
            for r, c in [cell]}
    for label, book in books.items():
        for r, c in cells:
            address = f"{letters(c)}{r}"
            assert book.formula(0, address) == expected[(r, c)], (label, address)
            assert plain(book.value(0, address)) == want[(r, c)], (label, address)
    if "#REF!" in "".join(expected.values()):
        assert any(v == "#REF!" for v in want.values())
    else:
        assert all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in want.values()), want
