"""A module that needs a test-only C++ driver fails under make test when the driver is missing, and is skipped only
when run by hand against a build without drivers."""

import os
import pathlib
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent


@pytest.mark.parametrize("required, status, shown", [
    ("1", 2, "tests/cpp/ops/structural_rewrite is not built under"),
    ("", 5, "1 skipped"),
], ids=["under make test", "by hand"])
def test_a_missing_driver_fails_under_make_test(tmp_path, required, status, shown):
    env = dict(os.environ, CMX_BUILD_DIR=str(tmp_path), CMX_REQUIRE_DRIVERS=required)
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                           str(HERE / "test_structural_edits.py")], cwd=HERE, env=env, capture_output=True,
                          text=True, timeout=120, check=False)
    assert done.returncode == status, done.stdout + done.stderr
    assert shown in done.stdout + done.stderr
