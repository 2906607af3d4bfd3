"""An undo, a redo, a style or a number-format edit of a collaborative replica that runs out of memory changes
nothing: its state_as_update, state vector, version, history depths, values and save are those of before the call,
and the same call once the limit is lifted leaves the document a replica that never ran short holds. Each case runs
in a child that lowers its own soft RLIMIT_AS to points measured from its own size, so the call fails at many
different steps."""

import io
import sys

import pytest
from test_memory_pressure import MIB, run_child

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
pycrdt = pytest.importorskip("pycrdt")

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs RLIMIT_AS and /proc")

# The replica types and styles cells; the child measures the size it has before the call and the peak the call
# reaches, or, given a limit, makes the call under it and compares.
UNDO_CHILD = """
    import ctypes
    # Allocations from 4 KiB on take mappings of their own, which the limit refuses, rather than the room the
    # preparation left free in the heap.
    ctypes.CDLL(None).mallopt(-3, 4096)
    data = open(sys.argv[1], "rb").read()
    call, _, argument = sys.argv[2].partition("=")
    CELLS = 20000
    # A new fill over cells of their own, and a new number format over styled cells, each chosen so that its
    # format moves the index of the fill given before, which every styled cell names.
    calls = {"undo": lambda wb: wb.undo(), "redo": lambda wb: wb.redo(),
             "set_style": lambda wb: wb.set_style("Data", "B1:B40", fill_color=argument),
             "set_number_format": lambda wb: wb.set_number_format("Data", "A1:A40", argument)}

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
                history.redo_depth, [wb.value("Data", f"A{r}") for r in range(1, CELLS + 1, 997)], wb.save()]

    wb = prepared()
    if len(sys.argv) < 4:
        opened = vm()
        calls[call](wb)
        print(json.dumps({"opened": opened, "peak": vm("VmPeak")}))
        sys.exit()
    before = seen(wb)
    # "+N": N bytes over the size the child has now, without the heap's free room.
    if sys.argv[3].startswith("+"):
        give_back_free_memory()
        limit_to(vm() + int(sys.argv[3][1:]))
    else:
        limit_to(int(sys.argv[3]))
    outcome = attempt(lambda: calls[call](wb))
    unlimit()
    if outcome == "MemoryError":
        assert seen(wb) == before
        assert calls[call](wb).applied
    calm = prepared()
    calls[call](calm)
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


def catalog_ids(workbook):
    doc = pycrdt.Doc()
    doc.apply_update(workbook.state_as_update())
    return set(doc.get("xlsx:cell-formats", type=pycrdt.Map).keys())


def moving_argument(book, call):
    """A fill (or number format) whose new format sorts before the fill the child gives every cell first: adding it
    moves that fill's index, and so restyles all 20,000 cells."""
    plain = catalog_ids(cx.Workbook.open_collaborative(book, client_id=77))
    filled = cx.Workbook.open_collaborative(book, client_id=77)
    filled.set_style("Data", "A1", fill_color="#00ff00")
    (fill_id,) = catalog_ids(filled) - plain
    for k in range(1, 65):
        probe = cx.Workbook.open_collaborative(book, client_id=77)
        probe.set_style("Data", "A1", fill_color="#00ff00")
        if call == "set_style":
            argument = f"#0000{k:02x}"
            probe.set_style("Data", "B1", fill_color=argument)
        else:
            argument = "0." + "0" * k
            probe.set_number_format("Data", "A1", argument)
        (new_id,) = catalog_ids(probe) - plain - {fill_id}
        if new_id < fill_id:
            return argument
    pytest.fail("no format in 64 sorts before the fill")


@pytest.mark.parametrize("call", ["set_style", "set_number_format"])
def test_a_format_edit_that_runs_out_of_memory_changes_nothing(book_path, call):
    # A format edit of a few cells needs far less than the call's other work: the headroom over the child's own
    # size goes up in small steps instead, from none to what the edit and its restyled cells take.
    named = f"{call}={moving_argument(book_path.read_bytes(), call)}"
    outcomes = [run_child(UNDO_CHILD, book_path, named, f"+{headroom}") for headroom in range(0, 8 * MIB + 1, MIB)]
    assert set(outcomes) <= {"ok", "MemoryError"}
    assert outcomes[0] == "MemoryError" and "ok" in outcomes, outcomes
