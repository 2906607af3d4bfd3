"""Cell edits, undos and redos over a saved workbook of shared texts, each followed by a save that patches the
source: openpyxl reads back every cell as the workbook shows it, whatever the steps left of the source record (the
steps share its snapshots rather than copying it each time)."""
import io

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
xlsxwriter = pytest.importorskip("xlsxwriter")

ROWS = 40


def source_bytes():
    out = io.BytesIO()
    book = xlsxwriter.Workbook(out, {"in_memory": True})
    for name in ("A", "B"):
        sheet = book.add_worksheet(name)
        for r in range(ROWS):
            sheet.write_string(r, 0, f"{name}-text-{r % 7}")
            sheet.write_number(r, 1, r)
            sheet.write_formula(r, 2, f"=B{r + 1}*2&A{r + 1}", None, f"{r * 2}{name}-text-{r % 7}")
    book.close()
    return out.getvalue()


STEPS = [("set", "A", "A3", "new text"), ("set", "B", "B5", "12"), ("undo",), ("set", "A", "A4", "A-text-1"),
         ("undo",), ("undo",), ("redo",), ("set", "B", "A1", ""), ("set", "A", "B2", "=1/0"), ("undo",), ("redo",),
         ("redo",)]


def shown(value):
    return value.code if isinstance(value, cx.CellError) else value


@pytest.mark.parametrize("opened", ["open", "open_recalculated"])
def test_each_step_saves_what_the_workbook_shows(opened):
    book = getattr(cx.Workbook, opened)(source_bytes())
    for k, step in enumerate(STEPS):
        if step[0] == "set":
            book.set(step[1], step[2], step[3])
        else:
            getattr(book, step[0])()
        saved = openpyxl.load_workbook(io.BytesIO(book.save()), data_only=True)
        for name in ("A", "B"):
            for r in range(1, ROWS + 1):
                for col in "ABC":
                    ours = shown(book.value(name, f"{col}{r}"))
                    theirs = saved[name][f"{col}{r}"].value
                    if isinstance(ours, float) and float(ours).is_integer() and isinstance(theirs, int):
                        theirs = float(theirs)
                    assert theirs == ours, (k, step, name, col, r)
