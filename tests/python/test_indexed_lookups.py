"""Approximate lookups (MATCH types 1 and -1, XMATCH and XLOOKUP match modes 1 and -1 in every search mode,
LOOKUP), criteria given as arrays and SUMPRODUCT conditional products are answered from indexes of their ranges;
the answers equal a plain scan of the cells, written here after the functions' definitions, on sorted, unsorted
and mixed-type data (numbers, texts, truth values, blanks, errors), after edits too (where each formula cell also
equals a fresh `open_recalculated` of the save), and the shapes analysts fill down whole columns are not cut by
the recalculation's budget."""
import io
import random

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
from openpyxl.worksheet.formula import ArrayFormula  # noqa: E402

NA = ("error", "#N/A")
WORDS = ["apple", "Apple", "pear", "fig", "kiwi", "Plum", "date", "lime", "b", "ba", "zz"]
ERRORS = ["#N/A", "#DIV/0!", "#VALUE!"]


class Err:
    def __init__(self, code):
        self.code = code


def cell_value(v):
    """A value as the sheet holds it: openpyxl writes error texts as error cells."""
    return Err(v) if isinstance(v, str) and v in ERRORS else v


def rank(v):
    if v is None or (isinstance(v, (int, float)) and not isinstance(v, bool)):
        return 0
    if isinstance(v, str):
        return 1
    if isinstance(v, bool):
        return 2
    return 3


def stand_in(other):
    if isinstance(other, str):
        return ""
    if isinstance(other, bool):
        return False
    return 0


def cmp(a, b):
    """The engine's order: numbers < texts (without case) < truth values < errors, a blank as the other's zero."""
    if a is None and b is None:
        return 0
    x = stand_in(b) if a is None else a
    y = stand_in(a) if b is None else b
    if rank(x) != rank(y):
        return -1 if rank(x) < rank(y) else 1
    if isinstance(x, Err):
        return 0
    if isinstance(x, str):
        x, y = x.lower(), y.lower()
    return (x > y) - (x < y)


def match(x, keys, kind):
    stop = 1 if kind > 0 else -1
    if not keys or cmp(keys[0], x) == stop:
        return NA
    i = 1
    while i < len(keys) and cmp(keys[i], x) != stop:
        i += 1
    return float(i)


def xmatch(x, keys, mode, search):
    order = range(len(keys) - 1, -1, -1) if search < 0 else range(len(keys))
    candidate = None
    for i in order:
        v = keys[i]
        if v is None:
            continue
        if cmp(v, x) == 0:
            return i
        if cmp(v, x) == mode and (candidate is None or cmp(v, keys[candidate]) == -mode):
            candidate = i
    return candidate


def lookup(x, keys):
    """The last value of the wanted one's kind (number, text or truth value) not above it."""
    answer = None
    for i, v in enumerate(keys):
        if v is not None and rank(v) == rank(x) and cmp(v, x) <= 0:
            answer = i
    return answer


def plain(v):
    if isinstance(v, cx.CellError):
        return ("error", v.code)
    return v


def literal(x):
    if isinstance(x, bool):
        return "TRUE" if x else "FALSE"
    if isinstance(x, str):
        return '"' + x + '"'
    return repr(x)


def make_keys(rng, kind, n):
    if kind == "sorted":
        return sorted(rng.randint(0, n // 3) for _ in range(n))
    if kind == "descending":
        return sorted((rng.randint(0, n // 3) for _ in range(n)), reverse=True)
    if kind == "unsorted":
        return [rng.choice([rng.randint(-50, 50), round(rng.random() * 100, 2)]) for _ in range(n)]
    pool = lambda: rng.choice([  # noqa: E731
        rng.randint(-20, 20), rng.choice(WORDS), rng.choice([True, False]), None, cell_value(rng.choice(ERRORS))])
    return [pool() for _ in range(n)]


def wanted_values(rng, keys):
    out = [rng.randint(-25, 120) + rng.choice([0, 0.5]) for _ in range(10)]
    out += [rng.choice(WORDS), "c", "A", "zzz", True, False]
    out += [k for k in rng.sample(keys, 6) if k is not None and not isinstance(k, Err)]
    return out


# Every lookup written per wanted value; the expected answer from the scan above.
SHAPES = [
    ("=MATCH({x},{keys},1)", lambda x, k: match(x, k, 1)),
    ("=MATCH({x},{keys},-1)", lambda x, k: match(x, k, -1)),
    ("=MATCH({x},{keys})", lambda x, k: match(x, k, 1)),
    ("=XMATCH({x},{keys},1)", lambda x, k: pos(xmatch(x, k, 1, 1))),
    ("=XMATCH({x},{keys},-1,-1)", lambda x, k: pos(xmatch(x, k, -1, -1))),
    ("=XMATCH({x},{keys},1,2)", lambda x, k: pos(xmatch(x, k, 1, 2))),
    ("=XMATCH({x},{keys},-1,-2)", lambda x, k: pos(xmatch(x, k, -1, -2))),
    ("=XLOOKUP({x},{keys},{rows},\"none\",-1)", lambda x, k: row_of(xmatch(x, k, -1, 1), "none")),
    ("=XLOOKUP({x},{keys},{rows},,1,-1)", lambda x, k: row_of(xmatch(x, k, 1, -1), NA)),
    ("=LOOKUP({x},{keys},{rows})", lambda x, k: row_of(lookup(x, k), NA)),
    ("=LOOKUP({x},{keys})", lambda x, k: NA if lookup(x, k) is None else key_at(k, lookup(x, k))),
]


def pos(i):
    return NA if i is None else float(i + 1)


def row_of(i, missing):
    return missing if i is None else float(i + 2)


def key_at(keys, i):
    v = keys[i]
    return ("error", v.code) if isinstance(v, Err) else v


def lookup_book(rng, kinds, n):
    """Per kind a column of keys beside their row numbers, and the lookups into it."""
    wb = openpyxl.Workbook()
    sheet = wb.active
    sheet.title = "S"
    expected = {}
    tables = {}
    for t, kind in enumerate(kinds):
        key_col = openpyxl.utils.get_column_letter(2 * t + 1)
        row_col = openpyxl.utils.get_column_letter(2 * t + 2)
        keys = make_keys(rng, kind, n)
        tables[kind] = (key_col, keys)
        for r, v in enumerate(keys, start=2):
            sheet[f"{key_col}{r}"] = v.code if isinstance(v, Err) else v
            sheet[f"{row_col}{r}"] = r
    formulas = []
    out_col = 2 * len(kinds) + 2
    for kind in kinds:
        key_col, keys = tables[kind]
        ref = f"${key_col}$2:${key_col}${n + 1}"
        row_col = openpyxl.utils.get_column_letter(openpyxl.utils.column_index_from_string(key_col) + 1)
        rows = f"${row_col}$2:${row_col}${n + 1}"
        for x in wanted_values(rng, keys):
            for text, answer in SHAPES:
                formulas.append((text.format(x=literal(x), keys=ref, rows=rows), kind, x, answer))
    for i, (formula, kind, x, answer) in enumerate(formulas):
        address = f"{openpyxl.utils.get_column_letter(out_col + i // 1000)}{i % 1000 + 1}"
        sheet[address] = formula
        expected[address] = (kind, x, answer, formula)
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue(), tables, expected


def check_lookups(book, tables, expected, note):
    for address, (kind, x, answer, formula) in expected.items():
        keys = tables[kind][1]
        assert plain(book.value("S", address)) == answer(x, keys), (note, address, formula, kind)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_approximate_lookups_equal_the_scan_on_any_data(seed):
    rng = random.Random(seed)
    data, tables, expected = lookup_book(rng, ["sorted", "descending", "unsorted", "mixed"], 300)
    book = cx.Workbook.open_recalculated(data)
    assert book.last_calculation().limited == 0
    check_lookups(book, tables, expected, "open")


def test_approximate_lookups_follow_edits_of_their_keys_and_equal_the_twin():
    rng = random.Random(7)
    data, tables, expected = lookup_book(rng, ["sorted", "mixed"], 200)
    book = cx.Workbook.open_recalculated(data)
    check_lookups(book, tables, expected, "open")
    edits = [5, "Kiwi", True, None, -3.5, "a", 1000, False, 0, "zz"]
    for step, v in enumerate(edits):
        kind = rng.choice(["sorted", "mixed"])
        key_col, keys = tables[kind]
        i = rng.randrange(len(keys))
        text = "" if v is None else ("TRUE" if v is True else "FALSE" if v is False else str(v))
        mutation = book.set("S", f"{key_col}{i + 2}", text)
        assert not mutation.limited, step
        keys[i] = v
        check_lookups(book, tables, expected, f"edit {step}")
        if step % 3 == 2:
            twin = cx.Workbook.open_recalculated(book.save())
            for address in expected:
                assert plain(twin.value("S", address)) == plain(book.value("S", address)), (step, address)


def test_lookups_filled_down_over_twenty_thousand_rows_are_not_cut():
    """1,000 approximate lookups of each kind into 20,000 rows: a scan of each is 20,000,000 cells, twice the
    recalculation's budget; the index answers every one."""
    n, lookups = 20000, 250
    wb = openpyxl.Workbook()
    sheet = wb.active
    sheet.title = "S"
    for r in range(2, n + 2):
        sheet[f"A{r}"] = 2 * (r - 2)
        sheet[f"B{r}"] = r
    shapes = ["=MATCH(D{r},$A$2:$A${e})", "=XMATCH(D{r},$A$2:$A${e},-1)",
              "=XLOOKUP(D{r},$A$2:$A${e},$B$2:$B${e},,1,2)", "=LOOKUP(D{r},$A$2:$A${e},$B$2:$B${e})"]
    for r in range(1, lookups + 1):
        sheet[f"D{r}"] = r * 37.5
        for c, text in enumerate(shapes):
            sheet.cell(row=r, column=5 + c, value=text.format(r=r, e=n + 1))
    out = io.BytesIO()
    wb.save(out)
    book = cx.Workbook.open_recalculated(out.getvalue())
    assert book.last_calculation().limited == 0
    for r in range(1, lookups + 1):
        x = r * 37.5
        below, above = int(x // 2), -int(-x // 2)
        assert book.value("S", f"E{r}") == below + 1
        assert book.value("S", f"F{r}") == below + 1
        assert book.value("S", f"G{r}") == above + 2
        assert book.value("S", f"H{r}") == below + 2


def criteria_book(rows, keys, seed):
    rng = random.Random(seed)
    wb = openpyxl.Workbook()
    sheet = wb.active
    sheet.title = "S"
    names = [f"k{i}" for i in range(keys)]
    data = []
    for r in range(2, rows + 2):
        b = rng.choice(names + [None, 3, "K1"])
        d = rng.choice([rng.randint(1, 9), rng.random(), None, "x", True])
        data.append((b, d))
        sheet[f"B{r}"] = b
        sheet[f"D{r}"] = d
    for i, name in enumerate(names + ["K2", 3, "zz"], start=2):
        sheet[f"H{i}"] = name
    last = len(names) + 4
    end = rows + 1
    sheet["F1"] = f"=SUMPRODUCT(SUMIFS(D2:D{end},B2:B{end},H2:H{last}))"
    sheet["F2"] = f"=SUMPRODUCT(COUNTIFS(B2:B{end},H2:H{last}))"
    sheet["I2"] = ArrayFormula(f"I2:I{last}", f"=SUMIFS(D2:D{end},B2:B{end},H2:H{last})")
    sheet["J2"] = ArrayFormula(f"J2:J{last}", f"=AVERAGEIFS(D2:D{end},B2:B{end},H2:H{last})")
    out = io.BytesIO()
    wb.save(out)
    wanted = names + ["K2", 3, "zz"]
    return out.getvalue(), data, wanted


def key_matches(b, key):
    if isinstance(key, str):
        return isinstance(b, str) and b.lower() == key.lower()
    return isinstance(b, (int, float)) and not isinstance(b, bool) and b == key


def test_criteria_given_as_arrays_are_charged_per_key():
    """300 keys over 5,000 rows: keys × rows is 1,500,000 cells, past one formula's budget read key by key."""
    data, rows, wanted = criteria_book(5000, 296, seed=11)
    book = cx.Workbook.open_recalculated(data)
    assert book.last_calculation().limited == 0
    sums, counts, means = [], [], []
    for key in wanted:
        hits = [d for b, d in rows if key_matches(b, key)]
        numbers = [d for d in hits if isinstance(d, (int, float)) and not isinstance(d, bool)]
        sums.append(sum(numbers))
        counts.append(len(hits))
        means.append(sum(numbers) / len(numbers) if numbers else None)
    assert book.value("S", "F1") == pytest.approx(sum(sums))
    assert book.value("S", "F2") == sum(counts)
    for i, (s, m) in enumerate(zip(sums, means)):
        assert book.value("S", f"I{i + 2}") == pytest.approx(s), i
        if m is None:
            assert plain(book.value("S", f"J{i + 2}")) == ("error", "#DIV/0!"), i
        else:
            assert book.value("S", f"J{i + 2}") == pytest.approx(m), i


def product_book(rows, side, seed):
    rng = random.Random(seed)
    wb = openpyxl.Workbook()
    data = wb.active
    data.title = "Data"
    table = []
    for r in range(2, rows + 2):
        b = rng.choice(["n", "s", "E", "w", None, 1])
        c = rng.choice([2024, 2025, 2026, "2025", None])
        d = rng.choice([rng.randint(1, 100), None, True])
        table.append((b, c, d))
        data[f"B{r}"], data[f"C{r}"], data[f"D{r}"] = b, c, d
    grid = wb.create_sheet("Grid")
    regions = ["n", "S", "e", "w", 1, "none"][:side]
    years = [2024, 2025, 2026, "2025", 0][:side]
    for i, region in enumerate(regions):
        grid.cell(row=3 + i, column=1, value=region)
    for j, year in enumerate(years):
        grid.cell(row=2, column=2 + j, value=year)
    end = rows + 1
    for i in range(side):
        for j in range(side):
            col = openpyxl.utils.get_column_letter(2 + j)
            grid.cell(row=3 + i, column=2 + j, value=(
                f"=SUMPRODUCT((Data!$B$2:$B${end}=$A{3 + i})*(Data!$C$2:$C${end}={col}$2)*Data!$D$2:$D${end})"))
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue(), table, regions, years


def expected_product(table, region, year):
    total = 0.0
    for b, c, d in table:
        if cmp(b, region) == 0 and cmp(c, year) == 0:
            total += 0 if d is None else float(d)
    return total


@pytest.mark.parametrize("seed", [3, 4])
def test_conditional_products_equal_the_scan(seed):
    data, table, regions, years = product_book(3000, 5, seed)
    book = cx.Workbook.open_recalculated(data)
    assert book.last_calculation().limited == 0
    for i, region in enumerate(regions):
        for j, year in enumerate(years):
            address = f"{openpyxl.utils.get_column_letter(2 + j)}{3 + i}"
            assert book.value("Grid", address) == pytest.approx(expected_product(table, region, year)), address
    # Edits of the data and of the grid's keys: every cell still equals a fresh calculation.
    formulas = [f"{openpyxl.utils.get_column_letter(2 + j)}{3 + i}" for i in range(5) for j in range(5)]
    for step, (sheet, address, text) in enumerate([("Data", "D5", "1000"), ("Data", "B7", "n"), ("Grid", "A3", "w"),
                                                   ("Data", "C9", ""), ("Grid", "C2", "2024"),
                                                   ("Data", "D11", "text")]):
        assert not book.set(sheet, address, text).limited, step
        twin = cx.Workbook.open_recalculated(book.save())
        for address in formulas:
            assert plain(book.value("Grid", address)) == plain(twin.value("Grid", address)), (step, address)


def data_rows(rows, make_row):
    """A workbook whose sheet Data holds the rows make_row() gives from B2 on, and the rows."""
    wb = openpyxl.Workbook()
    data = wb.active
    data.title = "Data"
    table = []
    for r in range(2, rows + 2):
        row = make_row()
        table.append(row)
        for c, v in zip("BCD" if len(row) == 3 else "BD", row):
            data[f"{c}{r}"] = v
    return wb, table


def test_a_wide_conditional_product_pivot_is_not_cut():
    rows, side = 20000, 24
    rng = random.Random(9)
    wb, table = data_rows(rows, lambda: (f"r{rng.randrange(side)}", f"p{rng.randrange(side)}", rng.randint(1, 50)))
    grid = wb.create_sheet("Grid")
    end = rows + 1
    for i in range(side):
        grid.cell(row=3 + i, column=1, value=f"r{i}")
        grid.cell(row=2, column=2 + i, value=f"p{i}")
    for i in range(side):
        for j in range(side):
            col = openpyxl.utils.get_column_letter(2 + j)
            grid.cell(row=3 + i, column=2 + j, value=(
                f"=SUMPRODUCT((Data!$B$2:$B${end}=$A{3 + i})*(Data!$C$2:$C${end}={col}$2)*Data!$D$2:$D${end})"))
            grid.cell(row=40 + i, column=2 + j, value=f"=COUNTIFS(Data!$B$2:$B${end},$A{3 + i},Data!$C$2:$C${end},{col}$2)")
    out = io.BytesIO()
    wb.save(out)
    book = cx.Workbook.open_recalculated(out.getvalue())
    assert book.last_calculation().limited == 0
    sums, counts = {}, {}
    for b, c, d in table:
        sums[(b, c)] = sums.get((b, c), 0) + d
        counts[(b, c)] = counts.get((b, c), 0) + 1
    for i in range(side):
        for j in range(side):
            col = openpyxl.utils.get_column_letter(2 + j)
            assert book.value("Grid", f"{col}{3 + i}") == sums.get((f"r{i}", f"p{j}"), 0)
            assert book.value("Grid", f"{col}{40 + i}") == counts.get((f"r{i}", f"p{j}"), 0)


def test_a_family_that_outgrows_the_budget_leaves_the_formulas_beside_it_their_share():
    """600 products each over 20,000 rows, none answered twice (24,000,000 cells of work), interleaved with
    conditional counts and sums of 500 cells: the products past the budget are cut and listed; every count and
    sum is computed."""
    rows, n = 20000, 600
    rng = random.Random(13)
    wb, table = data_rows(rows, lambda: (f"r{rng.randrange(30)}", rng.randint(1, 50)))
    grid = wb.create_sheet("Grid")
    end = rows + 1
    for r in range(1, n + 1):
        grid[f"B{r}"] = f"=SUMPRODUCT((Data!$D$2:$D${end}>{r % 50})*Data!$D$2:$D${end}*{r})"
        grid[f"C{r}"] = f'=COUNTIFS(Data!$B$2:$B${end},"r{r % 30}")'
        grid[f"D{r}"] = f"=SUM(Data!$D${r + 1}:$D${r + 500})"
    out = io.BytesIO()
    wb.save(out)
    book = cx.Workbook.open_recalculated(out.getvalue())
    cut = 0
    for r in range(1, n + 1):
        product = book.value("Grid", f"B{r}")
        if isinstance(product, cx.CellError):
            assert product.code == "#NUM!"
            cut += 1
        else:
            assert product == sum(d for _, d in table if d > r % 50) * r
        assert book.value("Grid", f"C{r}") == sum(1 for b, _ in table if b == f"r{r % 30}"), r
        assert book.value("Grid", f"D{r}") == sum(d for _, d in table[r - 1:r + 499]), r
    assert cut > 0, "the products no longer outgrow the budget"
    assert book.last_calculation().limited == cut


def test_criteria_spilled_from_unique_follow_edits_and_equal_the_twin():
    """=SUMIFS(D:D,B:B,A2#) and =COUNTIFS(B:B,A2#) over a spilled UNIQUE of 300 keys in 5,000 rows, and the SUM
    of each spill; after edits every cell equals the scan and a fresh calculation of the save."""
    xlsxwriter = pytest.importorskip("xlsxwriter")
    rows, keys = 5000, 300
    rng = random.Random(17)
    table = [[f"k{rng.randrange(keys)}", rng.randint(0, 9)] for _ in range(rows)]
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True, "use_future_functions": True})
    ws = wb.add_worksheet("S")
    for r, (b, d) in enumerate(table, start=1):
        ws.write_string(r, 1, b)
        ws.write_number(r, 3, d)
    ws.write_dynamic_array_formula("A2:A2", f"=UNIQUE(B2:B{rows + 1})", None, 0)
    ws.write_dynamic_array_formula("F2:F2", "=SUMIFS(D:D,B:B,_xlfn.ANCHORARRAY(A2))", None, 0)
    ws.write_dynamic_array_formula("G2:G2", "=COUNTIFS(B:B,_xlfn.ANCHORARRAY(A2))", None, 0)
    ws.write_formula("H1", "=SUM(_xlfn.ANCHORARRAY(F2))", None, 0)
    ws.write_formula("H2", "=SUM(_xlfn.ANCHORARRAY(G2))", None, 0)
    wb.close()
    book = cx.Workbook.open_recalculated(out.getvalue())

    def check(step):
        order = list(dict.fromkeys(b for b, _ in table))
        for i, key in enumerate(order):
            assert book.value("S", f"A{i + 2}") == key, (step, i)
            assert book.value("S", f"F{i + 2}") == sum(d for b, d in table if b == key), (step, key)
            assert book.value("S", f"G{i + 2}") == sum(1 for b, _ in table if b == key), (step, key)
        assert book.value("S", "H1") == sum(d for _, d in table), step
        assert book.value("S", "H2") == rows, step

    assert book.last_calculation().limited == 0
    check("open")
    for step, (r, key, amount) in enumerate([(10, "k5", 7), (400, "new", 3), (2, "k1", 0)]):
        assert not book.set("S", f"B{r + 1}", key).limited, step
        assert not book.set("S", f"D{r + 1}", str(amount)).limited, step
        table[r - 1] = [key, amount]
        check(step)
        twin = cx.Workbook.open_recalculated(book.save())
        for col in "AFG":
            for i in range(2, keys + 4):
                assert plain(twin.value("S", f"{col}{i}")) == plain(book.value("S", f"{col}{i}")), (step, col, i)
