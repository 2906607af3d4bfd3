"""What a client of the reference Yjs in JavaScript writes into a replica's document: every value kind its lib0
encoding writes reads as it was written, an entry the layout takes lands and recalculates, and one it does not take
is refused by its place (the entry's own message), never by the decoder; the replica is unchanged after a refusal and
the next honest update of the same client still arrives."""


import pytest

from yjs_node import big, data_book, js, num  # noqa: F401 (js: the fixture)

cx = pytest.importorskip("cindermantle_xlsx")
openpyxl = pytest.importorskip("openpyxl")


@pytest.fixture(scope="module")
def book():
    return data_book({"A1": 1, "B1": "=A2*2"})


def number(value):
    return [big(0), [big(1), value]]


# (name, entry written under A2, the value A2 then shows, or the error and the start of its message)
LANDS = [
    ("-0", number(num("-0")), -0.0),
    ("an integer of six bits", number(63), 63.0),
    ("an integer of 31 bits", number(2147483647), 2147483647.0),
    ("-2^31, a float32", number(-2147483648), -2147483648.0),
    ("2^31, a float32", number(2147483648), 2147483648.0),
    ("2^53 - 1, a float64", number(9007199254740991), 9007199254740991.0),
    ("a float32", number(0.5), 0.5),
    ("a float64", number(0.1), 0.1),
    ("a text", [big(0), [big(2), "\u00e9\u4e2d\U0001F600"]], "\u00e9\u4e2d\U0001F600"),
    ("a boolean", [big(0), [big(3), False]], False),
    ("an error", [big(0), [big(4), "#N/A"]], ("error", "#N/A")),
    ("a formula", [big(1), "A1+41", [big(0)]], 42.0),
    # Kinds written as JavaScript numbers read as the same kinds.
    ("kinds as numbers", [0, [1, 5]], 5.0),
]
REFUSED = [
    ("a number as a BigInt", number(big(5)), cx.CollaborativeStateError, "numeric cell has a non-number value"),
    ("an infinite number", number(num("Infinity")), cx.CollaborativeStateError, "numeric cell has a non-number value"),
    ("undefined as a number", number(None), cx.CollaborativeStateError, "numeric cell has a non-number value"),
    ("an object as a number", number({"a": [1, {"b": None}]}), cx.CollaborativeStateError,
     "numeric cell has a non-number value"),
    ("a fractional kind", [0.5, [big(1), 5]], cx.CollaborativeStateError, "cell content kind is not an integer"),
    ("a text as a value kind", [big(0), ["1", 5]], cx.CollaborativeStateError, "cell value kind is not an integer"),
    ("a text of 32,768 characters", [big(0), [big(2), "x" * 32768]], cx.CollaborativeStateError,
     "workbook contains cell text above the 32,767-character length limit"),
    ("a bare number", 5, cx.CollaborativeStateError, "cell content is not an array"),
    ("null", None, cx.CollaborativeStateError, "cell content is not an array"),
]


def joined(book, js, client):
    replica = cx.Workbook.open_collaborative(book, client_id=7)
    name = f"client{client}"
    js.new(name, client)
    js.apply(name, replica.state_as_update())
    return replica, name


@pytest.mark.parametrize("name, entry, shown", LANDS, ids=[case[0] for case in LANDS])
def test_an_entry_a_js_client_writes_lands_as_written(book, js, name, entry, shown):
    replica, peer = joined(book, js, 100 + LANDS.index((name, entry, shown)))
    assert replica.apply_update(js.write(peer, "contents", [["1:0", entry]])).applied
    value = replica.value("Data", "A2")
    if isinstance(value, cx.CellError):
        value = ("error", value.code)
    assert value == shown and type(value) is type(shown)
    if isinstance(shown, float):
        assert str(value) == str(shown)
    # The document reads back as the client wrote it, and the replica recalculates from it.
    assert js.decode(replica.state_as_update())["xlsx:sheets"]["sheet:0"]["contents"]["1:0"] == \
        js.read(peer)["xlsx:sheets"]["sheet:0"]["contents"]["1:0"]
    if isinstance(shown, int | float) and not isinstance(shown, bool):
        assert replica.value("Data", "B1") == shown * 2
    js.drop(peer)


@pytest.mark.parametrize("name, entry, error, text", REFUSED, ids=[case[0] for case in REFUSED])
def test_an_entry_its_place_does_not_take_is_refused_by_the_place(book, js, name, entry, error, text):
    replica, peer = joined(book, js, 200 + [case[0] for case in REFUSED].index(name))
    update = js.write(peer, "contents", [["1:0", entry]])
    before = (replica.state_vector(), replica.state_as_update(), replica.value("Data", "A2"))
    with pytest.raises(error, match=text):
        replica.apply_update(update)
    assert (replica.state_vector(), replica.state_as_update(), replica.value("Data", "A2")) == before
    # The client's next honest write waits behind the refused one, as every later write of a refused peer does.
    assert not replica.apply_update(js.write(peer, "contents", [["2:0", number(3)]])).applied
    js.drop(peer)
