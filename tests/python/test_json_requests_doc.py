"""Every worked example of docs/json-requests.md runs: each request, sent to a fresh copy of the page's example
workbook, gets the answer the page shows. Set CMX_WRITE_DOC_ANSWERS=1 to write the answers into the page after a
deliberate change of an answer's form, then read the difference."""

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
