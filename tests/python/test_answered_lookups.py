"""A lookup that answered from one cell of a range is recalculated when that cell, its keys or its position's
arguments change, not when the rest of the range does; whatever an edit changes, every cell equals the same cell of
`open_recalculated` over the saved bytes (the twin). Random edits of keys (duplicates, blanks, texts, numbers
written as text), of the answer ranges (values and formulas), of the lookups' arguments, undo, and proposals taken
back or accepted, on one thread and on four, from `open_recalculated` and from a plain open of saved results: the
results never depend on the thread count."""

import io
import random

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")

SHEET = "S"
XLOOKUP_COLUMN = 30  # AD
SPILL_COLUMN = 37  # AK
AREA_COLUMN = 39  # AM: XLOOKUPs returning a row of an area, each spilling three cells
LAST_COLUMN = AREA_COLUMN + 5


def lookup_book(rows):
    """Keys in A, amounts in B, formulas over them in C, labels in D, looked-up values in E; lookups of every
    kind from F on, some over the others' results; an HLOOKUP table in Z1:AC3; XLOOKUPs in every match and search
    mode from AD on (stored, as files store them, as one-cell array formulas); the amounts sorted by an array
    spilling down AK, and INDEXes into it in AJ; XLOOKUPs returning a row of B:D spilling from AM and AP."""
    last = rows + 1
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True})
    ws = wb.add_worksheet(SHEET)
    rng = random.Random(rows)
    keys = f"$A$2:$A${last}"
    for r in range(2, last + 1):
        ws.write_number(r - 1, 0, rng.randint(1, rows // 2))
        ws.write_number(r - 1, 1, rng.randint(1, 99))
        ws.write_formula(r - 1, 2, f"=B{r}*2", None, 0)
        ws.write_string(r - 1, 3, f"d{r}")
        ws.write_number(r - 1, 4, rng.randint(1, rows // 2))
        formulas = [
            f"=INDEX($B$2:$B${last},MATCH(E{r},{keys},0))",
            f"=VLOOKUP(E{r},$A$2:$C${last},3,FALSE)",
            f'=IFERROR(XLOOKUP(E{r},{keys},$D$2:$D${last},"none"),"err")',
            f"=INDEX($A$2:$C${last},MOD({r}*5,{rows})+1,MOD({r},3)+1)",
            f"=VLOOKUP(E{r},$A$2:$C${last},2,TRUE)",
            f"=XLOOKUP(E{r},{keys},$C$2:$C${last},0,-1,-1)",
            f'=HLOOKUP("h"&MOD({r},4),$Z$1:$AC$3,2+MOD({r},2),FALSE)',
            f"=SUM(INDEX($B$2:$B${last},1):INDEX($B$2:$B${last},MOD({r},{rows})+1))",
            f"=F{r}+G{r}",
            f"=INDEX($N$2:$N${last},MOD({r}*3,{rows})+1)",
            f"=IF(B{r}>50,INDEX($C$2:$C${last},MOD({r},{rows})+1),B{r})",
            f'=INDIRECT("B"&(MOD({r},{rows})+2))*INDEX($B$2:$B${last},2)',
            f"=INDEX(OFFSET($A$2,0,1,{rows},1),MOD({r},{rows})+1)",
            f"=INDEX($S$2:$S${last},MOD({r}*7,{rows})+1)",
            # A window between a formed end and a moving one, filled down.
            f"=SUM(INDEX($B:$B,ROW()-1):B{r})",
        ]
        for k, text in enumerate(formulas):
            ws.write_formula(r - 1, 5 + k, text, None, 0)
        xlookups = [
            f'=XLOOKUP(E{r},{keys},$B$2:$B${last},"none",0,-1)',
            f"=XLOOKUP(E{r}+0.5,{keys},$C$2:$C${last},,-1)",
            f"=XLOOKUP(E{r}-0.5,{keys},$B$2:$B${last},-1,1,1)",
            f'=XLOOKUP("d"&MOD({r},{rows})+2&"*",$D$2:$D${last},$B$2:$B${last},"none",2)',
            f'=XLOOKUP(E{r},{keys},$N$2:$N${last},"none",0,2)',
            f"=XLOOKUP(E{r},{keys},$C$2:$C${last},0,-1,-2)",
        ]
        for k, text in enumerate(xlookups):
            ws.write_formula(r - 1, XLOOKUP_COLUMN - 1 + k, text, None, 0)
        # A row of B:D answered, the area given whole or ending at a formed corner.
        areas = [f'=XLOOKUP(E{r},{keys},$B$2:$D${last},"none")',
                 f"=XLOOKUP(E{r},{keys},$B$2:INDEX($B$2:$D${last},{rows},3),-1,0,-1)"]
        for k, text in enumerate(areas):
            ws.write_dynamic_array_formula(r - 1, AREA_COLUMN - 1 + 3 * k, r - 1, AREA_COLUMN - 1 + 3 * k, text)
        # A lookup into the amounts sorted, an array that spills down AK.
        ws.write_formula(r - 1, SPILL_COLUMN - 2, f"=INDEX($AK$2:$AK${last},MOD({r}*3,{rows})+1)", None, 0)
    ws.write_dynamic_array_formula(1, SPILL_COLUMN - 1, last - 1, SPILL_COLUMN - 1, f"=SORT($B$2:$B${last})")
    # A loop through an answer range: each reads the other's cell.
    ws.write_formula(0, 22, f"=INDEX($W$2:$W${last},1)+1", None, 0)
    ws.write_formula(1, 22, "=INDEX($W$1:$W$3,1)*2", None, 0)
    for c, head in enumerate(["h0", "h1", "h2", "h3"]):
        ws.write_string(0, 25 + c, head)
        ws.write_number(1, 25 + c, c * 10 + 1)
        ws.write_number(2, 25 + c, c * 10 + 2)
    wb.close()
    return out.getvalue()


def plain(value):
    return ("error", value.code) if isinstance(value, cx.CellError) else value


def column_name(col):
    name = ""
    while col:
        col, rest = divmod(col - 1, 26)
        name = chr(65 + rest) + name
    return name


def assert_twin(book, rows, note):
    twin = cx.Workbook.open_recalculated(book.save())
    for r in range(1, rows + 2):
        for c in range(1, LAST_COLUMN + 1):
            address = f"{column_name(c)}{r}"
            assert plain(book.value(SHEET, address)) == plain(twin.value(SHEET, address)), (note, address)


def random_input(rng, rows):
    return rng.choice([str(rng.randint(1, rows // 2)), str(rng.randint(1, 99)), "", "x", "d5", '="7"',
                       f"=B{rng.randint(2, rows + 1)}*3", "=1/0", "TRUE", f"=A{rng.randint(2, rows + 1)}+1"])


def random_edits(book, rows, seed, steps):
    rng = random.Random(seed)
    for step in range(steps):
        roll = rng.random()
        if roll < 0.1 and book.history().can_undo:
            book.undo()
            note = "undo"
        elif roll < 0.15:
            address = f"{rng.choice('ABCE')}{rng.randint(2, rows + 1)}"
            proposal = book.propose("agent", [(SHEET, address, random_input(rng, rows))])
            if rng.random() < 0.5:
                book.reject_proposal(proposal.id)
            else:
                book.accept_proposal(proposal.id)
            note = f"proposal {address}"
        else:
            # Keys, amounts, the formulas answered from, labels, lookup arguments, the HLOOKUP table, now and
            # then a cell of the spilled array (which blocks it, or frees it when cleared).
            pick = rng.random()
            column = rng.choice("AABBCCDEEN") if pick < 0.85 else "AK" if pick < 0.9 else rng.choice(["Z", "AA", "AB"])
            row = rng.randint(1, 3) if column in ("Z", "AA", "AB") else rng.randint(2, rows + 1)
            address = f"{column}{row}"
            book.set(SHEET, address, random_input(rng, rows))
            note = f"set {address}"
        assert_twin(book, rows, (seed, step, note))


@pytest.mark.parametrize("threads", ["1", "4"])
@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("opening", ["open_recalculated", "open of the saved results"])
def test_random_edits_around_lookups_agree_with_the_twin(opening, seed, threads, monkeypatch):
    # After a plain open of results a calculation saved, no lookup's answer is known yet: the first edits reach
    # every lookup over a range they meet through the whole range.
    monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
    rows = 16
    if opening == "open_recalculated":
        book = cx.Workbook.open_recalculated(lookup_book(rows))
    else:
        book = cx.Workbook.open(cx.Workbook.open_recalculated(lookup_book(rows)).save())
    random_edits(book, rows, seed, 40)


@pytest.mark.parametrize("threads", ["1", "4"])
def test_random_edits_of_a_book_whose_edits_may_reach_most_formulas_agree_with_the_twin(threads, monkeypatch):
    # Edits that reach many of the formulas take their order from the last run of every formula.
    monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
    rows = 80
    book = cx.Workbook.open_recalculated(lookup_book(rows))
    random_edits(book, rows, 99, 12)


def running_balances_book(rows, months):
    """A rate over a base rate, a payment and running balances a row each, and lookups of the last balance: levels
    wide enough to be evaluated side by side. Beside them one-cell array formulas: one whose result is always one
    value, and one that spills the payment beside the rate once the base rate passes 5.5%, into the cell a formula
    of its level reads."""
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True})
    ws = wb.add_worksheet(SHEET)
    ws.write_number(0, 0, 0.04)
    for r in range(2, rows + 2):
        ws.write_number(r - 1, 0, r - 1)
        ws.write_number(r - 1, 1, 1000 + 25 * (r % 40))
        ws.write_formula(r - 1, 2, f"=$A$1+MOD(A{r},7)/200", None, 0)
        ws.write_formula(r - 1, 3, f"=PMT(C{r}/12,{months},-B{r})", None, 0)
        for m in range(months):
            before = "B" if m == 0 else column_name(5 + m)
            ws.write_formula(r - 1, 4 + m, f"={before}{r}*(1+$C{r}/12)-$D{r}", None, 0)
        ws.write_formula(r - 1, 4 + months, f"=INDEX($E$2:${column_name(4 + months)}${rows + 1},"
                                            f"MOD(A{r}*3,{rows})+1,{months})", None, 0)
        at = 5 + months
        ws.write_array_formula(r - 1, at, r - 1, at, f"{{=SUM(B{r}:D{r}*{{1,100,1}})}}")
        ws.write_dynamic_array_formula(r - 1, at + 1, r - 1, at + 1, f"=IF($A$1>0.055,C{r}:D{r}*2,D{r}*2)")
        ws.write_formula(r - 1, at + 3, f"={column_name(at + 3)}{r}*3+D{r}", None, 0)
    wb.close()
    return out.getvalue()


def edit_reports(data, threads, monkeypatch):
    monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
    book = cx.Workbook.open_recalculated(data)
    reports = [(book.last_calculation().changed, book.last_calculation().limited)]
    for step, (address, text) in enumerate([("A1", "0.05"), ("B7", "2500"), ("A1", "0.06"), ("C9", "0.1"),
                                            ("A1", "0.05"), ("B7", ""), ("A1", "0.07"), ("A1", "0.045")]):
        mutation = book.set(SHEET, address, text)
        reports.append((step, list(mutation.changed), list(mutation.limited), list(mutation.cycles)))
    book.undo()
    return reports, book.save()


def test_one_thread_and_four_give_the_same_reports_and_saves(monkeypatch):
    # 3,400 rows: enough formulas in the levels an edit of the base rate orders for them to be evaluated side by side,
    # one-cell arrays among them.
    data = running_balances_book(3400, 8)
    assert edit_reports(data, "1", monkeypatch) == edit_reports(data, "4", monkeypatch)


def two_way_book():
    """A 4x3 table in A1:C4, a row and a column in E1 and F1, G1 =INDEX over the table at them, G2 reading G1."""
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True})
    ws = wb.add_worksheet(SHEET)
    for r in range(4):
        for c in range(3):
            ws.write_number(r, c, 10 * (r + 1) + c)
    ws.write_number(0, 4, 2)
    ws.write_number(0, 5, 1)
    ws.write_formula(0, 6, "=INDEX(A1:C4,E1,F1)", None, 0)
    ws.write_formula(1, 6, "=G1*2", None, 0)
    wb.close()
    return out.getvalue()


# Each step moves the answer to another column or row, or edits a cell of the table: where it answers from now,
# where it answered from before, or elsewhere in its column.
TWO_WAY_STEPS = [("F1", "3"), ("C2", "70"), ("A2", "5"), ("F1", "1"), ("A2", "9"), ("C2", "71"), ("E1", "3"),
                 ("A3", "4"), ("F1", "2"), ("B3", "8"), ("B2", "6"), ("F1", "3"), ("C3", "2"), ("C3", ""),
                 ("F1", "1"), ("A3", "=B3+1"), ("B3", "12")]


@pytest.mark.parametrize("threads", ["1", "4"])
def test_a_lookup_answering_from_another_column_is_reached_there(threads, monkeypatch):
    monkeypatch.setenv("CINDERMANTLE_THREADS", threads)
    book = cx.Workbook.open_recalculated(two_way_book())
    for step, (address, text) in enumerate(TWO_WAY_STEPS):
        book.set(SHEET, address, text)
        twin = cx.Workbook.open_recalculated(book.save())
        for cell in ("G1", "G2", "A3"):
            assert plain(book.value(SHEET, cell)) == plain(twin.value(SHEET, cell)), (step, address, cell)
