"""The cost of a peer's updates while N early updates wait for their predecessor (N = 100, 1,000 and 4,096, the most
the queue holds), our replica beside a pycrdt document given the same updates in the same order.

A peer writes N + 1 one-cell updates; all but its first reach the replica first, shuffled, and wait. Measured, in CPU
seconds on one thread, each N in fresh processes (the fastest of CMX_BENCH_REPEATS, 3 unless set, counts for each
figure):
- queue: the N early updates taken one by one (each held until its predecessor arrives), per update;
- honest: one-cell updates of another peer while the N wait, per update (nothing of the queue is theirs to wait for);
- unblock: the first update, which lets all N integrate.
Then the same three with N updates that each repeat the deletion of the sheet's name entry that another peer's
overwrite replaced (the peer took the overwrite, then typed N cells, each update against its state before): they
arrive before the overwrite, which replaces the entry when it lands (ours leaves the repeated deletion out, so
nothing of them waits).
pycrdt's over ours is printed beside each (above 1: we are faster). CMX_BENCH_QUEUED (e.g. "100,1000") sets the Ns."""

import json
import os
import subprocess
import sys

CHILD = r"""
import io, json, random, sys, time
import cindermantle_xlsx as cx
import pycrdt
import xlsxwriter

count, side, kind = int(sys.argv[1]), sys.argv[2], sys.argv[3]
out = io.BytesIO()
book = xlsxwriter.Workbook(out, {"in_memory": True})
sheet = book.add_worksheet("Data")
for row in range(100):
    for col in range(10):
        sheet.write_number(row, col, row + col)
book.close()
replica = cx.Workbook.open_collaborative(out.getvalue(), client_id=1)
state = replica.state_as_update()


def peer(client_id):
    doc = pycrdt.Doc(client_id=client_id)
    doc.apply_update(state)
    return doc


def writes(doc, count, key):
    updates = []
    for i in range(count):
        before = doc.get_state()
        with doc.transaction():
            doc.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["contents"][key(i)] = [0, [1, float(i)]]
        updates.append(doc.get_update(before))
    return updates


honest = writes(peer(3), 50, lambda i: f"{i}:10")
if kind == "waiting":
    chain = writes(peer(2), count + 1, lambda i: f"{i // 10}:{i % 10}")
    early = chain[1:]
    random.Random(count).shuffle(early)
else:
    named = peer(2)
    before = named.get_state()
    with named.transaction():
        named.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["name"] = "Data"
    typist = peer(5)
    typist.apply_update(named.get_update(before))
    # The name's overwrite first: it releases the N typed after it.
    chain = [named.get_update(before)] + writes(typist, count, lambda i: f"{i // 10}:{i % 10}")
    early = chain[1:]
if side == "pycrdt":
    replica = peer(4)


def cpu(body):
    start = time.process_time()
    body()
    return time.process_time() - start


queue = cpu(lambda: [replica.apply_update(u) for u in early]) / count
# The last cell written, and its value.
top = count if kind == "waiting" else count - 1
last = f"{'ABCDEFGHIJ'[top % 10]}{top // 10 + 1}"
if kind == "waiting":
    # Each waits: nothing of it integrates before the first arrives.
    assert side == "pycrdt" or replica.value("Data", last) != float(top)
else:
    # Each is taken but for the deletion, which waits.
    assert side == "pycrdt" or (replica.value("Data", last) == float(top) and replica.sheet_names == ["Data"])
honest_cost = cpu(lambda: [replica.apply_update(u) for u in honest]) / len(honest)
unblock = cpu(lambda: replica.apply_update(chain[0]))
if side == "ours":
    assert replica.value("Data", last) == float(top)
else:
    cells = replica.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["contents"]
    assert cells[f"{top // 10}:{top % 10}"][1][1] == float(top)
print(json.dumps({"queue": queue, "honest": honest_cost, "unblock": unblock}))
"""


def run(count, side, kind):
    done = subprocess.run([sys.executable, "-c", CHILD, str(count), side, kind], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(done.stderr)
    return json.loads(done.stdout)


def main():
    counts = [int(n) for n in os.environ.get("CMX_BENCH_QUEUED", "100,1000,4096").split(",")]
    repeats = int(os.environ.get("CMX_BENCH_REPEATS", "3"))
    for kind, title in (("waiting", "N early updates wait"),
                        ("held", "N updates repeat the deletion of an entry another peer's overwrite replaced")):
        report(kind, title, counts, repeats)


def report(kind, title, counts, repeats):
    print(f"updates while {title} (CPU, fastest of {repeats} fresh processes per side)")
    for count in counts:
        best = {side: {} for side in ("ours", "pycrdt")}
        for _ in range(repeats):
            for side in ("ours", "pycrdt"):
                for key, value in run(count, side, kind).items():
                    best[side][key] = min(best[side].get(key, float("inf")), value)
        ours, theirs = best["ours"], best["pycrdt"]
        print(f"  N={count}: queue ours {ours['queue'] * 1e3:.3f} ms, pycrdt {theirs['queue'] * 1e3:.3f} ms per update "
              f"({theirs['queue'] / ours['queue']:.2f}x); honest ours {ours['honest'] * 1e3:.3f} ms, pycrdt "
              f"{theirs['honest'] * 1e3:.3f} ms per update ({theirs['honest'] / ours['honest']:.2f}x); unblock ours "
              f"{ours['unblock'] * 1e3:.3f} ms, pycrdt {theirs['unblock'] * 1e3:.3f} ms "
              f"({theirs['unblock'] / ours['unblock']:.2f}x)")


if __name__ == "__main__":
    main()
