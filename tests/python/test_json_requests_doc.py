"""Every worked example of docs/json-requests.md runs: each request, sent to a fresh copy of the page's example
workbook, gets the answer the page shows. Set CMX_WRITE_DOC_ANSWERS=1 to write the answers into the page after a
deliberate change of an answer's form, then read the difference. The page's border example is also read back by
openpyxl from the saved workbook."""

import io
import json
import os
import pathlib
import re

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
pytest.importorskip("openpyxl")

DOC = pathlib.Path(__file__).resolve().parents[2] / "docs" / "json-requests.md"
BLOCK = re.compile(r"^```(\w+) ?([^\n]*)\n(.*?)^```\n", re.M | re.S)
VERSION = "<version>"
SESSION = "<session>"


def blocks(text):
    return [(m.group(1), m.group(2), m.group(3), m.span(3)) for m in BLOCK.finditer(text)]


def examples(text):
    """(method, request text, Markdown options or None, shown answer, the answer's span in the page)."""
    found = []
    pending = None
    for language, info, body, span in blocks(text):
        if language != "json":
            continue
        if info.startswith("request="):
            pending = {"method": info[len("request="):], "request": body, "markdown": None}
        elif info == "markdown_options":
            pending["markdown"] = body
        elif info == "answer":
            found.append((pending["method"], pending["request"], pending["markdown"], body, span))
            pending = None
    return found


def example_book(text):
    setup = next(body for language, info, body, _ in blocks(text) if language == "python" and info == "example-workbook")
    scope = {}
    exec(setup, scope)  # noqa: S102 - the page's own code
    return scope["book"]


def run(text, method, request, markdown):
    book = example_book(text)
    version = book.version()
    request = request.replace(VERSION, version)
    args = (request,) if markdown is None else (request, markdown)
    answer = getattr(book, method)(*args)
    session = version.rsplit("-", 1)[0]
    return json.dumps(json.loads(answer.replace(session, SESSION)), indent=1, ensure_ascii=False) + "\n"


TEXT = DOC.read_text(encoding="utf-8")
EXAMPLES = examples(TEXT)


def test_the_page_has_an_example_of_each_method():
    assert {method for method, *_ in EXAMPLES} == {"read_cells_json", "find_text_json", "validate_edits_json",
                                                   "apply_edits_json", "export_structured_json",
                                                   "export_markdown_json"}


@pytest.mark.parametrize("method, request_text, markdown, shown, span", EXAMPLES,
                         ids=[f"{i}-{e[0]}" for i, e in enumerate(EXAMPLES)])
def test_each_example_answers_as_shown(method, request_text, markdown, shown, span):
    answer = run(TEXT, method, request_text, markdown)
    if os.environ.get("CMX_WRITE_DOC_ANSWERS"):
        page = DOC.read_text(encoding="utf-8")
        DOC.write_text(page.replace("```json answer\n" + shown + "```", "```json answer\n" + answer + "```", 1),
                       encoding="utf-8")
        return
    assert json.loads(answer) == json.loads(shown)


def test_the_border_example_draws_the_outline_it_describes():
    openpyxl = pytest.importorskip("openpyxl")
    (request,) = [request for method, request, *_ in EXAMPLES if method == "apply_edits_json" and '"borders"' in request]
    book = example_book(TEXT)
    answer = json.loads(book.apply_edits_json(request.replace(VERSION, book.version())))
    assert answer["applied"] is True
    sheet = openpyxl.load_workbook(io.BytesIO(book.save())).active
    for row in range(1, 5):
        for col in range(1, 3):
            border = sheet.cell(row, col).border
            drawn = {side: getattr(border, side).style for side in ("top", "bottom", "left", "right")}
            expected = {"top": row == 1, "bottom": row == 4, "left": col == 1, "right": col == 2}
            assert drawn == {side: "double" if on else None for side, on in expected.items()}, (row, col)
            for side, on in expected.items():
                if on:
                    assert getattr(border, side).color.rgb[-6:] == "1F3864", (row, col, side)
