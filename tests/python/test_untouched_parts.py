"""A save copies what it did not change. After a one-cell edit every part but the edited worksheet is the source's
byte for byte (parts stored in UTF-16 or a single-byte encoding too), and so are the relationships parts,
"[Content_Types].xml" and the workbook part while none of their entries changes; the calculation chain the edit
retires goes with its entries (so does a shared-strings part without a string), and the package's folder entries
keep their places."""

import io
import pathlib
import re
import zipfile

import pytest
from corpus_refusals import refused_for_cause

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")

ROOT = pathlib.Path(__file__).resolve().parents[2]
CORPUS = ROOT.parent / "shared" / "corpus"
RETIRING_PARTS = ("[Content_Types].xml", "xl/_rels/workbook.xml.rels")


def entries(data):
    """The archive's entries in order (folders included) and each file's bytes."""
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        names = [info.filename for info in archive.infolist()]
        return names, {name: archive.read(name) for name in names if not name.endswith("/")}


def listed(xml):
    """A relationships or content-types part's entries in order, each its element and attributes."""
    return [(m.group(1), dict(re.findall(rb'(\w+)="([^"]*)"', m.group(2))))
            for m in re.finditer(rb"<(Relationship|Default|Override)\b([^>]*?)/?>", xml)]


def retired(parts):
    """The parts any edit retires: the calculation chain, and a shared-strings part holding no string."""
    return {name for name, part in parts.items()
            if "calcchain" in name.lower()
            or (name.lower().endswith("sharedstrings.xml") and not re.search(rb"<(\w+:)?si\b", part))}


def names_retired(entry, gone):
    _, attributes = entry
    target = attributes.get(b"Target", b"") + attributes.get(b"PartName", b"")
    return target.rsplit(b"/", 1)[-1] in {name.rsplit("/", 1)[-1].encode() for name in gone}


def rewritten_entries(source, gone, content_types):
    """What a rewrite of the part holds: the source's entries but those naming a retired part, after the defaults
    for "rels" and "xml" that content types lacking them gain."""
    kept = [entry for entry in listed(source) if not names_retired(entry, gone)]
    extensions = {attributes.get(b"Extension", b"").lower() for element, attributes in kept if element == b"Default"}
    added = [(b"Default", {b"Extension": extension, b"ContentType": kind}) for extension, kind in (
        (b"rels", b"application/vnd.openxmlformats-package.relationships+xml"), (b"xml", b"application/xml"))
        if content_types and extension not in extensions]
    return added + kept


def check_untouched(data, saved, edited_parts):
    """Every part of `data` but `edited_parts` comes back byte for byte; a retired part takes its entries in the
    relationships and content types with it and nothing else; folder entries keep their order."""
    names, before = entries(data)
    saved_names, after = entries(saved)
    # The workbook part changes where its request for a full calculation does: a request its writer made goes
    # once the edit calculated everything, and one is made where a result stays owed.
    asked = re.compile(rb'<calcPr\b[^>]*\bfullCalcOnLoad="(1|true)"')
    workbook = next((name for name in before if name.lower().endswith("workbook.xml")), None)
    if workbook and bool(asked.search(before[workbook])) != bool(asked.search(after.get(workbook, b""))):
        edited_parts = edited_parts | {workbook}
    gone = retired(before)
    assert set(after) == set(before) - gone
    for name, part in before.items():
        if name in edited_parts or name in gone:
            continue
        if name in RETIRING_PARTS and after[name] != part:
            # Rewritten only to drop a retired part's entries, or to give content types the defaults they lack.
            expected = rewritten_entries(part, gone, name == "[Content_Types].xml")
            assert listed(after[name]) == expected and expected != listed(part), name
            continue
        assert after[name] == part, name
    assert [n for n in saved_names if n.endswith("/")] == [n for n in names if n.endswith("/")]
    assert [n for n in saved_names if n in before] == [n for n in names if n in after]


def corpus_files():
    return sorted(CORPUS.rglob("*.xlsx")) if CORPUS.is_dir() else []


@pytest.mark.parametrize("path", corpus_files(), ids=lambda p: f"{p.parent.name}/{p.name}")
def test_a_one_cell_edit_keeps_every_other_part_of_a_corpus_file(path):
    data = path.read_bytes()
    try:
        book = cx.Workbook.open(data)
    except cx.ParseError as refused:
        refused_for_cause(data, refused)
        return
    book.set(book.sheet_names[0], "XFD1048576", "1")
    saved = book.save()
    names, before = entries(data)
    changed = {name for name, part in entries(saved)[1].items() if before.get(name, part) != part}
    edited = {name for name in changed if b"sheetData" in before[name]}
    assert len(edited) <= 1, sorted(edited)
    check_untouched(data, saved, edited)


def spreadsheet_package():
    book = openpyxl.Workbook()
    book.active.title = "S"
    book.active["A1"] = 1
    book.active["B1"] = "=A1*2"
    out = io.BytesIO()
    book.save(out)
    return out.getvalue()


CORE_1252 = ('<?xml version="1.0" encoding="windows-1252" standalone="yes"?>\r\n<cp:coreProperties '
             'xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" '
             'xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:creator>Ren\u00e9e \u2013 caf\u00e9</dc:creator>'
             '</cp:coreProperties>').encode("cp1252")
ITEM_UTF16 = ('\ufeff<?xml version="1.0" encoding="UTF-16"?>\r\n<root xmlns="urn:x">\u00e9t\u00e9</root>'
              .encode("utf-16-le"))
RELS_AS_WRITTEN = (b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\r\n<Relationships '
                   b'xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" '
                   b'Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" '
                   b'Target="xl/workbook.xml" /><Relationship Id="rId2" '
                   b'Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" '
                   b'Target="docProps/core.xml" /></Relationships>')


def repacked(data, replace=None, add=None, folders=()):
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as source, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as target:
        for folder in folders:
            target.writestr(zipfile.ZipInfo(folder), b"")
        for name in source.namelist():
            target.writestr(name, (replace or {}).get(name, source.read(name)))
        for name, part in (add or {}).items():
            target.writestr(name, part)
    return out.getvalue()


# (id, the package, the parts the edit may change besides the worksheet)
CASES = [
    ("a windows-1252 core properties part", lambda d: repacked(d, {"docProps/core.xml": CORE_1252})),
    ("a UTF-16 custom XML part", lambda d: repacked(d, add={"customXml/item1.xml": ITEM_UTF16})),
    ("relationships written with a line break and spaced empty tags",
     lambda d: repacked(d, {"_rels/.rels": RELS_AS_WRITTEN})),
    ("folder entries", lambda d: repacked(d, folders=("xl/", "xl/worksheets/", "docProps/"))),
]


@pytest.mark.parametrize("make", [c[1] for c in CASES], ids=[c[0] for c in CASES])
@pytest.mark.parametrize("edit", ["a value", "a formula", "a style"])
def test_parts_the_edit_does_not_touch_come_back_as_stored(make, edit):
    data = make(spreadsheet_package())
    book = cx.Workbook.open(data)
    if edit == "a value":
        book.set("S", "A1", "5")
    elif edit == "a formula":
        book.set("S", "C1", "=B1+1")
    else:
        book.set_style("S", "A1", bold=True)
    saved = book.save()
    edited = {"xl/worksheets/sheet1.xml", "xl/styles.xml"}
    check_untouched(data, saved, edited)
    # Our reader and openpyxl read the saved package as the source.
    assert cx.Workbook.open(saved).value("S", "B1") == (10 if edit == "a value" else 2)
    assert openpyxl.load_workbook(io.BytesIO(saved))["S"]["B1"].value == "=A1*2"
