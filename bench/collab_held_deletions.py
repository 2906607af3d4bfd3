"""The cost of one peer's update that deletes the required entries of N sheet maps (N = 32,000, 128,000 and 256,000)
beside a pycrdt document given the same update: the update brings N maps under the sheets root, each with a name,
and deletes every name in a second transaction, so its delete set holds N ranges, each on a live required entry once
its structs land. Ours refuses it (the maps are no sheets it reads) after looking at every deletion; the look, the
held clocks and the deletions kept must cost in proportion to N. Measured alone and merged with a block of another
peer that waits for a clock never sent.

CPU seconds on one thread, each N in fresh processes, the fastest of CMX_BENCH_REPEATS (3 unless set) per figure;
pycrdt's over ours is printed beside each (above 1: we are faster). CMX_BENCH_HELD (e.g. "1000,32000") sets the Ns."""

import json
import os
import subprocess
import sys

CHILD = r"""
import io, json, sys, time
import cindermantle_xlsx as cx
import pycrdt
import xlsxwriter

count, side = int(sys.argv[1]), sys.argv[2]
out = io.BytesIO()
book = xlsxwriter.Workbook(out, {"in_memory": True})
book.add_worksheet("Data").write_number(0, 0, 1)
book.close()
replica = cx.Workbook.open_collaborative(out.getvalue(), client_id=1)
state = replica.state_as_update()


def peer(client_id, **options):
    doc = pycrdt.Doc(client_id=client_id, **options)
    doc.apply_update(state)
    return doc


# Kept from garbage collection, the names stay in the update as items its deletions reach.
hostile = peer(31, skip_gc=True)
before = hostile.get_state()
sheets = hostile.get("xlsx:sheets", type=pycrdt.Map)
with hostile.transaction():
    for i in range(count):
        sheets[f"x{i}"] = pycrdt.Map({"name": "n"})
with hostile.transaction():
    for i in range(count):
        del sheets[f"x{i}"]["name"]
alone = hostile.get_update(before)
other = peer(41)
cells = other.get("xlsx:sheets", type=pycrdt.Map)["sheet:0"]["contents"]
with other.transaction():
    cells["5:0"] = [0, [1, 1.0]]  # never sent
before = other.get_state()
with other.transaction():
    cells["6:0"] = [0, [1, 2.0]]
waiting = pycrdt.merge_updates(alone, other.get_update(before))

figures = {}
for label, update in (("alone", alone), ("waiting", waiting)):
    target = cx.Workbook.open_collaborative(out.getvalue(), client_id=2) if side == "ours" else pycrdt.Doc()
    target.apply_update(state)
    start = time.process_time()
    try:
        target.apply_update(update)
        taken = True
    except Exception:
        taken = False
    figures[label] = time.process_time() - start
    assert taken == (side == "pycrdt")
print(json.dumps(figures))
"""


def run(count, side):
    done = subprocess.run([sys.executable, "-c", CHILD, str(count), side], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(done.stderr)
    return json.loads(done.stdout)


def main():
    counts = [int(n) for n in os.environ.get("CMX_BENCH_HELD", "32000,128000,256000").split(",")]
    repeats = int(os.environ.get("CMX_BENCH_REPEATS", "3"))
    print(f"one update deleting the required entries of N maps it brings (CPU, fastest of {repeats} fresh processes)")
    for count in counts:
        best = {side: {} for side in ("ours", "pycrdt")}
        for _ in range(repeats):
            for side in ("ours", "pycrdt"):
                for key, value in run(count, side).items():
                    best[side][key] = min(best[side].get(key, float("inf")), value)
        ours, theirs = best["ours"], best["pycrdt"]
        print(f"  N={count}: " + "; ".join(
            f"{label} ours {ours[label]:.3f} s, pycrdt {theirs[label]:.3f} s ({theirs[label] / ours[label]:.2f}x)"
            for label in ("alone", "waiting")))


if __name__ == "__main__":
    main()
