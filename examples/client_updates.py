"""A Yjs update cut by the client that wrote its items, and what a replica still lacks of one.

When a room's state carries an update the replica refused, the replica refuses the state as a whole; the service
then takes it one client at a time (`updates_by_client`), so that only the refusing client's share is refused again.
A store replayed after it lost a row holds updates that wait for the lost one (`lacks`). Both work through pycrdt's
update functions (`get_state`, `get_update`), which decode an update of any size without building a document; the
state vectors those hand back are lib0 varuints, read and written here."""

import pycrdt


def read_var_uint(data: bytes, at: int) -> tuple[int, int]:
    value = shift = 0
    while True:
        if at >= len(data):
            raise ValueError("message ends inside a varuint")
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, at


def var_uint(value: int) -> bytes:
    out = bytearray()
    while value > 0x7F:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    out.append(value)
    return bytes(out)


def clocks(state_vector: bytes) -> dict[int, int]:
    """A state vector as {client: the clock after its last item}."""
    count, at = read_var_uint(state_vector, 0)
    out = {}
    for _ in range(count):
        client, at = read_var_uint(state_vector, at)
        out[client], at = read_var_uint(state_vector, at)
    return out


def state_vector(by_client: dict[int, int]) -> bytes:
    out = bytearray(var_uint(len(by_client)))
    for client, clock in sorted(by_client.items()):
        out += var_uint(client) + var_uint(clock)
    return bytes(out)


def updates_by_client(update: bytes, held_state: bytes, held_vector: bytes) -> list[tuple[int, bytes]]:
    """The items of `update` that a replica lacks (its whole state `held_state`, its state vector `held_vector`),
    one update for each client that wrote them, by client id; each carries the update's whole delete set, as any
    Yjs sync message does."""
    # An update's own state vector counts only clients whose items it holds from clock 0 on: merged with what the
    # replica holds, a room's answer to the replica's state vector has every client's from there.
    whole = clocks(pycrdt.get_state(pycrdt.merge_updates(held_state, update)))
    have = clocks(held_vector)
    shares = []
    for client, clock in sorted(whole.items()):
        if clock <= have.get(client, 0):
            continue
        # Claiming every other client's items whole leaves this client's alone in the diff.
        others = dict(whole)
        others[client] = have.get(client, 0)
        shares.append((client, pycrdt.get_update(update, state_vector(others))))
    return shares


def lacks(update: bytes, held_vector: bytes) -> bool:
    """Whether a replica whose state vector is `held_vector` lacks items of `update`: after taking it, the update
    waits there for one it lacks."""
    # The diff's first varuint counts the clients it carries items of.
    return pycrdt.get_update(update, held_vector)[0] != 0
