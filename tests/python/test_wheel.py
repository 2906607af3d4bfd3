"""The wheel a user builds from the release tree installs into a fresh virtual environment and imports there, with
the package's own files and nothing of the build around it; the font setting a user passes through pip reaches the
build that embeds the font."""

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
    # The environment gets no pip of its own (seeding one costs seconds): this pip installs into it.
    venv.create(env, with_pip=False)
    python = env / "bin" / "python"
    subprocess.run([sys.executable, "-m", "pip", "--python", str(python), "install", "-q", "--no-index", "--no-deps",
                    str(wheel)], check=True)
    probe = ("import cindermantle_xlsx as cx, pathlib; "
             "assert pathlib.Path(cx.__file__).is_relative_to(pathlib.Path(r'%s')); "
             "print(cx.__version__, cx.Workbook.__doc__.splitlines()[0])" % env)
    shown = subprocess.run([str(python), "-c", probe], check=True, capture_output=True, text=True, cwd=tmp_path)
    assert shown.stdout.startswith("0.2.0 An open .xlsx workbook")


@pytest.mark.parametrize("font, told", [
    ("absent.ttf", "The renderer's font is missing: {path} (set CMX_FONT_FILE)"),
    ("other.ttf", "{path} is not Carlito Regular 1.104: SHA-256 "),
], ids=["missing file", "another file"])
def test_the_font_passed_through_pip_is_the_one_the_build_checks(tmp_path, font, told):
    # A font the build refuses stops it while configuring, in a tree of its own, before anything compiles; a
    # font it accepts would cost a second full build.
    pytest.importorskip("scikit_build_core")
    path = tmp_path / font
    if font == "other.ttf":
        path.write_bytes(b"\x00\x01\x00\x00 not the embedded face")
    run = subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "-v",
                          "-w", str(tmp_path / "dist"), f"--config-settings=build-dir={tmp_path / 'build'}",
                          f"--config-settings=cmake.define.CMX_FONT_FILE={path}", str(ROOT)],
                         capture_output=True, text=True, cwd=ROOT)
    assert run.returncode != 0
    assert told.format(path=path) in " ".join((run.stdout + run.stderr).split())
    assert not list(tmp_path.glob("dist/*.whl"))
