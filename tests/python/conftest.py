"""What test modules share: where the shared corpus is, and the bytes of a small workbook xlsxwriter writes."""

import io
import pathlib


def find_corpus():
    """The shared corpus (its excel and calamine folders) beside this checkout or any folder above it, so that a
    worktree finds it as well; None where there is none."""
    for folder in pathlib.Path(__file__).resolve().parents:
        if (folder / "shared" / "corpus").is_dir():
            return folder / "shared" / "corpus"
    return None


def xlsxwriter_bytes(fill, sheet="S"):
    """The bytes of a workbook xlsxwriter writes in memory: one sheet named `sheet`, filled by fill(sheet)."""
    import xlsxwriter

    out = io.BytesIO()
    book = xlsxwriter.Workbook(out, {"in_memory": True})
    fill(book.add_worksheet(sheet))
    book.close()
    return out.getvalue()
