"""Random edits of a workbook of dynamic arrays and of one whose sheets read each other give what a fresh calculation
gives: after each edit every cell equals the same cell of `open_recalculated` over the saved bytes (the twin), on one
thread and on four. The arrays (SEQUENCE, SORT, FILTER, UNIQUE, LET) spill from every row and from blocks of rows,
filled down their columns so that the cells of a column share one parsed formula, and other formulas read what
they spill; the sheets name each other quoted and not, in other letter cases, through a name scoped to a sheet, by
INDIRECT, and one names a sheet that is not there. Edits write inputs, block and free spills, replace array
formulas, and are undone and redone."""

import io
import random

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")

ROWS = 12
BLOCK = 4
SHEETS = ["One", "Two words", "Ünï", "S01", "last"]


def plain(value):
    return ("error", value.code) if isinstance(value, cx.CellError) else value


def column_name(col):
    name = ""
    while col:
        col, rest = divmod(col - 1, 26)
        name = chr(65 + rest) + name
    return name


def workbook_bytes(fill):
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True, "use_future_functions": True})
    fill(wb)
    wb.close()
    return out.getvalue()


def arrays_book(wb):
    ws = wb.add_worksheet("Data")
    last = ROWS + 1
    for r in range(2, last + 1):
        ws.write_number(r - 1, 0, r - 1)
        ws.write_number(r - 1, 1, (r * 37) % 100)
        ws.write_string(r - 1, 2, f"c{r % 3}")
        ws.write_formula(r - 1, 3, f"=LET(x,B{r}*2,IF(x>100,x-100,x))", None, 0)
        ws.write_dynamic_array_formula(r - 1, 4, r - 1, 4, f"=SEQUENCE(1,3,A{r},B{r})", None, 0)
        ws.write_dynamic_array_formula(r - 1, 8, r - 1, 8, f"=SORT(E{r}:G{r},1,-1,TRUE)", None, 0)
        ws.write_formula(r - 1, 12, f"=SUM(I{r}:K{r})-MAX(E{r}:G{r})", None, 0)
        if (r - 2) % BLOCK == 0:
            end = r + BLOCK - 1
            ws.write_dynamic_array_formula(r - 1, 14, r - 1, 14, f'=FILTER(A{r}:B{end},B{end}:B{r}>40,"none")', None, 0)
            ws.write_dynamic_array_formula(r - 1, 16, r - 1, 16, f"=UNIQUE(C{r}:C{end})", None, 0)
            ws.write_dynamic_array_formula(r - 1, 17, r - 1, 17, f"=SORT(D{r}:D{end})", None, 0)
            ws.write_formula(r - 1, 18, f"=SUM(O{r}:P{end})+COUNTA(Q{r}:Q{end})", None, 0)
    other = wb.add_worksheet("Other")
    other.write_formula(0, 0, "=SUM(Data!E2:G5)", None, 0)
    other.write_dynamic_array_formula(1, 0, 1, 0, "=Data!I2:K3*2", None, 0)
    other.write_dynamic_array_formula(3, 0, 3, 0, f"=SORT(UNIQUE(Data!C2:C{last}),1,-1)", None, 0)
    other.write_formula(0, 4, "=SUM(A2:C3)+COUNTA(A4:A8)", None, 0)


def sheets_book(wb):
    quoted = [f"'{name}'" for name in SHEETS]
    for k, name in enumerate(SHEETS):
        ws = wb.add_worksheet(name)
        before, after = quoted[k - 1], quoted[(k + 1) % len(SHEETS)]
        for r in range(1, ROWS + 1):
            ws.write_number(r - 1, 0, r * 10 + k)
            ws.write_string(r - 1, 1, f"item-{(r * 13 + k) % 17:02d}-{name}")
            carried = f"A{r}" if k == 0 else f"{before}!C{r}+A{r}"
            ws.write_formula(r - 1, 2, f"={carried}", None, 0)
            ws.write_formula(r - 1, 3, f'=UPPER(LEFT(B{r},4))&"-"&TEXT(C{r},"0.0")&{after}!A{r}', None, 0)
            ws.write_formula(r - 1, 4, f"=LEN(D{r})+'two WORDS'!A{r}+'ünï'!C{r}", None, 0)
            ws.write_formula(r - 1, 5, f'=IF(ISNUMBER(FIND("1",B{r})),S01!C{r},SUM(One!$A$1:A{r}))', None, 0)
            ws.write_formula(r - 1, 6, f"='Two words'!Rate*A{r}+Rate", None, 0)
            ws.write_formula(r - 1, 7, f"=INDIRECT(\"'\"&\"{SHEETS[(k + 2) % len(SHEETS)]}\"&\"'!A{r}\")*2", None, 0)
        ws.write_formula(ROWS, 0, "=Gone!A1", None, 0)
    wb.define_name("Rate", "=One!$A$2")
    wb.define_name("'Two words'!Rate", "=last!$A$3")


def assert_twin(book, sheets, note):
    twin = cx.Workbook.open_recalculated(book.save())
    for sheet in sheets:
        for r in range(1, ROWS + 3):
            for c in range(1, 21):
                address = f"{column_name(c)}{r}"
                assert plain(book.value(sheet, address)) == plain(twin.value(sheet, address)), (note, sheet, address)


def random_input(rng):
    return rng.choice([str(rng.randint(-5, 120)), str(rng.randint(0, 9) / 4), "", "c1", "item-7", "TRUE", "=1/0",
                       f"=A{rng.randint(2, ROWS)}+1"])


def undo_or_redo(book, rng):
    if book.history().can_undo and rng.random() < 0.7:
        book.undo()
        return "undo"
    if book.history().can_redo:
        book.redo()
        return "redo"
    return "nothing"


def edit_arrays(book, rng):
    roll = rng.random()
    r = rng.randint(2, ROWS + 1)
    if roll < 0.55:
        address = f"{rng.choice('ABC')}{r}"
        book.set("Data", address, random_input(rng))
        return f"set {address}"
    if roll < 0.7:
        # Into a spill area: a value blocks it, an empty text frees it.
        address = f"{rng.choice(['F', 'G', 'J', 'P', 'Q'])}{r}"
        book.set("Data", address, rng.choice(["7", ""]))
        return f"block {address}"
    if roll < 0.8:
        address = f"{rng.choice('EI')}{r}"
        book.set("Data", address, rng.choice(["=SEQUENCE(2,2)", f"=SORT(A{r}:C{r},1,1,TRUE)", "=5", ""]))
        return f"anchor {address}"
    if roll < 0.9:
        book.set_many("Data", [(f"B{k}", str(rng.randint(0, 99))) for k in range(2, ROWS + 2, 3)])
        return "set_many"
    return undo_or_redo(book, rng)


def edit_sheets(book, rng):
    roll = rng.random()
    sheet = rng.choice(SHEETS)
    if roll < 0.8:
        address = f"{rng.choice('AB')}{rng.randint(1, ROWS)}"
        book.set(sheet, address, random_input(rng))
        return f"set {sheet}!{address}"
    return undo_or_redo(book, rng)


@pytest.mark.parametrize("threads", ["1", "4"])
@pytest.mark.parametrize("kind", ["arrays", "sheets"])
@pytest.mark.parametrize("seed", range(2))
def test_random_edits_agree_with_the_twin(kind, seed, threads, monkeypatch):
    monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
    fill, edit, sheets = {"arrays": (arrays_book, edit_arrays, ["Data", "Other"]),
                          "sheets": (sheets_book, edit_sheets, SHEETS)}[kind]
    book = cx.Workbook.open_recalculated(workbook_bytes(fill))
    assert_twin(book, sheets, "opened")
    rng = random.Random(seed)
    for step in range(30):
        note = edit(book, rng)
        assert_twin(book, sheets, (seed, step, note))


def test_sheets_named_otherwise_read_the_same_cells():
    """Every spelling of a sheet's name reads that sheet, a name scoped to a sheet is that sheet's, and a name that
    no sheet has reads nothing."""
    book = cx.Workbook.open_recalculated(workbook_bytes(sheets_book))
    for r in (1, 5, ROWS):
        a = {name: book.value(name, f"A{r}") for name in SHEETS}
        assert book.value("One", f"E{r}") == len(book.value("One", f"D{r}")) + a["Two words"] + book.value("Ünï", f"C{r}")
        assert book.value("last", f"H{r}") == a["Two words"] * 2
        assert book.value("One", f"G{r}") == book.value("last", "A3") * a["One"] + book.value("One", "A2")
        assert book.value("S01", f"C{r}") == book.value("Ünï", f"C{r}") + a["S01"]
    assert plain(book.value("One", f"A{ROWS + 1}")) == ("error", "#REF!")


@pytest.mark.parametrize("threads", ["1", "4"])
def test_readers_of_spilled_cells_read_the_spill(threads, monkeypatch):
    """A formula that reads cells an anchor spills into, but whose order did not know the anchor's area (the file
    declares one cell), shows the spilled values: read before the spill landed, it is evaluated again; read after
    it, also beside other formulas on several threads, it is not needed again. 6,000 rows make enough formulas for
    a run side by side."""
    monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
    rows = 6000

    def fill(wb):
        ws = wb.add_worksheet("S")
        for r in range(1, rows + 1):
            ws.write_formula(r - 1, 0, f"=G{r}*3", None, 0)  # before the anchor
            ws.write_dynamic_array_formula(r - 1, 4, r - 1, 4, f"=SEQUENCE(1,3,{r})", None, 0)
            ws.write_formula(r - 1, 7, f"=F{r}*2", None, 0)  # after it, beside it in its level
            ws.write_formula(r - 1, 8, f"=SUM(E{r}:G{r})+H{r}", None, 0)  # after it through its range
            ws.write_formula(r - 1, 9, f"=LET(s,SORT(E{r}:G{r},1,-1,TRUE),INDEX(s,1,1)-A{r})", None, 0)

    book = cx.Workbook.open_recalculated(workbook_bytes(fill))
    for r in range(1, rows + 1):
        got = [book.value("S", f"{c}{r}") for c in "AHIJ"]
        assert got == [3 * (r + 2), 2 * (r + 1), 3 * r + 3 + 2 * (r + 1), (r + 2) - 3 * (r + 2)], r
