"""`recalculate()` that runs out of memory raises MemoryError and changes nothing: the version, the values, the
freshness the export reports and the save stay as they were; or, short once it has written values, it stands: the
version moves and what the workbook then shows is a whole calculation. Once memory is back it calculates as ever."""

import io
import sys

import pytest
from test_memory_pressure import MIB, run_child

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs RLIMIT_AS and /proc")

ROWS = 20_000

CHILD = """
    import hashlib
    data = open(sys.argv[1], "rb").read()
    wb = cx.Workbook.open(data)

    def seen():
        export = json.loads(wb.export_structured_json('{"maxCells": 1}'))
        return [wb.version(), [wb.value("S", f"B{r}") for r in range(1, 20001, 997)],
                export["content"]["calculation"]["freshness"], hashlib.sha256(wb.save()).hexdigest()]

    before = seen()
    give_back_free_memory()
    limit_to(vm() + int(sys.argv[2]))
    outcome = attempt(lambda: wb.recalculate())
    unlimit()
    after = seen()
    wb.recalculate()
    then = seen()
    print(json.dumps({"outcome": outcome, "unchanged": before == after, "before": before[2], "after": after[2],
                      "then": then[2], "moved": before[0] != after[0], "calculated": after[1] == then[1]}))
"""


def book_path(tmp_path):
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"in_memory": True})
    ws = wb.add_worksheet("S")
    for r in range(ROWS):
        ws.write_number(r, 0, r)
        ws.write_formula(r, 1, f"=A{r + 1}*2+SUM(A1:A{r % 50 + 1})", None, 0)
    wb.close()
    path = tmp_path / "book.xlsx"
    path.write_bytes(out.getvalue())
    return path


def test_a_recalculation_that_runs_out_of_memory_changes_nothing(tmp_path):
    path = book_path(tmp_path)
    runs = {}

    def attempt(headroom):
        if headroom not in runs:
            runs[headroom] = run_child(CHILD, path, headroom)
        return runs[headroom]

    # Where memory first suffices depends on the machine: found by halving, then the few MiB below it, where
    # memory runs short late in the run, once values are written, are tried closely.
    low, high = 1 * MIB, 96 * MIB
    assert attempt(high)["outcome"] == "ok"
    while high - low > MIB // 4:
        middle = (low + high) // 2
        if attempt(middle)["outcome"] == "ok":
            high = middle
        else:
            low = middle
    for step in range(1, 13):
        attempt(max(MIB, high - step * (MIB // 2)))
    for headroom, seen in sorted(runs.items()):
        if seen["outcome"] == "MemoryError":
            assert seen["unchanged"], (headroom, seen)
        else:
            # A call that stood: what it left reads as a whole calculation, under a version of its own.
            assert seen["moved"] and seen["calculated"] and seen["after"] == "calculated", (headroom, seen)
        assert seen["then"] == "calculated", (headroom, seen)
    assert "MemoryError" in [seen["outcome"] for seen in runs.values()]
