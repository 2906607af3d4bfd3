"""The test-only C++ drivers and modules the Python tests run, as CMake built them into $CMX_BUILD_DIR (default
build/release). `make test` builds every one and sets CMX_REQUIRE_DRIVERS=1: there a missing driver fails what needs
it. Run by hand against a build without them (`make install-module`), what needs one is skipped instead."""

import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("CMX_BUILD_DIR", ROOT / "build" / "release"))
if not BUILD.is_absolute():
    BUILD = ROOT / BUILD


def missing(what):
    """Fails, under make test, or skips (the module when called at its top) for want of `what`."""
    message = f"{what} is not built under {BUILD}"
    if os.environ.get("CMX_REQUIRE_DRIVERS") == "1":
        pytest.fail(message, pytrace=False)
    pytest.skip(message, allow_module_level=True)


def driver(*parts):
    """The driver tests/cpp/<parts...> in the build, or `missing` of it."""
    path = BUILD.joinpath("tests", "cpp", *parts)
    if not path.exists():
        missing("tests/cpp/" + "/".join(parts))
    return path
