#!/usr/bin/env python3
"""Opening and calculating three more workbooks analysts write, ours beside formualizer, with the memory each holds.

The workbooks (generated with xlsxwriter, cached values 0):
- arrays: per row a key A, an amount B, a category C, D =LET(x,B*2,y,x+A,IF(y>1000,y-1000,y)), a SEQUENCE of three
  spilling across E:G, a SORT of those spilling across I:K and M a LET over a SORT of them; per block of BLOCK
  rows a FILTER of the block's keys and amounts, a SORT of its D values, a UNIQUE of its categories and a SEQUENCE,
  each spilling down beside the block, and a LET over a FILTER giving one number;
- sheets: SHEETS sheets, each row reading the sheets before and after it: numbers carried from sheet to sheet and
  text made and taken apart (LEFT, UPPER, TEXT, LEN, SUBSTITUTE, MID, FIND, VALUE, &);
- lookups: per row D =XLOOKUP over the whole key column, E =COUNTIFS over a 500-row table on another sheet, F an
  XLOOKUP there for the next smaller amount, G =IF(E>F,D,E).
Sizes are the cells of the sheets (inputs, formulas and spilled cells) and are given as kind-size (--books).

Each child process opens a workbook and calculates it whole (ours Workbook.open_recalculated, formualizer
load_workbook_bytes then evaluate_all), reads back sampled cells (which must agree between the engines), and
reports: the open's wall and CPU seconds; the process's peak resident memory; the resident memory the open workbook
holds above what the process held before it (gc run); what stays held after the workbook is dropped (del, gc);
and the time the drop took. The engines alternate (--runs rounds, ours once per thread count) and the best of each
is compared. Ratios are formualizer's over ours: above 1 means we are faster or smaller.

A steady open-and-drop loop (--loop N, default 5, on each book) reports ours' mean open-and-drop seconds over N
rounds in one process, beside a single open: giving memory back must not make the loop slow.

Usage: bench/open_mixes_peer.py [--books arrays-100000,sheets-100000,lookups-100000] [--runs 3] [--threads 1,0]
                                [--loop 5]
"""
import argparse
import sys
from pathlib import Path

import xlsxwriter
from scratch_folder import scratch_folder

sys.path.insert(0, str(Path(__file__).resolve().parent))
from formula_mix_peer import alternate, run, same  # noqa: E402

BLOCK = 20
SHEETS = 20
TABLE = 500

MEMORY = r"""
import gc, json, sys, time
def resident():
    with open("/proc/self/status") as status:
        return {line.split(":")[0]: int(line.split()[1]) * 1024 for line in status
                if line.startswith(("VmRSS:", "VmHWM:"))}
def plain(v):
    if isinstance(v, dict) and v.get("type") == "Error":
        return {"Na": "#N/A", "Div": "#DIV/0!", "Value": "#VALUE!", "Ref": "#REF!", "Name": "#NAME?",
                "Num": "#NUM!", "Calc": "#CALC!", "Spill": "#SPILL!"}.get(v.get("kind"), str(v))
    return v if isinstance(v, (int, float, str, bool)) or v is None else str(v)
path, plan = sys.argv[1], json.loads(sys.argv[2])
data = open(path, "rb").read()
gc.collect()
before = resident()["VmRSS"]
t0, c0 = time.perf_counter(), time.process_time()
book = OPEN(data)
opened = (time.perf_counter() - t0, time.process_time() - c0)
peak = resident()["VmHWM"]
values = [plain(READ(book, sheet, row, col)) for sheet, row, col in plan["reads"]]
limited = LIMITED(book)
gc.collect()
held = resident()["VmRSS"] - before
t0 = time.perf_counter()
del book
gc.collect()
drop = time.perf_counter() - t0
after = resident()["VmRSS"] - before
loop = None
if plan.get("loop"):
    t0 = time.perf_counter()
    for _ in range(plan["loop"]):
        book = OPEN(data)
        del book
        gc.collect()
    loop = (time.perf_counter() - t0) / plan["loop"]
print(json.dumps({"open": opened, "rss": peak, "held": held, "after": after, "drop": drop, "loop": loop,
                  "values": values, "limited": limited}))
"""

OURS = ("import cindermantle_xlsx as cx\n"
        "OPEN = cx.Workbook.open_recalculated\n"
        "def READ(book, sheet, row, col):\n"
        "    return book.value(sheet, f'{COL(col)}{row}')\n"
        "def COL(col):\n"
        "    name = ''\n"
        "    while col:\n"
        "        col, rest = divmod(col - 1, 26)\n"
        "        name = chr(65 + rest) + name\n"
        "    return name\n"
        "def LIMITED(book):\n"
        "    return book.last_calculation().limited\n" + MEMORY)

PEER = ("import formualizer\n"
        "def OPEN(data):\n"
        "    book = formualizer.load_workbook_bytes(data)\n"
        "    book.evaluate_all()\n"
        "    return book\n"
        "def READ(book, sheet, row, col):\n"
        "    return book.get_value(sheet, row, col)\n"
        "def LIMITED(book):\n"
        "    return 0\n" + MEMORY)


def spread(first, last, count):
    """About `count` rows spread from `first` to `last`, both included."""
    step = max((last - first) // max(count - 1, 1), 1)
    return sorted({*range(first, last + 1, step), last})[:count + 1]


def write_arrays(path, cells):
    """The dynamic-array mix; about 14.5 cells a row, half of them spilled."""
    blocks = max(cells * 2 // (29 * BLOCK), 2)
    rows = blocks * BLOCK
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True, "use_future_functions": True})
    ws = wb.add_worksheet("Sheet1")
    for col, head in enumerate(["key", "amount", "category", "scaled"]):
        ws.write_string(0, col, head)
    for r in range(2, rows + 2):
        ws.write_number(r - 1, 0, r - 1)
        ws.write_number(r - 1, 1, (r * 37) % 1000 * 0.25)
        ws.write_string(r - 1, 2, f"c{(r * 7) % 11}")
        ws.write_formula(r - 1, 3, f"=LET(x,B{r}*2,y,x+A{r},IF(y>1000,y-1000,y))", None, 0)
        # A row's own arrays: a schedule, the schedule sorted, and a sum over part of it.
        ws.write_dynamic_array_formula(r - 1, 4, r - 1, 4, f"=SEQUENCE(1,3,A{r},B{r})", None, 0)
        ws.write_dynamic_array_formula(r - 1, 8, r - 1, 8, f"=SORT(E{r}:G{r},1,-1,TRUE)", None, 0)
        ws.write_formula(r - 1, 12, f"=LET(s,SORT(E{r}:G{r},1,-1,TRUE),INDEX(s,1,2)*2-SUM(s))", None, 0)
        if (r - 2) % BLOCK:
            continue
        # A block's arrays, spilling down beside it.
        last = r + BLOCK - 1
        ws.write_dynamic_array_formula(r - 1, 14, r - 1, 14, f"=FILTER(A{r}:B{last},B{r}:B{last}>125)", None, 0)
        ws.write_dynamic_array_formula(r - 1, 16, r - 1, 16, f"=SORT(D{r}:D{last},1,-1)", None, 0)
        ws.write_dynamic_array_formula(r - 1, 17, r - 1, 17, f"=UNIQUE(C{r}:C{last})", None, 0)
        ws.write_dynamic_array_formula(r - 1, 18, r - 1, 18, f"=SEQUENCE({BLOCK},1,A{r},3)", None, 0)
        ws.write_formula(r - 1, 19, f'=LET(w,FILTER(B{r}:B{last},C{r}:C{last}="c3",0),SUM(w)/ROWS(w))', None, 0)
    wb.close()
    reads = [("Sheet1", r, c) for r in spread(2, rows + 1, 30) for c in (4, 5, 7, 9, 11, 13, 15, 16, 17, 18, 19, 20)]
    return {"reads": reads}


def write_sheets(path, cells):
    """The many-sheet mix: SHEETS sheets of eight cells a row, each row reading the sheets on either side."""
    rows = max(cells // (8 * SHEETS), 10)
    names = [f"S{k + 1:02d}" for k in range(SHEETS)]
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    for k, name in enumerate(names):
        ws = wb.add_worksheet(name)
        before, after = names[k - 1], names[(k + 1) % SHEETS]
        for r in range(1, rows + 1):
            ws.write_number(r - 1, 0, r * 10 + k)
            ws.write_string(r - 1, 1, f"item-{(r * 13 + k) % 97:02d}-{name.lower()}")
            ws.write_number(r - 1, 2, (r * 37 + k) % 1000 * 0.25)
            carried = f"C{r}" if k == 0 else f"{before}!D{r}"
            ws.write_formula(r - 1, 3, f"=ROUND({carried}*1.01+C{r},2)", None, 0)
            ws.write_formula(r - 1, 4, f'=UPPER(LEFT(B{r},4))&"-"&TEXT(D{r},"0.00")&"-"&{after}!A{r}', None, 0)
            ws.write_formula(r - 1, 5, f'=LEN(E{r})+VALUE(MID(B{r},6,2))+{before}!F{r}*0' if k else
                             f'=LEN(E{r})+VALUE(MID(B{r},6,2))', None, 0)
            ws.write_formula(r - 1, 6, f'=SUBSTITUTE({after}!B{r},"item",LOWER(LEFT(E{r},2)))', None, 0)
            ws.write_formula(r - 1, 7, f'=IF(ISNUMBER(FIND("7",B{r})),{names[(k + 7) % SHEETS]}!D{r},'
                                       f'FIND("-",G{r})+{before}!C{r})', None, 0)
    wb.close()
    reads = [(names[k], r, c) for k in (0, 1, SHEETS // 2, SHEETS - 1) for r in spread(1, rows, 10)
             for c in range(4, 9)]
    return {"reads": reads}


def write_lookups(path, cells):
    """The XLOOKUP/COUNTIFS mix: seven cells a row over the sheet's own keys and a TABLE-row table."""
    rows = max(cells // 7, 20)
    last = rows + 1
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True, "use_future_functions": True})
    ws = wb.add_worksheet("Sheet1")
    for col, head in enumerate(["key", "category", "amount", "found", "counted", "below", "picked"]):
        ws.write_string(0, col, head)
    for r in range(2, last + 1):
        ws.write_number(r - 1, 0, r - 1)
        ws.write_string(r - 1, 1, f"k{r % 40}")
        ws.write_number(r - 1, 2, (r * 37) % 1000 * 0.25)
        ws.write_formula(r - 1, 3, f'=XLOOKUP(MOD(A{r}*7,{rows})+1,$A$2:$A${last},$C$2:$C${last},"none")', None, 0)
        ws.write_formula(r - 1, 4, f'=COUNTIFS(Table!$A$2:$A${TABLE + 1},B{r},Table!$B$2:$B${TABLE + 1},"<"&C{r})',
                         None, 0)
        ws.write_formula(r - 1, 5, f"=XLOOKUP(C{r},Table!$C$2:$C${TABLE + 1},Table!$B$2:$B${TABLE + 1},0,-1)",
                         None, 0)
        ws.write_formula(r - 1, 6, f"=IF(E{r}>F{r},D{r},E{r})", None, 0)
    table = wb.add_worksheet("Table")
    for col, head in enumerate(["category", "amount", "step"]):
        table.write_string(0, col, head)
    for k in range(TABLE):
        table.write_string(k + 1, 0, f"k{k % 40}")
        table.write_number(k + 1, 1, (k * 53) % 250)
        table.write_number(k + 1, 2, k * 0.5)
    wb.close()
    reads = [("Sheet1", r, c) for r in spread(2, last, 40) for c in range(4, 8)]
    return {"reads": reads}


WRITERS = {"arrays": write_arrays, "sheets": write_sheets, "lookups": write_lookups}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--books", default="arrays-100000,sheets-100000,lookups-100000")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--threads", default="1,0", help="our thread counts, comma separated (0: every core)")
    parser.add_argument("--loop", type=int, default=5, help="opens and drops of ours' loop (0: none)")
    args = parser.parse_args()
    folder = scratch_folder()
    counts = [t for t in args.threads.split(",") if t]
    print(f"{'book':<15}{'engine':<13}{'open s':>8}{'cpu s':>7}{'peak MB':>8}{'held':>6}{'after':>6}{'drop ms':>8}"
          f"{'wall x':>7}{'cpu x':>6}{'peak x':>7}{'held x':>7}  values", flush=True)
    for book in args.books.split(","):
        kind, size = book.split("-")
        path = folder / f"{book}.xlsx"
        plan = WRITERS[kind](path, int(size))
        ours, peer = alternate(OURS, PEER, path, plan, counts, args.runs)

        def line(name, results, against=None):
            best = min(results, key=lambda r: r["open"][0])
            cpu = min(r["open"][1] for r in results)
            rss, held = min(r["rss"] for r in results), min(r["held"] for r in results)
            after, drop = min(r["after"] for r in results), min(r["drop"] for r in results)
            text = (f"{book:<15}{name:<13}{best['open'][0]:>8.3f}{cpu:>7.2f}{rss / 2**20:>8.0f}{held / 2**20:>6.0f}"
                    f"{after / 2**20:>6.0f}{drop * 1e3:>8.1f}")
            if against:
                agree = same(best["values"], against[0]["values"])
                text += (f"{min(r['open'][0] for r in against) / best['open'][0]:>7.2f}"
                         f"{min(r['open'][1] for r in against) / cpu:>6.2f}"
                         f"{min(r['rss'] for r in against) / rss:>7.2f}"
                         f"{min(r['held'] for r in against) / max(held, 1):>7.2f}  {'agree' if agree else 'DIFFER'}")
            limited = max(r["limited"] for r in results)
            if limited:
                text += f"  limited {limited}"
            return text

        if peer:
            print(line("formualizer", peer), flush=True)
        for t in counts:
            print(line(f"ours, {t if t != '0' else 'all'} thr", ours[t], peer), flush=True)
        if args.loop:
            looped = run(OURS, path, {**plan, "reads": [], "loop": args.loop})
            print(f"{book:<15}{'ours, loop':<13}  open and drop {looped['loop']:.3f} s a round over {args.loop},"
                  f" a single open {looped['open'][0]:.3f} s", flush=True)


if __name__ == "__main__":
    main()
