"""The typed user script under tests/typing runs against the built module (make typecheck checks it with
mypy --strict), and mypy sees real types through the package: a wrong use is reported, not taken as Any; stubtest
finds the stub true to the module."""

import pathlib
import subprocess
import sys

import pytest

cx = pytest.importorskip("cindermantle_xlsx")

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "tests" / "typing" / "typed_user_script.py"


def test_typed_user_script_runs():
    done = subprocess.run([sys.executable, str(SCRIPT), str(ROOT / "examples" / "tour.xlsx")],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "refused: bad zip" in done.stdout
    assert "stale ['D2'] ['D2']" in done.stdout


MISTAKES = '''
import cindermantle_xlsx as cx
book = cx.Workbook.open(b"")
count: int = book.value("Budget", "A1")
book.set("Budget", "A1", 42)
names: list[int] = book.sheet_names
png: cx.Png = book.render_png("Budget", range=3)
mutation: cx.Calculation = book.undo()
'''


def test_mypy_reports_type_mistakes(tmp_path):
    mypy = pytest.importorskip("mypy.api")
    target = tmp_path / "mistakes.py"
    target.write_text(MISTAKES)
    out, _, status = mypy.run(["--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache"), str(target)])
    assert status == 1, out
    lines = [line for line in out.splitlines() if ": error:" in line]
    assert [int(line.split(":")[1]) for line in lines] == [4, 5, 6, 7, 8], out


def test_stubtest_finds_the_stub_true_to_the_module():
    pytest.importorskip("mypy.stubtest")
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "cindermantle_xlsx._cindermantle_xlsx"],
                          capture_output=True, text=True, timeout=300, cwd=ROOT)
    assert done.returncode == 0, done.stdout + done.stderr
