import builtins
import datetime
import os
from collections.abc import Iterator, Sequence
from typing import Literal, TypedDict, final

# The words set_style takes (in any case).
_HorizontalAlignment = Literal["left", "center", "right", "fill", "justify", "center_continuous", "distributed"]
_VerticalAlignment = Literal["top", "middle", "bottom", "justify", "distributed"]
_TextWrapping = Literal["overflow", "wrap", "clip"]
_BorderStyle = Literal[
    "solid", "dashed", "dotted", "double", "medium", "thick", "hair", "medium_dashed", "dash_dot", "medium_dash_dot",
    "dash_dot_dot", "medium_dash_dot_dot", "slant_dash_dot"
]
_Underline = Literal["none", "single", "double", "single_accounting", "double_accounting"]
# What style() answers: set_style's style arguments, as set_style(**style(...)) takes them.
class _CellStyle(TypedDict):
    bold: bool
    italic: bool
    underline: _Underline | None
    strikethrough: bool
    font_family: str | None
    font_size: float | None
    text_color: str | None
    fill_color: str | None
    horizontal_alignment: _HorizontalAlignment | None
    vertical_alignment: _VerticalAlignment | None
    text_wrapping: _TextWrapping | None
    border: str | tuple[str, ...]
    border_style: _BorderStyle | None
    border_color: str | None

class _DefinedName(TypedDict):
    name: str
    refers_to: str
    sheet: str | None

class _Hyperlink(TypedDict):
    address: str
    target: str
    tooltip: str | None
# A cell as A1 text ("B7") or as (row, column) from 1 ((7, 2)); a range as A1 text or two such corners.
_Cell = str | tuple[int, int]
_Range = str | tuple[tuple[int, int], tuple[int, int]]
# What set_values, set_value and append write; numpy and pandas scalars of these kinds too.
_PythonValue = float | str | bool | datetime.date | datetime.time | None

__all__ = [
    "__version__",
    "Workbook",
    "CellError",
    "Png",
    "Calculation",
    "Mutation",
    "History",
    "Proposal",
    "ProposedEdit",
    "XlsxError",
    "ParseError",
    "RangeError",
    "RenderError",
    "InvalidUpdateError",
    "CollaborativeStateError",
    "StaleProposalError",
    "NotCollaborativeError",
    "MAX_COLLABORATION_BYTES",
    "export_xlsx_structured_json",
    "export_xlsx_markdown_json",
    "render_xlsx_markdown_json",
]
__version__: str
MAX_COLLABORATION_BYTES: int

@final
class CellError:
    """A spreadsheet error value, distinct from a cell holding that text."""
    @property
    def code(self) -> str:
        """The error's text, such as "#DIV/0!" or "#N/A"."""
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class Png:
    """A rendered PNG image and its size in pixels."""
    @property
    def bytes(self) -> builtins.bytes:
        """The PNG file's bytes."""
    @property
    def width(self) -> int:
        """The image's width in pixels."""
    @property
    def height(self) -> int:
        """The image's height in pixels."""
    def write(self, path: str | os.PathLike[str]) -> None:
        """Write the PNG to `path`, replacing the file whole or not at all.

        Raises OSError when the file cannot be written. Example: png.write("table.png")"""
    def __len__(self) -> int: ...

@final
class Calculation:
    """What a recalculation did, as counts of cells."""
    @property
    def changed(self) -> int:
        """How many formula cells got a different value."""
    @property
    def cycles(self) -> int:
        """How many formula cells are in a circular reference."""
    @property
    def limited(self) -> int:
        """How many formula cells a budget of the recalculation stopped, or show a value not calculated from
        the current inputs (see `Mutation.limited`)."""

@final
class Mutation:
    """What a mutating call changed."""
    @property
    def applied(self) -> bool:
        """Whether the call changed the workbook; the truth value of the Mutation."""
    @property
    def changed(self) -> list[str]:
        """The cells whose values the call changed besides the cells it wrote, by row and then column: "B1"
        on the workbook's active sheet, "Other!A1" on any other, whichever sheet was edited. An edit's own
        cells are never listed; an update from a peer lists the cells it wrote as well."""
    @property
    def cycles(self) -> list[str]:
        """The formula cells left in a circular reference, written as in `changed`."""
    @property
    def limited(self) -> list[str]:
        """The formula cells a recalculation budget stopped, and those that show a value not calculated from
        the current inputs: a stored result the engine cannot compute, kept after an edit changed one of its
        inputs, a function it cannot compute with no stored result to keep, and every formula that reads one.
        Written as in `changed`."""
    @property
    def dropped(self) -> list[tuple[bytes, str]]:
        """The updates from peers that waited for a predecessor and that `apply_update`, once the
        predecessor came, dropped instead of applying (an entry of another room's workbook, a change to
        the frozen structure): each as the update waited (the bytes the peer sent, but for deletions of what
        this replica held deleted already) and the message of the error it would have raised on its own. The
        update the call was given is never among them. Empty for every other call."""
    def __bool__(self) -> bool:
        """The value of `applied`."""

@final
class History:
    """The local undo history at one moment."""
    @property
    def can_undo(self) -> bool:
        """Whether `undo` has a step to take back."""
    @property
    def can_redo(self) -> bool:
        """Whether `redo` has a step to make again."""
    @property
    def undo_depth(self) -> int:
        """How many steps `undo` can take back."""
    @property
    def redo_depth(self) -> int:
        """How many steps `redo` can make again."""

@final
class Proposal:
    """A staged edit set awaiting a human decision."""
    @property
    def id(self) -> str:
        """The id to pass to `accept_proposal` or `reject_proposal`."""
    @property
    def agent_id(self) -> str:
        """The agent that proposed the edits."""
    @property
    def note(self) -> str | None:
        """The agent's note, or None."""
    @property
    def edits(self) -> list[ProposedEdit]:
        """The proposed cells, in the order they were given."""

@final
class ProposedEdit:
    """One cell inside a proposal, with the text a reviewer would compare."""
    @property
    def sheet(self) -> int:
        """The cell's sheet, as an index from 0."""
    @property
    def address(self) -> str:
        """The cell's A1 address."""
    @property
    def input(self) -> str:
        """What the agent typed into the cell."""
    @property
    def before(self) -> str:
        """The cell's display text when the edit was proposed."""
    @property
    def after(self) -> str:
        """The cell's display text once the edit is accepted."""

@final
class Workbook:
    """An open .xlsx workbook: read, edit, recalculate, render, export, save and collaborate.

    Make one with `open`, `open_path`, `open_recalculated` or `open_collaborative`; the class has no
    constructor. Sheets are given by name (compared without regard to case) or by index from 0; a name that
    names no sheet raises KeyError listing the sheets, an index out of range IndexError. A cell is given as
    A1 text ("B7") or as a (row, column) pair of ints from 1 ((7, 2)), a range as A1 text ("A1:C3") or as
    a pair of such corners (((1, 1), (3, 3))), so loops need not build A1 texts. A Workbook is not
    shared between threads without a lock: a call made while another thread's call runs raises RuntimeError.

    Any call may raise MemoryError, and a call that raises changed nothing, so it can be made again. An
    edit whose change reached the workbook before memory ran short does not raise: it answers as applied,
    its Mutation listing no cells, and the next call first calculates the results it left owed."""
    @staticmethod
    def open(data: bytes) -> Workbook:
        """Open the bytes of an .xlsx file, keeping the values already cached in the file.

        A workbook opened this way is not collaborative: it hands out `state_vector`, `diff` and
        `state_as_update`, but `apply_update` raises NotCollaborativeError. Raises ParseError when the
        bytes are not a readable .xlsx package or exceed a package limit; the message says what the data
        is where that is plain (empty, text, a truncated package, another kind of document).
        Example: Workbook.open(data)"""
    @staticmethod
    def open_path(
        path: str | os.PathLike[str], *, recalculate: bool = False, now_serial: float | None = None
    ) -> Workbook:
        """Open the .xlsx file at `path` as `open` does, or with `recalculate` true as `open_recalculated` does.

        A file written by a program that does not calculate stores no results, so its formulas read as None
        until they are calculated: `recalculate=True` calculates every formula as the file opens (`now_serial`
        as for `open_recalculated`; without `recalculate` it is not used). Raises OSError when the file cannot
        be read or is larger than 1 GiB ("file is larger than the limit of 1073741824 bytes"), and ParseError
        as `open` does. Example: Workbook.open_path("report.xlsx", recalculate=True)"""
    @staticmethod
    def open_recalculated(data: bytes, *, now_serial: float | None = None) -> Workbook:
        """Open as `open` does, then recalculate every formula.

        `now_serial` is the current date and time as a serial number, for NOW() and TODAY(); without it they
        answer #VALUE!. Raises as `open` does. Example: Workbook.open_recalculated(data, now_serial=46000.5)"""
    @staticmethod
    def open_collaborative(
        data: bytes, *, client_id: int | None = None, recalculate: bool = False, now_serial: float | None = None
    ) -> Workbook:
        """Open a replica with a generated ID unless `client_id` is supplied.

        With `recalculate` true every formula is recalculated first, as `open_recalculated` does
        (`now_serial` as there). The replica takes its peers' updates with `apply_update`. Its workbook
        structure (sheets, their names and order, merges, frozen panes, hyperlinks, chart ranges) stays fixed
        while it collaborates.
        Raises as `open` does, and XlsxError for a client id below 0 or above 2**53 - 1.
        Example: Workbook.open_collaborative(data, client_id=7)"""
    @staticmethod
    def new(sheets: Sequence[str] = ["Sheet1"]) -> Workbook:
        """An empty workbook with these sheets, in this order, ready for every method and for `save`.

        Sheet names have 1 to 31 characters, none of * / : ? [ \\ ] and no control character, no apostrophe
        first or last, and differ by more than letter case. Raises TypeError when `sheets` is not a sequence of str (a lone str is refused),
        ValueError for an empty sequence or a name that is invalid or taken, naming it as sheets[i].
        Example: Workbook.new(("Data", "Notes"))"""
    def recalculate(self, *, now_serial: float | None = None) -> Calculation:
        """Recalculate every formula and answer with what changed.

        `now_serial` is the date and time NOW() and TODAY() see, as a serial number; without it they answer
        #VALUE!. A formula a budget stops is counted in `limited`, not raised. Memory that runs short once the
        run has written values does not raise: the call stands (the version moves), counts nothing, and the
        results are calculated, with the same `now_serial`, before the workbook is next read, saved or edited.
        Example: book.recalculate(now_serial=46000.5)"""
    def sheet_index(self, sheet: str | int) -> int:
        """The index of a sheet given by name or index.

        Raises KeyError for a name that names no sheet (the message lists the sheets), IndexError for an index
        out of range. Example: book.sheet_index("data")"""
    def value(self, sheet: str | int, address: _Cell) -> float | str | bool | CellError | None:
        """The value of one cell: a number, text, boolean, CellError, or None for an empty cell.

        A formula cell gives its result. A date shows as a date but its value is a serial number in the
        workbook's date system (1900 or 1904; the structured export names it as "dateSystem").
        Raises RangeError for an address that does not parse or lies outside the sheet.
        Example: book.value("Data", "B2")"""
    def formula(self, sheet: str | int, address: _Cell) -> str | None:
        """Source formula without the leading `=`, or None for a cell without one.

        Raises RangeError for an address that does not parse or lies outside the sheet.
        Example: book.formula("Data", "D2")"""
    def render_png(
        self,
        sheet: str | int,
        range: _Range | None = None,
        *,
        scale: float = 1.0,
        max_width: int | None = None,
        max_height: int | None = None,
    ) -> Png:
        """Render a range of a sheet, with its charts, to a PNG.

        Without `range` the used range is drawn from its top-left corner, cut to the size caps, under the
        sheet's frozen panes as a window shows them. A `range` is drawn whole: the frozen rows (columns) stay at
        the top (left) only when it starts at row 1 (column A), and are never laid over its cells. `scale` is a
        positive zoom factor; `max_width` and `max_height` cut the image at that many pixels (at least 1),
        leaving the rest of the range out. Raises RenderError for a scale that is not positive, a `max_width`
        or `max_height` of 0, or an image over the size caps (16,384 pixels a side, as the message says),
        RangeError for a bad range. Example: book.render_png("Data", "A1:D2", scale=2)"""
    def merged_ranges(self, sheet: str | int, range: _Range) -> list[str]:
        """The merged ranges of a sheet that meet `range`, as A1 texts such as "B2:C3".

        Raises RangeError for a range that does not parse or lies outside the sheet.
        Example: book.merged_ranges("Data", "A1:D9")"""
    def last_calculation(self) -> Calculation:
        """What the last recalculation did. Example: book.last_calculation()"""
    def set(self, sheet: str | int, address: _Cell, value: str, *, now_serial: float | None = None) -> Mutation:
        """Write what a user would type into one cell; the Mutation says whether anything changed.

        A text starting with "=" is a formula, evaluated once (it does not spill); a plain number, TRUE or
        FALSE becomes that value; "" empties the cell; anything else stays text. A formula that does not
        parse is stored as text and the call still reports it applied. The Mutation lists the other cells the
        recalculation changed. Raises RangeError for an address that does not parse or lies outside the
        sheet, and XlsxError for a text over 32,767 characters ("cell text exceeds the 32,767-character length
        limit") or a sheet that cannot be edited. Example: book.set("Data", "B2", "=2*1.5")"""
    def set_many(
        self, sheet: str | int, edits: Sequence[tuple[_Cell, str]], *, now_serial: float | None = None
    ) -> Mutation:
        """Write many cells as one undo step.

        `edits` holds (address, typed text) pairs, each read as `set` reads its value; at most 100,000 of them
        (more raise RangeError before any is read). Every address is checked first: one that does not parse
        raises RangeError and nothing is written. Raises XlsxError as `set` does.
        Example: book.set_many("Data", [("A3", "Milk"), ("B3", "1.2")])"""
    def save(self) -> bytes:
        """The workbook as .xlsx bytes, patched into the package it came from.

        Parts nothing changed are copied as they were. A result not calculated from its current inputs (see
        Mutation.limited) is saved without one, its formula marked to be calculated, and only then does the
        save ask readers for a full calculation on load. Raises ParseError when a part that must be patched
        cannot be read or written back (too deeply nested XML, for one), and XlsxError for a workbook it
        cannot write. Example: book.save()"""
    def save_path(self, path: str | os.PathLike[str]) -> None:
        """Save to `path`, replacing the file whole or not at all.

        Raises as `save` does, and OSError when the file cannot be written. Example: book.save_path("copy.xlsx")"""
    def export_structured_json(self, options: str) -> str:
        """Export the workbook as one JSON document for machine readers.

        `options` is a JSON object of export options, "{}" for the defaults; docs/json-requests.md lists
        them. The answer is JSON: {"ok": true, "version": ..., "content": {...}} or a refusal
        {"ok": false, "version": ..., "failure": {"code", "target", "message"}}. Raises ValueError
        ("malformed request: ...") when the options cannot be read. Example:
        book.export_structured_json('{"maxCells": 1000}')"""
    def export_markdown_json(self, options: str, markdown_options: str) -> str:
        """Export the workbook as Markdown: a grid of display texts per sheet, with what it leaves out.

        `options` are the export options of `export_structured_json`; `markdown_options` limit the text
        ("maxRows", "maxColumns", "maxCells", "maxBytes"). The answer is JSON: {"ok": true, "version": ...,
        "content": {"markdown", "anchors", "diagnostics", "truncated"}} or a refusal. Raises ValueError
        when an options text cannot be read. Example: book.export_markdown_json("{}", '{"maxRows": 50}')"""
    def propose(
        self,
        agent_id: str,
        edits: Sequence[tuple[str | int, _Cell, str]],
        *,
        note: str | None = None,
        now_serial: float | None = None,
    ) -> Proposal:
        """Stage edits for a human to accept or reject instead of applying them.

        `edits` holds (sheet, address, typed text) triples, each text read as `set` reads it; at most 100,000
        of them (more raise RangeError before any is read). Nothing changes until `accept_proposal`; the
        answer's `edits` show each cell's display text before and after. Raises KeyError or IndexError for a
        sheet that is not there, RangeError for an address that does not parse or lies outside the sheet, and
        nothing is staged then. Example: book.propose("budget-bot", [("Data", "B2", "3")], note="new price")"""
    def proposals(self) -> list[Proposal]:
        """The proposals waiting for a decision, oldest first. Example: book.proposals()"""
    def accept_proposal(
        self, proposal_id: str, *, force: bool = False, now_serial: float | None = None
    ) -> Mutation:
        """Apply a proposal's edits as one undo step.

        Raises KeyError for an unknown id, and StaleProposalError when a target cell changed since the
        proposal was made, unless `force` is true. Example: book.accept_proposal(proposal.id)"""
    def reject_proposal(self, proposal_id: str) -> bool:
        """Drop a proposal; whether there was one with that id. Example: book.reject_proposal(proposal.id)"""
    def undo(self, *, now_serial: float | None = None) -> Mutation:
        """Take back the last local step; not applied when there is none. Example: book.undo()"""
    def redo(self, *, now_serial: float | None = None) -> Mutation:
        """Make the last undone step again; not applied when there is none. Example: book.redo()"""
    def history(self) -> History:
        """The state of the local undo history. Example: book.history()"""
    def insert_rows(self, sheet: str | int, row: int, count: int = 1, *, now_serial: float | None = None) -> Mutation:
        """Insert `count` empty rows before `row` (counted from 1) as one undo step, and recalculate.

        Cells below move down; formulas, defined names, merges, chart ranges and anchors, hyperlinks, row
        heights, and the file's conditional formats, data validations and comments follow, so a range that spans
        the insertion grows. A table moves with its rows, and grows by rows inserted below its header; its filter
        and structured references follow. Raises TypeError for a row or count that is not an int, RangeError for a
        row outside 1 to 1048576 or a count below 1 or past the sheet's edge, and XlsxError when content would be
        pushed off the sheet (a table too), when the rows would cut through an array formula's range, when the
        workbook keeps a part that names cells the edit would move and cannot rewrite it (a pivot table, a
        conditional format or data validation whose formula does not read, or a formula the engine cannot read
        that reads the moved cells, which the message names), or on a collaborative workbook. Example:
        book.insert_rows("Data", 2, 3)"""
    def delete_rows(self, sheet: str | int, row: int, count: int = 1, *, now_serial: float | None = None) -> Mutation:
        """Delete `count` rows from `row` (counted from 1) on as one undo step, and recalculate.

        Cells below move up; a reference to a deleted cell becomes #REF!, a range that loses some of its rows
        shrinks, and merges, chart ranges, hyperlinks, row heights, conditional formats, data validations and
        comments follow (those whose cells are all deleted go). A table shrinks by its deleted data rows and keeps
        one empty data row when all of them go; with its totals row deleted it has no totals, and with its header
        row (or every row) deleted it goes, its cells staying as plain cells and structured references to it
        becoming #REF!. Raises as `insert_rows` does.
        Example: book.delete_rows("Data", 2)"""
    def insert_columns(
        self, sheet: str | int, column: str | int, count: int = 1, *, now_serial: float | None = None
    ) -> Mutation:
        """Insert `count` empty columns before `column` as one undo step, and recalculate.

        `column` is a column's letters ("C", any case) or its number from 1 (A is 1). Cells to the right move
        right, and everything that `insert_rows` rewrites follows, column widths included (a run of one width
        widens over the new columns). A table takes columns inserted inside it as new columns named "Column1",
        "Column2", ... in their header cells. Raises as `insert_rows` does, with RangeError for a column outside A
        to XFD. Example:
        book.insert_columns("Data", "B", 2)"""
    def delete_columns(
        self, sheet: str | int, column: str | int, count: int = 1, *, now_serial: float | None = None
    ) -> Mutation:
        """Delete `count` columns from `column` on as one undo step, and recalculate.

        References to deleted cells become #REF!, ranges shrink, and column widths, merges, chart ranges,
        hyperlinks, conditional formats, data validations and comments follow. A table loses its deleted columns, and a structured reference to one becomes #REF!;
        deleting every column of a table takes the table, as deleting its header row does. Raises as
        `insert_columns` does. Example:
        book.delete_columns("Data", "C")"""
    def add_sheet(self, name: str, *, index: int | None = None, now_serial: float | None = None) -> Mutation:
        """Add an empty sheet named `name` at position `index` (None: last) as one undo step.

        Raises ValueError for a name that is not a sheet name (naming the character a file cannot hold, such as
        a control character) or that another sheet has (letter case aside), IndexError for an index outside 0 to sheet_count, and XlsxError on a collaborative workbook. Example:
        book.add_sheet("Summary", index=0)"""
    def rename_sheet(self, sheet: str | int, name: str, *, now_serial: float | None = None) -> Mutation:
        """Rename a sheet as one undo step; formulas, defined names, charts and hyperlinks that name it follow.

        Raises KeyError or IndexError for a sheet that is not there, ValueError for a name that is not a sheet
        name or that another sheet has, and XlsxError when the workbook keeps a part naming the sheet that it
        cannot rewrite, or on a collaborative workbook. Example: book.rename_sheet("Data", "Sales")"""
    def remove_sheet(self, sheet: str | int, *, now_serial: float | None = None) -> Mutation:
        """Remove a sheet and its contents as one undo step, and recalculate.

        Formulas elsewhere that read the sheet answer #REF!, chart ranges on it become #REF!, and its defined
        names go; its tables go with it, and structured references to them become #REF!. Raises KeyError or
        IndexError for a sheet that is not there, ValueError for the only sheet, and XlsxError as `rename_sheet`
        does. For instance, book.remove_sheet("Old").
        Example: book.remove_sheet("Notes")"""
    def merge(self, sheet: str | int, range: _Range, *, now_serial: float | None = None) -> Mutation:
        """Merge a range of two cells or more as one undo step; merges it overlaps are replaced by it.

        The cells keep their values; the top-left cell is the one shown. Raises RangeError for a range that does
        not parse, ValueError for a one-cell range, and XlsxError on a collaborative workbook. Example:
        book.merge("Data", "A1:B1")"""
    def unmerge(self, sheet: str | int, range: _Range, *, now_serial: float | None = None) -> Mutation:
        """Undo a merge, given whole as `merged_ranges` lists it, as one undo step.

        Raises ValueError when `range` is not a merged range of the sheet, RangeError for a range that does not
        parse, and XlsxError on a collaborative workbook. For instance, book.unmerge("Data", "A1:B1").
        Example: book.unmerge("Data", "A5:B5")"""
    def set_column_width(
        self, sheet: str | int, column: str | int, width: float | None, *, now_serial: float | None = None
    ) -> Mutation:
        """Set a column's width in characters (0 to 255; 0 hides it; None clears it) as one undo step.

        `column` is letters or a number from 1. Raises RangeError for a column outside A to XFD, TypeError or
        ValueError for a width that is not a number from 0 to 255. Peers of a collaborative workbook receive it.
        Example: book.set_column_width("Data", "B", 18)"""
    def set_row_height(
        self, sheet: str | int, row: int, height: float | None, *, now_serial: float | None = None
    ) -> Mutation:
        """Set a row's height in points (0 to 409.5; 0 hides it; None clears it) as one undo step.

        Raises RangeError for a row outside 1 to 1048576, TypeError or ValueError for a height that is not a
        number from 0 to 409.5. Peers of a collaborative workbook receive it. Example:
        book.set_row_height("Data", 1, 30)"""
    def freeze_panes(self, sheet: str | int, cell: _Cell | None, *, now_serial: float | None = None) -> Mutation:
        """Freeze the rows above and the columns left of `cell` ("B2" keeps row 1 and column A in view) as one
        undo step; None or "A1" unfreezes.

        Raises RangeError for a cell that does not parse, and XlsxError on a collaborative workbook. Example:
        book.freeze_panes("Data", "A2")"""
    def column_width(self, sheet: str | int, column: str | int) -> float | None:
        """A column's width in characters, or None where the sheet sets none (its default applies).

        `column` is letters or a number from 1; raises RangeError for a column outside A to XFD.
        Example: book.column_width("Data", "C")"""
    def row_height(self, sheet: str | int, row: int) -> float | None:
        """A row's height in points, or None where the sheet sets none; raises RangeError for a row outside 1 to
        1048576. Example: book.row_height("Data", 2)"""
    def frozen_cell(self, sheet: str | int) -> str | None:
        """The first cell that scrolls when panes are frozen ("B2": row 1 and column A stay), or None.
        Example: book.frozen_cell("Data")"""
    def defined_names(self) -> list[_DefinedName]:
        """The workbook's defined names, in the file's order, each a dict of "name", "refers_to" (the formula
        it stands for, without "=") and "sheet" (the sheet it is local to, None for the whole workbook).

        Names a file keeps for its own use (print areas, filters: "_xlnm." names) are left out.
        Example: book.defined_names()"""
    def define_name(
        self, name: str, refers_to: str, *, sheet: str | int | None = None, now_serial: float | None = None
    ) -> Mutation:
        """Define `name` as `refers_to` as one undo step; formulas that use the name recalculate.

        `refers_to` is a formula without "=" (a leading one is dropped), such as "Data!$B$2", "Data!$A$1:$A$9"
        or "0.2". With `sheet` the name is local to that sheet; without it, to the whole workbook. A name
        already defined with that scope (letter case aside) is redefined in place. Raises ValueError naming
        `name` for an invalid name (it starts with a letter, "_" or "\\", goes on with letters, digits, "_",
        "." or "\\", has at most 255 characters and is no cell reference such as "A1" or "R1C1"), naming
        `refers_to` for a text that is no formula; KeyError or IndexError for `sheet` as every method does, and
        XlsxError on a collaborative workbook. Example: book.define_name("Tax", "0.2")"""
    def remove_name(self, name: str, *, sheet: str | int | None = None, now_serial: float | None = None) -> Mutation:
        """Remove a defined name as one undo step; formulas that use it recalculate (to #NAME?).

        `sheet` picks a name local to that sheet; without it the workbook-wide name goes. Raises KeyError
        naming `name` when no such name is defined, and XlsxError on a collaborative workbook. Example:
        book.remove_name("Price")"""
    def hyperlinks(self, sheet: str | int) -> list[_Hyperlink]:
        """The sheet's hyperlinks, each a dict of "address" (a cell or range, "B2"), "target" (as
        `set_hyperlink` takes it: an address such as "https://example.com", or "#" and a place in the workbook
        such as "#Data!A1") and "tooltip" (None without one). Example: book.hyperlinks("Data")"""
    def set_hyperlink(
        self,
        sheet: str | int,
        address: str,
        target: str | None,
        *,
        tooltip: str | None = None,
        now_serial: float | None = None,
    ) -> Mutation:
        """Link a cell or range to `target` as one undo step, replacing a link on the same cells; None removes it.

        `target` is an address outside the workbook ("https://example.com", "mailto:a@example.com", a file
        path) or "#" and a place inside it ("#Data!A1", "#Price"). The cell's value stays as it is. Raises
        RangeError for an address that does not parse or lies outside the sheet, ValueError naming `target` or
        `tooltip` for an empty text, one over 32,767 bytes or one with a character a file cannot hold, and
        XlsxError on a collaborative workbook. Example: book.set_hyperlink("Data", "A2", "https://example.com",
        tooltip="Price list")"""
    def set_style(
        self,
        sheet: str | int,
        range: _Range,
        *,
        bold: bool | None = None,
        italic: bool | None = None,
        underline: _Underline | None = None,
        strikethrough: bool | None = None,
        font_family: str | None = None,
        font_size: float | None = None,
        text_color: str | None = None,
        fill_color: str | None = None,
        horizontal_alignment: _HorizontalAlignment | None = None,
        vertical_alignment: _VerticalAlignment | None = None,
        text_wrapping: _TextWrapping | None = None,
        border: str | Sequence[str] | None = None,
        border_style: _BorderStyle | None = None,
        border_color: str | None = None,
        clear: Sequence[str] | None = None,
        now_serial: float | None = None,
    ) -> Mutation:
        """Patch styling over a range as one undo step; every style argument left out stays as it is.

        None resets an attribute to the workbook's default, as `clear` does: it is what `style` reads for a cell
        without the attribute of its own, so set_style(**style(...)) makes a cell look like the one read.

        Colours are "#rrggbb" (the "#" may be left out); `font_size` is in points, 1 to 400;
        `horizontal_alignment` is "left", "center", "right", "fill", "justify", "center_continuous" or
        "distributed"; `vertical_alignment` is "top", "middle", "bottom", "justify" or "distributed";
        `text_wrapping` is "overflow", "wrap" or "clip"; `underline` is "single", "double",
        "single_accounting", "double_accounting" or "none" (the words in any case). `border` draws
        edges: "all", "inner", "horizontal", "vertical", "outer", "left", "top", "right" or "bottom" of the
        range, or "none" to remove every edge, or a list of those words drawn in turn; the edges it draws are
        `border_style` ("solid", the default thin line, "dashed", "dotted", "double", "medium", "thick",
        "hair", "medium_dashed", "dash_dot", "medium_dash_dot", "dash_dot_dot", "medium_dash_dot_dot" or
        "slant_dash_dot") in `border_color` (none: the automatic colour). An empty list is refused.
        `border_style` or `border_color` without `border` restyle the edges cells already
        have. `clear` lists attributes to reset before anything is set, by these arguments' names ("border"
        removes every edge). Raises ValueError for any other value ("invalid color nope; expected #rrggbb",
        "vertical_alignment must be top, middle, bottom, justify, or distributed, not center", "border must be all, inner,
        horizontal, vertical, outer, left, top, right, bottom, or none, not diagonal", "clear names
        \"colour\", which is no style attribute; ...", "font family exceeds the limit of 255 characters",
        "style table is full", "font_size 0 is out of range: ..."), RangeError for a range that does not parse, lies outside the sheet or is too
        large, and XlsxError for a sheet that cannot be edited. Example:
        book.set_style("Data", "A1:D1", bold=True, fill_color="#ddeeff", border="outer", clear=["italic"])"""
    def set_number_format(
        self, sheet: str | int, range: _Range, format: str, *, now_serial: float | None = None
    ) -> Mutation:
        """Set a number format over a range as one undo step.

        `format` is one of the words automatic, text, number, percent, scientific, currency, date or time (in
        any case), or else a custom pattern such as "0.00%" or "yyyy-mm-dd". Raises RangeError for a range
        that does not parse, lies outside the sheet or is too large; ValueError naming the problem for a
        pattern that is empty, leaves a "[" or a quote open, ends in a backslash, "_" or "*", has more than
        four sections or holds an unquoted word that is no format code ("percentage"), and for a format the tables cannot take ("number format carries U+0001, which xml
        cannot express", "number format table is full", "style table is full", or a resulting cell format over
        its size limit); and XlsxError for a sheet that cannot be edited.
        Example: book.set_number_format("Data", "B2:B9", "0.00")"""
    def set_active_sheet(self, sheet: str | int) -> None:
        """Select a sheet and persist it as the workbook's active tab; the next save records it.

        Raises KeyError for a name that names no sheet, IndexError for an index out of range.
        Example: book.set_active_sheet("Notes")"""
    @property
    def can_undo(self) -> bool:
        """Whether `undo` has a step to take back."""
    @property
    def can_redo(self) -> bool:
        """Whether `redo` has a step to make again."""
    def apply_update(self, update: bytes, *, now_serial: float | None = None) -> Mutation:
        """Merge a peer's Yjs (binary v1) update and recalculate; the Mutation lists the cells it changed.

        Raises NotCollaborativeError on a workbook not opened with `open_collaborative`, and
        InvalidUpdateError for bytes that are not a valid update. A peer's change to the workbook's
        structure (a sheet renamed, reordered or added, a merge, a frozen pane, a hyperlink, a chart's
        range) raises XlsxError "remote update changes the frozen workbook structure", and every later
        update from that peer then waits behind it (applied False) or, when it repeats the refused change's
        deletions, is refused the same way: stop exchanging updates with such a peer and reopen the replica
        from a saved workbook. Until then hand no new peer this replica's `state_as_update` or `diff`, which
        carry the refused update and those waiting behind it. Example: replica.apply_update(update)"""
    def state_vector(self) -> bytes:
        """This replica's state vector, to hand a peer so it can compute a diff. Example: replica.state_vector()"""
    def state_as_update(self) -> bytes:
        """The whole document as one update, for a peer joining from nothing.

        Raises XlsxError when the document is larger than `MAX_COLLABORATION_BYTES`.
        Example: replica.state_as_update()"""
    def diff(self, state_vector: bytes) -> bytes:
        """The update carrying everything the peer's state vector is missing.

        Updates waiting here for a predecessor go with it only where each of their entries was checked
        where it lands; `state_as_update` carries the rest too, for a replica joining from it.

        Raises InvalidUpdateError for bytes that are not a valid state vector (the message says what is wrong
        with them), and XlsxError for bytes over `MAX_COLLABORATION_BYTES`.
        Example: replica.diff(peer.state_vector())"""
    def version(self) -> str:
        """The workbook's version text, "session-revision"; agent answers carry it, and batches name it.
        Example: book.version()"""
    @property
    def client_id(self) -> int:
        """This replica's collaboration client id; a workbook opened with `open` has a generated one too."""
    @property
    def is_collaborative(self) -> bool:
        """Whether the workbook was opened with `open_collaborative`."""
    def read_cells_json(self, request: str) -> str:
        """Read rectangles of cells for an agent: values, formulas and display texts.

        The request and answer are JSON; docs/json-requests.md gives every field and refusal. Raises
        ValueError when the request cannot be read. Example:
        book.read_cells_json('{"ranges": [{"sheetId": "sheet:0", "range": {"kind": "a1", "a1": "A1:B2"}}]}')"""
    def find_text_json(self, request: str) -> str:
        """Find the cells whose display text contains a text (case as given), for an agent.

        Example: book.find_text_json('{"text": "Total", "limit": 10}'). An empty "text" is refused
        (code "invalid-step", "search text is empty"). Raises ValueError when the request cannot be read."""
    def validate_edits_json(self, request: str) -> str:
        """Answer what `apply_edits_json` would do with the same request, changing nothing.

        Example: book.validate_edits_json('{"expectVersion": "...", "steps": [{"op": "setCellInputs",
        "target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": "B2"}}, "inputs": [["5"]]}]}').
        Raises ValueError when the request cannot be read."""
    def apply_edits_json(self, request: str) -> str:
        """Apply an agent's guarded batch of edit steps, all or nothing, as one undo step.

        The request is that of `validate_edits_json`; a step whose guard or target does not hold refuses the
        whole batch with a JSON refusal. An empty "steps" list applies nothing ("applied": false). Raises
        ValueError when the request cannot be read. "expectVersion" takes the version of an earlier answer.
        A batch whose recalculation ran short of memory once it stood answers applied, its "calculation"
        listing no cells and "truncated"; the next call calculates its results.
        Example: book.apply_edits_json('{"expectVersion": "...", "steps": [{"op": "patchStyle", "target":
        {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": "A1:D1"}}, "patch": {"bold": true, "borders":
        {"preset": "outer", "style": "double"}}}]}')"""
    def values(
        self, sheet: str | int, range: _Range | None = None, *, dates: bool = False
    ) -> list[list[float | str | bool | CellError | datetime.datetime | datetime.time | None]]:
        """The values of a range as a list of rows, each a list of the cells' values as `value` gives them.

        Without `range` the sheet's used range is read (see `used_range`); an empty sheet gives []. With
        `dates` true a number shown under a date format comes back as a datetime, and under a format that
        shows only a time of day ("h:mm", "h:mm:ss AM/PM") as a time (to the millisecond; a number no
        calendar day answers stays a number). `iter_rows` reads rows one at a time without the cap. At most 16,777,216 cells a call:
        a larger range raises RangeError naming a part to read instead. Raises RangeError for a range that
        does not parse or lies outside the sheet. Example: book.values("Data", "A1:C100")"""
    def formulas(self, sheet: str | int, range: _Range | None = None) -> list[list[str | None]]:
        """The formulas of a range as a list of rows: each cell's formula as `formula` gives it (no leading
        "="), None for a cell without one.

        The range, its default and its limits are those of `values`. Example: book.formulas("Data", "D1:D9")"""
    def style(self, sheet: str | int, address: _Cell) -> _CellStyle:
        """How one cell looks, as a dict with the keys of `set_style`'s style arguments.

        "bold", "italic" and "strikethrough" are bools; "underline" the underline's word ("single", "double",
        "single_accounting", "double_accounting"), None for none; "font_family" and "font_size" the font's, None
        where the format names none; "text_color", "fill_color" and "border_color" "#rrggbb" or None
        (no fill, the automatic colour); the alignment and wrapping words as `set_style` takes them, None for
        the default alignment. "border" is "none", "all", one edge ("left", "top", "right", "bottom") or a
        tuple of the edges the cell has; "border_style" and "border_color" are those of its first edge
        ("solid" for a thin line). Every word it reports is one set_style takes, so set_style(**style(...))
        restyles a cell alike. An empty cell shows
        its row's or column's format, and a cell without a format the workbook's normal one. Raises RangeError
        for an address that does not parse or lies outside the sheet. Example: book.style("Data", "A1")"""
    def number_format(self, sheet: str | int, address: _Cell) -> str:
        """The number format code a cell shows its value in, such as "General", "0.00%" or "yyyy-mm-dd".

        An empty cell shows its row's or column's format, and a cell without a format the workbook's normal
        one. Raises RangeError for an address that does not parse or lies outside the sheet.
        Example: book.number_format("Data", "B2")"""
    def set_values(
        self,
        sheet: str | int,
        top_left: _Cell,
        rows: Sequence[Sequence[float | str | bool | datetime.date | datetime.time | None]],
        *,
        now_serial: float | None = None,
    ) -> Mutation:
        """Write rows of Python values as values, from `top_left` right and down, as one undo step.

        An int or float is a number, a bool a boolean, a str is kept as text even when it looks like a
        number or a formula ("007", "=A1"), None or "" empties a cell's content (its format stays). A
        datetime, date or time is stored as a serial number and its cell shown as a date ("yyyy-mm-dd
        h:mm:ss", "yyyy-mm-dd" or "h:mm:ss") unless it already has a date format. numpy and pandas scalars
        are written as what they are: a numpy boolean as a boolean, its integers and floats as numbers, a
        datetime64 or Timestamp as a date. Every row holds as many values as the first; at most 1,048,576
        cells a call, counted before any value is read. Every value is checked before anything is written:
        raises TypeError for a value of another type, ValueError for a ragged row, a NaN or infinity, NaT or
        NA (write None for an empty cell), an int past 2**53, a text over 32,767 characters or a date before
        the first day a cell holds (each naming its place, such as rows[2][0]), RangeError for rows past the
        sheet's edge or over the limit, and XlsxError as `set_many` does. Example:
        book.set_values("Data", "A2", [["North", 1200, datetime.date(2024, 1, 31)], ["South", 950, None]])"""
    def set_value(
        self,
        sheet: str | int,
        address: _Cell,
        value: _PythonValue,
        *,
        now_serial: float | None = None,
    ) -> Mutation:
        """Write one Python value as a value into one cell, as one undo step: `set_values` for one cell.

        An int or float is a number, a bool a boolean, a str stays text even when it looks like a number or a
        formula, None or "" empties the cell's content (its format stays), a datetime, date or time is a
        serial number shown as a date or time. numpy and pandas scalars are written as what they are (a numpy
        boolean as a boolean, a datetime64 or Timestamp as a date). Raises TypeError for a value of another
        type, ValueError for a NaN or infinity, an int past 2**53, NaT or NA (write None for an empty cell),
        a text over 32,767 characters or a date before the first day a cell holds, RangeError for an address
        that does not parse, and XlsxError as `set` does. Example: book.set_value("Data", (2, 2), 3.75)"""
    def append(
        self,
        sheet: str | int,
        rows: Sequence[Sequence[_PythonValue]],
        *,
        now_serial: float | None = None,
    ) -> Mutation:
        """Write rows of Python values below the sheet's last used row, from column A, as one undo step.

        The rows go where `used_range` ends plus one row (a styled empty cell counts; on an empty sheet, at
        A1), each value converted as `set_values` converts it, and every row holds as many values as the
        first. Raises as `set_values` does, and RangeError when no row is left below the last used one.
        Example: book.append("Data", [["Coffee", 3.0, "iced", None], ["Juice", 4, None, None]])"""
    def iter_rows(
        self, sheet: str | int, range: _Range | None = None, *, dates: bool = False
    ) -> Iterator[list[float | str | bool | CellError | datetime.datetime | datetime.time | None]]:
        """The values of a range one row at a time, each row a list as `values` gives it.

        Without `range` the used range is read. Only a small block of rows is held at a time, so memory stays
        flat however many rows the range has, and no cap on cells applies. With `dates` true a number under a
        date format comes back as a datetime, and under a format that shows only a time of day (such as
        "h:mm:ss") as a time. The workbook may not change while its rows are read: the next row after an edit
        raises RuntimeError. Raises RangeError for a range that does not parse or lies outside the sheet.
        Example: list(book.iter_rows("Data", "A1:D2"))"""
    def used_range(self, sheet: str | int) -> str | None:
        """The smallest range holding every stored cell of the sheet (a styled empty cell counts) and every
        hyperlink, as A1 text such as "A1:D20"; None for an empty sheet. Example: book.used_range("Data")"""
    @property
    def sheet_count(self) -> int:
        """How many sheets the workbook has."""
    @property
    def sheet_names(self) -> list[str]:
        """The sheets' names in tab order."""
    @property
    def active_sheet(self) -> int:
        """The index of the active sheet."""
    def __len__(self) -> int:
        """The number of sheets."""

class XlsxError(Exception):
    """Base class for every error raised by the engine."""
class ParseError(XlsxError):
    """The workbook could not be read."""
class RangeError(XlsxError):
    """A cell address or range did not parse, lay outside the sheet, or covered too many cells."""
class RenderError(XlsxError):
    """Rendering failed or exceeded a size limit."""
class InvalidUpdateError(XlsxError):
    """A peer's collaboration update or state vector is not valid; nothing of it was applied."""
class CollaborativeStateError(XlsxError):
    """The shared document would not hold a valid workbook: a peer's update writes what the document's layout
    does not allow (the update is refused and nothing of it applied), or the local state is broken."""
class StaleProposalError(XlsxError):
    """A proposal's target cells changed before acceptance.

    Its `cells` lists their A1 texts, and its `targets` each as a dict of "sheet", "sheetId", "row", "col" and
    "a1"."""
    cells: list[str]
    targets: list[dict[str, int | str | None]]
class NotCollaborativeError(XlsxError):
    """The operation requires a collaborative workbook."""

def export_xlsx_structured_json(data: bytes, options: str) -> str:
    """Exports `.xlsx` bytes as read, without recalculating.

    `options` are the export options of `Workbook.export_structured_json`. The answer is the document
    itself as JSON, without an envelope; everything that goes wrong raises: ValueError ("malformed
    request: ...") for options or refusals, ParseError for bytes that do not open.
    Example: export_xlsx_structured_json(data, '{"includeHiddenSheets": true}')"""
def export_xlsx_markdown_json(data: bytes, options: str, markdown_options: str) -> str:
    """Export `.xlsx` bytes as read as Markdown, without recalculating.

    The answer is JSON {"markdown", "anchors", "diagnostics", "truncated"}; errors raise as in
    `export_xlsx_structured_json`. Example: export_xlsx_markdown_json(data, "{}", '{"maxRows": 50}')"""
def render_xlsx_markdown_json(content: str, options: str) -> str:
    """Render Markdown from a structured export document made earlier (its "content").

    `options` are the Markdown options. Raises ValueError when the document or the options cannot be read
    or are inconsistent. Example: render_xlsx_markdown_json(document_json, '{"maxBytes": 65536}')"""
