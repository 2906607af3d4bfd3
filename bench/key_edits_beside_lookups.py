#!/usr/bin/env python3
"""A key of a lookup column edited where no lookup answers from it, ours beside our own recalculate() and formualizer.

The workbooks (generated with xlsxwriter, cached values 0): 100,000 keys in A2:A100001 (the numbers 1 to 100,000),
amounts in B, and N lookups of one kind (E2 down), each seeking the odd key in D of its row:
- vlookup: =VLOOKUP(D{r},$A$2:$B$100001,2,FALSE)
- index:   =INDEX($B$2:$B$100001,MATCH(D{r},$A$2:$A$100001,0))
- xlookup: =XLOOKUP(D{r},$A$2:$A$100001,$B$2:$B$100001)
- countif: =COUNTIF($A$2:$A$100001,D{r})
A5001 (the key 5,000, which no lookup seeks) is edited to 10,000,001, back, and so on (--edits times): neither the old
nor the new key is sought, so no answer changes.

Each engine runs in fresh processes on one thread (ours CINDERMANTLE_THREADS=1, formualizer RAYON_NUM_THREADS=1):
ours opens with open_recalculated, times each set (median CPU) and then one recalculate() (CPU); formualizer loads,
evaluates all, then times set_value + evaluate_all (median CPU of --peer-edits: its COUNTIFs take seconds an edit). Best of --runs processes each. The figures are
"edit/recalc" (our edit's CPU over our recalculate()'s) and "peer/edit" (formualizer's edit CPU over ours; above 1
means we are faster). Both read back sampled lookups, which must agree. The machine may be shared: compare ratios.

Usage: bench/key_edits_beside_lookups.py [--kinds vlookup,index,xlookup,countif] [--sizes 20000,100000] [--runs 3]
                                         [--edits 20] [--peer-edits 4] [--no-peer]
"""
import argparse
import json
import os
import subprocess
import sys

import xlsxwriter
from scratch_folder import scratch_folder

KEYS = 100_000
EDITED = 5_001
FORMS = {"vlookup": "=VLOOKUP(D{r},$A$2:$B${last},2,FALSE)",
         "index": "=INDEX($B$2:$B${last},MATCH(D{r},$A$2:$A${last},0))",
         "xlookup": "=XLOOKUP(D{r},$A$2:$A${last},$B$2:$B${last})",
         "countif": "=COUNTIF($A$2:$A${last},D{r})"}

OURS = r"""
import json, sys, time
import cindermantle_xlsx as cx
path, edits, reads = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3])
book = cx.Workbook.open_recalculated(open(path, "rb").read())
cpus = []
for k in range(edits):
    c0 = time.process_time()
    book.set("S", "A%d", str(10_000_001 if k %% 2 == 0 else %d))
    cpus.append(time.process_time() - c0)
values = [book.value("S", a) for a in reads]
c0 = time.process_time()
book.recalculate()
recalc = time.process_time() - c0
assert values == [book.value("S", a) for a in reads]
print(json.dumps({"edit": sorted(cpus)[len(cpus) // 2], "recalc": recalc, "values": values}))
""" % (EDITED, EDITED - 1)

PEER = r"""
import json, sys, time
import formualizer
path, edits, reads = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3])
book = formualizer.load_workbook_bytes(open(path, "rb").read())
book.evaluate_all()
cpus = []
for k in range(edits):
    c0 = time.process_time()
    book.set_value("S", %d, 1, 10_000_001 if k %% 2 == 0 else %d)
    book.evaluate_all()
    cpus.append(time.process_time() - c0)
values = [book.get_value("S", int(a[1:]), ord(a[0]) - 64) for a in reads]
print(json.dumps({"edit": sorted(cpus)[len(cpus) // 2], "values": values}))
""" % (EDITED, EDITED - 1)


def write(path, kind, lookups):
    last = KEYS + 1
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    ws = wb.add_worksheet("S")
    for r in range(2, max(last, lookups + 1) + 1):
        if r <= last:
            ws.write_number(r - 1, 0, r - 1)
            ws.write_number(r - 1, 1, (r * 37) % 1000 + 0.5)
        if r <= lookups + 1:
            ws.write_number(r - 1, 3, 2 * ((r * 7919) % (KEYS // 2)) + 1)
            ws.write_formula(r - 1, 4, FORMS[kind].format(r=r, last=last), None, 0)
    wb.close()


def run(code, path, edits, reads, env):
    out = subprocess.run([sys.executable, "-c", code, str(path), str(edits), json.dumps(reads)], capture_output=True,
                         text=True, env=env)
    if out.returncode != 0:
        raise RuntimeError(out.stderr.strip().splitlines()[-1] if out.stderr.strip() else "failed")
    return json.loads(out.stdout)


def plain(v):
    if isinstance(v, float) and v.is_integer():
        return int(v)
    return v


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kinds", default="vlookup,index,xlookup,countif")
    parser.add_argument("--sizes", default="20000,100000")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--edits", type=int, default=20)
    parser.add_argument("--peer-edits", type=int, default=4)
    parser.add_argument("--no-peer", action="store_true")
    args = parser.parse_args()
    folder = scratch_folder()
    env = {**os.environ, "CINDERMANTLE_THREADS": "1", "RAYON_NUM_THREADS": "1"}
    print(f"{'kind':<9}{'lookups':>9}{'edit ms':>10}{'recalc ms':>11}{'edit/recalc':>13}{'peer ms':>10}"
          f"{'peer/edit':>11}  values", flush=True)
    for kind in args.kinds.split(","):
        for size in (int(s) for s in args.sizes.split(",")):
            path = f"{folder}/{kind}-{size}.xlsx"
            write(path, kind, size)
            reads = [f"E{r}" for r in (2, 3, size // 2, size + 1)]
            ours, peer = [], []
            for _ in range(args.runs):
                ours.append(run(OURS, path, args.edits, reads, env))
                if not args.no_peer:
                    peer.append(run(PEER, path, args.peer_edits, reads, env))
            edit = min(r["edit"] for r in ours)
            recalc = min(r["recalc"] for r in ours)
            line = f"{kind:<9}{size:>9,}{edit * 1e3:>10.3f}{recalc * 1e3:>11.1f}{edit / recalc:>13.4f}"
            if peer:
                peer_edit = min(r["edit"] for r in peer)
                agree = [plain(v) for v in ours[0]["values"]] == [plain(v) for v in peer[0]["values"]]
                line += f"{peer_edit * 1e3:>10.2f}{peer_edit / max(edit, 1e-6):>11.2f}  {'agree' if agree else 'DIFFER'}"
            print(line, flush=True)


if __name__ == "__main__":
    main()
