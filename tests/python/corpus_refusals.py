"""What a corpus test may accept as the reader's refusal of a corpus file, instead of skipping it."""

import io
import re
import zipfile

import pytest

OLE_SIGNATURE = bytes.fromhex("d0cf11e0a1b11ae1")


def refused_for_cause(data, error):
    """A corpus file the reader refuses is a legacy or encrypted workbook (an OLE compound file), or a package with a
    part that Python's own zip reader refuses too."""
    if data.startswith(OLE_SIGNATURE):
        assert "OLE compound file" in str(error), error
        return
    part = re.match(r"read failed for (\S+): ", str(error))
    assert part, error
    with zipfile.ZipFile(io.BytesIO(data)) as archive, pytest.raises(zipfile.BadZipFile):
        archive.read(part.group(1))
