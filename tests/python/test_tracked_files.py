"""What the tracked tree may hold: no leftovers of a merge or a patch, and C++ files that open with their role."""

import pathlib
import re
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
# What merge tools and patch leave beside the file they worked on.
LEFTOVER = re.compile(r"(\.orig|\.rej|\.porig|~|\.swp|_(BACKUP|BASE|LOCAL|REMOTE)_\d+(\.[^/]*)?)$")


@pytest.fixture(scope="module")
def tracked():
    if shutil.which("git") is None or not (ROOT / ".git").exists():
        pytest.skip("not a git checkout")
    listed = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, capture_output=True, check=True).stdout
    return [name for name in listed.decode().split("\0") if name]


@pytest.mark.parametrize("name, leftover", [
    ("docs/how-it-works.md.orig", True),
    ("src/session/open.cpp.rej", True),
    ("README.md~", True),
    ("src/model/cell_BACKUP_4242.h", True),
    ("src/model/cell_LOCAL_17", True),
    ("docs/how-it-works.md", False),
    ("tests/fixtures/origin.xlsx", False),
    ("src/reader/orig_text.cpp", False),
], ids=lambda value: str(value))
def test_the_leftover_rule_tells_leftovers_from_sources(name, leftover):
    assert bool(LEFTOVER.search(name)) is leftover


def test_no_merge_or_patch_leftover_is_tracked(tracked):
    assert [name for name in tracked if LEFTOVER.search(name)] == []


def test_every_cpp_file_opens_with_a_line_on_what_it_holds(tracked):
    sources = [name for name in tracked if name.endswith((".cpp", ".h", ".cpp.in"))
               and name.split("/")[0] in {"src", "tests", "fuzz", "bench"}]
    assert len(sources) > 500
    silent = [name for name in sources
              if not (ROOT / name).read_text(errors="replace").startswith("// ")]
    assert silent == []
