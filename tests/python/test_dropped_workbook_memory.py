"""A dropped workbook's memory goes back to the system: in a fresh process, after `del` and a collection, the
resident size is back near where it stood before the open, far below what the open workbook held."""

import json
import os
import subprocess
import sys

import pytest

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

SIX_THREADS_CHILD = r"""
import gc, json, sys
import xlsxwriter
import cindermantle_xlsx as cx

def resident():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmRSS:"))

path, rows = sys.argv[1], int(sys.argv[2])
last = rows + 1
wb = xlsxwriter.Workbook(path, {"constant_memory": True, "use_future_functions": True})
ws = wb.add_worksheet("S")
for r in range(2, last + 1):
    ws.write_number(r - 1, 0, r - 1)
    ws.write_string(r - 1, 1, f"k{r % 40}")
    ws.write_number(r - 1, 2, (r * 37) % 1000 * 0.25)
    ws.write_formula(r - 1, 3, f'=XLOOKUP(MOD(A{r}*7,{rows})+1,$A$2:$A${last},$C$2:$C${last},"none")', None, 0)
    ws.write_formula(r - 1, 4, f'=COUNTIFS(T!$A$1:$A$500,B{r},T!$B$1:$B$500,"<"&C{r})', None, 0)
    ws.write_formula(r - 1, 5, f"=XLOOKUP(C{r},T!$C$1:$C$500,T!$B$1:$B$500,0,-1)", None, 0)
    ws.write_formula(r - 1, 6, f"=IF(E{r}>F{r},D{r},E{r})", None, 0)
table = wb.add_worksheet("T")
for k in range(500):
    table.write_string(k, 0, f"k{k % 40}")
    table.write_number(k, 1, (k * 53) % 250)
    table.write_number(k, 2, k * 0.5)
wb.close()
data = open(path, "rb").read()
gc.collect()
before = resident()
book = cx.Workbook.open_recalculated(data)
assert book.value("S", "G3") is not None
opened = resident()
del book
gc.collect()
print(json.dumps({"before": before, "opened": opened, "dropped": resident()}))
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="reads the resident size from /proc")
def test_a_workbook_recalculated_on_six_threads_gives_its_memory_back(tmp_path):
    # 10^6 cells: the helpers' heaps kept about a third of the open workbook (60 of 186 MB) when only the
    # free blocks amid the heaps went back; now about what one thread keeps (7 MB).
    environment = {**os.environ, "CINDERMANTLE_THREADS": "6"}
    out = subprocess.run([sys.executable, "-c", SIX_THREADS_CHILD, str(tmp_path / "mix.xlsx"), "142857"],
                         capture_output=True, text=True, env=environment, check=True)
    sizes = json.loads(out.stdout)
    held = sizes["opened"] - sizes["before"]
    assert held > 64 * 2**20, sizes
    assert sizes["dropped"] - sizes["before"] < held / 8, sizes
