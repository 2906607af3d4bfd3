"""A workbook opened from a bytes object keeps that object, not a copy of its bytes: the object lives as long as the
workbook does, whatever the caller does with its own reference, on whichever thread the workbook goes, and is let go
when the workbook goes or the open fails. What such a workbook saves is what a workbook opened from a file (which
keeps its own copy) saves, over a sample of the corpus and a sheet large enough to be read through a window."""

import gc
import hashlib
import io
import sys
import threading
import warnings
from pathlib import Path

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")
xlsxwriter = pytest.importorskip("xlsxwriter")

CORPUS = Path("/work/shared/corpus")


def corpus_sample(step=40):
    files = sorted(CORPUS.rglob("*.xlsx")) if CORPUS.exists() else []
    return files[::step]


def big_sheet(path):
    """A sheet part over a megabyte: the archive leaves it sealed and the saves read it from the kept bytes."""
    book = xlsxwriter.Workbook(str(path))
    sheet = book.add_worksheet("Data")
    for row in range(1, 30001):
        sheet.write_number(row - 1, 0, row)
        sheet.write_string(row - 1, 1, f"item {row % 97}")
        sheet.write_formula(row - 1, 2, f"=A{row}*2+1", None, row * 2 + 1)
    book.close()
    return path


def fresh(raw):
    return bytes(bytearray(raw))


def outcome(call):
    try:
        return ("ok", call())
    except Exception as error:  # the two sessions must fail alike
        return (type(error).__name__, str(error))


OPENERS = {
    "open": lambda data: cx.Workbook.open(data),
    "open_recalculated": lambda data: cx.Workbook.open_recalculated(data, now_serial=45000.0),
    "open_collaborative": lambda data: cx.Workbook.open_collaborative(data, client_id=7),
}


PEER_READ = set()


def read_by_peer(saved):
    """openpyxl reads the saved bytes; the openers save the same bytes for most files, read once each."""
    digest = hashlib.sha256(saved).digest()
    if digest in PEER_READ:
        return
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        openpyxl.load_workbook(io.BytesIO(saved))
    PEER_READ.add(digest)


@pytest.fixture(scope="module")
def big_path(tmp_path_factory):
    # Written once for the module: every test only reads it.
    return big_sheet(tmp_path_factory.mktemp("kept") / "big.xlsx")


@pytest.mark.parametrize("opener", sorted(OPENERS))
def test_workbook_keeps_the_bytes_object_and_saves_what_a_copy_saves(big_path, opener):
    open_bytes = OPENERS[opener]
    opened = 0
    for path in [big_path] + corpus_sample():
        raw = path.read_bytes()
        data = fresh(raw)
        alias = data
        before = sys.getrefcount(alias)
        try:
            book = open_bytes(data)
        except Exception:
            # A failed open lets the object go again.
            gc.collect()
            assert sys.getrefcount(alias) == before, path.name
            continue
        opened += 1
        assert sys.getrefcount(alias) == before + 1, path.name
        # The caller's own references go; the workbook still reads the bytes.
        del data, alias
        gc.collect()
        saved = outcome(book.save)
        if opener == "open":
            twin = cx.Workbook.open_path(path)
            assert saved == outcome(twin.save), path.name
        if saved[0] == "ok":
            reopened = cx.Workbook.open(saved[1])
            assert reopened.sheet_names == book.sheet_names, path.name
            read_by_peer(saved[1])
        del book
    assert opened > 0


def test_the_bytes_object_is_let_go_wherever_the_workbook_goes(big_path):
    raw = big_path.read_bytes()
    for opener in sorted(OPENERS):
        data = fresh(raw)
        before = sys.getrefcount(data)
        books = [OPENERS[opener](data) for _ in range(3)]
        assert sys.getrefcount(data) == before + 3, opener
        # One goes on another thread, one after the caller saved it, one here.
        worker = threading.Thread(target=books.pop)
        worker.start()
        worker.join()
        assert sys.getrefcount(data) == before + 2, opener
        assert books[0].save() == books[1].save(), opener
        books.clear()
        gc.collect()
        assert sys.getrefcount(data) == before, opener


REFUSALS = {
    "not a package": "bad zip: no end of central directory record; the data is plain text",
    "truncated": "bad zip: no end of central directory record; the data begins as a ZIP package but its end is "
                 "missing",
    "no workbook part": "missing part: xl/workbook.xml",
}


@pytest.mark.parametrize("damage", list(REFUSALS))
def test_a_refused_open_lets_the_bytes_object_go(big_path, damage):
    raw = big_path.read_bytes()
    if damage == "not a package":
        data = fresh(b"plain text, no archive" * 100)
    elif damage == "truncated":
        data = fresh(raw[: len(raw) // 2])
    else:
        import zipfile

        out = io.BytesIO()
        with zipfile.ZipFile(io.BytesIO(raw)) as source, zipfile.ZipFile(out, "w") as archive:
            for info in source.infolist():
                if info.filename != "xl/workbook.xml":
                    archive.writestr(info.filename, source.read(info.filename))
        data = fresh(out.getvalue())
    before = sys.getrefcount(data)
    for opener in sorted(OPENERS):
        with pytest.raises(cx.ParseError) as refused:
            OPENERS[opener](data)
        assert str(refused.value).startswith(REFUSALS[damage]), opener
        del refused  # its traceback holds the opener's frame, and so the bytes
        gc.collect()
        assert sys.getrefcount(data) == before, opener
