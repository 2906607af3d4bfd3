"""An undo or redo of a collaborative replica that runs out of memory changes nothing: its state_as_update, state
vector, version, history depths and values are those of before the call, and the same call once the limit is
lifted leaves the document a replica that never ran short holds. Each case runs in a child that lowers its own
soft RLIMIT_AS to points measured from its own size, so the call fails at many different steps."""

import io
import sys

import pytest
from test_memory_pressure import MIB, run_child

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs RLIMIT_AS and /proc")

# The replica types and styles cells; the child measures the size it has before the call and the peak the call
# reaches, or, given a limit, makes the call under it and compares.
UNDO_CHILD = """
    import ctypes
    # Allocations from 4 KiB on take mappings of their own, which the limit refuses, rather than the room the
    # preparation left free in the heap.
    ctypes.CDLL(None).mallopt(-3, 4096)
    data = open(sys.argv[1], "rb").read()
    call = sys.argv[2]
    CELLS = 20000

    def prepared():
        wb = cx.Workbook.open_collaborative(data, client_id=77)
        wb.set_many("Data", [(f"A{r}", str(r * 3)) for r in range(1, CELLS + 1)])
        wb.set_style("Data", f"A1:A{CELLS}", fill_color="#00ff00")
        if call == "redo":
            wb.undo()
        return wb

    def seen(wb):
        history = wb.history()
        return [wb.state_as_update().hex(), wb.state_vector().hex(), wb.version(), history.undo_depth,
                history.redo_depth, [wb.value("Data", f"A{r}") for r in range(1, CELLS + 1, 997)]]

    wb = prepared()
    if len(sys.argv) < 4:
        opened = vm()
        getattr(wb, call)()
        print(json.dumps({"opened": opened, "peak": vm("VmPeak")}))
        sys.exit()
    before = seen(wb)
    limit_to(int(sys.argv[3]))
    outcome = attempt(lambda: getattr(wb, call)())
    unlimit()
    if outcome == "MemoryError":
        assert seen(wb) == before
        assert getattr(wb, call)().applied
    calm = prepared()
    getattr(calm, call)()
    assert wb.state_as_update() == calm.state_as_update()
    assert seen(wb)[3:] == seen(calm)[3:]
    print(json.dumps(outcome))
"""


@pytest.fixture(scope="module")
def book_path(tmp_path_factory):
    wb = openpyxl.Workbook()
    wb.active.title = "Data"
    wb.active["B1"] = "=SUM(A1:A20000)"
    out = io.BytesIO()
    wb.save(out)
    path = tmp_path_factory.mktemp("undo") / "book.xlsx"
    path.write_bytes(out.getvalue())
    return path


@pytest.mark.parametrize("call", ["undo", "redo"])
def test_an_undo_that_runs_out_of_memory_changes_nothing(book_path, call):
    sizes = run_child(UNDO_CHILD, book_path, call)
    low, high = sizes["opened"], max(sizes["peak"], sizes["opened"] + 8 * MIB)
    steps = 4
    outcomes = [run_child(UNDO_CHILD, book_path, call, low + (high - low) * k // steps) for k in range(steps + 1)]
    assert set(outcomes) <= {"ok", "MemoryError"}
    assert outcomes[0] == "MemoryError", outcomes
