// Written by scripts/gen_docstrings.py from python/cindermantle_xlsx/_cindermantle_xlsx.pyi; edit the
// stub and run the script again.
#pragma once

// Each macro expands to one string literal: the compiler joins the adjacent pieces without adding
// anything between them, so every line break in the text is an explicit \n inside a piece. A class
// has its bare name and a member the class name, an underscore and its own name, as in CellError
// and CellError_code.
#define CMX_DOC_CellError "A spreadsheet error value, distinct from a cell holding that text."
#define CMX_DOC_CellError_code "The error's text, such as \"#DIV/0!\" or \"#N/A\"."
// The three properties describe one finished image: the bytes are the encoded file, so their
// length does not follow from width times height.
#define CMX_DOC_Png "A rendered PNG image and its size in pixels."
#define CMX_DOC_Png_bytes "The PNG file's bytes."
#define CMX_DOC_Png_width "The image's width in pixels."
#define CMX_DOC_Png_height "The image's height in pixels."
// Whole or not at all means that a failed write leaves an earlier file at the path as it was.
// `Workbook.save_path` makes the same promise.
#define CMX_DOC_Png_write "Write the PNG to `path`, replacing the file whole or not at all.\n" \
    "\n" \
    "Raises OSError when the file cannot be written. Example: png.write(\"table.png\")"
// Calculation carries only counts, while Mutation lists the cells themselves under the same words.
// `recalculate` and `last_calculation` answer with the first, edits with the second.
#define CMX_DOC_Calculation "What a recalculation did, as counts of cells."
#define CMX_DOC_Calculation_changed "How many formula cells got a different value."
#define CMX_DOC_Calculation_cycles "How many formula cells are in a circular reference."
// The count covers two cases, formulas stopped by a budget and formulas showing a result that is
// not current, so a nonzero count does not by itself mean that a budget ran out.
#define CMX_DOC_Calculation_limited "How many formula cells a budget of the recalculation stopped, or show a value not calculated from\n" \
    "the current inputs (see `Mutation.limited`)."
#define CMX_DOC_Mutation "What a mutating call changed."
// Because this is also the truth value, `if book.undo():` tests whether a step was taken back. An
// applied call can still have an empty `changed`, for instance when no formula reads the written
// cell.
#define CMX_DOC_Mutation_applied "Whether the call changed the workbook; the truth value of the Mutation."
// With \"Data\" active, an edit of Data!A1 that changes the formulas in Data!B1 and Other!A1 lists
// \"B1\" and \"Other!A1\". The prefix depends on the active sheet and not on the edited one, so
// code that parses these texts must know which sheet is active.
#define CMX_DOC_Mutation_changed "The cells whose values the call changed besides the cells it wrote, by row and then column: \"B1\"\n" \
    "on the workbook's active sheet, \"Other!A1\" on any other, whichever sheet was edited. An edit's own\n" \
    "cells are never listed; an update from a peer lists the cells it wrote as well."
#define CMX_DOC_Mutation_cycles "The formula cells left in a circular reference, written as in `changed`."
// Staleness spreads: if B1 shows a kept result that is out of date and C1 reads B1, both are
// listed. `save` writes such formulas without a result and marks them to be calculated.
#define CMX_DOC_Mutation_limited "The formula cells a recalculation budget stopped, and those that show a value not calculated from\n" \
    "the current inputs: a stored result the engine cannot compute, kept after an edit changed one of its\n" \
    "inputs, a function it cannot compute with no stored result to keep, and every formula that reads one.\n" \
    "Written as in `changed`."
// An update can wait because updates may arrive out of order. Its refusal then surfaces in a later
// call, made for a different update, which is why it is reported here and not raised: an exception
// would wrongly blame the update that was just given.
#define CMX_DOC_Mutation_dropped "The updates from peers that waited for a predecessor and that `apply_update`, once the\n" \
    "predecessor came, dropped instead of applying (an entry of another room's workbook, a change to\n" \
    "the frozen structure): each as the update waited (the bytes the peer sent, but for deletions of what\n" \
    "this replica held deleted already) and the message of the error it would have raised on its own. The\n" \
    "update the call was given is never among them. Empty for every other call."
// The object is a snapshot: an edit made after `history` returned does not alter it. `can_undo`
// and `can_redo` on the workbook ask the same questions without building one.
#define CMX_DOC_History "The local undo history at one moment."
#define CMX_DOC_History_can_undo "Whether `undo` has a step to take back."
#define CMX_DOC_History_can_redo "Whether `redo` has a step to make again."
// A step is one call and not one cell: a `set_many` of 500 cells or an accepted proposal adds one
// to this depth.
#define CMX_DOC_History_undo_depth "How many steps `undo` can take back."
#define CMX_DOC_History_redo_depth "How many steps `redo` can make again."
// A proposal changes no cell while it waits. Its id is what links the object to `accept_proposal`
// and `reject_proposal`, so those calls need the id and not the object.
#define CMX_DOC_Proposal "A staged edit set awaiting a human decision."
#define CMX_DOC_Proposal_id "The id to pass to `accept_proposal` or `reject_proposal`."
#define CMX_DOC_Proposal_agent_id "The agent that proposed the edits."
#define CMX_DOC_Proposal_note "The agent's note, or None."
// The order is that of the triples given to `propose`, so edits[0] answers the first triple.
#define CMX_DOC_Proposal_edits "The proposed cells, in the order they were given."
#define CMX_DOC_ProposedEdit "One cell inside a proposal, with the text a reviewer would compare."
// This is an index even when `propose` was given a name, so a reader that wants the name looks it
// up in `sheet_names`.
#define CMX_DOC_ProposedEdit_sheet "The cell's sheet, as an index from 0."
#define CMX_DOC_ProposedEdit_address "The cell's A1 address."
// `input` is the typed text while `before` and `after` are display texts: typing \"=1+1\" into an
// empty cell has that formula as input, an empty text before and \"2\" after.
#define CMX_DOC_ProposedEdit_input "What the agent typed into the cell."
#define CMX_DOC_ProposedEdit_before "The cell's display text when the edit was proposed."
#define CMX_DOC_ProposedEdit_after "The cell's display text once the edit is accepted."
// A pair puts the row first, the reverse of A1 order: (7, 2) is row 7, column 2, which is B7.
// Cells count from 1 while sheet indexes count from 0. Each backslash before a quote is C escaping
// and does not appear in the Python text.
#define CMX_DOC_Workbook "An open .xlsx workbook: read, edit, recalculate, render, export, save and collaborate.\n" \
    "\n" \
    "Make one with `open`, `open_path`, `open_recalculated` or `open_collaborative`; the class has no\n" \
    "constructor. Sheets are given by name (compared without regard to case) or by index from 0; a name that\n" \
    "names no sheet raises KeyError listing the sheets, an index out of range IndexError. A cell is given as\n" \
    "A1 text (\"B7\") or as a (row, column) pair of ints from 1 ((7, 2)), a range as A1 text (\"A1:C3\") or as\n" \
    "a pair of such corners (((1, 1), (3, 3))), so loops need not build A1 texts. A Workbook is not\n" \
    "shared between threads without a lock: a call made while another thread's call runs raises RuntimeError.\n" \
    "\n" \
    "Any call may raise MemoryError, and a call that raises changed nothing, so it can be made again. An\n" \
    "edit whose change reached the workbook before memory ran short does not raise: it answers as applied,\n" \
    "its Mutation listing no cells, and the next call first calculates the results it left owed."
// Cached values are taken as they stand, so a formula whose file holds no result reads as None
// until something calculates it. `open_recalculated` covers that case.
#define CMX_DOC_Workbook_open "Open the bytes of an .xlsx file, keeping the values already cached in the file.\n" \
    "\n" \
    "A workbook opened this way is not collaborative: it hands out `state_vector`, `diff` and\n" \
    "`state_as_update`, but `apply_update` raises NotCollaborativeError. Raises ParseError when the\n" \
    "bytes are not a readable .xlsx package or exceed a package limit; the message says what the data\n" \
    "is where that is plain (empty, text, a truncated package, another kind of document).\n" \
    "Example: Workbook.open(data)"
// The limit of 1 GiB is 2**30 = 1073741824 bytes, the number in the quoted message. Passing
// `now_serial` without `recalculate` has no effect, because nothing is calculated while the file
// opens.
#define CMX_DOC_Workbook_open_path "Open the .xlsx file at `path` as `open` does, or with `recalculate` true as `open_recalculated` does.\n" \
    "\n" \
    "A file written by a program that does not calculate stores no results, so its formulas read as None\n" \
    "until they are calculated: `recalculate=True` calculates every formula as the file opens (`now_serial`\n" \
    "as for `open_recalculated`; without `recalculate` it is not used). Raises OSError when the file cannot\n" \
    "be read or is larger than 1 GiB (\"file is larger than the limit of 1073741824 bytes\"), and ParseError\n" \
    "as `open` does. Example: Workbook.open_path(\"report.xlsx\", recalculate=True)"
// The whole part of the serial is the day in the workbook's date system and the fraction the time
// of day, so the .5 of 46000.5 means noon. The caller supplies the clock, which makes a run
// repeatable.
#define CMX_DOC_Workbook_open_recalculated "Open as `open` does, then recalculate every formula.\n" \
    "\n" \
    "`now_serial` is the current date and time as a serial number, for NOW() and TODAY(); without it they\n" \
    "answer #VALUE!. Raises as `open` does. Example: Workbook.open_recalculated(data, now_serial=46000.5)"
// The upper bound, 2**53 - 1 = 9007199254740991, keeps every id exact in a double, the number type
// of JavaScript peers. Replicas that exchange updates need different ids, since Yjs tells their
// changes apart by client id.
#define CMX_DOC_Workbook_open_collaborative "Open a replica with a generated ID unless `client_id` is supplied.\n" \
    "\n" \
    "With `recalculate` true every formula is recalculated first, as `open_recalculated` does\n" \
    "(`now_serial` as there). The replica takes its peers' updates with `apply_update`. Its workbook\n" \
    "structure (sheets, their names and order, merges, frozen panes, hyperlinks, chart ranges) stays fixed\n" \
    "while it collaborates.\n" \
    "Raises as `open` does, and XlsxError for a client id below 0 or above 2**53 - 1.\n" \
    "Example: Workbook.open_collaborative(data, client_id=7)"
// A lone str is refused because Python treats it as a sequence of characters: \"Data\" would
// otherwise read as four sheet names. Names that differ only in case collide, so (\"Data\",
// \"data\") raises ValueError. The doubled backslash in the character list stands for a single one
// in the text.
#define CMX_DOC_Workbook_new "An empty workbook with these sheets, in this order, ready for every method and for `save`.\n" \
    "\n" \
    "Sheet names have 1 to 31 characters, none of * / : ? [ \\ ] and no control character, no apostrophe\n" \
    "first or last, and differ by more than letter case. Raises TypeError when `sheets` is not a sequence of str (a lone str is refused),\n" \
    "ValueError for an empty sequence or a name that is invalid or taken, naming it as sheets[i].\n" \
    "Example: Workbook.new((\"Data\", \"Notes\"))"
// Stopped formulas are counted and not raised because the rest of the run is still valid. A caller
// that needs complete results therefore has to check `limited`, since the absence of an exception
// does not show it.
#define CMX_DOC_Workbook_recalculate "Recalculate every formula and answer with what changed.\n" \
    "\n" \
    "`now_serial` is the date and time NOW() and TODAY() see, as a serial number; without it they answer\n" \
    "#VALUE!. A formula a budget stops is counted in `limited`, not raised. Memory that runs short once the\n" \
    "run has written values does not raise: the call stands (the version moves), counts nothing, and the\n" \
    "results are calculated, with the same `now_serial`, before the workbook is next read, saved or edited.\n" \
    "Example: book.recalculate(now_serial=46000.5)"
// The lookup ignores letter case, so \"data\" finds a sheet named \"Data\". The index holds only
// until sheets are added or removed ahead of it, so a stored index can come to mean another sheet.
#define CMX_DOC_Workbook_sheet_index "The index of a sheet given by name or index.\n" \
    "\n" \
    "Raises KeyError for a name that names no sheet (the message lists the sheets), IndexError for an index\n" \
    "out of range. Example: book.sheet_index(\"data\")"
// None covers an empty cell, and also a formula whose file stored no result. `formula` separates
// the two: it returns a text for the second and None for the first.
#define CMX_DOC_Workbook_value "The value of one cell: a number, text, boolean, CellError, or None for an empty cell.\n" \
    "\n" \
    "A formula cell gives its result. A date shows as a date but its value is a serial number in the\n" \
    "workbook's date system (1900 or 1904; the structured export names it as \"dateSystem\").\n" \
    "Raises RangeError for an address that does not parse or lies outside the sheet.\n" \
    "Example: book.value(\"Data\", \"B2\")"
// The missing \"=\" matters when copying: pass \"=\" plus this text to `set`, since the bare text
// would be stored as text and not as a formula.
#define CMX_DOC_Workbook_formula "Source formula without the leading `=`, or None for a cell without one.\n" \
    "\n" \
    "Raises RangeError for an address that does not parse or lies outside the sheet.\n" \
    "Example: book.formula(\"Data\", \"D2\")"
// The two size rules act differently: `max_width` and `max_height` crop the image, while an
// explicit range that exceeds the caps raises RenderError. `scale` multiplies the size, so a range
// 10,000 pixels wide fits at scale 1 and passes the 16,384 cap at scale 2.
#define CMX_DOC_Workbook_render_png "Render a range of a sheet, with its charts, to a PNG.\n" \
    "\n" \
    "Without `range` the used range is drawn from its top-left corner, cut to the size caps, under the\n" \
    "sheet's frozen panes as a window shows them. A `range` is drawn whole: the frozen rows (columns) stay at\n" \
    "the top (left) only when it starts at row 1 (column A), and are never laid over its cells. `scale` is a\n" \
    "positive zoom factor; `max_width` and `max_height` cut the image at that many pixels (at least 1),\n" \
    "leaving the rest of the range out. Raises RenderError for a scale that is not positive, a `max_width`\n" \
    "or `max_height` of 0, or an image over the size caps (16,384 pixels a side, as the message says),\n" \
    "RangeError for a bad range. Example: book.render_png(\"Data\", \"A1:D2\", scale=2)"
// A merge only has to touch the range to be listed, and it is listed whole: asking for B2:B2
// reports \"B2:C3\". Those whole texts are what `unmerge` expects.
#define CMX_DOC_Workbook_merged_ranges "The merged ranges of a sheet that meet `range`, as A1 texts such as \"B2:C3\".\n" \
    "\n" \
    "Raises RangeError for a range that does not parse or lies outside the sheet.\n" \
    "Example: book.merged_ranges(\"Data\", \"A1:D9\")"
#define CMX_DOC_Workbook_last_calculation "What the last recalculation did. Example: book.last_calculation()"
// The text is interpreted, unlike in `set_value`: \"007\" becomes the number 7 and \"=2*1.5\" a
// formula showing 3. `set_value` keeps both as text.
#define CMX_DOC_Workbook_set "Write what a user would type into one cell; the Mutation says whether anything changed.\n" \
    "\n" \
    "A text starting with \"=\" is a formula, evaluated once (it does not spill); a plain number, TRUE or\n" \
    "FALSE becomes that value; \"\" empties the cell; anything else stays text. A formula that does not\n" \
    "parse is stored as text and the call still reports it applied. The Mutation lists the other cells the\n" \
    "recalculation changed. Raises RangeError for an address that does not parse or lies outside the\n" \
    "sheet, and XlsxError for a text over 32,767 characters (\"cell text exceeds the 32,767-character length\n" \
    "limit\") or a sheet that cannot be edited. Example: book.set(\"Data\", \"B2\", \"=2*1.5\")"
// All addresses are checked before the first write, so a bad one at the end of the list leaves the
// earlier cells untouched. The cap is tested on the number of pairs, before any pair is read.
#define CMX_DOC_Workbook_set_many "Write many cells as one undo step.\n" \
    "\n" \
    "`edits` holds (address, typed text) pairs, each read as `set` reads its value; at most 100,000 of them\n" \
    "(more raise RangeError before any is read). Every address is checked first: one that does not parse\n" \
    "raises RangeError and nothing is written. Raises XlsxError as `set` does.\n" \
    "Example: book.set_many(\"Data\", [(\"A3\", \"Milk\"), (\"B3\", \"1.2\")])"
// Saving patches the original package, so parts of the file that nothing changed pass through
// unaltered. The request for a full calculation is written only when at least one formula is saved
// without a result.
#define CMX_DOC_Workbook_save "The workbook as .xlsx bytes, patched into the package it came from.\n" \
    "\n" \
    "Parts nothing changed are copied as they were. A result not calculated from its current inputs (see\n" \
    "Mutation.limited) is saved without one, its formula marked to be calculated, and only then does the\n" \
    "save ask readers for a full calculation on load. Raises ParseError when a part that must be patched\n" \
    "cannot be read or written back (too deeply nested XML, for one), and XlsxError for a workbook it\n" \
    "cannot write. Example: book.save()"
// Both sources of failure apply: building the bytes can raise what `save` raises, and writing them
// can raise OSError.
#define CMX_DOC_Workbook_save_path "Save to `path`, replacing the file whole or not at all.\n" \
    "\n" \
    "Raises as `save` does, and OSError when the file cannot be written. Example: book.save_path(\"copy.xlsx\")"
// A refusal is an ordinary return value with \"ok\" false, so callers must test \"ok\" before
// reading \"content\". Only options that cannot be read raise. The standalone
// `export_xlsx_structured_json` differs: it returns the content without this envelope and raises
// for refusals.
#define CMX_DOC_Workbook_export_structured_json "Export the workbook as one JSON document for machine readers.\n" \
    "\n" \
    "`options` is a JSON object of export options, \"{}\" for the defaults; docs/json-requests.md lists\n" \
    "them. The answer is JSON: {\"ok\": true, \"version\": ..., \"content\": {...}} or a refusal\n" \
    "{\"ok\": false, \"version\": ..., \"failure\": {\"code\", \"target\", \"message\"}}. Raises ValueError\n" \
    "(\"malformed request: ...\") when the options cannot be read. Example:\n" \
    "book.export_structured_json('{\"maxCells\": 1000}')"
// There are two option texts because the work has two stages: `options` decide what is exported
// from the workbook, and `markdown_options` then limit the text made from it. \"truncated\"
// reports that a limit cut the output.
#define CMX_DOC_Workbook_export_markdown_json "Export the workbook as Markdown: a grid of display texts per sheet, with what it leaves out.\n" \
    "\n" \
    "`options` are the export options of `export_structured_json`; `markdown_options` limit the text\n" \
    "(\"maxRows\", \"maxColumns\", \"maxCells\", \"maxBytes\"). The answer is JSON: {\"ok\": true, \"version\": ...,\n" \
    "\"content\": {\"markdown\", \"anchors\", \"diagnostics\", \"truncated\"}} or a refusal. Raises ValueError\n" \
    "when an options text cannot be read. Example: book.export_markdown_json(\"{}\", '{\"maxRows\": 50}')"
// Here each edit names its own sheet, so one proposal can span several sheets, while `set_many`
// takes one sheet for the whole list. A failure stages nothing, so no partial proposal has to be
// rejected afterwards.
#define CMX_DOC_Workbook_propose "Stage edits for a human to accept or reject instead of applying them.\n" \
    "\n" \
    "`edits` holds (sheet, address, typed text) triples, each text read as `set` reads it; at most 100,000\n" \
    "of them (more raise RangeError before any is read). Nothing changes until `accept_proposal`; the\n" \
    "answer's `edits` show each cell's display text before and after. Raises KeyError or IndexError for a\n" \
    "sheet that is not there, RangeError for an address that does not parse or lies outside the sheet, and\n" \
    "nothing is staged then. Example: book.propose(\"budget-bot\", [(\"Data\", \"B2\", \"3\")], note=\"new price\")"
#define CMX_DOC_Workbook_proposals "The proposals waiting for a decision, oldest first. Example: book.proposals()"
// The check compares the target cells with their state at the time of the proposal, so edits to
// other cells do not make it stale. With `force` the proposal overwrites whatever the targets hold
// now.
#define CMX_DOC_Workbook_accept_proposal "Apply a proposal's edits as one undo step.\n" \
    "\n" \
    "Raises KeyError for an unknown id, and StaleProposalError when a target cell changed since the\n" \
    "proposal was made, unless `force` is true. Example: book.accept_proposal(proposal.id)"
// An unknown id gives a false answer here, while `accept_proposal` raises KeyError for it, so
// rejecting the same proposal twice raises nothing.
#define CMX_DOC_Workbook_reject_proposal "Drop a proposal; whether there was one with that id. Example: book.reject_proposal(proposal.id)"
// Local means this replica's own steps: what peers sent through `apply_update` is not taken back.
// With no step left the call returns a Mutation that is false and does not raise.
#define CMX_DOC_Workbook_undo "Take back the last local step; not applied when there is none. Example: book.undo()"
#define CMX_DOC_Workbook_redo "Make the last undone step again; not applied when there is none. Example: book.redo()"
#define CMX_DOC_Workbook_history "The state of the local undo history. Example: book.history()"
// With book.insert_rows(\"Data\", 2, 3) the old row 2 becomes row 5, a reference to A2 reads A5,
// and the range A1:A4 grows to A1:A7. The last row is 2**20 = 1048576. Content that would be
// pushed past it raises XlsxError, so nothing is lost silently.
#define CMX_DOC_Workbook_insert_rows "Insert `count` empty rows before `row` (counted from 1) as one undo step, and recalculate.\n" \
    "\n" \
    "Cells below move down; formulas, defined names, merges, chart ranges and anchors, hyperlinks, row\n" \
    "heights, and the file's conditional formats, data validations and comments follow, so a range that spans\n" \
    "the insertion grows. A table moves with its rows, and grows by rows inserted below its header; its filter\n" \
    "and structured references follow. Raises TypeError for a row or count that is not an int, RangeError for a\n" \
    "row outside 1 to 1048576 or a count below 1 or past the sheet's edge, and XlsxError when content would be\n" \
    "pushed off the sheet (a table too), when the rows would cut through an array formula's range, when the\n" \
    "workbook keeps a part that names cells the edit would move and cannot rewrite it (a pivot table, a\n" \
    "conditional format or data validation whose formula does not read, or a formula the engine cannot read\n" \
    "that reads the moved cells, which the message names), or on a collaborative workbook. Example:\n" \
    "book.insert_rows(\"Data\", 2, 3)"
// Deleting two rows from row 2 on turns row 4 into row 2: the range A1:A5 shrinks to A1:A3, while
// a reference to A3 alone becomes #REF! because its cell is gone. A table survives losing all its
// data rows but not losing its header row.
#define CMX_DOC_Workbook_delete_rows "Delete `count` rows from `row` (counted from 1) on as one undo step, and recalculate.\n" \
    "\n" \
    "Cells below move up; a reference to a deleted cell becomes #REF!, a range that loses some of its rows\n" \
    "shrinks, and merges, chart ranges, hyperlinks, row heights, conditional formats, data validations and\n" \
    "comments follow (those whose cells are all deleted go). A table shrinks by its deleted data rows and keeps\n" \
    "one empty data row when all of them go; with its totals row deleted it has no totals, and with its header\n" \
    "row (or every row) deleted it goes, its cells staying as plain cells and structured references to it\n" \
    "becoming #REF!. Raises as `insert_rows` does.\n" \
    "Example: book.delete_rows(\"Data\", 2)"
// Inserting two columns before \"B\" moves the old column B to D and leaves A in place. The last
// column, XFD, is number 24 * 676 + 6 * 26 + 4 = 16384, so the letters and the number name the
// same limit.
#define CMX_DOC_Workbook_insert_columns "Insert `count` empty columns before `column` as one undo step, and recalculate.\n" \
    "\n" \
    "`column` is a column's letters (\"C\", any case) or its number from 1 (A is 1). Cells to the right move\n" \
    "right, and everything that `insert_rows` rewrites follows, column widths included (a run of one width\n" \
    "widens over the new columns). A table takes columns inserted inside it as new columns named \"Column1\",\n" \
    "\"Column2\", ... in their header cells. Raises as `insert_rows` does, with RangeError for a column outside A\n" \
    "to XFD. Example:\n" \
    "book.insert_columns(\"Data\", \"B\", 2)"
// Deleting only column C moves D into its place: a reference to D1 becomes C1 and one to C1
// becomes #REF!. A range such as A1:D1 only shrinks, to A1:C1.
#define CMX_DOC_Workbook_delete_columns "Delete `count` columns from `column` on as one undo step, and recalculate.\n" \
    "\n" \
    "References to deleted cells become #REF!, ranges shrink, and column widths, merges, chart ranges,\n" \
    "hyperlinks, conditional formats, data validations and comments follow. A table loses its deleted columns, and a structured reference to one becomes #REF!;\n" \
    "deleting every column of a table takes the table, as deleting its header row does. Raises as\n" \
    "`insert_columns` does. Example:\n" \
    "book.delete_columns(\"Data\", \"C\")"
// The index may equal `sheet_count`, which means after the last sheet: with two sheets 0, 1 and 2
// are accepted and 3 raises IndexError. Inserting ahead of other sheets raises their indexes by
// one.
#define CMX_DOC_Workbook_add_sheet "Add an empty sheet named `name` at position `index` (None: last) as one undo step.\n" \
    "\n" \
    "Raises ValueError for a name that is not a sheet name (naming the character a file cannot hold, such as\n" \
    "a control character) or that another sheet has (letter case aside), IndexError for an index outside 0 to sheet_count, and XlsxError on a collaborative workbook. Example:\n" \
    "book.add_sheet(\"Summary\", index=0)"
// References are rewritten along with the name, so formulas keep their meaning. Where a part that
// names the sheet cannot be rewritten the rename is refused as a whole, which avoids leaving a
// reference to the old name behind.
#define CMX_DOC_Workbook_rename_sheet "Rename a sheet as one undo step; formulas, defined names, charts and hyperlinks that name it follow.\n" \
    "\n" \
    "Raises KeyError or IndexError for a sheet that is not there, ValueError for a name that is not a sheet\n" \
    "name or that another sheet has, and XlsxError when the workbook keeps a part naming the sheet that it\n" \
    "cannot rewrite, or on a collaborative workbook. Example: book.rename_sheet(\"Data\", \"Sales\")"
// The only sheet cannot go, because a workbook needs at least one; `new` refuses an empty sequence
// for the same reason. Sheets after the removed one move down by one index.
#define CMX_DOC_Workbook_remove_sheet "Remove a sheet and its contents as one undo step, and recalculate.\n" \
    "\n" \
    "Formulas elsewhere that read the sheet answer #REF!, chart ranges on it become #REF!, and its defined\n" \
    "names go; its tables go with it, and structured references to them become #REF!. Raises KeyError or\n" \
    "IndexError for a sheet that is not there, ValueError for the only sheet, and XlsxError as `rename_sheet`\n" \
    "does. For instance, book.remove_sheet(\"Old\").\n" \
    "Example: book.remove_sheet(\"Notes\")"
// Merges never overlap: with B1:C1 merged, merging A1:B1 removes the older merge and leaves C1 on
// its own. The hidden cells keep their values, so `unmerge` shows them again.
#define CMX_DOC_Workbook_merge "Merge a range of two cells or more as one undo step; merges it overlaps are replaced by it.\n" \
    "\n" \
    "The cells keep their values; the top-left cell is the one shown. Raises RangeError for a range that does\n" \
    "not parse, ValueError for a one-cell range, and XlsxError on a collaborative workbook. Example:\n" \
    "book.merge(\"Data\", \"A1:B1\")"
// The range must match the merge exactly: for a merge of A5:B5, passing \"A5\" raises ValueError.
// Take the text from `merged_ranges`, which gives it whole.
#define CMX_DOC_Workbook_unmerge "Undo a merge, given whole as `merged_ranges` lists it, as one undo step.\n" \
    "\n" \
    "Raises ValueError when `range` is not a merged range of the sheet, RangeError for a range that does not\n" \
    "parse, and XlsxError on a collaborative workbook. For instance, book.unmerge(\"Data\", \"A1:B1\").\n" \
    "Example: book.unmerge(\"Data\", \"A5:B5\")"
// 0 and None differ: 0 stores a width that hides the column, while None removes the stored width
// so that the sheet's default applies and `column_width` returns None. Sizes are not part of the
// structure frozen during collaboration, so this call works there too.
#define CMX_DOC_Workbook_set_column_width "Set a column's width in characters (0 to 255; 0 hides it; None clears it) as one undo step.\n" \
    "\n" \
    "`column` is letters or a number from 1. Raises RangeError for a column outside A to XFD, TypeError or\n" \
    "ValueError for a width that is not a number from 0 to 255. Peers of a collaborative workbook receive it.\n" \
    "Example: book.set_column_width(\"Data\", \"B\", 18)"
// Heights are in points and widths in characters, so the two numbers cannot be compared. As with
// widths, 0 hides the row and None goes back to the default.
#define CMX_DOC_Workbook_set_row_height "Set a row's height in points (0 to 409.5; 0 hides it; None clears it) as one undo step.\n" \
    "\n" \
    "Raises RangeError for a row outside 1 to 1048576, TypeError or ValueError for a height that is not a\n" \
    "number from 0 to 409.5. Peers of a collaborative workbook receive it. Example:\n" \
    "book.set_row_height(\"Data\", 1, 30)"
// The cell names the first one that scrolls: \"B2\" freezes one row and one column, \"A2\" only
// row 1 and \"B1\" only column A. \"A1\" has nothing above or to its left, which is why it
// unfreezes.
#define CMX_DOC_Workbook_freeze_panes "Freeze the rows above and the columns left of `cell` (\"B2\" keeps row 1 and column A in view) as one\n" \
    "undo step; None or \"A1\" unfreezes.\n" \
    "\n" \
    "Raises RangeError for a cell that does not parse, and XlsxError on a collaborative workbook. Example:\n" \
    "book.freeze_panes(\"Data\", \"A2\")"
#define CMX_DOC_Workbook_column_width "A column's width in characters, or None where the sheet sets none (its default applies).\n" \
    "\n" \
    "`column` is letters or a number from 1; raises RangeError for a column outside A to XFD.\n" \
    "Example: book.column_width(\"Data\", \"C\")"
#define CMX_DOC_Workbook_row_height "A row's height in points, or None where the sheet sets none; raises RangeError for a row outside 1 to\n" \
    "1048576. Example: book.row_height(\"Data\", 2)"
// The answer has the form `freeze_panes` takes, None included, so the panes of one sheet can be
// copied to another by passing it on.
#define CMX_DOC_Workbook_frozen_cell "The first cell that scrolls when panes are frozen (\"B2\": row 1 and column A stay), or None.\n" \
    "Example: book.frozen_cell(\"Data\")"
// The same name may appear more than once, since a name can be defined for the workbook and again
// for single sheets; \"sheet\" tells the entries apart and has to be passed on to `remove_name`.
#define CMX_DOC_Workbook_defined_names "The workbook's defined names, in the file's order, each a dict of \"name\", \"refers_to\" (the formula\n" \
    "it stands for, without \"=\") and \"sheet\" (the sheet it is local to, None for the whole workbook).\n" \
    "\n" \
    "Names a file keeps for its own use (print areas, filters: \"_xlnm.\" names) are left out.\n" \
    "Example: book.defined_names()"
// Names shaped like cell references are refused because a formula could not tell them from the
// cell. A definition need not refer to cells: \"Tax\" as \"0.2\" makes =B2*Tax multiply by 0.2.
// Scope is part of the identity, so defining a name for one sheet leaves a workbook-wide name in
// place.
#define CMX_DOC_Workbook_define_name "Define `name` as `refers_to` as one undo step; formulas that use the name recalculate.\n" \
    "\n" \
    "`refers_to` is a formula without \"=\" (a leading one is dropped), such as \"Data!$B$2\", \"Data!$A$1:$A$9\"\n" \
    "or \"0.2\". With `sheet` the name is local to that sheet; without it, to the whole workbook. A name\n" \
    "already defined with that scope (letter case aside) is redefined in place. Raises ValueError naming\n" \
    "`name` for an invalid name (it starts with a letter, \"_\" or \"\\\", goes on with letters, digits, \"_\",\n" \
    "\".\" or \"\\\", has at most 255 characters and is no cell reference such as \"A1\" or \"R1C1\"), naming\n" \
    "`refers_to` for a text that is no formula; KeyError or IndexError for `sheet` as every method does, and\n" \
    "XlsxError on a collaborative workbook. Example: book.define_name(\"Tax\", \"0.2\")"
// Leaving out `sheet` does not remove a sheet-local name of the same spelling: if only a local
// \"Price\" exists, the call without `sheet` raises KeyError.
#define CMX_DOC_Workbook_remove_name "Remove a defined name as one undo step; formulas that use it recalculate (to #NAME?).\n" \
    "\n" \
    "`sheet` picks a name local to that sheet; without it the workbook-wide name goes. Raises KeyError\n" \
    "naming `name` when no such name is defined, and XlsxError on a collaborative workbook. Example:\n" \
    "book.remove_name(\"Price\")"
#define CMX_DOC_Workbook_hyperlinks "The sheet's hyperlinks, each a dict of \"address\" (a cell or range, \"B2\"), \"target\" (as\n" \
    "`set_hyperlink` takes it: an address such as \"https://example.com\", or \"#\" and a place in the workbook\n" \
    "such as \"#Data!A1\") and \"tooltip\" (None without one). Example: book.hyperlinks(\"Data\")"
// The \"#\" decides how the target is read: with it the rest is a place in this workbook, without
// it the text is an outside address. The limit counts bytes, so text with non-ASCII letters
// reaches it in fewer characters.
#define CMX_DOC_Workbook_set_hyperlink "Link a cell or range to `target` as one undo step, replacing a link on the same cells; None removes it.\n" \
    "\n" \
    "`target` is an address outside the workbook (\"https://example.com\", \"mailto:a@example.com\", a file\n" \
    "path) or \"#\" and a place inside it (\"#Data!A1\", \"#Price\"). The cell's value stays as it is. Raises\n" \
    "RangeError for an address that does not parse or lies outside the sheet, ValueError naming `target` or\n" \
    "`tooltip` for an empty text, one over 32,767 bytes or one with a character a file cannot hold, and\n" \
    "XlsxError on a collaborative workbook. Example: book.set_hyperlink(\"Data\", \"A2\", \"https://example.com\",\n" \
    "tooltip=\"Price list\")"
// Resets run before settings, so clear=[\"border\"] with border=\"outer\" leaves only the outer
// edges. Border words are applied in the order given: [\"none\", \"outer\"] ends with an outline,
// [\"outer\", \"none\"] with no edges. Leaving an argument out differs from passing None, which
// resets that attribute.
#define CMX_DOC_Workbook_set_style "Patch styling over a range as one undo step; every style argument left out stays as it is.\n" \
    "\n" \
    "None resets an attribute to the workbook's default, as `clear` does: it is what `style` reads for a cell\n" \
    "without the attribute of its own, so set_style(**style(...)) makes a cell look like the one read.\n" \
    "\n" \
    "Colours are \"#rrggbb\" (the \"#\" may be left out); `font_size` is in points, 1 to 400;\n" \
    "`horizontal_alignment` is \"left\", \"center\", \"right\", \"fill\", \"justify\", \"center_continuous\" or\n" \
    "\"distributed\"; `vertical_alignment` is \"top\", \"middle\", \"bottom\", \"justify\" or \"distributed\";\n" \
    "`text_wrapping` is \"overflow\", \"wrap\" or \"clip\"; `underline` is \"single\", \"double\",\n" \
    "\"single_accounting\", \"double_accounting\" or \"none\" (the words in any case). `border` draws\n" \
    "edges: \"all\", \"inner\", \"horizontal\", \"vertical\", \"outer\", \"left\", \"top\", \"right\" or \"bottom\" of the\n" \
    "range, or \"none\" to remove every edge, or a list of those words drawn in turn; the edges it draws are\n" \
    "`border_style` (\"solid\", the default thin line, \"dashed\", \"dotted\", \"double\", \"medium\", \"thick\",\n" \
    "\"hair\", \"medium_dashed\", \"dash_dot\", \"medium_dash_dot\", \"dash_dot_dot\", \"medium_dash_dot_dot\" or\n" \
    "\"slant_dash_dot\") in `border_color` (none: the automatic colour). An empty list is refused.\n" \
    "`border_style` or `border_color` without `border` restyle the edges cells already\n" \
    "have. `clear` lists attributes to reset before anything is set, by these arguments' names (\"border\"\n" \
    "removes every edge). Raises ValueError for any other value (\"invalid color nope; expected #rrggbb\",\n" \
    "\"vertical_alignment must be top, middle, bottom, justify, or distributed, not center\", \"border must be all, inner,\n" \
    "horizontal, vertical, outer, left, top, right, bottom, or none, not diagonal\", \"clear names\n" \
    "\"colour\", which is no style attribute; ...\", \"font family exceeds the limit of 255 characters\",\n" \
    "\"style table is full\", \"font_size 0 is out of range: ...\"), RangeError for a range that does not parse, lies outside the sheet or is too\n" \
    "large, and XlsxError for a sheet that cannot be edited. Example:\n" \
    "book.set_style(\"Data\", \"A1:D1\", bold=True, fill_color=\"#ddeeff\", border=\"outer\", clear=[\"italic\"])"
// Only the display changes: 0.5 under \"0.00%\" shows as 50.00% and `value` still gives 0.5. Known
// words are tried in any case, and an unknown bare word such as \"percentage\" is refused, since
// as a pattern it would not be a valid format.
#define CMX_DOC_Workbook_set_number_format "Set a number format over a range as one undo step.\n" \
    "\n" \
    "`format` is one of the words automatic, text, number, percent, scientific, currency, date or time (in\n" \
    "any case), or else a custom pattern such as \"0.00%\" or \"yyyy-mm-dd\". Raises RangeError for a range\n" \
    "that does not parse, lies outside the sheet or is too large; ValueError naming the problem for a\n" \
    "pattern that is empty, leaves a \"[\" or a quote open, ends in a backslash, \"_\" or \"*\", has more than\n" \
    "four sections or holds an unquoted word that is no format code (\"percentage\"), and for a format the tables cannot take (\"number format carries U+0001, which xml\n" \
    "cannot express\", \"number format table is full\", \"style table is full\", or a resulting cell format over\n" \
    "its size limit); and XlsxError for a sheet that cannot be edited.\n" \
    "Example: book.set_number_format(\"Data\", \"B2:B9\", \"0.00\")"
// Besides the saved tab, this changes how a Mutation writes addresses: cells on the active sheet
// carry no sheet prefix, so the same cell can be \"B1\" before the call and \"Data!B1\" after it.
#define CMX_DOC_Workbook_set_active_sheet "Select a sheet and persist it as the workbook's active tab; the next save records it.\n" \
    "\n" \
    "Raises KeyError for a name that names no sheet, IndexError for an index out of range.\n" \
    "Example: book.set_active_sheet(\"Notes\")"
#define CMX_DOC_Workbook_can_undo "Whether `undo` has a step to take back."
#define CMX_DOC_Workbook_can_redo "Whether `redo` has a step to make again."
// An update that arrives before the one it builds on is kept and the call answers applied False,
// which is not an error; it is applied when its predecessor comes. A refused structural change is
// never applied, so that peer's later updates stay waiting for good. Each peer must therefore keep
// to the structure all replicas opened with.
#define CMX_DOC_Workbook_apply_update "Merge a peer's Yjs (binary v1) update and recalculate; the Mutation lists the cells it changed.\n" \
    "\n" \
    "Raises NotCollaborativeError on a workbook not opened with `open_collaborative`, and\n" \
    "InvalidUpdateError for bytes that are not a valid update. A peer's change to the workbook's\n" \
    "structure (a sheet renamed, reordered or added, a merge, a frozen pane, a hyperlink, a chart's\n" \
    "range) raises XlsxError \"remote update changes the frozen workbook structure\", and every later\n" \
    "update from that peer then waits behind it (applied False) or, when it repeats the refused change's\n" \
    "deletions, is refused the same way: stop exchanging updates with such a peer and reopen the replica\n" \
    "from a saved workbook. Until then hand no new peer this replica's `state_as_update` or `diff`, which\n" \
    "carry the refused update and those waiting behind it. Example: replica.apply_update(update)"
// Catching up takes one round: the replica that is behind sends its `state_vector`, the other
// passes it to `diff`, and the answer goes into the first one's `apply_update`. Running it in both
// directions brings the two together.
#define CMX_DOC_Workbook_state_vector "This replica's state vector, to hand a peer so it can compute a diff. Example: replica.state_vector()"
// This needs nothing from the peer, at the price of sending the whole document. `diff` suits a
// peer that already holds part of it.
#define CMX_DOC_Workbook_state_as_update "The whole document as one update, for a peer joining from nothing.\n" \
    "\n" \
    "Raises XlsxError when the document is larger than `MAX_COLLABORATION_BYTES`.\n" \
    "Example: replica.state_as_update()"
// The argument is a state vector and not an update, although both are bytes. Raising for a bad
// vector keeps a garbled request from being answered as if the peer had nothing yet.
#define CMX_DOC_Workbook_diff "The update carrying everything the peer's state vector is missing.\n" \
    "\n" \
    "Updates waiting here for a predecessor go with it only where each of their entries was checked\n" \
    "where it lands; `state_as_update` carries the rest too, for a replica joining from it.\n" \
    "\n" \
    "Raises InvalidUpdateError for bytes that are not a valid state vector (the message says what is wrong\n" \
    "with them), and XlsxError for bytes over `MAX_COLLABORATION_BYTES`.\n" \
    "Example: replica.diff(peer.state_vector())"
// The revision part moves with the workbook, so comparing two texts shows whether anything
// happened between two reads. Treat the text as a whole: pass it back unchanged as
// \"expectVersion\".
#define CMX_DOC_Workbook_version "The workbook's version text, \"session-revision\"; agent answers carry it, and batches name it.\n" \
    "Example: book.version()"
#define CMX_DOC_Workbook_client_id "This replica's collaboration client id; a workbook opened with `open` has a generated one too."
#define CMX_DOC_Workbook_is_collaborative "Whether the workbook was opened with `open_collaborative`."
// The request is JSON inside a Python str. The examples use single quotes around it so that the
// JSON's own double quotes need no escaping in Python; the backslashes here belong to the C
// literal.
#define CMX_DOC_Workbook_read_cells_json "Read rectangles of cells for an agent: values, formulas and display texts.\n" \
    "\n" \
    "The request and answer are JSON; docs/json-requests.md gives every field and refusal. Raises\n" \
    "ValueError when the request cannot be read. Example:\n" \
    "book.read_cells_json('{\"ranges\": [{\"sheetId\": \"sheet:0\", \"range\": {\"kind\": \"a1\", \"a1\": \"A1:B2\"}}]}')"
// The search runs over display texts, so a cell holding 0.5 and shown as 50% is found by \"50%\"
// and not by \"0.5\". Matching is by part of the text: \"Total\" finds \"Subtotal: Total\" but not
// \"total\".
#define CMX_DOC_Workbook_find_text_json "Find the cells whose display text contains a text (case as given), for an agent.\n" \
    "\n" \
    "Example: book.find_text_json('{\"text\": \"Total\", \"limit\": 10}'). An empty \"text\" is refused\n" \
    "(code \"invalid-step\", \"search text is empty\"). Raises ValueError when the request cannot be read."
// \"inputs\" is a list of rows, so a single cell such as B2 still takes a doubly nested list,
// [[\"5\"]]. A positive answer holds for the version that was checked; an edit made in between
// changes the version and the later apply can be refused.
#define CMX_DOC_Workbook_validate_edits_json "Answer what `apply_edits_json` would do with the same request, changing nothing.\n" \
    "\n" \
    "Example: book.validate_edits_json('{\"expectVersion\": \"...\", \"steps\": [{\"op\": \"setCellInputs\",\n" \
    "\"target\": {\"sheetId\": \"sheet:0\", \"range\": {\"kind\": \"a1\", \"a1\": \"B2\"}}, \"inputs\": [[\"5\"]]}]}').\n" \
    "Raises ValueError when the request cannot be read."
// A failing step refuses the steps before it too, so a batch never leaves half of its edits behind
// and one `undo` takes all of it back. The refusal is returned as JSON, so callers have to read
// \"applied\" and not wait for an exception.
#define CMX_DOC_Workbook_apply_edits_json "Apply an agent's guarded batch of edit steps, all or nothing, as one undo step.\n" \
    "\n" \
    "The request is that of `validate_edits_json`; a step whose guard or target does not hold refuses the\n" \
    "whole batch with a JSON refusal. An empty \"steps\" list applies nothing (\"applied\": false). Raises\n" \
    "ValueError when the request cannot be read. \"expectVersion\" takes the version of an earlier answer.\n" \
    "A batch whose recalculation ran short of memory once it stood answers applied, its \"calculation\"\n" \
    "listing no cells and \"truncated\"; the next call calculates its results.\n" \
    "Example: book.apply_edits_json('{\"expectVersion\": \"...\", \"steps\": [{\"op\": \"patchStyle\", \"target\":\n" \
    "{\"sheetId\": \"sheet:0\", \"range\": {\"kind\": \"a1\", \"a1\": \"A1:D1\"}}, \"patch\": {\"bold\": true, \"borders\":\n" \
    "{\"preset\": \"outer\", \"style\": \"double\"}}}]}')"
// The cap is 2**24 = 16,777,216 cells, which is 16 full columns of 1,048,576 rows. With `dates`,
// serial 60 in the 1900 system stays a number, since it stands for the fictitious 1900-02-29, and
// so does a negative serial.
#define CMX_DOC_Workbook_values "The values of a range as a list of rows, each a list of the cells' values as `value` gives them.\n" \
    "\n" \
    "Without `range` the sheet's used range is read (see `used_range`); an empty sheet gives []. With\n" \
    "`dates` true a number shown under a date format comes back as a datetime, and under a format that\n" \
    "shows only a time of day (\"h:mm\", \"h:mm:ss AM/PM\") as a time (to the millisecond; a number no\n" \
    "calendar day answers stays a number). `iter_rows` reads rows one at a time without the cap. At most 16,777,216 cells a call:\n" \
    "a larger range raises RangeError naming a part to read instead. Raises RangeError for a range that\n" \
    "does not parse or lies outside the sheet. Example: book.values(\"Data\", \"A1:C100\")"
// The rows have the same shape as those of `values` for the same range, so the two results can be
// walked side by side: rows[i][j] means the same cell in both.
#define CMX_DOC_Workbook_formulas "The formulas of a range as a list of rows: each cell's formula as `formula` gives it (no leading\n" \
    "\"=\"), None for a cell without one.\n" \
    "\n" \
    "The range, its default and its limits are those of `values`. Example: book.formulas(\"Data\", \"D1:D9\")"
// The round trip to `set_style` works because attributes a cell lacks come back as None and None
// resets them there; that way the target also loses styling the source does not have.
// \"border_style\" and \"border_color\" describe one edge only, so a cell with mixed edges does
// not come back exactly.
#define CMX_DOC_Workbook_style "How one cell looks, as a dict with the keys of `set_style`'s style arguments.\n" \
    "\n" \
    "\"bold\", \"italic\" and \"strikethrough\" are bools; \"underline\" the underline's word (\"single\", \"double\",\n" \
    "\"single_accounting\", \"double_accounting\"), None for none; \"font_family\" and \"font_size\" the font's, None\n" \
    "where the format names none; \"text_color\", \"fill_color\" and \"border_color\" \"#rrggbb\" or None\n" \
    "(no fill, the automatic colour); the alignment and wrapping words as `set_style` takes them, None for\n" \
    "the default alignment. \"border\" is \"none\", \"all\", one edge (\"left\", \"top\", \"right\", \"bottom\") or a\n" \
    "tuple of the edges the cell has; \"border_style\" and \"border_color\" are those of its first edge\n" \
    "(\"solid\" for a thin line). Every word it reports is one set_style takes, so set_style(**style(...))\n" \
    "restyles a cell alike. An empty cell shows\n" \
    "its row's or column's format, and a cell without a format the workbook's normal one. Raises RangeError\n" \
    "for an address that does not parse or lies outside the sheet. Example: book.style(\"Data\", \"A1\")"
#define CMX_DOC_Workbook_number_format "The number format code a cell shows its value in, such as \"General\", \"0.00%\" or \"yyyy-mm-dd\".\n" \
    "\n" \
    "An empty cell shows its row's or column's format, and a cell without a format the workbook's normal\n" \
    "one. Raises RangeError for an address that does not parse or lies outside the sheet.\n" \
    "Example: book.number_format(\"Data\", \"B2\")"
// A date(2024, 1, 31) in a workbook of the 1900 system is stored as 45322 and shown as
// \"yyyy-mm-dd\". The example starts at A2 with two rows of four, so it fills A2:D3. Integers past
// 2**53 are refused because a double cannot hold all of them exactly. The limit of 1,048,576 cells
// is 2**20.
#define CMX_DOC_Workbook_set_values "Write rows of Python values as values, from `top_left` right and down, as one undo step.\n" \
    "\n" \
    "An int or float is a number, a bool a boolean, a str is kept as text even when it looks like a\n" \
    "number or a formula (\"007\", \"=A1\"), None or \"\" empties a cell's content (its format stays). A\n" \
    "datetime, date or time is stored as a serial number and its cell shown as a date (\"yyyy-mm-dd\n" \
    "h:mm:ss\", \"yyyy-mm-dd\" or \"h:mm:ss\") unless it already has a date format. numpy and pandas scalars\n" \
    "are written as what they are: a numpy boolean as a boolean, its integers and floats as numbers, a\n" \
    "datetime64 or Timestamp as a date. Every row holds as many values as the first; at most 1,048,576\n" \
    "cells a call, counted before any value is read. Every value is checked before anything is written:\n" \
    "raises TypeError for a value of another type, ValueError for a ragged row, a NaN or infinity, NaT or\n" \
    "NA (write None for an empty cell), an int past 2**53, a text over 32,767 characters or a date before\n" \
    "the first day a cell holds (each naming its place, such as rows[2][0]), RangeError for rows past the\n" \
    "sheet's edge or over the limit, and XlsxError as `set_many` does. Example:\n" \
    "book.set_values(\"Data\", \"A2\", [[\"North\", 1200, datetime.date(2024, 1, 31)], [\"South\", 950, None]])"
// For one cell the value is not wrapped in lists, and the error needs no place such as rows[0][0].
// Use `set` when a text such as \"=A1\" should become a formula.
#define CMX_DOC_Workbook_set_value "Write one Python value as a value into one cell, as one undo step: `set_values` for one cell.\n" \
    "\n" \
    "An int or float is a number, a bool a boolean, a str stays text even when it looks like a number or a\n" \
    "formula, None or \"\" empties the cell's content (its format stays), a datetime, date or time is a\n" \
    "serial number shown as a date or time. numpy and pandas scalars are written as what they are (a numpy\n" \
    "boolean as a boolean, a datetime64 or Timestamp as a date). Raises TypeError for a value of another\n" \
    "type, ValueError for a NaN or infinity, an int past 2**53, NaT or NA (write None for an empty cell),\n" \
    "a text over 32,767 characters or a date before the first day a cell holds, RangeError for an address\n" \
    "that does not parse, and XlsxError as `set` does. Example: book.set_value(\"Data\", (2, 2), 3.75)"
// With a used range of A1:D20 the first new row is 21. A formatted but empty cell in row 30 moves
// it to 31, which can leave a gap below the visible data. Columns start at A even if the used
// range starts further right.
#define CMX_DOC_Workbook_append "Write rows of Python values below the sheet's last used row, from column A, as one undo step.\n" \
    "\n" \
    "The rows go where `used_range` ends plus one row (a styled empty cell counts; on an empty sheet, at\n" \
    "A1), each value converted as `set_values` converts it, and every row holds as many values as the\n" \
    "first. Raises as `set_values` does, and RangeError when no row is left below the last used one.\n" \
    "Example: book.append(\"Data\", [[\"Coffee\", 3.0, \"iced\", None], [\"Juice\", 4, None, None]])"
// Use this where `values` would pass its cap. The price is that the sheet is read while the loop
// runs, so writing to the workbook inside the loop raises RuntimeError at the next row; collect
// the changes and write them afterwards.
#define CMX_DOC_Workbook_iter_rows "The values of a range one row at a time, each row a list as `values` gives it.\n" \
    "\n" \
    "Without `range` the used range is read. Only a small block of rows is held at a time, so memory stays\n" \
    "flat however many rows the range has, and no cap on cells applies. With `dates` true a number under a\n" \
    "date format comes back as a datetime, and under a format that shows only a time of day (such as\n" \
    "\"h:mm:ss\") as a time. The workbook may not change while its rows are read: the next row after an edit\n" \
    "raises RuntimeError. Raises RangeError for a range that does not parse or lies outside the sheet.\n" \
    "Example: list(book.iter_rows(\"Data\", \"A1:D2\"))"
// This range is the default for `values`, `formulas` and `iter_rows`, and `append` writes below
// it. Since hyperlinks and styled empty cells count, it can be larger than the area that shows
// values.
#define CMX_DOC_Workbook_used_range "The smallest range holding every stored cell of the sheet (a styled empty cell counts) and every\n" \
    "hyperlink, as A1 text such as \"A1:D20\"; None for an empty sheet. Example: book.used_range(\"Data\")"
#define CMX_DOC_Workbook_sheet_count "How many sheets the workbook has."
#define CMX_DOC_Workbook_sheet_names "The sheets' names in tab order."
// An index from 0 into `sheet_names`. It decides which cells a Mutation lists without a sheet
// prefix.
#define CMX_DOC_Workbook_active_sheet "The index of the active sheet."
// Catching this class does not catch the built-in exceptions the methods also raise, such as
// KeyError for a sheet name, ValueError for a bad argument or OSError for a file. In a chain of
// except clauses the more specific engine errors have to come first.
#define CMX_DOC_XlsxError "Base class for every error raised by the engine."
#define CMX_DOC_ParseError "The workbook could not be read."
#define CMX_DOC_RangeError "A cell address or range did not parse, lay outside the sheet, or covered too many cells."
#define CMX_DOC_RenderError "Rendering failed or exceeded a size limit."
// This covers bytes that cannot be read as an update or a state vector. An update that reads well
// but would break the document's layout raises CollaborativeStateError.
#define CMX_DOC_InvalidUpdateError "A peer's collaboration update or state vector is not valid; nothing of it was applied."
#define CMX_DOC_CollaborativeStateError "The shared document would not hold a valid workbook: a peer's update writes what the document's layout\n" \
    "does not allow (the update is refused and nothing of it applied), or the local state is broken."
// `cells` holds bare A1 texts, which do not say which sheet they are on, while a proposal can span
// sheets. Use `targets` where that matters, for example B2 on two different sheets.
#define CMX_DOC_StaleProposalError "A proposal's target cells changed before acceptance.\n" \
    "\n" \
    "Its `cells` lists their A1 texts, and its `targets` each as a dict of \"sheet\", \"sheetId\", \"row\", \"col\" and\n" \
    "\"a1\"."
#define CMX_DOC_NotCollaborativeError "The operation requires a collaborative workbook."
// This function works from bytes without giving the caller a Workbook, so formulas keep the
// results cached in the file. The returned document can be handed to `render_xlsx_markdown_json`
// as it is.
#define CMX_DOC_export_xlsx_structured_json "Exports `.xlsx` bytes as read, without recalculating.\n" \
    "\n" \
    "`options` are the export options of `Workbook.export_structured_json`. The answer is the document\n" \
    "itself as JSON, without an envelope; everything that goes wrong raises: ValueError (\"malformed\n" \
    "request: ...\") for options or refusals, ParseError for bytes that do not open.\n" \
    "Example: export_xlsx_structured_json(data, '{\"includeHiddenSheets\": true}')"
#define CMX_DOC_export_xlsx_markdown_json "Export `.xlsx` bytes as read as Markdown, without recalculating.\n" \
    "\n" \
    "The answer is JSON {\"markdown\", \"anchors\", \"diagnostics\", \"truncated\"}; errors raise as in\n" \
    "`export_xlsx_structured_json`. Example: export_xlsx_markdown_json(data, \"{}\", '{\"maxRows\": 50}')"
// This is the second stage of `export_xlsx_markdown_json` on its own, so one export can be
// rendered several times with different limits without reading the workbook again. From the
// workbook method, pass the \"content\" part and not the whole answer with its \"ok\" envelope.
#define CMX_DOC_render_xlsx_markdown_json "Render Markdown from a structured export document made earlier (its \"content\").\n" \
    "\n" \
    "`options` are the Markdown options. Raises ValueError when the document or the options cannot be read\n" \
    "or are inconsistent. Example: render_xlsx_markdown_json(document_json, '{\"maxBytes\": 65536}')"
