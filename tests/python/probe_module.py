"""The test-only module tests/cpp/pyext/_cmx_results_probe as built under $CMX_BUILD_DIR (default build/release)."""

import importlib.util

from drivers import BUILD, missing

FOUND = sorted((BUILD / "tests" / "cpp" / "pyext").glob("_cmx_results_probe*.so"))


def load_probe():
    """The probe module, or `missing` of it."""
    if not FOUND:
        missing("tests/cpp/pyext/_cmx_results_probe")
    spec = importlib.util.spec_from_file_location("_cmx_results_probe", FOUND[0])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
