"""A custom number-format pattern an edit brings in is checked before anything changes: an empty pattern, an
unclosed "[" or quote, an escape, width or fill sign with nothing after it, more than four sections, and a word
outside quotes that is no format code (a kind of format typed as a pattern, "percentage") raise ValueError naming the
problem (an agent's batch refuses the step); the patterns spreadsheets write pass and are
saved as written."""

import io
import json

import pytest

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")


def book():
    wb = openpyxl.Workbook()
    wb.active.title = "Data"
    wb.active["A1"] = 1
    wb.active["A2"] = -2.5
    out = io.BytesIO()
    wb.save(out)
    return cx.Workbook.open(out.getvalue())


REFUSED = [
    ("empty", "", 'number format pattern is empty; pass a pattern such as "0.00", or "automatic" for General'),
    ("unclosed colour", "[Red0.00", 'number format pattern "[Red0.00" has a \'[\' that is never closed'),
    ("unclosed condition", "[<100", 'number format pattern "[<100" has a \'[\' that is never closed'),
    ("unclosed quote", '"abc', 'number format pattern ""abc" has a quote that is never closed'),
    ("quote after a section", '0;"neg', 'number format pattern "0;"neg" has a quote that is never closed'),
    ("five sections", "0;0;0;@;0",
     'number format pattern "0;0;0;@;0" has more than 4 sections (positive;negative;zero;text)'),
    ("empty sections", ";;;;", 'number format pattern ";;;;" has more than 4 sections (positive;negative;zero;text)'),
    ("escape at the end", "0\\", "number format pattern \"0\\\" ends in '\\', which needs a character after it"),
    ("width at the end", "0_", "number format pattern \"0_\" ends in '_', which needs a character after it"),
    ("fill at the end", "0*", "number format pattern \"0*\" ends in '*', which needs a character after it"),
    ("a kind of format typed as a pattern", "percentage", 'number format pattern "percentage" holds the word '
     '"percentage" outside quotes; put text in double quotes, or pass a kind of format (automatic, text, number, '
     'percent, scientific, currency, date, time) instead of a pattern'),
    ("an unquoted unit", "0.0 kg", 'number format pattern "0.0 kg" holds the word "kg" outside quotes; put text in '
     'double quotes, or pass a kind of format (automatic, text, number, percent, scientific, currency, date, time) '
     'instead of a pattern'),
    ("a word beside a date code", "dd mmm yyyyx", 'number format pattern "dd mmm yyyyx" holds the word "yyyyx" '
     'outside quotes; put text in double quotes, or pass a kind of format (automatic, text, number, percent, '
     'scientific, currency, date, time) instead of a pattern'),
]


@pytest.mark.parametrize("label, pattern, message", REFUSED, ids=[label for label, _, _ in REFUSED])
def test_a_broken_pattern_is_refused_naming_the_problem(label, pattern, message):
    wb = book()
    version, saved = wb.version(), wb.save()
    with pytest.raises(ValueError) as raised:
        wb.set_number_format("Data", "A1:A2", pattern)
    assert str(raised.value) == message
    assert (wb.version(), wb.save(), wb.can_undo) == (version, saved, False)


# Patterns as spreadsheets write them: colours, conditions, locales, quoted and escaped text, widths, four sections.
ACCEPTED = ["0.00", "[Red]0.00", "0;[Red]-0.0", '"abc"0', '0" ;"', "0;0;0;@", "0\\;0", "_(0_)", "*-0", "[$-409]0.0",
            '[<0]"neg";0', "[h]:mm", "@", " ", "General", "dddd, mmmm d, yyyy", "h:mm:ss AM/PM", "a/p", "0.00E+00",
            '0.0,,"M"', "0 K", "0\\k\\g", 'yyyy"Q"q']


@pytest.mark.parametrize("pattern", ACCEPTED)
def test_patterns_spreadsheets_write_pass(pattern):
    wb = book()
    assert wb.set_number_format("Data", "A1:A2", pattern).applied
    assert openpyxl.load_workbook(io.BytesIO(wb.save()))["Data"]["A1"].number_format == pattern


def test_an_agent_batch_refuses_the_step():
    wb = book()
    version = json.loads(wb.find_text_json(json.dumps({"text": "?"})))["version"]
    request = {"expectVersion": version, "steps": [
        {"op": "setNumberFormat", "target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": "A1"}},
         "format": {"type": "custom", "pattern": "[Red0.00"}}]}
    answer = json.loads(wb.apply_edits_json(json.dumps(request)))
    assert answer["failure"]["message"] == 'number format pattern "[Red0.00" has a \'[\' that is never closed'
    assert wb.version() == version
