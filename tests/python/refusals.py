"""A refused call and the proof that it changed nothing, as every argument check of the module is tested."""

import pytest


def refused_unchanged(book, call, error):
    """Runs `call(book)`, which must raise `error`, and checks the book is as it was: the same save and the same
    history. Answers the message, for the caller to look for the argument and the fix in it."""
    before, depth = book.save(), book.history().undo_depth
    with pytest.raises(error) as raised:
        call(book)
    assert book.save() == before and book.history().undo_depth == depth
    return str(raised.value)
