"""The wheel a user builds from the release tree installs into a fresh virtual environment and imports there, with
the package's own files and nothing of the build around it."""

import os
import pathlib
import subprocess
import sys
import venv

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = os.environ.get("CMX_BUILD_DIR")


@pytest.mark.skipif(not BUILD or not (ROOT / BUILD / "CMakeCache.txt").is_file(),
                    reason="needs the configured release tree (CMX_BUILD_DIR), which the wheel reuses")
def test_the_wheel_installs_into_a_fresh_environment_and_imports(tmp_path):
    wheels = tmp_path / "dist"
    subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "-q", "-w", str(wheels),
                    f"--config-settings=build-dir={BUILD}", "--config-settings=cmake.define.CMX_BUILD_TESTS=ON",
                    str(ROOT)], check=True, cwd=ROOT)
    (wheel,) = wheels.glob("cindermantle_xlsx-*.whl")
    assert "-abi3-" in wheel.name
    env = tmp_path / "env"
    venv.create(env, with_pip=True)
    python = env / "bin" / "python"
    subprocess.run([str(python), "-m", "pip", "install", "-q", "--no-index", "--no-deps", str(wheel)], check=True)
    probe = ("import cindermantle_xlsx as cx, pathlib; "
             "assert pathlib.Path(cx.__file__).is_relative_to(pathlib.Path(r'%s')); "
             "print(cx.__version__, cx.Workbook.__doc__.splitlines()[0])" % env)
    shown = subprocess.run([str(python), "-c", probe], check=True, capture_output=True, text=True, cwd=tmp_path)
    assert shown.stdout.startswith("0.2.0 An open .xlsx workbook")
