#!/usr/bin/env python3
"""Lists the corpus files whose worksheets refuse `insert_rows` at row 1, grouped by the refusal's message (numbers,
names and cells folded), and how many files refuse in all. Run with the project's environment:
.venv/bin/python scripts/corpus_row_refusals.py [corpus folder, default /work/shared/corpus]"""
import collections
import pathlib
import re
import sys

import cindermantle_xlsx as cx

NOT_A_WORKSHEET = "is not an editable worksheet"


def refusals(path):
    """(sheet name, message) of each worksheet of the file that refuses an insert at row 1."""
    try:
        book = cx.Workbook.open(path.read_bytes())
    except (cx.XlsxError, ValueError, MemoryError):
        return None
    out = []
    for name in book.sheet_names:
        try:
            book.insert_rows(name, 1)
        except cx.XlsxError as error:
            if NOT_A_WORKSHEET not in str(error):
                out.append((name, str(error)))
            continue
        book.undo()
    return out


def kind(message):
    """The message with its particulars folded, to group alike refusals."""
    message = re.sub(r"'[^']*'!|\b\w+!", "S!", message)
    message = re.sub(r"\b[A-Z]{1,3}\d+\b", "A1", message)
    return re.sub(r"\d+", "N", message)


def main():
    corpus = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "/work/shared/corpus")
    groups = collections.defaultdict(list)
    refusing = 0
    for path in sorted(corpus.rglob("*.xlsx")):
        found = refusals(path)
        if not found:
            continue
        refusing += 1
        for sheet, message in found:
            groups[kind(message)].append(f"{path.relative_to(corpus)} [{sheet}]: {message}")
    for message, hits in sorted(groups.items(), key=lambda item: -len(item[1])):
        print(f"{len(hits)} sheets: {message}")
        for hit in hits:
            print(f"    {hit}")
    print(f"{refusing} files refuse insert_rows at row 1 on some worksheet")


if __name__ == "__main__":
    main()
