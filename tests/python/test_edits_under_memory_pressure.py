"""Every edit method of a plain workbook and of a replica under an address-space limit that lets each call run short
at many different steps. A call that raises MemoryError changed nothing: history, version, state vector, values,
formats, proposals and save are as they were. A call whose step stood before memory ran short does not raise: it
answers as applied (its recalculation's lists empty, an agent's answer cut short) with the version it gave the
workbook, whose results the next call calculates. The same call once the limit is lifted, or the call that stood,
gives what a workbook that never ran short gives."""

import io
import json
import os
import subprocess
import sys
import textwrap

import pytest
from test_memory_pressure import PRELUDE

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs RLIMIT_AS and /proc")

CHILD = """
    import os
    libc = ctypes.CDLL(None)
    libc.malloc.restype, libc.malloc.argtypes = ctypes.c_void_p, [ctypes.c_size_t]
    libc.sbrk.restype, libc.sbrk.argtypes = ctypes.c_void_p, [ctypes.c_ssize_t]
    libc.free.argtypes = [ctypes.c_void_p]
    libc.read.restype, libc.read.argtypes = ctypes.c_ssize_t, [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t]
    M_TOP_PAD, M_MMAP_THRESHOLD = -2, -3

    def fill_heap():
        # Takes every free chunk of the heap (the child runs without the per-thread and fast caches), largest
        # first, so that whatever the call allocates needs address space of its own, which the limit refuses.
        libc.mallopt(M_TOP_PAD, 0)
        libc.mallopt(M_MMAP_THRESHOLD, 32 << 20)
        libc.malloc_trim(0)
        held, size = [], 1 << 20
        while size >= 16:
            end = libc.sbrk(0)
            pointer = libc.malloc(size)
            if libc.sbrk(0) != end:
                # From the top of the heap: no free chunk of this size is left.
                libc.free(pointer)
                libc.malloc_trim(0)
                size //= 2
            else:
                held.append(pointer)
        libc.mallopt(M_MMAP_THRESHOLD, 0)
        return held

    status = os.open("/proc/self/status", os.O_RDONLY)
    status_bytes = ctypes.create_string_buffer(1 << 15)

    def size_now():
        # Read before anything of the reading is allocated: with every allocation a mapping of its own, the
        # buffers of an ordinary read would count for a moment and then leave room.
        os.lseek(status, 0, os.SEEK_SET)
        length = libc.read(status, status_bytes, len(status_bytes))
        for line in status_bytes.raw[:length].decode().splitlines():
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

    def release(held):
        libc.mallopt(M_MMAP_THRESHOLD, 128 << 10)
        for pointer in held:
            libc.free(pointer)

    data = open(sys.argv[1], "rb").read()
    kind, name, headrooms = sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
    refine = len(sys.argv) > 5
    ROWS = 40

    def agent_version(wb):
        return json.loads(wb.find_text_json(json.dumps({"text": "?"})))["version"]

    def agent_batch(wb):
        return json.dumps({"expectVersion": agent_version(wb), "steps": [
            {"op": "setCellInputs", "target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": "A6:A7"}},
             "inputs": [["17"], ["=A6*2"]]}]})

    peer = cx.Workbook.open_collaborative(data, client_id=2)
    peer.set("Data", "A4", "33")
    peer.set_number_format("Data", "A4:C4", "0.0%")
    peer_update = peer.state_as_update()

    calls = {
        "set": lambda wb: wb.set("Data", "A2", "9"),
        "set_many": lambda wb: wb.set_many("Data", [(f"A{r}", str(r * 7)) for r in range(1, 30)] + [("D1", "=A1+A2")]),
        "set_style": lambda wb: wb.set_style("Data", "A1:C20", bold=True, fill_color="#ff0000"),
        "set_number_format": lambda wb: wb.set_number_format("Data", "A1:C20", "0.000%"),
        "undo": lambda wb: wb.undo(),
        "redo": lambda wb: wb.redo(),
        "apply_edits_json": lambda wb: wb.apply_edits_json(agent_batch(wb)),
        "propose": lambda wb: wb.propose("agent", [("Data", "A8", "5")]),
        "accept_proposal": lambda wb: wb.accept_proposal(wb.proposals()[0].id),
        "apply_update": lambda wb: wb.apply_update(peer_update),
    }

    def prepared():
        wb = cx.Workbook.open_collaborative(data, client_id=77) if kind == "replica" else cx.Workbook.open(data)
        wb.set_number_format("Data", "A1:A5", "0.00")
        wb.set("Data", "A1", "5")
        if name == "redo":
            wb.undo()
        if name == "accept_proposal":
            wb.propose("agent", [("Data", "A2", "11"), ("Data", "A3", "=A1*3")])
        return wb

    def seen(wb):
        history = wb.history()
        return {"state_vector": wb.state_vector().hex(), "version": wb.version(), "undo": history.undo_depth,
                "redo": history.redo_depth, "proposals": [p.id for p in wb.proposals()],
                "values": [repr(wb.value("Data", f"{c}{r}")) for c in "ABCD" for r in range(1, ROWS + 1)],
                "saved": wb.save().hex()}

    def revision(state):
        return state["version"].rpartition("-")[2]

    def shape(state):
        # What a call that applied leaves, whichever session made it: its version's session id differs.
        return {**{key: state[key] for key in ("values", "saved", "proposals", "undo", "redo")},
                "revision": revision(state)}

    def differing(a, b):
        return [key for key in a if a[key] != b[key]]

    def answered(wb, result):
        # (applied, cells the recalculation listed, the version the answer gives or None)
        if name == "apply_edits_json":
            answer = json.loads(result)
            return answer["applied"], answer["calculation"]["changed"], answer["version"]
        if name == "propose":
            return True, [], None
        return result.applied, list(result.changed), None

    calm = prepared()
    calm_applied, calm_listed, _ = answered(calm, calls[name](calm))
    after = seen(calm)
    def run_at(headroom):
        wb = prepared()
        before = seen(wb)
        # Room for the answer, so that nothing but the call allocates under the limit.
        result = [None]
        def call():
            result[0] = calls[name](wb)
        held = fill_heap()
        limit_to(size_now() + headroom)
        outcome = attempt(call)
        unlimit()
        release(held)
        now = seen(wb)
        if outcome == "MemoryError":
            # A call that raised changed nothing.
            assert now == before, (headroom, differing(now, before))
            calls[name](wb)
            assert shape(seen(wb)) == shape(after), (headroom, differing(shape(seen(wb)), shape(after)))
            return outcome
        applied, listed, version = answered(wb, result[0])
        assert applied == calm_applied, headroom
        assert shape(now) == shape(after), (headroom, differing(shape(now), shape(after)))
        if version is not None:
            assert version == now["version"], (headroom, version, now["version"])
        # A step that stood before its recalculation ended lists nothing.
        return "stood" if calm_listed and not listed else "ok"

    outcomes = [run_at(headroom) for headroom in headrooms]
    if refine:
        # Where the call stops raising, its step first stands: found to the page, then the pages above it, where
        # the recalculation may still run short. Where a call's peak varies from run to run (a peer's update), it
        # may stop raising at more than one of the headrooms: each such place is looked at until a step stood.
        for lo, hi, was, now in zip(headrooms, headrooms[1:], outcomes[:], outcomes[1:]):
            if was == "MemoryError" and now != "MemoryError":
                while hi - lo > 4096:
                    middle = (lo + hi) // 2 // 4096 * 4096
                    outcome = run_at(middle)
                    outcomes.append(outcome)
                    lo, hi = (middle, hi) if outcome == "MemoryError" else (lo, middle)
                outcomes += [run_at(hi + pages * 4096) for pages in range(1, 17)]
                if "stood" in outcomes:
                    break
    print(json.dumps(outcomes))
"""

PLAIN_CALLS = ["set", "set_many", "set_style", "set_number_format", "undo", "redo", "apply_edits_json", "propose",
               "accept_proposal"]
CASES = [("plain", name) for name in PLAIN_CALLS] + [("replica", name) for name in PLAIN_CALLS + ["apply_update"]]


@pytest.fixture(scope="module")
def book_path(tmp_path_factory):
    wb = openpyxl.Workbook()
    sheet = wb.active
    sheet.title = "Data"
    for row in range(1, 41):
        sheet[f"A{row}"] = row * 1.5
        sheet[f"B{row}"] = f"label {row % 7}"
        sheet[f"C{row}"] = f"=A{row}*2"
    sheet["D2"] = "=SUM(A1:A40)"
    out = io.BytesIO()
    wb.save(out)
    path = tmp_path_factory.mktemp("pressure") / "book.xlsx"
    path.write_bytes(out.getvalue())
    return path


# Every allocation takes a page of its own: no headroom, then a page at a time over the first few (where a small
# edit runs short at each of its steps), then doubling up to where every call fits.
HEADROOMS = [pages << 12 for pages in list(range(17)) + [32 << k for k in range(10)]]


def run_without_caches(*args, threads=None):
    environment = dict(os.environ, GLIBC_TUNABLES="glibc.malloc.tcache_count=0:glibc.malloc.mxfast=0:glibc.malloc.arena_max=1")
    if threads is not None:
        environment["CINDERMANTLE_THREADS"] = str(threads)
    run = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(CHILD), *map(str, args)],
                         capture_output=True, timeout=600, env=environment)
    assert run.returncode == 0, f"child ended with {run.returncode}: {run.stderr.decode(errors='replace')[-2000:]}"
    return json.loads(run.stdout.decode().strip().splitlines()[-1])


@pytest.mark.parametrize("kind,name", CASES, ids=[f"{kind}-{name}" for kind, name in CASES])
def test_an_edit_that_raises_memory_error_changed_nothing(book_path, kind, name):
    outcomes = run_without_caches(book_path, kind, name, json.dumps(HEADROOMS))
    assert set(outcomes) <= {"ok", "stood", "MemoryError"}, outcomes
    assert "ok" in outcomes, outcomes
    # Staging a proposal may fit in what the heap keeps at hand; a replica's undo may apply its step in what the step
    # itself frees, and run short only in its recalculation.
    stood_first = kind == "replica" and name in ("undo", "redo") and outcomes[0] == "stood"
    assert outcomes[0] == "MemoryError" or stood_first or name == "propose", outcomes


@pytest.fixture(scope="module")
def wide_book_path(book_path, tmp_path_factory):
    # Every call's cells (A1 to A8) reach 4,000 formulas: the recalculation needs far more room than the write,
    # so some limit lets the write stand and then stops the recalculation.
    wb = openpyxl.load_workbook(book_path)
    sheet = wb["Data"]
    for row in range(1, 4001):
        sheet[f"E{row}"] = f"=SUM($A$1:$A$8)*{row}"
    path = tmp_path_factory.mktemp("pressure-wide") / "wide.xlsx"
    wb.save(path)
    return path


# One call of each road whose write needs less room than the recalculation after it, so that some limit lets
# the step stand and stops its recalculation: a typed cell, a local undo, an agent batch, a replica's undo, a
# peer's update. (Where the write's own peak is the larger, as for a replica's typed cells, no limit can.)
STOOD_CASES = [("plain", "set"), ("plain", "undo"), ("plain", "apply_edits_json"), ("replica", "undo"),
               ("replica", "apply_update")]


@pytest.mark.parametrize("kind,name", STOOD_CASES, ids=[f"{kind}-{name}" for kind, name in STOOD_CASES])
def test_an_edit_whose_recalculation_runs_short_answers_applied(wide_book_path, kind, name):
    # Some limit lets the step stand and stops its recalculation: the step answers applied with its version and
    # its lists empty (an agent's answer cut short), and the next call calculates. On one thread, so that where
    # the limit bites does not hang on when helper threads take their stacks.
    outcomes = run_without_caches(wide_book_path, kind, name, json.dumps(HEADROOMS[::2]), "refine", threads=1)
    assert set(outcomes) <= {"ok", "stood", "MemoryError"}, outcomes
    assert "ok" in outcomes and "stood" in outcomes, outcomes
    # A replica's undo may apply its step in what the step itself frees: with no headroom at all it may stand.
    assert "MemoryError" in outcomes or (kind == "replica" and name == "undo" and outcomes[0] == "stood"), outcomes
