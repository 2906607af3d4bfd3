"""A user's script written with full type annotations, using every public class and function of the
package. `mypy --strict` checks it against the shipped stub (make typecheck); pytest also runs it, so the
types it relies on are the ones the module really returns.

Usage: python typed_user_script.py WORKBOOK.xlsx"""

from __future__ import annotations

import datetime
import json
import pathlib
import sys
import tempfile

import cindermantle_xlsx as cx

CellValue = float | str | bool | cx.CellError | None


def describe(value: CellValue) -> str:
    if isinstance(value, cx.CellError):
        return f"error {value.code}"
    return repr(value)


def first_formula_cells(book: cx.Workbook, sheet: str, addresses: list[str]) -> dict[str, str]:
    found: dict[str, str] = {}
    for address in addresses:
        formula: str | None = book.formula(sheet, address)
        if formula is not None:
            found[address] = formula
    return found


def report(mutation: cx.Mutation) -> list[str]:
    lines = [f"applied={mutation.applied}"]
    lines += [f"changed {a}" for a in mutation.changed]
    lines += [f"cycle {a}" for a in mutation.cycles]
    lines += [f"limited {a}" for a in mutation.limited]
    return lines


def main(path: pathlib.Path) -> int:
    version: str = cx.__version__
    cap: int = cx.MAX_COLLABORATION_BYTES
    data: bytes = path.read_bytes()
    book: cx.Workbook = cx.Workbook.open_path(path)
    sheet: str = book.sheet_names[book.active_sheet]
    print(f"{version} {cap} {book.sheet_count} sheets, {len(book)} {sheet!r} index {book.sheet_index(sheet)}")
    print(describe(book.value(sheet, "A1")), first_formula_cells(book, sheet, ["A1", "B2"]))
    print(book.merged_ranges(sheet, "A1:C3"))

    calculation: cx.Calculation = book.recalculate(now_serial=46000.0)
    last: cx.Calculation = book.last_calculation()
    print(calculation.changed, calculation.cycles, calculation.limited, last.changed)

    png: cx.Png = book.render_png(sheet, range="A1:C3", scale=1.0)
    raw: bytes = png.bytes
    out = pathlib.Path(tempfile.gettempdir()) / "typed-user-script.png"
    png.write(out)
    print(png.width, png.height, len(png), len(raw))

    print(report(book.set(sheet, "D1", "42")))
    print(report(book.set_many(sheet, [("D2", "1"), ("D3", "=D1+D2")])))
    book.set_style(sheet, "D1:D3", bold=True, fill_color="#fff2cc")
    book.set_style(sheet, "E1", **book.style(sheet, "D1"))  # a TypedDict: the round trip type-checks
    book.set_number_format(sheet, "D3", "0.00")
    book.define_name("Answer", f"'{sheet}'!$D$1")
    names: list[str] = [entry["name"] for entry in book.defined_names()]
    book.set_hyperlink(sheet, "D1", "https://example.com", tooltip="where it came from")
    links: list[str | None] = [link["tooltip"] for link in book.hyperlinks(sheet)]
    print(names, links, cx.Workbook.open_path(path, recalculate=True).sheet_count)

    proposal: cx.Proposal = book.propose("bot", [(sheet, "D2", "2")], note="try two")
    edit: cx.ProposedEdit = proposal.edits[0]
    print(proposal.id, proposal.agent_id, proposal.note, edit.sheet, edit.address, edit.input, edit.before, edit.after)
    staged: list[cx.Proposal] = book.proposals()
    print(len(staged), report(book.accept_proposal(proposal.id)))
    rejected: bool = book.reject_proposal("p999")
    stale: cx.Proposal = book.propose("bot", [(sheet, "D2", "3")])
    book.set(sheet, "D2", "4")
    try:
        book.accept_proposal(stale.id)
    except cx.StaleProposalError as error:
        stale_cells: list[str] = error.cells
        print("stale", stale_cells, [target["a1"] for target in error.targets])

    history: cx.History = book.history()
    print(history.can_undo, history.can_redo, history.undo_depth, history.redo_depth, rejected)
    undone: cx.Mutation = book.undo()
    redone: cx.Mutation = book.redo()
    print(bool(undone), bool(redone), book.can_undo, book.can_redo)

    found = json.loads(book.find_text_json(json.dumps({"text": "Rent"})))
    sheet_id: str = found["matches"][0]["cell"]["sheetId"]
    target = {"sheetId": sheet_id, "range": {"kind": "a1", "a1": "D1"}}
    read = book.read_cells_json(json.dumps({"ranges": [target]}))
    batch = json.dumps({"expectVersion": found["version"], "source": "agent",
                        "steps": [{"op": "setCellInputs", "target": target, "inputs": [["43"]]}]})
    checked: str = book.validate_edits_json(batch)
    applied: str = book.apply_edits_json(batch)
    print(len(read), json.loads(checked)["wouldApply"], json.loads(applied)["applied"])

    saved: bytes = book.save()
    book.save_path(pathlib.Path(tempfile.gettempdir()) / "typed-user-script.xlsx")
    structured: str = book.export_structured_json("{}")
    markdown: str = book.export_markdown_json("{}", "{}")
    content = json.loads(structured)["content"]
    print(len(saved), len(markdown), len(cx.render_xlsx_markdown_json(json.dumps(content), "{}")))
    print(len(cx.export_xlsx_structured_json(data, "{}")), len(cx.export_xlsx_markdown_json(data, "{}", "{}")))

    grown = cx.Workbook.new(["Log"])
    grown.set_value("Log", (1, 1), datetime.time(9, 30))
    grown.append("Log", [[1, "a", None], [2.5, True, datetime.date(2024, 1, 31)]])
    for line in grown.iter_rows("Log", ((1, 1), (3, 3)), dates=True):
        first: float | str | bool | cx.CellError | datetime.datetime | datetime.time | None = line[0]
        print(first)

    left = cx.Workbook.open_collaborative(data, client_id=1)
    right = cx.Workbook.open_collaborative(data, client_id=2)
    left.set(sheet, "E1", "7")
    update: bytes = left.diff(right.state_vector())
    print(report(right.apply_update(update)), left.state_as_update() != b"", left.version(), right.client_id,
          right.is_collaborative)
    left.set_active_sheet(0)

    try:
        cx.Workbook.open(b"not a workbook")
    except cx.ParseError as error:
        print(f"refused: {error}")
    errors: list[type[cx.XlsxError]] = [cx.ParseError, cx.RangeError, cx.RenderError, cx.InvalidUpdateError,
                                        cx.CollaborativeStateError, cx.StaleProposalError, cx.NotCollaborativeError]
    print([e.__name__ for e in errors])
    return 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1])))
