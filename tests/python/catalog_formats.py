"""The id a cell format takes in a collaborative document's format catalog, found by a replica that adds it."""

import cindermantle_xlsx as cx
import pycrdt


def added_format(book, cell="C1", client_id=12, **style):
    """A replica of `book` that gave `cell` the style, and the id of the one format that added to the catalog."""
    styler = cx.Workbook.open_collaborative(book, client_id=client_id)
    styler.set_style("Data", cell, **style)
    plain, styled = pycrdt.Doc(), pycrdt.Doc()
    plain.apply_update(cx.Workbook.open_collaborative(book, client_id=client_id).state_as_update())
    styled.apply_update(styler.state_as_update())
    (format_id,) = set(styled.get("xlsx:cell-formats", type=pycrdt.Map).keys()) - set(
        plain.get("xlsx:cell-formats", type=pycrdt.Map).keys())
    return format_id, styler
