"""Random sessions over a workbook of array formulas (array_sessions.py says what each checks), with recorded
seeds. They found the faults the history tests pin down: spills that read by the order updates came in, cells
past an array on a cycle that kept what each replica had calculated, undo and redo that parted a plain
workbook's document from a replica's, peers' reports that left out the outputs they took away, and honest
replicas that refused each other's diffs over a hostile peer's waiting writes. scripts/array_sessions.py runs
the same sessions over many more seeds."""

import pytest

pytest.importorskip("cindermantle_xlsx")
pytest.importorskip("pycrdt")
pytest.importorskip("xlsxwriter")

import array_sessions  # noqa: E402


@pytest.mark.parametrize("seed", range(1, 151))
def test_replicas_of_arrays_agree_with_their_joins_whatever_the_order(seed):
    assert array_sessions.honest_session(seed) is None


@pytest.mark.parametrize("recalculate", [False, True], ids=["cached", "recalculated"])
@pytest.mark.parametrize("seed", range(1, 101))
def test_a_plain_workbook_and_a_replica_answer_alike(seed, recalculate):
    assert array_sessions.twin_session(seed, recalculate) is None


@pytest.mark.parametrize("seed", range(1, 151))
def test_honest_replicas_never_refuse_each_other_beside_a_hostile_peer(seed):
    assert array_sessions.hostile_session(seed) is None
