"""The test-only module tests/cpp/pyext/_cmx_results_probe as built under $CMX_BUILD_DIR (default build/release)."""

import importlib.util
import os
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("CMX_BUILD_DIR", ROOT / "build" / "release"))
if not BUILD.is_absolute():
    BUILD = ROOT / BUILD
FOUND = sorted((BUILD / "tests" / "cpp" / "pyext").glob("_cmx_results_probe*.so"))
MISSING = f"_cmx_results_probe not built under {BUILD}"


def load_probe():
    spec = importlib.util.spec_from_file_location("_cmx_results_probe", FOUND[0])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
