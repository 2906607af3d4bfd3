"""Collaborative replicas through the module beside pycrdt on the same updates, in one run; prints seconds and
pycrdt's time over ours (above 1: we are faster).

1. 10^4 single-cell updates from a peer, applied one by one (ours: each checked, integrated, its dependents
   recalculated; pycrdt: integrated into a document).
2. 300 one-cell updates on workbooks of 10^4 and 10^5 cells, and of 10^5 cells with 2*10^4 formulas: the cost of a
   peer's update against the size of the workbook (the first one recalculates the whole workbook, whose file
   carries no cached results to trust).
3. Overwrites delivered in reverse, beside the same overwrites in order, on a 1,000-cell workbook: each waits for
   the one before it until the first arrives.
4. One update pasting 10^5 cells, in this process and again in fresh child processes, the sides in turn, which report
   the apply's time, the process's peak resident memory and the apply's own peak above what it held before
   (bench/peak_memory.py).
5. State exchange of a 10^6-cell workbook: one replica's state vector, the other's diff against it, applying
   that diff, and the whole state.
6. A peer's column width and row height changes on a workbook of 9*10^4 numbers and 10^4 formulas, beside a
   one-cell update on the same workbook: the median update, and ours first and mean.
7. A diff against an up-to-date state vector and the whole state of a 10^5-cell workbook, with nothing waiting
   and while one peer update waits for its predecessor (both carry what waits).
8. A peer's update pasting 10^5 cells into a replica opened from a one-cell file and given that peer's state, in
   this process, the sides in turn on fresh replicas (the fastest of CMX_BENCH_REPEATS, 3 unless set, counts, and
   each round's ratio gives the median and range), and
   the first one-cell update after open_collaborative beside the later ones on workbooks of 10^4 to 10^6 cells.
9. A replica of a one-cell file that joined from a peer's whole state holding a paste of 10^4, 10^5 and 10^6
   cells, beside a pycrdt document that joined from the same state: the join itself (CPU seconds, pycrdt's over
   ours), the peer's first one-cell update after the join (ours over pycrdt's: below 1, we are faster) and the later
   ones (pycrdt's over ours).

CMX_BENCH_UPDATES, CMX_BENCH_PASTE and CMX_BENCH_STATE_CELLS set the sizes of 1, 4 and 5; CMX_BENCH_SECTIONS
(e.g. "2,3") runs only the sections named; CMX_BENCH_REPEATS sets how many times each run of 3 is repeated on fresh
replicas (the fastest counts, for both sides alike: the in-order runs take milliseconds), and how many fresh processes
each side of 4 runs in turn (the fastest counts; 3 unless set)."""

import io
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import cindermantle_xlsx as cx
import pycrdt
import xlsxwriter

COLS = 10
BENCH = Path(__file__).resolve().parent

# One side of the paste in a fresh process: argv is the bench folder, "ours" or "pycrdt", the workbook's bytes,
# the replica's state, the update and the cells it pastes.
PASTE_CHILD = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
import peak_memory
side, book, state, update, cells = sys.argv[2], *(open(p, "rb").read() for p in sys.argv[3:6]), int(sys.argv[6])
if side == "ours":
    import cindermantle_xlsx as cx
    replica = cx.Workbook.open_collaborative(book, client_id=1)
    assert replica.state_as_update() == state
else:
    import pycrdt
    replica = pycrdt.Doc(client_id=3)
    replica.apply_update(state)
before = peak_memory.start()
start = time.perf_counter()
answer = replica.apply_update(update)
seconds = time.perf_counter() - start
after = peak_memory.peak()
if side == "ours":
    assert len(answer.changed) == cells
else:
    assert len(replica.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["contents"]) >= cells
print(json.dumps({"seconds": seconds, "peak_mb": after / 2**20, "apply_mb": (after - before) / 2**20}))
"""


def workbook_bytes(cells, formulas=0):
    out = io.BytesIO()
    book = xlsxwriter.Workbook(out, {"constant_memory": True, "in_memory": True})
    sheet = book.add_worksheet("Data")
    for row in range(cells // COLS):
        for col in range(COLS):
            sheet.write_number(row, col, row * 0.5 + col)
    for row in range(formulas):
        sheet.write_formula(row, COLS, f"=A{row + 1}*2", None, row)
    book.close()
    return out.getvalue()


def peer_of(replica, client_id):
    doc = pycrdt.Doc(client_id=client_id)
    doc.apply_update(replica.state_as_update())
    return doc


def contents(doc):
    return doc.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["contents"]


def timed(body):
    start = time.perf_counter()
    result = body()
    return time.perf_counter() - start, result


def report(label, ours, theirs):
    print(f"  {label}: ours {ours:.3f}s, pycrdt {theirs:.3f}s, {theirs / ours:.2f}x")


def overwrites(editor, count, key):
    """The editor's updates, the i-th writing i into the cell at key(i)."""
    updates = []
    for i in range(count):
        before = editor.get_state()
        with editor.transaction():
            contents(editor)[key(i)] = [0, [1, float(i)]]
        updates.append(editor.get_update(before))
    return updates


def applied_both(replica, follower, updates):
    """Seconds our replica and the pycrdt follower take to apply the updates one by one."""
    ours, _ = timed(lambda: [replica.apply_update(u) for u in updates])
    theirs, _ = timed(lambda: [follower.apply_update(u) for u in updates])
    return ours, theirs


def single_cell_updates(count):
    data = workbook_bytes(1000, formulas=100)
    replica = cx.Workbook.open_collaborative(data, client_id=1)
    editor = peer_of(replica, 2)
    follower = peer_of(replica, 3)
    updates = overwrites(editor, count, lambda i: f"{i % 100}:0")
    ours, theirs = applied_both(replica, follower, updates)
    assert replica.value("Data", "K1") == 2 * replica.value("Data", "A1")
    print(f"{count} single-cell remote updates on a 1,100-cell workbook")
    report("apply", ours, theirs)


def peer_update_cost(cells, formulas, count=300):
    data = workbook_bytes(cells, formulas)
    replica = cx.Workbook.open_collaborative(data, client_id=1)
    editor = peer_of(replica, 2)
    follower = peer_of(replica, 3)
    updates = overwrites(editor, count, lambda i: f"{i % 1000}:0")
    ours, theirs = applied_both(replica, follower, updates)
    if formulas:
        assert replica.value("Data", "K1") == 2 * replica.value("Data", "A1")
    label = f"{count} one-cell updates on {cells} cells" + (f" with {formulas} formulas" if formulas else "")
    print(f"{label}: ours {ours / count * 1e3:.3f} ms, pycrdt {theirs / count * 1e3:.3f} ms per update, "
          f"{theirs / ours:.2f}x")


def reversed_delivery(count, one_cell, repeats):
    data = workbook_bytes(1000)
    editor = peer_of(cx.Workbook.open_collaborative(data, client_id=1), 2)
    updates = overwrites(editor, count, lambda i: "0:0" if one_cell else f"{i % 100}:0")
    runs = {}
    for order, sequence in (("in order", updates), ("reversed", updates[::-1])):
        best_ours = best_theirs = float("inf")
        for _ in range(repeats):
            replica = cx.Workbook.open_collaborative(data, client_id=4)
            follower = peer_of(replica, 5)
            ours, theirs = applied_both(replica, follower, sequence)
            best_ours, best_theirs = min(best_ours, ours), min(best_theirs, theirs)
        runs[order] = (best_ours, best_theirs, replica.state_vector())
    assert runs["in order"][2] == runs["reversed"][2]
    what = "of one cell" if one_cell else "of 100 cells"
    print(f"{count} overwrites {what} on a 1,000-cell workbook (fastest of {repeats} runs each)")
    for order in ("in order", "reversed"):
        ours, theirs = runs[order][:2]
        print(f"  {order}: ours {ours * 1e3:.2f} ms, pycrdt {theirs * 1e3:.2f} ms, {theirs / ours:.2f}x")
    print(f"  reversed over in order: ours {runs['reversed'][0] / runs['in order'][0]:.2f}, "
          f"pycrdt {runs['reversed'][1] / runs['in order'][1]:.2f}")


def paste_in_child(side, book, state, update, cells):
    with tempfile.TemporaryDirectory() as tmp:
        paths = [Path(tmp) / name for name in ("book.xlsx", "state.bin", "update.bin")]
        for path, data in zip(paths, (book, state, update)):
            path.write_bytes(data)
        run = subprocess.run([sys.executable, "-c", PASTE_CHILD, str(BENCH), side, *map(str, paths), str(cells)],
                             capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(run.stderr)
    return json.loads(run.stdout)


def remote_paste(cells, repeats):
    book = workbook_bytes(100)
    replica = cx.Workbook.open_collaborative(book, client_id=1)
    state = replica.state_as_update()
    editor = peer_of(replica, 2)
    follower = peer_of(replica, 3)
    before = editor.get_state()
    with editor.transaction():
        target = contents(editor)
        for i in range(cells):
            target[f"{100 + i // COLS}:{i % COLS}"] = [0, [1, float(i)]]
    update = editor.get_update(before)
    ours, mutation = timed(lambda: replica.apply_update(update))
    theirs, _ = timed(lambda: follower.apply_update(update))
    assert len(mutation.changed) == cells
    print(f"remote paste of {cells} cells ({len(update)} bytes)")
    report("apply", ours, theirs)
    # Alternating, fastest of the repeats for each side (the highest peak):
    # a loaded machine slows single runs of either side at random.
    runs = {"ours": [], "pycrdt": []}
    for _ in range(repeats):
        for side in runs:
            runs[side].append(paste_in_child(side, book, state, update, cells))
    mine, peer = ({"seconds": min(run["seconds"] for run in side), "peak_mb": max(run["peak_mb"] for run in side),
                   "apply_mb": max(run["apply_mb"] for run in side)} for side in runs.values())
    report(f"apply in a fresh process (fastest of {repeats})", mine["seconds"], peer["seconds"])
    print(f"  peak memory: ours {mine['peak_mb']:.0f} MB (apply +{mine['apply_mb']:.0f} MB), pycrdt "
          f"{peer['peak_mb']:.0f} MB (apply +{peer['apply_mb']:.0f} MB), ours/pycrdt {mine['peak_mb'] / peer['peak_mb']:.2f}x")


def layout_updates(count=20):
    data = workbook_bytes(90_000, formulas=10_000)
    replica = cx.Workbook.open_collaborative(data, client_id=1)
    editor = peer_of(replica, 2)
    follower = peer_of(replica, 3)
    sheet = editor.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]
    print(f"{count} peer updates each on a workbook of 90000 numbers and 10000 formulas")
    for label, key, target in (("column width", "colWidths", lambda i: str(i % 10)),
                               ("row height", "rowHeights", lambda i: str(i)),
                               ("one cell", "contents", lambda i: f"{i}:0")):
        updates = []
        for i in range(count):
            before = editor.get_state()
            with editor.transaction():
                if key not in sheet:
                    sheet[key] = pycrdt.Map()
                value = [0, [1, float(i)]] if key == "contents" else 12.0 + i
                sheet[key][target(i)] = value
            updates.append(editor.get_update(before))
        # One by one: the replica's first update recalculates the whole workbook, whose file carries no
        # cached results to trust, so the median stands for the rest.
        ours = [timed(lambda u=u: replica.apply_update(u))[0] for u in updates]
        theirs = [timed(lambda u=u: follower.apply_update(u))[0] for u in updates]
        mine, peer = statistics.median(ours), statistics.median(theirs)
        print(f"  {label}: median ours {mine * 1e3:.3f} ms, pycrdt {peer * 1e3:.3f} ms per update, "
              f"{peer / mine:.2f}x (ours first {ours[0] * 1e3:.3f} ms, mean {sum(ours) / count * 1e3:.3f} ms)")


def state_exchange(cells):
    data = workbook_bytes(cells)
    opened, source = timed(lambda: cx.Workbook.open_collaborative(data, client_id=1))
    target = cx.Workbook.open_collaborative(data, client_id=2)
    print(f"state exchange of a {cells}-cell workbook (each replica opened in {opened:.2f}s)")
    # The source has one edit the target lacks.
    editor = peer_of(source, 5)
    before = editor.get_state()
    with editor.transaction():
        contents(editor)["0:0"] = [0, [1, -1.0]]
    source.apply_update(editor.get_update(before))

    ours_sv, vector = timed(target.state_vector)
    ours_diff, missing = timed(lambda: source.diff(vector))
    ours_apply, _ = timed(lambda: target.apply_update(missing))
    ours_whole, whole = timed(source.state_as_update)
    assert target.state_vector() == source.state_vector()
    try:
        cx.Workbook.open_collaborative(data, client_id=3).apply_update(whole)
        joined = "joined"
    except cx.InvalidUpdateError as refused:  # a peer's update holds at most 10^6 blocks
        joined = f"refused ({refused})"

    peer_source = pycrdt.Doc(client_id=6)
    peer_source.apply_update(whole)
    peer_target = pycrdt.Doc(client_id=7)
    peer_target.apply_update(target.diff(b"\x00"))
    theirs_sv, their_vector = timed(peer_target.get_state)
    theirs_diff, their_missing = timed(lambda: peer_source.get_update(their_vector))
    theirs_apply, _ = timed(lambda: peer_target.apply_update(their_missing))
    theirs_whole, _ = timed(peer_source.get_update)
    print(f"  ({len(whole)} bytes of state, a diff of {len(missing)} bytes; a fresh replica given the whole state: {joined})")
    report("state vector", ours_sv, theirs_sv)
    report("diff against a peer's state vector", ours_diff, theirs_diff)
    report("apply the diff", ours_apply, theirs_apply)
    report("whole state", ours_whole, theirs_whole)


def diff_while_waiting(cells=100_000, repeats=5):
    data = workbook_bytes(cells)
    replica = cx.Workbook.open_collaborative(data, client_id=1)
    editor = peer_of(replica, 5)

    def one_cell(key):
        before = editor.get_state()
        with editor.transaction():
            contents(editor)[key] = [0, [1, 1.0]]
        return editor.get_update(before)

    first, second = one_cell(f"{cells // COLS + 1}:1"), one_cell(f"{cells // COLS + 1}:2")
    peer = pycrdt.Doc(client_id=6)
    peer.apply_update(replica.state_as_update())
    print(f"diff and whole state of a {cells}-cell workbook, fastest of {repeats}")

    def fastest(call):
        return min(timed(call)[0] for _ in range(repeats))

    def measure(label):
        vector, their_vector = replica.state_vector(), peer.get_state()
        report(f"diff, {label}", fastest(lambda: replica.diff(vector)), fastest(lambda: peer.get_update(their_vector)))
        report(f"whole state, {label}", fastest(replica.state_as_update), fastest(peer.get_update))

    measure("nothing waits")
    # `second` holds the peer's next clock after `first`'s: it waits on both sides until `first` arrives.
    replica.apply_update(second)
    peer.apply_update(second)
    measure("one update waits")


def one_cell_book():
    out = io.BytesIO()
    book = xlsxwriter.Workbook(out, {"in_memory": True})
    book.add_worksheet("Data").write_number(0, 0, 1.0)
    book.close()
    return out.getvalue()


def paste_after_join(cells, repeats):
    book = one_cell_book()
    editor = peer_of(cx.Workbook.open_collaborative(book, client_id=1), 2)
    joined = editor.get_update()
    before = editor.get_state()
    with editor.transaction():
        target = contents(editor)
        for i in range(cells):
            target[f"{1 + i // COLS}:{i % COLS}"] = [0, [1, float(i)]]
    update = editor.get_update(before)
    best = {"ours": float("inf"), "pycrdt": float("inf")}
    # Each round's own ratio as well: on a loaded machine the spread says
    # more than the fastest runs.
    ratios = []
    for _ in range(repeats):
        replica = cx.Workbook.open_collaborative(book, client_id=3)
        replica.apply_update(joined)
        seconds, mutation = timed(lambda: replica.apply_update(update))
        assert len(mutation.changed) == cells
        best["ours"] = min(best["ours"], seconds)
        follower = pycrdt.Doc(client_id=4)
        follower.apply_update(joined)
        theirs = timed(lambda: follower.apply_update(update))[0]
        best["pycrdt"] = min(best["pycrdt"], theirs)
        ratios.append(theirs / seconds)
    print(f"paste of {cells} cells into a replica of a one-cell file that took its peer's state (fastest of {repeats})")
    report("apply", best["ours"], best["pycrdt"])
    print(f"  per round: median {statistics.median(ratios):.2f}x, from {min(ratios):.2f}x to {max(ratios):.2f}x")


def first_update_cost(repeats=5):
    print(f"first one-cell update after open_collaborative beside the next three (median of {repeats} replicas)")
    for cells in (10_000, 100_000, 1_000_000):
        data = workbook_bytes(cells)
        replicas = [cx.Workbook.open_collaborative(data, client_id=1) for _ in range(repeats)]
        updates = overwrites(peer_of(replicas[0], 2), 4, lambda i: f"{i}:0")
        runs = [[timed(lambda: replica.apply_update(u))[0] for u in updates] for replica in replicas]
        first = statistics.median(run[0] for run in runs)
        later = statistics.median(t for run in runs for t in run[1:])
        print(f"  {cells} cells: first {first * 1e3:.3f} ms, later {later * 1e3:.3f} ms, first/later "
              f"{first / later:.1f}")


def updates_after_join(cells, count=8, repeats=3):
    """A replica of a one-cell file joins from a peer's whole state holding a paste of `cells` cells, then takes
    that peer's one-cell updates; a pycrdt document joins from the same state and takes the same updates."""
    book = one_cell_book()
    # Ids of 2^21 and more: a whole state of 10^6 entries passes the per-byte block bounds.
    editor = peer_of(cx.Workbook.open_collaborative(book, client_id=1 << 40), (1 << 40) + 2)
    with editor.transaction():
        target = contents(editor)
        for i in range(cells):
            target[f"{1 + i // COLS}:{i % COLS}"] = [0, [1, float(i)]]
    joined = editor.get_update()
    updates = overwrites(editor, count, lambda i: f"{i}:0")
    best = {side: [float("inf")] * count for side in ("ours", "pycrdt")}
    joins = {"ours": float("inf"), "pycrdt": float("inf")}

    def cpu(body):
        start = time.process_time()
        body()
        return time.process_time() - start

    def ours():
        replica = cx.Workbook.open_collaborative(book, client_id=(1 << 40) + 3)
        joins["ours"] = min(joins["ours"], cpu(lambda: replica.apply_update(joined)))
        return replica

    def theirs():
        follower = pycrdt.Doc(client_id=(1 << 40) + 4)
        joins["pycrdt"] = min(joins["pycrdt"], cpu(lambda: follower.apply_update(joined)))
        return follower

    # Each side takes its updates right after its own join, the sides in turn.
    for _ in range(repeats):
        for side, join in (("ours", ours), ("pycrdt", theirs)):
            joined_side = join()
            for k, u in enumerate(updates):
                best[side][k] = min(best[side][k], timed(lambda u=u: joined_side.apply_update(u))[0])
            if side == "ours":
                assert joined_side.value("Data", f"A{count}") == float(count - 1)
            del joined_side
    first_ours, first_theirs = best["ours"][0], best["pycrdt"][0]
    later_ours, later_theirs = statistics.median(best["ours"][1:]), statistics.median(best["pycrdt"][1:])
    print(f"  {cells} cells ({len(joined)} bytes joined): join ours {joins['ours']:.3f} s, pycrdt "
          f"{joins['pycrdt']:.3f} s (CPU), {joins['pycrdt'] / joins['ours']:.2f}x")
    print(f"  {cells} cells: first ours {first_ours * 1e3:.3f} ms, pycrdt "
          f"{first_theirs * 1e3:.3f} ms, ours/pycrdt {first_ours / first_theirs:.2f}; later ours "
          f"{later_ours * 1e3:.3f} ms, pycrdt {later_theirs * 1e3:.3f} ms, {later_theirs / later_ours:.2f}x")


def main():
    sections = os.environ.get("CMX_BENCH_SECTIONS")
    chosen = {int(part) for part in sections.split(",")} if sections else {1, 2, 3, 4, 5, 6, 7, 8, 9}
    if 1 in chosen:
        single_cell_updates(int(os.environ.get("CMX_BENCH_UPDATES", "10000")))
    if 2 in chosen:
        for cells, formulas in ((10_000, 0), (100_000, 0), (100_000, 20_000)):
            peer_update_cost(cells, formulas)
    if 3 in chosen:
        repeats = int(os.environ.get("CMX_BENCH_REPEATS", "5"))
        for count in (100, 200):
            for one_cell in (True, False):
                reversed_delivery(count, one_cell, repeats)
    if 4 in chosen:
        remote_paste(int(os.environ.get("CMX_BENCH_PASTE", "100000")), int(os.environ.get("CMX_BENCH_REPEATS", "3")))
    if 6 in chosen:
        layout_updates()
    if 7 in chosen:
        diff_while_waiting()
    if 8 in chosen:
        paste_after_join(int(os.environ.get("CMX_BENCH_PASTE", "100000")), int(os.environ.get("CMX_BENCH_REPEATS", "3")))
        first_update_cost()
    if 9 in chosen:
        print("one-cell peer updates after joining from a peer's whole state (fastest of 3 replicas each)")
        for cells in (10_000, 100_000, 1_000_000):
            updates_after_join(cells)
    if 5 in chosen:
        state_exchange(int(os.environ.get("CMX_BENCH_STATE_CELLS", "1000000")))


if __name__ == "__main__":
    main()
