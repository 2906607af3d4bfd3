"""The folder a benchmark writes its generated workbooks to: removed when the run ends, unless the caller keeps it."""
import atexit
import shutil
import tempfile
from pathlib import Path


def scratch_folder(keep=None, prefix=None):
    """`keep` (a path) when given, made if missing and left in place; else a new temporary folder, removed at exit."""
    if keep:
        folder = Path(keep)
        folder.mkdir(parents=True, exist_ok=True)
        return folder
    folder = Path(tempfile.mkdtemp(prefix=prefix))
    atexit.register(shutil.rmtree, folder, ignore_errors=True)
    return folder
