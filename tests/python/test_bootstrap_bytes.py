"""The update a workbook's collaborative document starts from is fixed by the workbook alone: peers that open the
same file each build it and must agree byte for byte, so a change to how the document is built or held in memory
must leave these bytes as they are. The hashes were taken from the committed fixtures; a deliberate change of the
document's encoding changes them here, with the reason in its commit."""
import hashlib
from pathlib import Path

import pytest

cx = pytest.importorskip("cindermantle_xlsx")

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"

CASES = [
    # styles, number formats and fonts: the format catalog and the styles maps
    ("styles/format_kinds.xlsx", 4276, "62c4dfb7c316e6b6974088171c3a8a5c1e159ba0a4f98504814bf53105119fc6"),
    # formulas with stored results: formula entries and values side by side
    ("stored_results/loan_schedule.xlsx", 14641, "e4ad3f255bd25c31d117614c63f7d1317bccadbc1078fb4cc3b40f731cb38b9a"),
    # array formulas and their spilled outputs
    ("typed_formulas/typed_results.xlsx", 10610, "fd2aa56723f66450ed029a39dfbf217a04d400124a8ade743171f03a38d197b9"),
]


@pytest.mark.parametrize("name, size, digest", CASES, ids=[case[0] for case in CASES])
def test_bootstrap_update_is_byte_identical(name, size, digest):
    data = (FIXTURES / name).read_bytes()
    # The replica's own client id takes no part in the document it starts from.
    updates = [cx.Workbook.open_collaborative(data, client_id=client).state_as_update() for client in (5, 900)]
    assert updates[0] == updates[1]
    assert (len(updates[0]), hashlib.sha256(updates[0]).hexdigest()) == (size, digest)
