"""A dropped workbook's memory goes back to the system: in a fresh process, after `del` and a collection, the
resident size is back near where it stood before the open, far below what the open workbook held."""

import json
import os
import subprocess
import sys
from xml.sax.saxutils import escape

import pytest
from tiny_package import package, worksheet

pytest.importorskip("cindermantle_xlsx")
pytest.importorskip("xlsxwriter")

CHILD = r"""
import gc, io, json, sys
import xlsxwriter
import cindermantle_xlsx as cx

def resident():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmRSS:"))

out = io.BytesIO()
wb = xlsxwriter.Workbook(out, {"in_memory": True})
ws = wb.add_worksheet("S")
for r in range(1, 30001):
    ws.write_number(r - 1, 0, r)
    ws.write_string(r - 1, 1, f"label {r % 977} of row {r}")
    ws.write_formula(r - 1, 2, f"=A{r}*2+LEN(B{r})", None, 0)
    ws.write_formula(r - 1, 3, f'=UPPER(B{r})&"-"&C{r}', None, 0)
    ws.write_formula(r - 1, 4, f"=SUM($A$1:A{r})", None, 0)
wb.close()
data = out.getvalue()
del wb, ws, out
gc.collect()
before = resident()
book = cx.Workbook.open_recalculated(data)
assert book.value("S", "E20000") == 20000 * 20001 / 2
opened = resident()
del book
gc.collect()
print(json.dumps({"before": before, "opened": opened, "dropped": resident()}))
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="reads the resident size from /proc")
def test_a_dropped_workbook_gives_its_memory_back():
    # One thread: a helper thread's heap keeps its unused top, which no call hands back.
    environment = {**os.environ, "CINDERMANTLE_THREADS": "1"}
    out = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, env=environment, check=True)
    sizes = json.loads(out.stdout)
    held = sizes["opened"] - sizes["before"]
    assert held > 8 * 2**20, sizes  # the workbook took memory worth measuring
    assert sizes["dropped"] - sizes["before"] < held / 4, sizes

def mix_workbook(rows):
    """Numbers, texts, lookups down the sheet and into a table, criteria counts: 7 cells a row (the parts are
    written directly, as a writer library takes most of a minute over 10^6 cells)."""
    last = rows + 1

    def cell(ref, formula):
        return f'<c r="{ref}"><f>{escape(formula)}</f></c>'

    def row(r):
        return (f'<row r="{r}"><c r="A{r}"><v>{r - 1}</v></c><c r="B{r}" t="inlineStr"><is><t>k{r % 40}</t></is></c>'
                f'<c r="C{r}"><v>{(r * 37) % 1000 * 0.25}</v></c>'
                + cell(f"D{r}", f'_xlfn.XLOOKUP(MOD(A{r}*7,{rows})+1,$A$2:$A${last},$C$2:$C${last},"none")')
                + cell(f"E{r}", f'COUNTIFS(T!$A$1:$A$500,B{r},T!$B$1:$B$500,"<"&C{r})')
                + cell(f"F{r}", f"_xlfn.XLOOKUP(C{r},T!$C$1:$C$500,T!$B$1:$B$500,0,-1)")
                + cell(f"G{r}", f"IF(E{r}>F{r},D{r},E{r})") + "</row>")

    table = "".join(f'<row r="{k + 1}"><c r="A{k + 1}" t="inlineStr"><is><t>k{k % 40}</t></is></c>'
                    f'<c r="B{k + 1}"><v>{(k * 53) % 250}</v></c><c r="C{k + 1}"><v>{k * 0.5}</v></c></row>'
                    for k in range(500))
    return package({"S": worksheet("".join(row(r) for r in range(2, last + 1))), "T": worksheet(table)})


OPEN_AND_DROP_CHILD = r"""
import gc, json, sys
import cindermantle_xlsx as cx

def resident():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmRSS:"))

data = open(sys.argv[1], "rb").read()
gc.collect()
before = resident()
book = cx.Workbook.open_recalculated(data)
assert book.value("S", "G3") is not None
opened = resident()
del book
gc.collect()
print(json.dumps({"before": before, "opened": opened, "dropped": resident()}))
"""

# What six threads may keep beyond one: the code only the threads run, the last pages of their stacks, their
# heaps' headers. The book below kept 0.2-1.4 MB more on six threads than on one over 68 runs, alone and beside
# other work on every core; 2.7-11 MB more when the helpers' heaps kept their free tops under the trim point,
# and 7-33 MB more when no helper heap's top went back.
SIX_THREADS_ALLOWANCE = 2 * 2**20


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="reads the resident size from /proc")
def test_a_workbook_recalculated_on_six_threads_gives_its_memory_back(tmp_path):
    # 10^6 cells: the helpers' heaps kept about a third of the open workbook (60 of 186 MB) when only the
    # free blocks amid the heaps went back. A dropped workbook keeps what one thread's run keeps (the code it
    # ran, the caller's own caches), so six threads are held to that, not to a share of the workbook, which
    # shrinks as the engine holds less.
    path = tmp_path / "mix.xlsx"
    path.write_bytes(mix_workbook(142857))
    runs = {}
    for threads in ("1", "6"):
        environment = {**os.environ, "CINDERMANTLE_THREADS": threads}
        out = subprocess.run([sys.executable, "-c", OPEN_AND_DROP_CHILD, str(path)], capture_output=True,
                             text=True, env=environment, check=True)
        runs[threads] = json.loads(out.stdout)
    six = runs["6"]
    assert six["opened"] - six["before"] > 64 * 2**20, runs  # a third of it is far past the allowance
    kept = {threads: sizes["dropped"] - sizes["before"] for threads, sizes in runs.items()}
    assert kept["6"] < kept["1"] + SIX_THREADS_ALLOWANCE, runs
