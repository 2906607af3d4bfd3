"""Random sessions of row, column and sheet edits, merges, `set_values`, agent batches, undo and redo over a small
workbook of legacy and dynamic arrays, cross-sheet formulas, merges and a table, checked after every step against a
fresh calculation of the save (its twin): the values are the twin's, the save after an undo is byte for byte the save
before the undone step (and after a redo the save after the step), a refused call changes nothing, and `changed`
lists exactly the cells whose values the step changed, an agent batch's answer included. A cell a step moves is
compared with itself where it stood; the cells a step wrote, or brought in where none stood, may be listed or not.
TWIN_SEEDS sets how many sessions run (six by default, a few hundred steps)."""

import io
import json
import os
import random

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")

GRID = "A1:P24"
NAMES = ["Data", "Calc", "T", "Extra", "Notes"]


def book_bytes():
    out = io.BytesIO()
    book = xlsxwriter.Workbook(out, {"in_memory": True, "use_future_functions": True})
    data = book.add_worksheet("Data")
    for row in range(8):
        data.write_number(row, 0, row + 1)
        data.write_number(row, 1, (row * 7) % 5)
        data.write_string(row, 2, "abc"[row % 3])
    data.write_array_formula("E1:E4", "{=A1:A4*B1:B4}", None, 0)
    data.write_array_formula("F2:F2", "{=SUM(IF(C1:C8=\"a\",A1:A8))}", None, 0)
    data.write_dynamic_array_formula("G1:G8", "=SORT(B1:B8)", None, 0)
    data.write_dynamic_array_formula("H3:H5", "=SEQUENCE($A$3)", None, 0)
    data.write_dynamic_array_formula("I1:I3", "=UNIQUE(C1:C8)", None, 0)
    data.write_formula(9, 0, "=SUM(A1:A8)+H3", None, 0)
    data.write_formula(9, 1, "=COUNT(G1:G10)", None, 0)
    # Merges from the file, whose order a save after an undo keeps.
    data.merge_range("K2:L3", "", None)
    data.merge_range("K6:K7", "", None)
    calc = book.add_worksheet("Calc")
    calc.write_formula(0, 0, "=SUM(Data!A1:A8)", None, 0)
    calc.write_formula(1, 0, "=Data!E2+Data!F2", None, 0)
    calc.write_formula(2, 0, "=SUM(Data!G1:G8)*2", None, 0)
    calc.write_formula(3, 0, "=T!B3*10", None, 0)
    calc.write_dynamic_array_formula("C1:C3", "=Data!A1:A3+1", None, 0)
    calc.write_formula(4, 0, "=SUM(C1:C3)+A1", None, 0)
    table = book.add_worksheet("T")
    table.add_table("B2:C5", {"name": "Sales", "columns": [{"header": "x"}, {"header": "y"}],
                              "data": [[1, 2], [3, 4], [5, 6]]})
    table.write_formula(7, 0, "=SUM(B3:C5)", None, 0)
    table.merge_range("E2:F2", "", None)
    book.close()
    return out.getvalue()


def values(book):
    return {name: book.values(name, GRID) for name in book.sheet_names}


def saved(book):
    # Which tab is selected after an undo follows the selection, not the history.
    book.set_active_sheet(0)
    return book.save()


def column(number):
    return chr(64 + number)


class Lines:
    """Where a row or column edit moves an index of its sheet: None when it takes the line out."""

    def __init__(self, sheet, rows, at, count, insert):
        self.sheet, self.rows, self.at, self.count, self.insert = sheet, rows, at, count, insert

    def inverse(self):
        return Lines(self.sheet, self.rows, self.at, self.count, not self.insert)

    def move(self, sheet, row, col):
        if sheet != self.sheet:
            return sheet, row, col
        index = row if self.rows else col
        if index >= self.at:
            if self.insert:
                index += self.count
            elif index < self.at + self.count:
                return None
            else:
                index -= self.count
        return (sheet, index, col) if self.rows else (sheet, row, index)


class Sheets:
    """A sheet added, removed or renamed: cells keep their places on the sheets that stand."""

    def __init__(self, renamed=None):
        self.renamed = renamed or {}

    def inverse(self):
        return Sheets({new: old for old, new in self.renamed.items()})

    def move(self, sheet, row, col):
        return self.renamed.get(sheet, sheet), row, col


def grid_cells(grid):
    for sheet, rows in grid.items():
        for r, line in enumerate(rows):
            for c, value in enumerate(line):
                yield (sheet, r + 1, c + 1), value


def expected_changes(before, after, mover, written):
    """The cells whose value the step changed, and the cells that may be listed or not."""
    moved = {}
    for place, value in grid_cells(before):
        to = mover.move(*place)
        if to is not None:
            moved[to] = value
    changed, either = set(), set(written)
    for place, value in grid_cells(after):
        if place not in moved:
            either.add(place)
        elif moved[place] != value:
            changed.add(place)
    return changed - either, either


def names(mutation, active):
    """The places `changed` lists; a cell of the active sheet is named without its sheet."""
    out = set()
    for cell in mutation.changed:
        sheet, address = cell.rsplit("!", 1) if "!" in cell else (active, cell)
        sheet = sheet.strip("'")
        letters = address.rstrip("0123456789")
        out.add((sheet, int(address[len(letters):]), ord(letters) - 64 if len(letters) == 1 else 99))
    return out


def in_grid(place):
    return place[1] <= 24 and place[2] <= 16


def draw(rng, book):
    sheet = rng.choice(book.sheet_names)
    row, col, count = rng.randint(1, 12), rng.randint(1, 10), rng.randint(1, 2)
    roll = rng.random()
    if roll < 0.14:
        return ("insert_rows", (sheet, row, count), {}), Lines(sheet, True, row, count, True), ()
    if roll < 0.28:
        return ("delete_rows", (sheet, row, count), {}), Lines(sheet, True, row, count, False), ()
    if roll < 0.40:
        return ("insert_columns", (sheet, col, count), {}), Lines(sheet, False, col, count, True), ()
    if roll < 0.52:
        return ("delete_columns", (sheet, col, count), {}), Lines(sheet, False, col, count, False), ()
    if roll < 0.58:
        name = rng.choice(NAMES)
        return ("add_sheet", (name,), {"index": rng.randint(0, book.sheet_count)}), Sheets(), ()
    if roll < 0.63:
        name = rng.choice(NAMES)
        return ("rename_sheet", (sheet, name), {}), Sheets({sheet: name}), ()
    if roll < 0.68:
        return ("remove_sheet", (sheet,), {}), Sheets(), ()
    if roll < 0.73:
        area = f"{column(col)}{row}:{column(col + 1)}{row + rng.randint(0, 1)}"
        return ("merge", (sheet, area), {}), Sheets(), ()
    if roll < 0.87:
        rows = [[rng.choice([1, 2.5, -3, "a", "b", None, 7]) for _ in range(2)] for _ in range(rng.randint(1, 2))]
        written = [(sheet, row + r, col + c) for r in range(len(rows)) for c in range(2)]
        return ("set_values", (sheet, f"{column(col)}{row}", rows), {}), Sheets(), written
    inputs = [[rng.choice(["4", "=A1*2", "=SUM(A1:A3)", "x", "=SEQUENCE(2)", ""])]]
    index = book.sheet_names.index(sheet)
    request = {"steps": [{"op": "setCellInputs", "target": {
        "sheetId": f"sheet:{index}", "range": {"kind": "a1", "a1": f"{column(col)}{row}"}}, "inputs": inputs}]}
    return ("agent", (request,), {}), Sheets(), [(sheet, row, col)]


def run(book, call):
    method, args, kwargs = call
    if method == "agent":
        request = dict(args[0], expectVersion=json.loads(book.export_structured_json('{"maxCells": 1}'))["version"])
        answer = json.loads(book.apply_edits_json(json.dumps(request)))
        if not answer.get("ok"):
            raise ValueError(answer)
        calculation = answer.get("calculation", {})
        assert not calculation.get("truncated"), calculation

        class Answer:
            # A batch names a cell by its sheet's position, as the request does.
            applied = answer.get("applied", False)
            changed = [f"'{book.sheet_names[int(cell['sheetId'].split(':')[1])]}'!{cell['a1']}"
                       for cell in calculation.get("changed", [])]

        return Answer
    return getattr(book, method)(*args, **kwargs)


def check(book, active, before_values, mutation, mover, written, where):
    after_values = values(book)
    twin = cx.Workbook.open_recalculated(book.save())
    assert values(twin) == after_values, where
    changed, either = expected_changes(before_values, after_values, mover, written)
    listed = {place for place in names(mutation, active) if in_grid(place)}
    assert changed <= listed, (where, sorted(changed - listed), mutation.changed, active)
    assert listed <= changed | either, (where, sorted(listed - changed - either))
    return after_values


@pytest.mark.parametrize("seed", range(int(os.environ.get("TWIN_SEEDS", "6"))))
def test_random_structural_sessions_match_their_twin(seed):
    rng = random.Random(seed)
    book = cx.Workbook.open_recalculated(book_bytes())
    current = values(book)
    standing, undone = [], []  # (mover, cells written, save before the step, save after it)
    applied = 0
    for step in range(60):
        where = (seed, step)
        roll = rng.random()
        if roll < 0.18 and standing:
            mover, written, save_before, save_after = standing.pop()
            mutation = book.undo()
            active = book.sheet_names[book.active_sheet]
            assert mutation.applied, where
            assert saved(book) == save_before, (where, "undo")
            current = check(book, active, current, mutation, mover.inverse(), written, (where, "undo"))
            undone.append((mover, written, save_before, save_after))
            continue
        if roll < 0.26 and undone:
            mover, written, save_before, save_after = undone.pop()
            mutation = book.redo()
            active = book.sheet_names[book.active_sheet]
            assert mutation.applied, where
            assert saved(book) == save_after, (where, "redo")
            current = check(book, active, current, mutation, mover, written, (where, "redo"))
            standing.append((mover, written, save_before, save_after))
            continue
        call, mover, written = draw(rng, book)
        save_before = saved(book)
        try:
            mutation = run(book, call)
            active = book.sheet_names[book.active_sheet]
        except (ValueError, KeyError, IndexError, cx.XlsxError):
            assert saved(book) == save_before, (where, call)
            continue
        if not mutation.applied:
            continue
        applied += 1
        current = check(book, active, current, mutation, mover, written, (where, call))
        standing.append((mover, written, save_before, saved(book)))
        undone.clear()
    assert applied >= 15, applied
