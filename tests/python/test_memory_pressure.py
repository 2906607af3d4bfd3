"""Memory running out under an address-space limit. Each case runs in a child process that opens its workbook
freely, then lowers its own soft RLIMIT_AS to a point measured from its own size (where the limit starts to bite
moves with the environment) and calls the workbook: every call either succeeds or raises MemoryError, the
interpreter survives, and once the limit is lifted again the same workbook answers as one that never ran short."""

import functools
import io
import json
import os
import subprocess
import sys
import textwrap
import zipfile

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
xlsxwriter = pytest.importorskip("xlsxwriter")
openpyxl = pytest.importorskip("openpyxl")

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs RLIMIT_AS and /proc")

MIB = 1 << 20

# Helpers of every child: its address-space size, and a soft limit it may lift again.
PRELUDE = textwrap.dedent(
    """
    import ctypes, json, resource, sys
    import cindermantle_xlsx as cx

    def vm(field="VmSize"):
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024

    def limit_to(size):
        resource.setrlimit(resource.RLIMIT_AS, (size, resource.getrlimit(resource.RLIMIT_AS)[1]))

    def unlimit():
        hard = resource.getrlimit(resource.RLIMIT_AS)[1]
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))

    def give_back_free_memory():
        # Free space left at the top of the heap would serve a call without growing the address space, and no
        # limit could bite; how much is left there depends on what ran before.
        ctypes.CDLL(None).malloc_trim(0)

    def fill_free_heap(block=32 << 10):
        # Free space inside the heap serves a call without growing the address space; taken up in blocks
        # smaller than any large allocation, it leaves each of those to grow it, where a limit bites.
        malloc = ctypes.CDLL(None).malloc
        malloc.restype = ctypes.c_void_p
        start = vm()
        while vm() <= start:
            malloc(block)
        give_back_free_memory()
    def attempt(call):
        try:
            call()
            return "ok"
        except MemoryError:
            return "MemoryError"
    """
)


def run_child(body, *args, timeout=300, env=None):
    run = subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(body), *map(str, args)],
        capture_output=True,
        timeout=timeout,
        env=None if env is None else {**os.environ, **env},
    )
    assert run.returncode == 0, f"child ended with {run.returncode}: {run.stderr.decode(errors='replace')[-2000:]}"
    return json.loads(run.stdout.decode().strip().splitlines()[-1])


def media_book(path, entry="xl/media/blob{index}.bin"):
    """A small workbook whose package holds five 100 MiB entries of zeros (about 500 KiB deflated), media unless
    `entry` names them otherwise."""
    path.write_bytes(media_package(entry))
    return path


@functools.cache
def media_package(entry):
    # Deflating 500 MiB costs seconds: each kind of package is made once per process and only read after.
    buf = io.BytesIO()
    book = xlsxwriter.Workbook(buf)
    sheet = book.add_worksheet("Data")
    sheet.write_number("A1", 1)
    sheet.write_formula("A2", "=A1+1", None, 2)
    book.close()
    source = zipfile.ZipFile(io.BytesIO(buf.getvalue()))
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        for info in source.infolist():
            archive.writestr(info, source.read(info.filename))
        zeros = bytes(100 * MIB)
        for index in range(5):
            archive.writestr(entry.format(index=index), zeros)
    return out.getvalue()


MEDIA_CHILD = """
    data = open(sys.argv[1], "rb").read()
    headroom = int(sys.argv[2])
    calls = {
        "save": lambda wb: wb.save(),
        "export_structured_json": lambda wb: wb.export_structured_json("{}"),
        "export_markdown_json": lambda wb: wb.export_markdown_json("{}", "{}"),
        "set": lambda wb: wb.set(0, "A1", "5"),
        "state_as_update": lambda wb: wb.state_as_update(),
        "state_vector": lambda wb: wb.state_vector(),
        "client_id": lambda wb: wb.client_id,
    }
    outcomes = {}
    for name, call in calls.items():
        wb = cx.Workbook.open(data)
        limit_to(vm() + headroom)
        outcomes[name] = attempt(lambda: call(wb))
        unlimit()
        call(wb)
        wb.set(0, "A1", "7")
        assert wb.value(0, "A2") == 8, name
        saved = wb.save()
        assert cx.Workbook.open(saved).value(0, "A1") == 7, name
    print(json.dumps(outcomes))
"""


@pytest.mark.parametrize("headroom", [0, 64 * MIB, 256 * MIB], ids=["no-headroom", "64MiB", "256MiB"])
def test_reading_a_big_package_again_raises_memory_error(tmp_path, headroom):
    # Saving, exporting and the first document of a session read the package again; with 500 MiB of media
    # that needs more than the limit leaves.
    path = media_book(tmp_path / "media.xlsx")
    outcomes = run_child(MEDIA_CHILD, path, headroom)
    assert set(outcomes.values()) <= {"ok", "MemoryError"}
    if headroom == 0:
        assert "MemoryError" in outcomes.values(), outcomes


def cells_book(path, rows):
    """One sheet of `rows` rows of a number, a shared text and a formula, written as XML directly."""
    ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
    rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
    pkg = "http://schemas.openxmlformats.org/package/2006/relationships"
    body = "".join(
        f'<row r="{r}"><c r="A{r}"><v>{r}</v></c><c r="B{r}" t="s"><v>{r % 50}</v></c>'
        f"<c r=\"C{r}\"><f>A{r}*2</f><v>{2 * r}</v></c></row>"
        for r in range(1, rows + 1)
    )
    parts = {
        "[Content_Types].xml": '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/>'
        '<Override PartName="/xl/workbook.xml" '
        'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/></Types>',
        "_rels/.rels": f'<Relationships xmlns="{pkg}"><Relationship Id="rId1" Type="{rel}/officeDocument" '
        'Target="xl/workbook.xml"/></Relationships>',
        "xl/workbook.xml": f'<workbook xmlns="{ns}" xmlns:r="{rel}"><sheets>'
        '<sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>',
        "xl/_rels/workbook.xml.rels": f'<Relationships xmlns="{pkg}"><Relationship Id="rId1" '
        f'Type="{rel}/worksheet" Target="worksheets/sheet1.xml"/></Relationships>',
        "xl/sharedStrings.xml": f'<sst xmlns="{ns}">' + "".join(f"<si><t>text {i}</t></si>" for i in range(50))
        + "</sst>",
        "xl/worksheets/sheet1.xml": f'<worksheet xmlns="{ns}"><sheetData>{body}</sheetData></worksheet>',
    }
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, text in parts.items():
            archive.writestr(name, text)
    return path


# The sweeps run the engine on one thread: once helper threads have worked (an open of this size splits its steps
# among them), each keeps a heap whose reserved address space serves a later call without growing the process, and
# no limit could bite where the sweep aims it.
ONE_THREAD = {"CINDERMANTLE_THREADS": "1"}


def sweep_limits(sizes, steps=12):
    """Limits from the opened size up to the call's peak, the opened size first, then a finer sweep over the
    first step (where an edit has reached the model but not yet its results)."""
    low, high = sizes["opened"], max(sizes["peak"], sizes["opened"] + 16 * MIB)
    limits = [low + (high - low) * k // steps for k in range(steps + 1)]
    return limits + [low + (high - low) * k // steps**2 for k in range(1, steps)]


CALIBRATE_CHILD = """
    wb = cx.Workbook.open(open(sys.argv[1], "rb").read())
    give_back_free_memory()
    opened, opened_peak = vm(), vm("VmPeak")
    wb.set(0, "A1", "5")
    print(json.dumps({"opened": opened, "peak": max(vm("VmPeak"), opened_peak)}))
"""

SWEEP_CHILD = """
    wb = cx.Workbook.open(open(sys.argv[1], "rb").read())
    give_back_free_memory()
    limit_to(int(sys.argv[2]))
    outcome = attempt(lambda: wb.set(0, "A1", "5"))
    unlimit()
    # Whatever the failed edit reached, the first call after it (a read, a save or the edit again) finds
    # results that follow from their inputs.
    first = sys.argv[3]
    if first == "value":
        assert wb.value(0, "C1") == 2 * wb.value(0, "A1"), (outcome, wb.value(0, "A1"), wb.value(0, "C1"))
    elif first == "save":
        saved = cx.Workbook.open(wb.save())
        assert saved.value(0, "C1") == 2 * saved.value(0, "A1"), outcome
    if outcome == "MemoryError":
        wb.set(0, "A1", "5")
    assert wb.value(0, "A1") == 5 and wb.value(0, "C1") == 10, (outcome, first, wb.value(0, "C1"))
    state = wb.state_as_update()
    replica = cx.Workbook.open_collaborative(open(sys.argv[1], "rb").read(), client_id=7)
    replica.apply_update(state)
    assert replica.value(0, "A1") == 5
    assert cx.Workbook.open(wb.save()).value(0, "A1") == 5
    print(json.dumps(outcome))
"""


def test_the_first_edit_unwinds_wherever_memory_runs_out(tmp_path):
    # The first edit builds the workbook's document (reading the package again, the authored base, hydration):
    # a sweep of limits from the opened size up to the edit's peak makes it run short at many different steps,
    # and a finer one over the first of them, where the edit has reached the model but not yet its results.
    path = cells_book(tmp_path / "cells.xlsx", 30000)
    limits = sweep_limits(run_child(CALIBRATE_CHILD, path, env=ONE_THREAD))
    firsts = ["value", "save", "set"]
    outcomes = [run_child(SWEEP_CHILD, path, limit, firsts[k % 3], env=ONE_THREAD) for k, limit in enumerate(limits)]
    assert set(outcomes) <= {"ok", "MemoryError"}
    assert outcomes[0] == "MemoryError", outcomes


# Both remote children: a peer's one-cell edit, as the update this replica is given.
REMOTE_SETUP = """
    data = open(sys.argv[1], "rb").read()
    peer = cx.Workbook.open_collaborative(data, client_id=2)
    peer.set(0, "A1", "5")
    wb = cx.Workbook.open_collaborative(data, client_id=1)
    update = peer.diff(wb.state_vector())
    give_back_free_memory()
    fill_free_heap()
"""

REMOTE_CALIBRATE_CHILD = REMOTE_SETUP + """
    opened, opened_peak = vm(), vm("VmPeak")
    wb.apply_update(update)
    print(json.dumps({"opened": opened, "peak": max(vm("VmPeak"), opened_peak)}))
"""

REMOTE_SWEEP_CHILD = REMOTE_SETUP + """
    answer = [None]
    def call():
        answer[0] = wb.apply_update(update)
    limit_to(int(sys.argv[2]))
    outcome = attempt(call)
    unlimit()
    # An update whose step stood before its recalculation ended answers applied and lists nothing.
    if outcome == "ok" and answer[0].applied and not answer[0].changed:
        outcome = "stood"
    assert wb.value(0, "C1") == 2 * wb.value(0, "A1"), (outcome, wb.value(0, "A1"), wb.value(0, "C1"))
    if outcome == "MemoryError":
        assert wb.value(0, "A1") != 5, "an update that raised stayed"
        wb.apply_update(update)
    assert wb.value(0, "A1") == 5 and wb.value(0, "C1") == 10, outcome
    assert wb.state_vector() == peer.state_vector()
    print(json.dumps(outcome))
"""


def test_a_peer_update_unwinds_wherever_memory_runs_out(tmp_path):
    # A peer's edit that runs short before it reached the document raises and changed nothing; one that runs
    # short after it reached the document and the model answers applied, its results owed: the next call finds
    # them following from their inputs.
    path = cells_book(tmp_path / "cells.xlsx", 30000)
    limits = sweep_limits(run_child(REMOTE_CALIBRATE_CHILD, path, env=ONE_THREAD))
    outcomes = [run_child(REMOTE_SWEEP_CHILD, path, limit, env=ONE_THREAD) for limit in limits]
    assert set(outcomes) <= {"ok", "stood", "MemoryError"}
    assert "stood" in outcomes, outcomes


def mixed_book(path):
    """Two sheets of numbers, shared texts and formulas, a sum across them and a line chart: reading it starts
    helper threads, and the calls below use every thread-local cache (number formats, inflation, evaluation)."""
    book = xlsxwriter.Workbook(str(path))
    data, other = book.add_worksheet("Data"), book.add_worksheet("Other")
    for row in range(2000):
        data.write_number(row, 0, row)
        data.write_string(row, 1, f"text {row % 97}")
        data.write_formula(row, 2, f"=A{row + 1}*2", None, 2 * row)
    other.write_formula(0, 0, "=SUM(Data!A1:A2000)", None, 1999000)
    other.write_formula(1, 0, '=TEXT(A1,"#,##0.00")', None, "1,999,000.00")
    chart = book.add_chart({"type": "line"})
    chart.add_series({"values": "=Data!$A$1:$A$50"})
    data.insert_chart("E2", chart)
    book.close()
    return path


THREAD_STORAGE_CHILD = """
    import threading
    data = open(sys.argv[1], "rb").read()
    name, fresh_thread = sys.argv[2], sys.argv[3] == "thread"
    version = lambda wb: json.loads(wb.find_text_json(json.dumps({"text": "?"})))["version"]
    edit = lambda wb: json.dumps({"expectVersion": version(wb), "steps": [
        {"op": "setCellInputs", "target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": "A1"}},
         "inputs": [["4"]]}]})
    calls = {
        "open": lambda wb: cx.Workbook.open(data),
        "open_recalculated": lambda wb: cx.Workbook.open_recalculated(data),
        "open_collaborative": lambda wb: cx.Workbook.open_collaborative(data),
        "set_style": lambda wb: wb.set_style(0, "A1:B2", bold=True),
        "set_number_format": lambda wb: wb.set_number_format(0, "A1", "0.00"),
        "export_structured_json": lambda wb: cx.export_xlsx_structured_json(data, "{}"),
        "export_markdown_json": lambda wb: cx.export_xlsx_markdown_json(data, "{}", "{}"),
        "apply_edits_json": lambda wb: wb.apply_edits_json(edit(wb)),
        "undo": lambda wb: wb.undo(),
    }
    outcomes = []
    for headroom in range(0, (1 << 20) + 1, 16 << 10):
        wb = cx.Workbook.open(data)
        wb.set(0, "A3", "9")
        give_back_free_memory()
        def call():
            limit_to(vm() + headroom)
            outcomes.append(attempt(lambda: calls[name](wb)))
            unlimit()
        if fresh_thread:
            # A thread that never called the module: nothing of it was claimed before memory ran short.
            runner = threading.Thread(target=call)
            runner.start()
            runner.join()
        else:
            call()
        calls[name](wb)
        wb.set(0, "A1", "7")
        total = sum(range(2000)) + 7 + wb.value(0, "A3") - 2
        assert wb.value(0, "C1") == 14 and wb.value(1, "A1") == total, name
    print(json.dumps(outcomes))
"""

THREAD_STORAGE_CALLS = ["open", "open_recalculated", "open_collaborative", "set_style", "set_number_format",
                        "export_structured_json", "export_markdown_json", "apply_edits_json", "undo"]


@pytest.fixture(scope="module")
def mixed_path(tmp_path_factory):
    return mixed_book(tmp_path_factory.mktemp("mixed") / "mixed.xlsx")


@pytest.mark.parametrize("thread", ["main", "thread"])
@pytest.mark.parametrize("name", THREAD_STORAGE_CALLS)
def test_little_memory_left_is_a_memory_error_never_an_abort(mixed_path, name, thread):
    # The loader allocates a thread's thread-local blocks on first use and ends the process when it cannot;
    # every call claims them before its work, and the helper threads of a read before theirs.
    outcomes = run_child(THREAD_STORAGE_CHILD, mixed_path, name, thread)
    assert set(outcomes) <= {"ok", "MemoryError"}, outcomes
    # Reading the package needs far more than a mebibyte; an edit of a few cells may fit in what is left.
    if name.startswith(("open", "export")):
        assert "MemoryError" in outcomes, outcomes
