"""Text functions read the texts of cells the same recalculation rewrites: column B joins each row's input into a
text, and a table of text functions (slicing, searching, replacing, casing, joining, numbers rendered as text, and
answers that are their argument whole) reads it. After edits that rewrite B, alone and every row at once, on
one thread and on four (where a level of 18,400 readers is evaluated side by side, one-cell array formulas among
them), every cell equals Python's own string operations on the new text and `open_recalculated` of the save. A formula on a cycle through its own text,
and readers of texts a cycle rewrites, settle as a fresh calculation settles them."""

import io
import random

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")

ROWS = 800

# Column letter, the formula read of B{r} (and D{r}, M{r}, S{r}, C{r} where named), and what Python makes of the
# text s of B{r}.
READERS = [
    ("C", "=LEFT(B{r},3)", lambda s: s[:3]),
    ("D", "=LEFT(B{r},99)", lambda s: s),
    ("E", "=RIGHT(B{r},2)", lambda s: s[-2:]),
    ("F", "=MID(B{r},2,3)", lambda s: s[1:4]),
    ("G", "=MID(B{r},1,999)", lambda s: s),
    ("H", "=LEN(B{r})", lambda s: len(s)),
    ("I", "=UPPER(B{r})", lambda s: s.upper()),
    ("J", "=LOWER(B{r})", lambda s: s.lower()),
    ("K", '=TRIM("  "&B{r}&"  ")', lambda s: " ".join(w for w in s.split(" ") if w)),
    ("L", '=SUBSTITUTE(B{r},"-","+")', lambda s: s.replace("-", "+")),
    ("M", '=SUBSTITUTE(B{r},"zz","y")', lambda s: s.replace("zz", "y")),
    ("N", '=SUBSTITUTE(B{r},"-","+",2)', lambda s: second_replaced(s, "-", "+")),
    ("O", '=FIND("-",B{r})', lambda s: s.index("-") + 1),
    ("P", '=SEARCH("É",B{r})', lambda s: s.lower().index("é") + 1),
    ("Q", '=REPLACE(B{r},1,2,"ab")', lambda s: "ab" + s[2:]),
    ("R", "=REPT(B{r},2)", lambda s: s * 2),
    ("S", "=EXACT(B{r},D{r})", lambda s: True),
    ("T", '=B{r}&"|"&LEN(B{r})&"|"&S{r}&"|"&C{r}', lambda s: f"{s}|{len(s)}|TRUE|{s[:3]}"),
    ("U", '=CONCATENATE(B{r},"/",LEN(B{r}))', lambda s: f"{s}/{len(s)}"),
    ("V", '=TEXT(LEN(B{r}),"0.00")', lambda s: f"{len(s):.2f}"),
    ("W", "=D{r}&M{r}", lambda s: s + s.replace("zz", "y")),
]
# The same, written as one-cell array formulas: each reads the text's first characters one by one.
ARRAY_READERS = [
    ("X", "{{=SUM(LEN(MID(B{r},{{1,2,3}},1)))}}", lambda s: min(len(s), 3)),
    ("Y", '{{=SUM(--(MID(B{r},{{1,2,3,4}},1)="-"))+H{r}}}', lambda s: s[:4].count("-") + len(s)),
]
COLUMNS = "ABCDEFGHIJKLMNOPQRSTUVWXY"


def second_replaced(s, old, new):
    parts = s.split(old)
    return old.join(parts[:2]) + new + old.join(parts[2:]) if len(parts) > 2 else s


def as_text(value):
    """What joining a cell's value gives: whole numbers without a fraction, TRUE/FALSE."""
    if isinstance(value, bool):
        return "TRUE" if value else "FALSE"
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return str(value)


def joined(a):
    return f"{as_text(a)}-é-{as_text(a)}"


def workbook_bytes(inputs):
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True})
    ws = wb.add_worksheet("S")
    for r, a in enumerate(inputs, start=1):
        if isinstance(a, str):
            ws.write_string(r - 1, 0, a)
        else:
            ws.write_number(r - 1, 0, a)
        ws.write_formula(r - 1, 1, f'=A{r}&"-é-"&A{r}', None, 0)
        for column, formula, _ in READERS:
            ws.write_formula(r - 1, ord(column) - 65, formula.format(r=r), None, 0)
        for column, formula, _ in ARRAY_READERS:
            col = ord(column) - 65
            ws.write_array_formula(r - 1, col, r - 1, col, formula.format(r=r))
    # A cycle through its own text, and a reader of it.
    ws.write_formula(ROWS, 0, '=LEFT(A{0}&"x",3)'.format(ROWS + 1), None, 0)
    ws.write_formula(ROWS, 1, '=SUBSTITUTE(A{0},"0","o")&LEN(A{0})'.format(ROWS + 1), None, 0)
    wb.close()
    return out.getvalue()


def random_input(rng):
    return rng.choice([rng.randint(-50, 5000), rng.randint(0, 40) / 4, "a b", "  x  y ", "ÉtÉ", "abc-def", "zz"])


def typed(value):
    return value if isinstance(value, str) else repr(value)


def assert_rows(book, inputs, rows, note):
    for r in rows:
        s = joined(inputs[r - 1])
        assert book.value("S", f"B{r}") == s, (note, r)
        for column, _, expected in READERS + ARRAY_READERS:
            assert book.value("S", f"{column}{r}") == expected(s), (note, column, r, s)


def assert_twin(book, note):
    twin = cx.Workbook.open_recalculated(book.save())
    for r in range(1, ROWS + 2):
        for c in COLUMNS:
            assert book.value("S", f"{c}{r}") == twin.value("S", f"{c}{r}"), (note, c, r)


@pytest.mark.parametrize("threads", ["1", "4"])
def test_text_functions_read_texts_rewritten_in_their_recalculation(threads, monkeypatch):
    monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
    rng = random.Random(7)
    inputs = [random_input(rng) for _ in range(ROWS)]
    book = cx.Workbook.open_recalculated(workbook_bytes(inputs))
    assert_rows(book, inputs, range(1, ROWS + 1), "opened")
    for step in range(4):
        if step % 2 == 0:
            # Every row at once: the readers form one level of 20,000 formulas.
            inputs = [random_input(rng) for _ in range(ROWS)]
            book.set_many("S", [(f"A{r}", typed(a)) for r, a in enumerate(inputs, start=1)])
            rows = range(1, ROWS + 1)
        else:
            r = rng.randint(1, ROWS)
            inputs[r - 1] = random_input(rng)
            book.set("S", f"A{r}", typed(inputs[r - 1]))
            rows = [r]
        assert_rows(book, inputs, rows, step)
    assert_twin(book, "edited")
