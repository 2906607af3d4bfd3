"""A big sheet's rows read in blocks on several threads: every workbook opens, exports and saves after an edit as it
does on one thread, and fails with the same error, over generated sheets and the shared corpus."""

import io
import json
import zipfile
from pathlib import Path

import pytest

from cindermantle_xlsx import Workbook
from tiny_package import package, worksheet

CORPUS = Path(__file__).resolve().parents[2].parent / "shared" / "corpus"
EXPORT = json.dumps({"includeHiddenSheets": True, "includeHiddenRows": True, "includeHiddenColumns": True,
                     "includeHiddenNames": True, "maxCells": 1000000})


def opened(data, threads, monkeypatch):
    """What opening `data` on `threads` threads gives: the error, or every cell's value, formula, text and format."""
    monkeypatch.setenv("CINDERMANTLE_THREADS", str(threads))
    try:
        book = Workbook.open(data)
    except Exception as error:  # noqa: BLE001 - the refusal itself is compared
        return ("refused", type(error).__name__, str(error)), None
    export = json.loads(book.export_structured_json(EXPORT))
    export.pop("version")  # new for every session
    return ("opened", export), book


def saved_parts(book):
    """The parts of the package a save writes after one edit, by name."""
    book.set(0, "ZZ1", "=A1*3")
    with zipfile.ZipFile(io.BytesIO(book.save())) as archive:
        return {name: archive.read(name) for name in archive.namelist()}


def rows(first, count):
    """Rows of every common cell shape, with a shared formula whose master sits in row 1 and rows without an index."""
    out = []
    for row in range(first, first + count):
        shared = ('<f t="shared" ref="D1:D100000" si="0">A1*2+B1</f>' if row == 1 else '<f t="shared" si="0"/>')
        cells = (f'<c r="A{row}"><v>{row}.5</v></c><c r="B{row}" t="s"><v>{row % 3}</v></c>'
                 f'<c r="C{row}" t="inlineStr"><is><t>text {row % 97}</t></is></c>'
                 f'<c r="D{row}">{shared}<v>0</v></c><c r="E{row}" s="0"/><c r="F{row}"><f>A{row}+1</f></c>'
                 f'<c r="G{row}" t="b"><v>1</v></c><c t="str"><v>no ref {row}</v></c>')
        head = f'<row r="{row}" ht="15.5">' if row % 50 else "<row>"
        out.append(head + cells + "</row>")
    return "".join(out)


BIG = 28000  # rows: about 9 MB of part, over the 8 MB from which a sheet's rows are read in blocks


def big_workbook(tail=""):
    return package(worksheet(rows(1, BIG) + tail), shared_strings=["zero", "one", "two"])


CASES = {
    "plain": "",
    "late bad number": f'<row r="{BIG + 5}"><c r="A{BIG + 5}"><v>abc</v></c></row>',
    "second master far below": f'<row r="{BIG + 5}"><c r="D{BIG + 5}"><f t="shared" ref="D{BIG + 5}" si="0">1</f>'
                               "</c></row>",
    "dependent without master": f'<row r="{BIG + 5}"><c r="H{BIG + 5}"><f t="shared" si="7"/></c></row>',
    "comment that looks like rows": '<!-- </row><row r="3"><c r="A3"><v>9</v></c></row></sheetData> -->'
                                    f'<row r="{BIG + 1}"><c r="A{BIG + 1}"><v>1</v></c></row>',
    "overridden shared formula": f'<row r="{BIG + 1}"><c r="D4"><f>7</f><v>7</v></c></row>',
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_a_big_sheet_opens_as_on_one_thread(case, monkeypatch):
    data = big_workbook(CASES[case])
    one, one_book = opened(data, 1, monkeypatch)
    many, many_book = opened(data, 4, monkeypatch)
    assert one == many
    if case in ("plain", "comment that looks like rows", "overridden shared formula"):
        assert one[0] == "opened"
        assert saved_parts(one_book) == saved_parts(many_book)
    else:
        assert one[0] == "refused"


def corpus_sample():
    if not CORPUS.is_dir():
        return []
    files = sorted(CORPUS.rglob("*.xlsx"))
    # Every tenth file, and every file with a worksheet part big enough for blocks.
    chosen = set(files[::10])
    for path in files:
        try:
            with zipfile.ZipFile(path) as archive:
                if any(info.filename.startswith("xl/worksheets/") and info.file_size >= 1 << 20
                       for info in archive.infolist()):
                    chosen.add(path)
        except (zipfile.BadZipFile, OSError):
            continue
    return sorted(chosen)


@pytest.mark.skipif(not CORPUS.is_dir(), reason=f"no corpus at {CORPUS}")
def test_corpus_workbooks_open_as_on_one_thread(monkeypatch):
    files = corpus_sample()
    assert files
    for path in files:
        data = path.read_bytes()
        one, _ = opened(data, 1, monkeypatch)
        many, _ = opened(data, 4, monkeypatch)
        assert one == many, path.name
