"""Twenty questions a reader (often a language model) asks of a workbook from its Markdown export alone, with the
answers a person wrote once into tests/fixtures/reader_questions/questions.json: each answer must still be in the
text. The workbooks come from the scripts beside that file (written by xlsxwriter and openpyxl, and one built with the
module's own methods). A question marked "unanswerable" is answered by the words that say why the text cannot
answer it; one marked "inferred" by the words a reader infers the answer from."""

import json
import re
import sys
from pathlib import Path

import pytest

cx = pytest.importorskip("cindermantle_xlsx")

HERE = Path(__file__).resolve().parents[2] / "tests" / "fixtures" / "reader_questions"
sys.path.insert(0, str(HERE))
import chart_fact_books  # noqa: E402
import cut_books  # noqa: E402
import methods_books  # noqa: E402
import render_books  # noqa: E402
import scope_books  # noqa: E402

QUESTIONS = json.loads((HERE / "questions.json").read_text(encoding="utf-8"))
WRITERS = {
    "cuts": cut_books.write_book,
    "scope": scope_books.write_book,
    "surface": render_books.surface,
    "budget": methods_books.write_book,
    **{case: (lambda path, case=case: chart_fact_books.write_case(path, case)) for case in chart_fact_books.CASES},
}


def test_the_questions_are_twenty_and_every_book_is_known():
    assert len(QUESTIONS) == 20
    assert {q["book"] for q in QUESTIONS} <= set(WRITERS)
    assert {q["kind"] for q in QUESTIONS} <= {"answered", "inferred", "unanswerable"}


@pytest.fixture(scope="module")
def books(tmp_path_factory):
    folder = tmp_path_factory.mktemp("questions")
    made = {}

    def book(name):
        if name not in made:
            path = WRITERS[name](folder / (name.replace(" ", "_") + ".xlsx"))
            made[name] = cx.Workbook.open(path.read_bytes())
        return made[name]
    return book


def unescaped(text):
    """The text as a Markdown reader shows it: backslash escapes dropped."""
    return re.sub(r"\\(.)", r"\1", text)


@pytest.mark.parametrize("q", QUESTIONS, ids=[f"{i + 1:02d} {q['question']}" for i, q in enumerate(QUESTIONS)])
def test_the_answer_is_in_the_export(books, q):
    result = json.loads(books(q["book"]).export_markdown_json(json.dumps(q.get("exportOptions", {})),
                                                              json.dumps(q.get("markdownOptions", {}))))
    text = unescaped(result["content"]["markdown"])
    missing = [answer for answer in q["answers"] if answer not in text]
    assert not missing, f"{q['question']}: {missing}"
