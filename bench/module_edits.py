"""Editing and saving through the Python module beside openpyxl, in one run; prints seconds and the peer's time
over ours. set_many: CMX_BENCH_EDITS cells (default 100000) typed into a sheet whose formulas read every one of
them, with the recalculation that follows; openpyxl only assigns the same cells (it does not recalculate).
Per set: CMX_BENCH_SET_CELLS cells (default 240000) of numbers, then single `set` calls on cells without
dependents, in a workbook opened normally and one opened collaboratively: the first call and the median of the
next ones, beside openpyxl assigning one cell of the same workbook.
First edit: a workbook of CMX_BENCH_FIRST_EDIT_CELLS numbers (default 10^6) opened in a fresh process, one `set`:
its time and the memory it adds to the open, and the peak of open + set + save beside openpyxl's load + assign
+ save, each in a process of its own.
Format edits: on the same workbook opened in a fresh process, `set_style` and `set_number_format` on one cell: the
first call (which may build what later ones share), the median of the next ones and the memory added over the
open, beside openpyxl giving one cell a bold font.
Replica format edits: the same calls on a replica (a second replica receiving each update) and on a plain workbook
whose document was built, at 10^4, 10^5 and 10^6 cells: first call, median and slowest later call, undo, redo and
the memory added, beside openpyxl.
Model edits: on workbooks of 10^4, 10^5 and 10^6 numbers (CMX_BENCH_MODEL_EDIT_SIZES), each opened in a fresh
process: one-cell `set_many`, `undo`, `redo`, `validate_edits_json`, `apply_edits_json` and `propose` +
`accept_proposal`; `set_many`, `undo` + `redo`, `validate_edits_json`, `apply_edits_json` and `propose` +
`accept_proposal` on a replica of the same file (whose first call opens it); a proposal typing a formula; a
proposal and a batch on the same numbers beside one array formula (whose first call opens that workbook); a
replica's undo + redo of a one-cell step the array reads (whose first call opens that replica); and a
proposal on the same numbers with one =NOW() cell, with stale results (a plain open, the proposals rejected so
that they stay stale), and with a dynamic array the proposed cells feed (each opened by its first call, whose time
and memory leave the open out): the first call of each, the median of the next ones and the memory the later calls
add (they must add none per call), beside openpyxl assigning one cell of the same workbook.
Range operations: widths, heights, merges, panes, hyperlinks, sheet insert and rename, row insert and delete at
10^4, 10^5 and 10^6 numbers (CMX_BENCH_RANGE_OPS_SIZES), each kind in a fresh session: first call, median of the next
ones, undo + redo and the memory added, through the bench binary bench_range_ops (no Python method sends these
steps), beside openpyxl's equivalents on the same file.
Save: a generated workbook of about CMX_BENCH_SAVE_MB megabytes (default 50) opened, one cell set, saved to a
file, on both sides; both outputs are read back and checked."""

import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
import warnings

import cindermantle_xlsx as cx
import xlsxwriter

try:
    import openpyxl
except ImportError:  # the peer is optional where it is not installed
    openpyxl = None


def timed(work):
    start = time.perf_counter()
    result = work()
    return result, time.perf_counter() - start


def dependent_sheet(path, count):
    """Column A holds the inputs, B{n} = A{n}*2 and C1 sums B, so every typed cell has dependents."""
    book = xlsxwriter.Workbook(path)
    sheet = book.add_worksheet("Data")
    for row in range(count):
        sheet.write_number(row, 0, 1)
        sheet.write_formula(row, 1, f"=A{row + 1}*2", None, 2)
    sheet.write_formula(0, 2, f"=SUM(B1:B{count})", None, 2 * count)
    book.close()


def bench_set_many(folder):
    count = int(os.environ.get("CMX_BENCH_EDITS", "100000"))
    path = os.path.join(folder, "inputs.xlsx")
    dependent_sheet(path, count)
    edits = [(f"A{row + 1}", str(row % 100)) for row in range(count)]
    expected = 2.0 * sum(row % 100 for row in range(count))
    data = open(path, "rb").read()
    collaborative = cx.Workbook.open_collaborative(data, client_id=11)
    mutation, shared = timed(lambda: collaborative.set_many("Data", edits))
    assert collaborative.value("Data", "C1") == expected, collaborative.value("Data", "C1")
    book = cx.Workbook.open_path(path)
    mutation, mine = timed(lambda: book.set_many("Data", edits))
    assert book.value("Data", "C1") == expected, book.value("Data", "C1")
    print(f"set_many {count} cells with recalculation: ours {mine:.3f}s ({mutation!r}), "
          f"collaborative {shared:.3f}s")
    if openpyxl is None:
        print("  openpyxl: not installed")
        return
    sheet = openpyxl.load_workbook(path)["Data"]

    def assign():
        for address, text in edits:
            sheet[address] = float(text)

    _, theirs = timed(assign)
    print(f"  openpyxl (assignment only, no recalculation): {theirs:.3f}s, {theirs / mine:.2f}x ours")


def numbers_sheet(path, cells):
    book = xlsxwriter.Workbook(path, {"constant_memory": True})
    sheet = book.add_worksheet("Data")
    for row in range(cells // 10):
        for col in range(10):
            sheet.write_number(row, col, row * 0.5 + col)
    book.close()


def bench_single_sets(folder):
    cells = int(os.environ.get("CMX_BENCH_SET_CELLS", "240000"))
    path = os.path.join(folder, "numbers.xlsx")
    numbers_sheet(path, cells)
    data = open(path, "rb").read()
    calls = 41
    print(f"one set on a {cells}-cell workbook (first call, then the median of {calls - 1}):")
    medians = {}
    for label, book in (("local", cx.Workbook.open(data)),
                        ("collaborative", cx.Workbook.open_collaborative(data, client_id=11))):
        times = []
        for i in range(calls):
            _, took = timed(lambda: book.set("Data", f"L{i + 1}", str(i)))
            times.append(took)
        assert book.value("Data", "L7") == 6.0
        medians[label] = statistics.median(times[1:])
        print(f"  {label}: first {times[0] * 1e3:.2f} ms, median {medians[label] * 1e3:.2f} ms")
    if openpyxl is None:
        print("  openpyxl: not installed")
        return
    sheet = openpyxl.load_workbook(path)["Data"]
    times = []
    for i in range(calls):
        _, took = timed(lambda: sheet.__setitem__(f"L{i + 1}", float(i)))
        times.append(took)
    theirs = statistics.median(times)
    print(f"  openpyxl assignment: median {theirs * 1e3:.4f} ms; "
          + ", ".join(f"{theirs / mine:.3f}x ours {label}" for label, mine in medians.items()))


FIRST_EDIT_CHILD = r"""
import json, sys, time
def resident():
    return int(open("/proc/self/statm").read().split()[1]) * 4096
side, path, out = sys.argv[1:4]
if side == "ours":
    import cindermantle_xlsx as cx
    book = cx.Workbook.open_path(path)
    opened = resident()
    start = time.perf_counter()
    book.set("Data", "B2", "12345")
    took = time.perf_counter() - start
    added = resident() - opened
    book.save_path(out)
else:
    import openpyxl
    book = openpyxl.load_workbook(path)
    start = time.perf_counter()
    book["Data"]["B2"] = 12345
    took = time.perf_counter() - start
    added = 0
    book.save(out)
# VmHWM, not ru_maxrss, which keeps the forking parent's peak across exec.
peak = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status") if line.startswith("VmHWM:"))
print(json.dumps({"took": took, "added": added, "peak": peak}))
"""


def bench_first_edit(folder):
    cells = int(os.environ.get("CMX_BENCH_FIRST_EDIT_CELLS", "1000000"))
    path = os.path.join(folder, "first_edit.xlsx")
    numbers_sheet(path, cells)
    results = {}
    for side in ("ours", "openpyxl"):
        if side == "openpyxl" and openpyxl is None:
            continue
        out = os.path.join(folder, f"first_edit_{side}.xlsx")
        done = subprocess.run([sys.executable, "-c", FIRST_EDIT_CHILD, side, path, out],
                              capture_output=True, text=True, check=True)
        results[side] = json.loads(done.stdout)
        assert cx.Workbook.open_path(out).value("Data", "B2") == 12345.0
    ours = results["ours"]
    mib = 1 << 20
    print(f"first set on a {cells}-cell workbook: {ours['took'] * 1e3:.2f} ms, "
          f"+{ours['added'] / mib:.0f} MiB over the open; open + set + save peak {ours['peak'] / mib:.0f} MiB")
    if "openpyxl" in results:
        theirs = results["openpyxl"]
        print(f"  openpyxl load + assign + save peak {theirs['peak'] / mib:.0f} MiB, "
              f"ours {ours['peak'] / theirs['peak']:.2f}x of it")


FORMAT_EDIT_CHILD = r"""
import json, statistics, sys, time
def resident():
    return int(open("/proc/self/statm").read().split()[1]) * 4096
side, path, calls = sys.argv[1], sys.argv[2], int(sys.argv[3])
if side == "ours":
    import cindermantle_xlsx as cx
    book = cx.Workbook.open_path(path)
    opened = resident()
    edits = [lambda i: book.set_style("Data", f"A{i + 1}", bold=i % 2 == 0),
             lambda i: book.set_number_format("Data", f"B{i + 1}", "0.00" if i % 2 else "0.0%")]
else:
    import openpyxl
    from openpyxl.styles import Font
    book = openpyxl.load_workbook(path)
    opened = resident()
    sheet = book["Data"]
    edits = [lambda i: setattr(sheet[f"A{i + 1}"], "font", Font(bold=i % 2 == 0))]
times = []
for i in range(calls):
    start = time.perf_counter()
    edits[i % len(edits)](i)
    times.append(time.perf_counter() - start)
print(json.dumps({"first": times[0], "median": statistics.median(times[1:]), "added": resident() - opened}))
"""


def bench_format_edits(folder):
    cells = int(os.environ.get("CMX_BENCH_FIRST_EDIT_CELLS", "1000000"))
    path = os.path.join(folder, "format_edits.xlsx")
    numbers_sheet(path, cells)
    results = {}
    for side in ("ours", "openpyxl"):
        if side == "openpyxl" and openpyxl is None:
            continue
        done = subprocess.run([sys.executable, "-c", FORMAT_EDIT_CHILD, side, path, "21"],
                              capture_output=True, text=True, check=True)
        results[side] = json.loads(done.stdout)
    ours = results["ours"]
    print(f"format edits on a {cells}-cell workbook: first {ours['first'] * 1e3:.2f} ms, "
          f"median {ours['median'] * 1e3:.3f} ms, +{ours['added'] / (1 << 20):.0f} MiB over the open")
    if "openpyxl" in results:
        theirs = results["openpyxl"]
        print(f"  openpyxl bold font: median {theirs['median'] * 1e3:.3f} ms, "
              f"{theirs['median'] / ours['median']:.2f}x ours")


REPLICA_FORMAT_CHILD = r"""
import json, statistics, sys, time
import cindermantle_xlsx as cx
def resident():
    return int(open("/proc/self/statm").read().split()[1]) * 4096
side, path, calls = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = open(path, "rb").read()
peer = None
if side == "openpyxl":
    import openpyxl
    from openpyxl.styles import Font
    book = openpyxl.load_workbook(path)
    opened = resident()
    sheet = book["Data"]
    edits = [lambda i: setattr(sheet[f"A{i + 1}"], "font", Font(bold=i % 2 == 0))]
else:
    if side == "replica":
        book = cx.Workbook.open_collaborative(data, client_id=11)
        peer = cx.Workbook.open_collaborative(data, client_id=12)
    else:
        book = cx.Workbook.open(data)
        book.state_vector()  # builds the document
    opened = resident()
    # Four fills and two number formats: the first calls add formats, the later ones reuse them.
    fills = ["#ff0000", "#00ff00", "#0000ff", "#ffff00"]
    edits = [lambda i: book.set_style("Data", f"A{i + 1}", fill_color=fills[(i // 2) % len(fills)]),
             lambda i: book.set_number_format("Data", f"B{i + 1}", "0.00" if i % 4 == 1 else "0.0%")]
times, received = [], []
for i in range(calls):
    vector = peer.state_vector() if peer else None
    start = time.perf_counter()
    edits[i % len(edits)](i)
    times.append(time.perf_counter() - start)
    if peer:
        update = book.diff(vector)
        start = time.perf_counter()
        peer.apply_update(update)
        received.append(time.perf_counter() - start)
out = {"first": times[0], "median": statistics.median(times[1:]), "max": max(times[1:]),
       "added": resident() - opened}
if side != "openpyxl":
    undos, redos = [], []
    for _ in range(5):
        start = time.perf_counter()
        assert book.undo().applied
        undos.append(time.perf_counter() - start)
    for _ in range(5):
        start = time.perf_counter()
        assert book.redo().applied
        redos.append(time.perf_counter() - start)
    out["undo"], out["redo"] = statistics.median(undos), statistics.median(redos)
if peer:
    out["received_first"], out["received"] = received[0], statistics.median(received[1:])
    update = book.diff(peer.state_vector())
    peer.apply_update(update)
    assert peer.state_vector() == book.state_vector()
    assert peer.value("Data", "A3") == book.value("Data", "A3")
print(json.dumps(out))
"""


MODEL_EDIT_CHILD = r"""
import json, statistics, sys, time
def resident():
    return int(open("/proc/self/statm").read().split()[1]) * 4096
side, path, calls = sys.argv[1], sys.argv[2], int(sys.argv[3])
out = {}
if side == "openpyxl":
    import openpyxl
    sheet = openpyxl.load_workbook(path)["Data"]
    times = []
    for i in range(calls):
        start = time.perf_counter()
        sheet[f"L{i + 1}"] = float(i)
        times.append(time.perf_counter() - start)
    out["assign"] = [times[0], statistics.median(times[1:]), 0]
    print(json.dumps(out))
    sys.exit()
import cindermantle_xlsx as cx
book = cx.Workbook.open_path(path)

def request(i):
    return json.dumps({"expectVersion": book.version(), "steps": [{"op": "setCellInputs", "target": {
        "sheetId": "sheet:0", "range": {"kind": "a1", "a1": f"M{i + 1}"}}, "inputs": [[str(i)]]}]})

def propose_accept(i):
    proposal = book.propose("bench", [("Data", f"N{i + 1}", str(i))])
    assert book.accept_proposal(proposal.id).applied

def undo_redo(i):
    assert book.undo().applied
    assert book.redo().applied

calls_by_name = {
    "set_many": lambda i: book.set_many("Data", [(f"L{i + 1}", str(i))]),
    "undo + redo": undo_redo,
    "validate_edits_json": lambda i: json.loads(book.validate_edits_json(request(i)))["wouldApply"] or sys.exit(1),
    "apply_edits_json": lambda i: json.loads(book.apply_edits_json(request(i)))["applied"] or sys.exit(1),
    "propose + accept_proposal": propose_accept,
}
replica = None

def replica_set_many(i):
    global replica
    if replica is None:
        replica = cx.Workbook.open_collaborative(open(path, "rb").read(), client_id=7)
    replica.set_many("Data", [(f"L{i + 1}", str(i))])

def replica_undo_redo(i):
    # The replica holds the steps its set_many calls wrote.
    assert replica.undo().applied
    assert replica.redo().applied

calls_by_name["set_many (replica)"] = replica_set_many
calls_by_name["undo + redo (replica)"] = replica_undo_redo


def on_replica(call):
    def run(i):
        global book
        kept, book = book, replica
        try:
            call(i)
        finally:
            book = kept
    return run

calls_by_name["validate_edits_json (replica)"] = on_replica(calls_by_name["validate_edits_json"])
calls_by_name["apply_edits_json (replica)"] = on_replica(calls_by_name["apply_edits_json"])
calls_by_name["propose + accept_proposal (replica)"] = on_replica(propose_accept)


def typed_formula(i):
    proposal = book.propose("bench", [("Data", f"O{i + 1}", f"=A{i + 1}*2")])
    assert book.accept_proposal(proposal.id).applied
    assert book.value("Data", f"O{i + 1}") == book.value("Data", f"A{i + 1}") * 2

calls_by_name["propose + accept_proposal, a typed formula"] = typed_formula
arrays = None

def with_array(i):
    # The same cells beside one array formula (its first call opens the workbook).
    global arrays, book
    if arrays is None:
        arrays = cx.Workbook.open_path(sys.argv[4])
    kept, book = book, arrays
    try:
        propose_accept(i)
        assert json.loads(book.apply_edits_json(request(i)))["applied"]
    finally:
        book = kept

calls_by_name["propose + accept + apply_edits_json, a workbook with an array"] = with_array
array_replica = None

def replica_undo_redo_with_array(i):
    # A replica of the workbook with the array, holding one step that writes
    # a cell the array reads (its first call opens it and takes that step).
    global array_replica
    if array_replica is None:
        array_replica = cx.Workbook.open_collaborative(open(sys.argv[4], "rb").read(), client_id=7)
        array_replica.set_many("Data", [("A2", "41")])
    assert array_replica.undo().applied
    assert array_replica.redo().applied
    assert array_replica.value("Data", "Z2") == 82

calls_by_name["undo + redo (replica), a workbook with an array"] = replica_undo_redo_with_array
others = {}
opening = {}

def on_other(key, opener, decide):
    # A proposal of one number on another workbook, accepted or rejected
    # (`decide`); its first call opens the workbook, which its time leaves out.
    # The files follow the array's on the command line, in OTHER_WORKBOOKS order.
    def run(i):
        if key not in others:
            start = time.perf_counter()
            others[key] = opener(open(sys.argv[5 + ["now", "stale", "spill"].index(key)], "rb").read())
            opening[key] = (time.perf_counter() - start, resident())
        proposal = others[key].propose("bench", [("Data", f"N{i + 1}", str(i))], now_serial=45000.5)
        decide(others[key], proposal.id)
    return run

def accept(book, id):
    assert book.accept_proposal(id, now_serial=45000.5).applied

recalculated = lambda data: cx.Workbook.open_recalculated(data, now_serial=45000.5)
other_rows = {
    "propose + accept_proposal, one =NOW() cell": ("now", recalculated, accept),
    # Rejected, so that the results stay as the file left them.
    "propose + reject_proposal, stale results of a plain open": (
        "stale", cx.Workbook.open, lambda book, id: book.reject_proposal(id) or sys.exit(1)),
    "propose + accept_proposal, reaching a dynamic array": ("spill", recalculated, accept),
}
for name, row in other_rows.items():
    calls_by_name[name] = on_other(*row)
for name, call in calls_by_name.items():
    times = []
    settled = None
    for i in range(calls):
        start = time.perf_counter()
        call(i)
        times.append(time.perf_counter() - start)
        if i == 0:
            first_added = resident()
        if i == 1:
            settled = resident()
    out[name] = [times[0], statistics.median(times[1:]), resident() - settled]
    if name in other_rows:
        took, opened = opening[other_rows[name][0]]
        out[name][0] -= took
        out[name].append(first_added - opened)
print(json.dumps(out))
"""


def bench_replica_format_edits(folder):
    """set_style / set_number_format on a replica (with a second replica receiving each update) and on a plain
    workbook whose document was built, at 10^4, 10^5 and 10^6 cells; openpyxl's bold font beside."""
    calls = 41
    for cells in (10_000, 100_000, 1_000_000):
        path = os.path.join(folder, f"replica_formats_{cells}.xlsx")
        numbers_sheet(path, cells)
        results = {}
        for side in ("replica", "built", "openpyxl"):
            if side == "openpyxl" and openpyxl is None:
                continue
            done = subprocess.run([sys.executable, "-c", REPLICA_FORMAT_CHILD, side, path, str(calls)],
                                  capture_output=True, text=True, check=True)
            results[side] = json.loads(done.stdout)
        print(f"format edits on a {cells}-cell workbook (first call, then the median and the slowest of "
              f"{calls - 1}; undo and redo medians of 5):")
        for side, label in (("replica", "replica"), ("built", "plain, document built")):
            ours = results[side]
            line = (f"  {label}: first {ours['first'] * 1e3:.2f} ms, median {ours['median'] * 1e3:.3f} ms, "
                    f"slowest {ours['max'] * 1e3:.2f} ms, undo {ours['undo'] * 1e3:.2f} ms, "
                    f"redo {ours['redo'] * 1e3:.2f} ms, +{ours['added'] / (1 << 20):.0f} MiB over the open")
            if "received" in ours:
                line += (f"; a peer receiving: first {ours['received_first'] * 1e3:.2f} ms, "
                         f"median {ours['received'] * 1e3:.3f} ms")
            print(line)
        if "openpyxl" in results:
            theirs = results["openpyxl"]["median"]
            print(f"  openpyxl bold font: median {theirs * 1e3:.3f} ms, "
                  + ", ".join(f"{theirs / results[side]['median']:.2f}x ours {side}" for side in ("replica", "built")))


def numbers_with_formulas(path, cells, formulas):
    """numbers_sheet's cells with formulas beside them, their cached results 0 (stale): a legacy array formula
    over the range it names ({=...}), a dynamic one (=SEQUENCE...) or a plain one."""
    book = xlsxwriter.Workbook(path, {"constant_memory": True})
    sheet = book.add_worksheet("Data")
    for row in range(cells // 10):
        for col in range(10):
            sheet.write_number(row, col, row * 0.5 + col)
        if row == 0:
            for cell, text in formulas:
                if text.startswith("{"):
                    sheet.write_array_formula(cell, text, None, 0)
                elif text.startswith("=SEQUENCE"):
                    sheet.write_dynamic_array_formula(f"{cell}:{cell}", text, None, 0)
                else:
                    sheet.write_formula(cell, text, None, 0)
    book.close()


def numbers_with_array(path, cells):
    """numbers_sheet's cells with one legacy array formula beside them."""
    numbers_with_formulas(path, cells, [("Z1:Z3", "{=A1:A3*2}")])


# The proposals of numbers into N1:N21 on workbooks of one =NOW() cell, of stale results (a plain open of a
# file whose cached results are not calculated), and of a dynamic array that reads N1:N30.
OTHER_WORKBOOKS = [
    ("now", [("Z1", "=NOW()")]),
    ("stale", [("Z1", "=SUM(A1:A100)"), ("Z2", "=Z1*2")]),
    ("spill", [("Z1", "=SEQUENCE(3)+SUM(N1:N30)")]),
]


def bench_model_edits(folder):
    sizes = [int(size) for size in os.environ.get("CMX_BENCH_MODEL_EDIT_SIZES", "10000,100000,1000000").split(",")]
    calls = 21
    mib = 1 << 20
    print(f"one-cell model edits (first call, median of the next {calls - 1}, memory the calls after the second add):")
    for cells in sizes:
        path = os.path.join(folder, f"model_edits_{cells}.xlsx")
        numbers_sheet(path, cells)
        with_array = os.path.join(folder, f"model_edits_{cells}_array.xlsx")
        numbers_with_array(with_array, cells)
        others = []
        for key, formulas in OTHER_WORKBOOKS:
            others.append(os.path.join(folder, f"model_edits_{cells}_{key}.xlsx"))
            numbers_with_formulas(others[-1], cells, formulas)
        results = {}
        for side in ("ours", "openpyxl"):
            if side == "openpyxl" and openpyxl is None:
                continue
            done = subprocess.run([sys.executable, "-c", MODEL_EDIT_CHILD, side, path, str(calls), with_array, *others],
                                  capture_output=True, text=True, check=True)
            results[side] = json.loads(done.stdout)
        theirs = results.get("openpyxl", {}).get("assign")
        for name, (first, median, added, *first_added) in results["ours"].items():
            ratio = f", openpyxl assignment {theirs[1] / median:.3f}x ours" if theirs else ""
            kept = f" (the first +{first_added[0] / mib:.0f} MiB over the open)" if first_added else ""
            print(f"  {cells:>8} cells {name}: first {first * 1e3:.2f} ms{kept}, median {median * 1e3:.3f} ms, "
                  f"+{added / mib:.1f} MiB{ratio}")


def large_workbook(path, megabytes):
    """Rows of random numbers and short texts until the file reaches the size."""
    rng = random.Random(7)
    rows = 0
    book = xlsxwriter.Workbook(path, {"constant_memory": True})
    sheet = book.add_worksheet("Big")
    # About 80 compressed bytes a row of six cells.
    for row in range(megabytes * 1024 * 1024 // 80):
        for col in range(5):
            sheet.write_number(row, col, rng.random() * 1000)
        sheet.write_string(row, 5, f"item {rng.randrange(1_000_000)}")
        rows += 1
    book.close()
    return rows


def bench_save(folder):
    megabytes = int(os.environ.get("CMX_BENCH_SAVE_MB", "50"))
    source = os.path.join(folder, "big.xlsx")
    rows = large_workbook(source, megabytes)
    size = os.path.getsize(source) / 1e6
    ours_out = os.path.join(folder, "ours.xlsx")

    def ours():
        book = cx.Workbook.open_path(source)
        book.set("Big", "B2", "12345")
        book.save_path(ours_out)

    _, mine = timed(ours)
    assert cx.Workbook.open_path(ours_out).value("Big", "B2") == 12345.0
    print(f"open, set one cell, save a {size:.1f} MB workbook ({rows} rows): ours {mine:.3f}s")
    if openpyxl is None:
        print("  openpyxl: not installed")
        return
    theirs_out = os.path.join(folder, "theirs.xlsx")

    def peer():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            book = openpyxl.load_workbook(source)
        book["Big"]["B2"] = 12345
        book.save(theirs_out)

    _, theirs = timed(peer)
    assert cx.Workbook.open_path(theirs_out).value("Big", "B2") == 12345.0
    print(f"  openpyxl: {theirs:.3f}s, {theirs / mine:.2f}x ours")


RANGE_OPS_TOOL = os.path.join(os.environ.get("CMX_BENCH_DIR", os.path.join(os.path.dirname(__file__), "..", "build",
                                                                           "bench")), "bench", "bench_range_ops")

# openpyxl's equivalent of each kind's i-th call, where it has one (it keeps no undo history).
RANGE_OPS_PEER_CHILD = r"""
import json, statistics, sys, time
import openpyxl
from openpyxl.utils import get_column_letter
path, calls = sys.argv[1], int(sys.argv[2])
book = openpyxl.load_workbook(path)
sheet = book["Data"]
kinds = {
    "column width": lambda i: setattr(sheet.column_dimensions[get_column_letter(21 + i)], "width", 12.0 + i % 7),
    "row height": lambda i: setattr(sheet.row_dimensions[i + 1], "height", 20.0 + i % 5),
    "merge": lambda i: sheet.merge_cells(start_row=2 * i + 1, start_column=21, end_row=2 * i + 2, end_column=22),
    "freeze pane": lambda i: setattr(sheet, "freeze_panes", f"A{i % 4 + 2}"),
    "hyperlinks": lambda i: setattr(sheet[f"A{i + 1}"], "hyperlink", f"#Data!A{i + 2}"),
    "insert sheet": lambda i: book.create_sheet(f"New {i}", 1),
    "rename sheet": lambda i: setattr(sheet, "title", f"Data{i}"),
    "insert row": lambda i: sheet.insert_rows(1),
    "delete row": lambda i: sheet.delete_rows(1),
}
out = {}
for name, call in kinds.items():
    times = []
    for i in range(calls):
        start = time.perf_counter()
        call(i)
        times.append(time.perf_counter() - start)
    out[name] = statistics.median(times[1:])
print(json.dumps(out))
"""


def bench_range_ops(folder):
    """Range and sheet operations (widths, heights, merges, panes, hyperlinks, sheet insert and rename, row
    insert and delete) at 10^4, 10^5 and 10^6 numbers (CMX_BENCH_RANGE_OPS_SIZES), each kind in a fresh
    session: no Python method sends these steps, so bench_range_ops (a bench binary, CMX_BENCH_DIR) drives
    the session; openpyxl's equivalents beside, on the same file."""
    if not os.path.exists(RANGE_OPS_TOOL):
        print(f"range operations: {RANGE_OPS_TOOL} is not built (make bench builds it)")
        return
    sizes = [int(size) for size in os.environ.get("CMX_BENCH_RANGE_OPS_SIZES", "10000,100000,1000000").split(",")]
    calls = int(os.environ.get("CMX_BENCH_RANGE_OPS_CALLS", "11"))
    print(f"range operations (first call, median of the next {calls - 1}, median undo + redo, memory the calls "
          f"after the second add):")
    for cells in sizes:
        path = os.path.join(folder, f"range_ops_{cells}.xlsx")
        numbers_sheet(path, cells)
        done = subprocess.run([RANGE_OPS_TOOL, path, str(calls)], capture_output=True, text=True, check=True)
        ours = json.loads(done.stdout)
        theirs = {}
        if openpyxl is not None:
            peer = subprocess.run([sys.executable, "-c", RANGE_OPS_PEER_CHILD, path, str(calls)],
                                  capture_output=True, text=True, check=True)
            theirs = json.loads(peer.stdout)
        for name, (first, median, undo_redo, added) in ours.items():
            ratio = f", openpyxl {theirs[name] * 1e3:.3f} ms, {theirs[name] / median:.3f}x ours" if name in theirs else ""
            print(f"  {cells:>8} cells {name}: first {first * 1e3:.2f} ms, median {median * 1e3:.3f} ms, "
                  f"undo + redo {undo_redo * 1e3:.3f} ms, +{added / (1 << 20):.1f} MiB{ratio}")


SECTIONS = {"set_many": bench_set_many, "set": bench_single_sets, "first_edit": bench_first_edit,
            "format_edits": bench_format_edits, "replica_formats": bench_replica_format_edits,
            "model_edits": bench_model_edits, "range_ops": bench_range_ops, "save": bench_save}


def main():
    # CMX_BENCH_SECTIONS=model_edits,save runs those sections alone.
    wanted = os.environ.get("CMX_BENCH_SECTIONS")
    names = wanted.split(",") if wanted else list(SECTIONS)
    with tempfile.TemporaryDirectory() as folder:
        for name in names:
            SECTIONS[name](folder)


if __name__ == "__main__":
    main()
