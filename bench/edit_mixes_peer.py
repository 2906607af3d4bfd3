#!/usr/bin/env python3
"""Opens and edits of three workbooks analysts' programs work on, ours beside formualizer, in one run.

The workbooks (generated with xlsxwriter, cached values 0):
- mixA, per row: two inputs A (a unique key) and B (an amount), C =A*2+B*0.5-1, D a ten-row moving SUM of C,
  E =VLOOKUP(A+1,$A$2:$C$N,3,FALSE) over the whole table and F =IF(C>E,C,E) (bench/formula_mix_peer.py's mix);
- mixB, per row: a key A, an amount B and a category C, D =INDEX($B$2:$B$N,MATCH(MOD(A*7,R)+1,$A$2:$A$N,0)),
  E =SUMIFS(Cats!$B$2:$B$51,Cats!$A$2:$A$51,C,Cats!$C$2:$C$51,"<="&B) over a 50-row table,
  F =ROUND(D*1.0725+E/3,2) and G =TEXT(F,"#,##0.00");
- loans: 2,000 loans, one a row, each a rate reading the base rate (Rates!B1), a PMT and 24 running balances;
  loansx: the same with 13 of the balances calling a function outside the library (kept, then limited);
- mixBc: mixB whose edits are made to the ceilings of its 50-row table (Cats!C), each reaching every SUMIFS.

Each child process opens a workbook and calculates it whole (ours open_recalculated; formualizer load_workbook_bytes
then evaluate_all), then edits it five times in the same process (mixA and mixB: one amount each time, in rows
spread over the sheet; loans: the base rate), each edit recalculating what it needs (ours set; formualizer set_value
then evaluate_all). The open is timed in that fresh process, with its peak resident memory just after it; the first
edit is reported apart, and the edit figure is the best of the second to fifth. The engines alternate (--runs
rounds, ours once per thread count given) and the best of each is compared; times are wall seconds with CPU seconds
beside them (both engines may use several threads), and for ours the calling thread's CPU alone at the end of its
line. Ratios are formualizer's over ours: above 1 means we are faster or smaller. Every child reads back sampled
cells after its edits, which must agree between the engines. For the loans our child also times recalculate() after
its edits: an edit that reaches every formula must cost no more (the "edit/recalculate" line). The first edit after
a one-thread open of a big book is the "1st ms" column of `--books mixA-1215000 --threads 1` (810,000 formulas).

Usage: bench/edit_mixes_peer.py [--books mixA-100000,mixA-1000000,mixB-100000,mixB-1000000,loans-2000] [--runs 3]
                                [--threads 1,0]
"""
import argparse
import json
import os
import sys
from pathlib import Path

import xlsxwriter
from scratch_folder import scratch_folder

sys.path.insert(0, str(Path(__file__).resolve().parent))
import formula_mix_peer  # noqa: E402

MONTHS = 24
CATEGORIES = 50

def column_name(col):
    """The letters of a 1-based column."""
    name = ""
    while col:
        col, rest = divmod(col - 1, 26)
        name = chr(65 + rest) + name
    return name


OURS = r"""
import json, resource, sys, time
import cindermantle_xlsx as cx
path, plan = sys.argv[1], json.loads(sys.argv[2])
data = open(path, "rb").read()
t0, c0 = time.perf_counter(), time.process_time()
book = cx.Workbook.open_recalculated(data)
opened = (time.perf_counter() - t0, time.process_time() - c0)
rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
limited = book.last_calculation().limited
edits = []
for sheet, address, value in plan["edits"]:
    t0, c0, h0 = time.perf_counter(), time.process_time(), time.thread_time()
    mutation = book.set(sheet, address, value if isinstance(value, str) else repr(value))
    edits.append((time.perf_counter() - t0, time.process_time() - c0, len(mutation.changed),
                  time.thread_time() - h0))
    limited += len(mutation.limited)
def plain(v):
    return v if isinstance(v, (int, float, str, bool)) or v is None else str(v)
values = [plain(book.value(sheet, address)) for sheet, address in plan["reads"]]
whole = None
if plan.get("recalculate"):
    t0, c0 = time.perf_counter(), time.process_time()
    book.recalculate()
    whole = (time.perf_counter() - t0, time.process_time() - c0)
print(json.dumps({"open": opened, "rss": rss, "edits": edits, "values": values, "limited": limited,
                  "recalculate": whole}))
"""

PEER = r"""
import json, resource, sys, time
import formualizer
path, plan = sys.argv[1], json.loads(sys.argv[2])
data = open(path, "rb").read()
t0, c0 = time.perf_counter(), time.process_time()
book = formualizer.load_workbook_bytes(data)
book.evaluate_all()
opened = (time.perf_counter() - t0, time.process_time() - c0)
rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
edits = []
for sheet, row, col, value in plan["peer_edits"]:
    t0, c0 = time.perf_counter(), time.process_time()
    book.set_value(sheet, row, col, value)
    book.evaluate_all()
    edits.append((time.perf_counter() - t0, time.process_time() - c0, 0))
values = [book.get_value(sheet, row, col) for sheet, row, col in plan["peer_reads"]]
errors = {"Na": "#N/A", "Div": "#DIV/0!", "Value": "#VALUE!", "Ref": "#REF!", "Name": "#NAME?", "Num": "#NUM!"}
def plain(v):
    if isinstance(v, dict) and v.get("type") == "Error":
        return errors.get(v.get("kind"), str(v))
    return v if isinstance(v, (int, float, str, bool)) or v is None else str(v)
values = [plain(v) for v in values]
print(json.dumps({"open": opened, "rss": rss, "edits": edits, "values": values}))
"""


def write_mix_b(path, cells):
    """mixB of about `cells` cells (seven a row); the plan of its edits and reads."""
    rows = max(cells // 7, 20)
    last = rows + 1
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    ws = wb.add_worksheet("Sheet1")
    for col, head in enumerate(["key", "amount", "category", "matched", "capped", "total", "shown"]):
        ws.write_string(0, col, head)
    for r in range(2, last + 1):
        ws.write_number(r - 1, 0, r - 1)
        ws.write_number(r - 1, 1, (r * 37) % 1000 * 0.25)
        ws.write_string(r - 1, 2, f"c{r % CATEGORIES}")
        ws.write_formula(r - 1, 3, f"=INDEX($B$2:$B${last},MATCH(MOD(A{r}*7,{rows})+1,$A$2:$A${last},0))", None, 0)
        ws.write_formula(r - 1, 4, f'=SUMIFS(Cats!$B$2:$B${CATEGORIES + 1},Cats!$A$2:$A${CATEGORIES + 1},C{r},'
                                   f'Cats!$C$2:$C${CATEGORIES + 1},"<="&B{r})', None, 0)
        ws.write_formula(r - 1, 5, f"=ROUND(D{r}*1.0725+E{r}/3,2)", None, 0)
        ws.write_formula(r - 1, 6, f'=TEXT(F{r},"#,##0.00")', None, 0)
    cats = wb.add_worksheet("Cats")
    for col, head in enumerate(["category", "value", "ceiling"]):
        cats.write_string(0, col, head)
    for k in range(CATEGORIES):
        cats.write_string(k + 1, 0, f"c{k}")
        cats.write_number(k + 1, 1, k * 3 + 1)
        cats.write_number(k + 1, 2, (k * 41) % 250)
    wb.close()
    return rows * 4, amount_plan(rows, "DEFG")


def write_mix_b_ceilings(path, cells):
    """mixB with its edits made to the ceilings of the 50-row table that every SUMIFS compares its amount with."""
    formulas, plan = write_mix_b(path, cells)
    ceilings = [(5 + 9 * k, 60.0 + 35 * k) for k in range(5)]
    plan["edits"] = [("Cats", f"C{r}", v) for r, v in ceilings]
    plan["peer_edits"] = [("Cats", r, 3, v) for r, v in ceilings]
    return formulas, plan


def write_mix_a(path, cells):
    formulas, _ = formula_mix_peer.write_mix(path, cells)
    return formulas, amount_plan(formulas // 4, "CDEF")


def amount_plan(rows, formula_columns):
    """Five amounts edited in rows spread over the sheet, and the formulas near them read back."""
    picked = [2 + (rows * k) // 5 + 3 for k in range(5)]
    edits = [("Sheet1", f"B{r}", 100.5 + k) for k, r in enumerate(picked)]
    peer_edits = [("Sheet1", r, 2, 100.5 + k) for k, r in enumerate(picked)]
    reads = []
    peer_reads = []
    for r in picked + [2, rows + 1]:
        for near in (r - 1, r, r + 1):
            if not 2 <= near <= rows + 1:
                continue
            for letter in formula_columns:
                reads.append(("Sheet1", f"{letter}{near}"))
                peer_reads.append(("Sheet1", near, ord(letter) - 64))
    return {"edits": edits, "peer_edits": peer_edits, "reads": reads, "peer_reads": peer_reads}


def write_loans(path, loans, outside=()):
    """`loans` loans a row: principal, spread, a rate over the base rate, a PMT and MONTHS running balances; the
    balances of the months in `outside` call a function outside the library."""
    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    rates = wb.add_worksheet("Rates")
    rates.write_string(0, 0, "Base")
    rates.write_number(0, 1, 0.04)
    ws = wb.add_worksheet("Loans")
    for col, head in enumerate(["loan", "principal", "spread", "rate", "payment"]):
        ws.write_string(0, col, head)
    for loan in range(loans):
        r = loan + 2
        ws.write_number(r - 1, 0, loan + 1)
        ws.write_number(r - 1, 1, 10000 + 250 * (loan % 40))
        ws.write_number(r - 1, 2, 0.005 * (loan % 7))
        ws.write_formula(r - 1, 3, f"=Rates!$B$1+C{r}", None, 0)
        ws.write_formula(r - 1, 4, f"=PMT(D{r}/12,{MONTHS},-B{r})", None, 0)
        for m in range(MONTHS):
            before = "B" if m == 0 else column_name(6 + m - 1)
            call = "ACCRUEDBALANCE({b},$D{r},$E{r})" if m in outside else "{b}*(1+$D{r}/12)-$E{r}"
            # A stored result for the calls to keep, as a spreadsheet that computed them saved it.
            stored = 10000 - 400 * m if m in outside else 0
            ws.write_formula(r - 1, 5 + m, "=" + call.format(b=f"{before}{r}", r=r), None, stored)
    wb.close()
    rates_edits = [0.05, 0.045, 0.055, 0.0475, 0.0525]
    reads = []
    peer_reads = []
    for r in (2, 3, loans // 2, loans + 1):
        for col in (4, 5) if outside else (4, 5, 6, 5 + MONTHS):
            reads.append(("Loans", f"{column_name(col)}{r}"))
            peer_reads.append(("Loans", r, col))
    return loans * (MONTHS + 2), {"edits": [("Rates", "B1", v) for v in rates_edits],
                                  "peer_edits": [("Rates", 1, 2, v) for v in rates_edits],
                                  "reads": reads, "peer_reads": peer_reads, "recalculate": True}


def write_outside_loans(path, loans):
    """The loans with half their running balances (the even months and the last) calling a function outside the
    library: 5,770 loans make 150,020 formulas, 75,010 of them such calls."""
    return write_loans(path, loans, outside={m for m in range(MONTHS) if m % 2 == 0 or m == MONTHS - 1})


WRITERS = {"mixA": write_mix_a, "mixB": write_mix_b, "mixBc": write_mix_b_ceilings, "loans": write_loans,
           "loansx": write_outside_loans}


def best_edit(results, first):
    """The best first edit, or the best of the second to fifth, over every run: (wall, cpu)."""
    edits = [e for r in results for e in (r["edits"][:1] if first else r["edits"][1:])]
    return min(e[0] for e in edits), min(e[1] for e in edits)


def edit_columns(results, peer, peer_edit):
    """Our best edit (wall and CPU, ms) and its ratios to the peer's, whether the values agree, and how many cells
    were limited: the tail of a report line."""
    edit = best_edit(results, False)
    agree = formula_mix_peer.same(results[0]["values"], peer[0]["values"])
    text = (f"{edit[0] * 1e3:>10.2f}{edit[1] * 1e3:>9.2f}"
            f"{peer_edit[0] / edit[0]:>7.2f}{peer_edit[1] / edit[1]:>7.2f}  {'agree' if agree else 'DIFFER'}")
    limited = max(r["limited"] for r in results)
    return text + (f"  limited {limited}" if limited else "")


def compare_edits(books, writers, runs, counts, width=14):
    """Each book ("kind-size", the writer of `writers` for that kind given the size) opened and edited by both
    engines in alternating fresh processes, one line per engine and thread count (see the module's doc)."""
    folder = scratch_folder()
    print(f"{'book':<{width}}{'formulas':>9}  {'engine':<12}{'open s':>8}{'cpu':>7}{'MB':>6}{'ratio':>7}{'mem':>6}"
          f"{'1st ms':>9}{'edit ms':>9}{'cpu':>8}{'ratio':>7}{'cpu r':>7}  values", flush=True)
    for book in books:
        kind, size = book.rsplit("-", 1)
        path = folder / f"{book}.xlsx"
        formulas, plan = writers[kind](path, int(size))
        ours = {t: [] for t in counts}
        peer = []
        for _ in range(runs):
            for t in counts:
                env = {k: v for k, v in os.environ.items() if k != "CINDERMANTLE_THREADS"}
                if t != "0":
                    env["CINDERMANTLE_THREADS"] = t
                ours[t].append(formula_mix_peer.run(OURS, path, plan, env))
            peer.append(formula_mix_peer.run(PEER, path, plan))

        def line(name, results, against=None):
            opened = min(results, key=lambda r: r["open"][0])
            cpu = min(r["open"][1] for r in results)
            first = best_edit(results, True)
            edit = best_edit(results, False)
            text = (f"{book:<{width}}{formulas:>9,}  {name:<12}{opened['open'][0]:>8.3f}{cpu:>7.2f}"
                    f"{opened['rss'] / 1024:>6.0f}")
            if against is None:
                return text + f"{'':>13}{first[0] * 1e3:>9.2f}{edit[0] * 1e3:>9.2f}{edit[1] * 1e3:>8.2f}"
            peer_open = min(r["open"][0] for r in against)
            peer_rss = min(r["rss"] for r in against)
            peer_edit = best_edit(against, False)
            agree = formula_mix_peer.same(results[0]["values"], against[0]["values"])
            text += (f"{peer_open / opened['open'][0]:>7.2f}{peer_rss / opened['rss']:>6.2f}"
                     f"{first[0] * 1e3:>9.2f}{edit[0] * 1e3:>9.2f}{edit[1] * 1e3:>8.2f}"
                     f"{peer_edit[0] / edit[0]:>7.2f}{peer_edit[1] / max(edit[1], 1e-6):>7.2f}"
                     f"  {'agree' if agree else 'DIFFER'}")
            # The calling thread's CPU alone: what other processes' load on the machine moves least.
            caller = min(e[3] for r in results for e in r["edits"][1:] if len(e) > 3)
            text += f"  caller cpu {caller * 1e3:.2f} ms"
            limited = max(r["limited"] for r in results)
            if limited:
                text += f"  limited {limited}"
            return text

        print(line("formualizer", peer), flush=True)
        for t in counts:
            print(line(f"ours, {t if t != '0' else 'all'} thr", ours[t], peer), flush=True)
        for t in counts:
            wholes = [r["recalculate"] for r in ours[t] if r.get("recalculate")]
            if wholes:
                edit = best_edit(ours[t], False)
                whole = min(w[0] for w in wholes)
                print(f"{book:<{width}}{'':>9}  {'ours, ' + (t if t != '0' else 'all') + ' thr':<12}"
                      f"  an edit reaching every formula {edit[0] * 1e3:.2f} ms, recalculate() {whole * 1e3:.2f} ms,"
                      f" edit/recalculate {edit[0] / whole:.2f}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--books", default="mixA-100000,mixA-1000000,mixB-100000,mixB-1000000,loans-2000")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--threads", default="1,0", help="our thread counts, comma separated (0: every core)")
    args = parser.parse_args()
    compare_edits(args.books.split(","), WRITERS, args.runs, [t for t in args.threads.split(",") if t])


if __name__ == "__main__":
    main()
