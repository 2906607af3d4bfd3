"""Edits one by one, each compared with a fresh calculation of the saved workbook: every listed cell reads alike
and no edit's results were limited."""

import cindermantle_xlsx as cx


def plain(v):
    """A value as both sides compare it: an error by its code."""
    return ("error", v.code) if isinstance(v, cx.CellError) else v


def check_edits_against_fresh_calculation(book, sheet, edits, cells):
    for step, (address, text) in enumerate(edits):
        mutation = book.set(sheet, address, text)
        assert not mutation.limited, (step, address)
        twin = cx.Workbook.open_recalculated(book.save())
        for cell in cells:
            assert plain(book.value(sheet, cell)) == plain(twin.value(sheet, cell)), (step, address, text, cell)
