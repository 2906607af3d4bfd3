"""The cost of a peer's updates while N early updates wait for their predecessor (N = 100, 1,000 and 4,096, the most
the queue holds), our replica beside a pycrdt document given the same updates in the same order.

A peer writes N + 1 one-cell updates; all but its first reach the replica first, shuffled, and wait. Measured, in CPU
seconds on one thread, each N in fresh processes (the fastest of CMX_BENCH_REPEATS, 3 unless set, counts for each
figure):
- queue: the N early updates taken one by one (each held until its predecessor arrives), per update;
- honest: one-cell updates of another peer while the N wait, per update (nothing of the queue is theirs to wait for);
- unblock: the first update, which lets all N integrate.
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

count, side = int(sys.argv[1]), sys.argv[2]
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


chain = writes(peer(2), count + 1, lambda i: f"{i // 10}:{i % 10}")
honest = writes(peer(3), 50, lambda i: f"{i}:10")
early = chain[1:]
random.Random(count).shuffle(early)
if side == "pycrdt":
    replica = peer(4)


def cpu(body):
    start = time.process_time()
    body()
    return time.process_time() - start


queue = cpu(lambda: [replica.apply_update(u) for u in early]) / count
last = f"{'ABCDEFGHIJ'[count % 10]}{count // 10 + 1}"
# Each waits: nothing of it integrates before the first arrives.
assert side == "pycrdt" or replica.value("Data", last) != float(count)
honest_cost = cpu(lambda: [replica.apply_update(u) for u in honest]) / len(honest)
unblock = cpu(lambda: replica.apply_update(chain[0]))
if side == "ours":
    assert replica.value("Data", last) == float(count)
else:
    cells = replica.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["contents"]
    assert cells[f"{count // 10}:{count % 10}"][1][1] == float(count)
print(json.dumps({"queue": queue, "honest": honest_cost, "unblock": unblock}))
"""


def run(count, side):
    done = subprocess.run([sys.executable, "-c", CHILD, str(count), side], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(done.stderr)
    return json.loads(done.stdout)


def main():
    counts = [int(n) for n in os.environ.get("CMX_BENCH_QUEUED", "100,1000,4096").split(",")]
    repeats = int(os.environ.get("CMX_BENCH_REPEATS", "3"))
    print(f"updates while N early updates wait (CPU, fastest of {repeats} fresh processes per side)")
    for count in counts:
        best = {side: {} for side in ("ours", "pycrdt")}
        for _ in range(repeats):
            for side in ("ours", "pycrdt"):
                for key, value in run(count, side).items():
                    best[side][key] = min(best[side].get(key, float("inf")), value)
        ours, theirs = best["ours"], best["pycrdt"]
        print(f"  N={count}: queue ours {ours['queue'] * 1e3:.3f} ms, pycrdt {theirs['queue'] * 1e3:.3f} ms per update "
              f"({theirs['queue'] / ours['queue']:.2f}x); honest ours {ours['honest'] * 1e3:.3f} ms, pycrdt "
              f"{theirs['honest'] * 1e3:.3f} ms per update ({theirs['honest'] / ours['honest']:.2f}x); unblock ours "
              f"{ours['unblock'] * 1e3:.3f} ms, pycrdt {theirs['unblock'] * 1e3:.3f} ms "
              f"({theirs['unblock'] / ours['unblock']:.2f}x)")


if __name__ == "__main__":
    main()
