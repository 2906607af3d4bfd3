"""Running out of memory while an archive entry inflates is MemoryError on the first read of a package as on every
later one, never a ParseError that a caller would take for a damaged file."""

import sys

import pytest
from test_memory_pressure import MIB, media_book, run_child

cx = pytest.importorskip("cindermantle_xlsx")

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs RLIMIT_AS and /proc")

OPEN_CHILD = """
    data = open(sys.argv[1], "rb").read()
    outcomes = {}
    for name, opener in {"open": cx.Workbook.open, "open_recalculated": cx.Workbook.open_recalculated,
                         "open_collaborative": cx.Workbook.open_collaborative}.items():
        limit_to(vm() + int(sys.argv[2]))
        try:
            outcomes[name] = attempt(lambda: opener(data))
        except cx.ParseError as error:
            outcomes[name] = "ParseError: " + str(error)
        unlimit()
        assert opener(data).value(0, "A2") == 2, name
    print(json.dumps(outcomes))
"""


@pytest.mark.parametrize("headroom", [16 * MIB, 64 * MIB], ids=["16MiB", "64MiB"])
def test_a_first_read_out_of_memory_raises_memory_error(tmp_path, headroom):
    # Entries named as XML, which the reader inflates whole: media stay deflated.
    outcomes = run_child(OPEN_CHILD, media_book(tmp_path / "media.xlsx", "customXml/blob{index}.xml"), headroom)
    assert set(outcomes.values()) == {"MemoryError"}, outcomes


def test_media_open_without_inflating(tmp_path):
    """500 MiB of media, which no reader parses, open in 16 MiB of headroom: they stay deflated."""
    outcomes = run_child(OPEN_CHILD, media_book(tmp_path / "media.xlsx"), 16 * MIB)
    assert outcomes == {"open": "ok", "open_recalculated": "ok", "open_collaborative": "ok"}, outcomes
