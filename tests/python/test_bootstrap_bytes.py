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
    ("styles/format_kinds.xlsx", 4276, "2a086f0f064c1c45110b5c36ab8271d5d882fce384febc8ccc99293d60b9aaad"),
    # formulas with stored results: formula entries and values side by side
    ("stored_results/loan_schedule.xlsx", 14641, "ffd72c6713654aee6d23b0c424b2cc8e145381e80147fdadf4cc97e184b7add1"),
    # array formulas and their spilled outputs
    ("typed_formulas/typed_results.xlsx", 10610, "f73cedff2c284b802438ae92a478a4f2ebfb51dba8ea56a52ecc05f6f767ff6b"),
]


@pytest.mark.parametrize("name, size, digest", CASES, ids=[case[0] for case in CASES])
def test_bootstrap_update_is_byte_identical(name, size, digest):
    data = (FIXTURES / name).read_bytes()
    # The replica's own client id takes no part in the document it starts from.
    updates = [cx.Workbook.open_collaborative(data, client_id=client).state_as_update() for client in (5, 900)]
    assert updates[0] == updates[1]
    assert (len(updates[0]), hashlib.sha256(updates[0]).hexdigest()) == (size, digest)
