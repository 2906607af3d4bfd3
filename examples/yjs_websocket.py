"""A replica of a workbook in a y-websocket room, beside JavaScript clients of the reference Yjs.

The room speaks the y-protocols sync messages, each framed in lib0's encoding: a message is a varuint of its kind (0,
sync; 1, awareness, which a replica ignores), then for a sync message a varuint of its step and a length-prefixed
byte string:

    step 1 (0): a state vector; the answer is a step 2 with everything the sender lacks
    step 2 (1): an update answering a step 1
    update (2): an update made since

On joining, the replica sends its own step 1 and waits for the room's state (the server's step 2) before it sends
anything else: it applies that state, and only then answers the server's step 1 with what the room lacks. A room that
starts empty so takes the workbook's document from it (every replica opened from the same file makes the same one,
so a second replica that joins adds nothing), and a replica that cannot take the room's state is refused before it
has written into the room. Each local edit is sent as the update between the state vectors before and after it. A
lost connection (the server restarted) is joined again the same way: a restarted server's room is empty, and takes
the replica's whole state back, while its JS clients reconnect by themselves. While the server is down the
replica works offline: its edits are kept (in its store too) and reach the room at the join, and `receive` keeps
its timeout, trying the server again every few seconds.

A room's state that carries an update the replica refused (a client's oversize transaction, a sheet renamed) is
refused whole, so the replica takes it client by client (examples/client_updates.py, with pycrdt's update functions)
and refuses only the refused client's part again. Messages are read whatever their size: the engine, not the
transport, refuses what is too large, and the connection stays.

A service keeps its room with `--store`, a SQLite file (examples/room_store.py): the file the room began with and
every update since. Run again with the same store, it restarts from there and rejoins the room; its clients' edits
made meanwhile reach it then (docs/collaboration.md, "Restarting a service").

A JS client reads the document as the README describes it ("How JavaScript clients read the document"): cell entries
are arrays whose kinds are BigInt; calculated results are not in the document, a formula's entry holds `[0n]` where
its result would be.

Run against a server (Debian's node-y-websocket: `HOST=127.0.0.1 PORT=1234 y-websocket-server`, with NODE_PATH
naming /usr/share/nodejs when node comes from elsewhere):

    python examples/yjs_websocket.py ws://127.0.0.1:1234 book examples/tour.xlsx Budget B3 1200 --seconds 10 \
        --store book.sqlite

It joins room "book" with the workbook (or restarts the room kept in book.sqlite), types 1200 into Budget!B3, shows
what the room's clients change for ten seconds and saves the result beside the workbook. Needs the `websockets`
package from PyPI, version 15.0.1 as scripts/requirements-test.txt pins it (its `websockets.sync.client` API, which
raises no deprecation warning), and `pycrdt` (0.14.13)."""

import argparse
import pathlib
import time

from websockets.exceptions import ConnectionClosed, InvalidHandshake
from websockets.sync.client import ClientConnection, connect

import cindermantle_xlsx as cx
from room_store import RoomStore
from client_updates import lacks, updates_by_client, read_var_uint, var_uint

MESSAGE_SYNC = 0
STEP_1, STEP_2, UPDATE = 0, 1, 2
# What a diff against a peer's state vector is when the peer lacks nothing: no client and an empty delete set.
NOTHING = b"\x00\x00"
# How long a join waits for each message of the server's.
JOIN_SECONDS = 30.0


def sync_message(step: int, payload: bytes) -> bytes:
    return var_uint(MESSAGE_SYNC) + var_uint(step) + var_uint(len(payload)) + payload


def read_sync_message(message: bytes) -> tuple[int, bytes] | None:
    """The step and payload of a sync message; None for any other kind."""
    kind, at = read_var_uint(message, 0)
    if kind != MESSAGE_SYNC:
        return None
    step, at = read_var_uint(message, at)
    size, at = read_var_uint(message, at)
    if at + size > len(message):
        raise ValueError("sync message is shorter than its payload")
    return step, message[at:at + size]


class RoomReplica:
    """A collaborative replica joined to one y-websocket room, kept in a `RoomStore` when one is given.

    Joining waits for the room's state before sending anything of its own: a replica that cannot take it because
    the room began with another file (one opened from a save of the room's workbook, say) is refused there, raising
    the refusal, and leaves the room as it found it. A room's state that carries an update the replica refused is
    taken client by client, all but the refused client's. A server that cannot be reached, at the start or later,
    leaves the replica offline: edits go on and are kept, each `receive` tries the server again (at most every
    `retry_seconds`) and returns within its timeout, and the join sends the room what it lacks.

    `max_update_bytes` is the largest update the service takes from its room (at most `MAX_COLLABORATION_BYTES`,
    over which the replica refuses): a larger one is read, refused and listed in `refused` like any other, so that
    the connection and every other client's updates go on."""

    def __init__(self, workbook: cx.Workbook, url: str, room: str, store: RoomStore | None = None,
                 max_update_bytes: int = cx.MAX_COLLABORATION_BYTES, retry_seconds: float = 2.0):
        if not workbook.is_collaborative:
            raise ValueError("open the workbook with open_collaborative")
        self.workbook = workbook
        self.url = f"{url.rstrip('/')}/{room}"
        self.store = store
        self.max_update_bytes = max_update_bytes
        self.retry_seconds = retry_seconds
        self.socket: ClientConnection | None = None
        self.synced = False
        # Updates the replica refused, with their messages. The room keeps them, so its JS clients show what this
        # replica does not, and every later update of their client waits behind them here: log them and tell the
        # room's operator (docs/collaboration.md, "Refused updates", says what to do next).
        self.refused: list[tuple[bytes, str]] = []
        self._next_try = 0.0
        self._pause = 0.1
        self._try_join()

    @property
    def online(self) -> bool:
        """Whether the replica is joined to its room now."""
        return self.socket is not None

    def close(self) -> None:
        if self.socket is not None:
            self.socket.close()
            self.socket = None

    def _join(self) -> None:
        """Connects and syncs: the room's state first, then what the room lacks of this replica's."""
        self.synced = False
        # The engine decides what is too large, and refuses it alone: a transport limit would close the connection
        # on one client's oversize update, and again at every join whose state carries it.
        self.socket = connect(self.url, max_size=None, open_timeout=JOIN_SECONDS)
        self.socket.send(sync_message(STEP_1, self.workbook.state_vector()))
        server_vector = None
        while not self.synced or server_vector is None:
            message = self.socket.recv(timeout=JOIN_SECONDS)
            sync = None if isinstance(message, str) else read_sync_message(message)
            if sync is None:
                continue
            step, payload = sync
            if step == STEP_1:
                server_vector = payload
            elif step == STEP_2:
                self._take_room_state(payload)
                self.synced = True
            else:
                self._take_quietly(payload)
        self.socket.send(sync_message(STEP_2, self.workbook.diff(server_vector)))

    def _take_room_state(self, state: bytes) -> None:
        try:
            self._take(state)
        except cx.CollaborativeStateError:
            # The room began with another file: nothing of it can be taken, and nothing of ours may reach it.
            self.close()
            raise
        except cx.XlsxError:
            # The state carries an update refused here (now or before a restart): every other client's part of it
            # is taken, the refused client's is refused again.
            for _, share in updates_by_client(state, self.workbook.state_as_update(), self.workbook.state_vector()):
                self._take_quietly(share)

    def _try_join(self) -> None:
        """Joins when the server answers; otherwise stays offline until the next try."""
        self.close()
        self._next_try = time.monotonic() + self._pause
        try:
            self._join()
        except (OSError, InvalidHandshake, ConnectionClosed, TimeoutError):
            self.close()
            self._pause = min(self._pause * 2, self.retry_seconds)
            return
        self._pause = 0.1

    def _take(self, update: bytes) -> cx.Mutation:
        """Applies a peer's update and keeps it; raises what the replica refuses. Updates that waited for it and
        turned out bad when it came are dropped by the replica and noted among the refused."""
        if len(update) > self.max_update_bytes:
            raise cx.XlsxError(f"update of {len(update)} bytes exceeds this service's {self.max_update_bytes}-byte "
                               "limit (max_update_bytes): the client that wrote it writes smaller transactions")
        held = self.workbook.state_vector()
        change = self.workbook.apply_update(update)
        self.refused.extend(change.dropped)
        # The room hands back updates the replica holds already (its own edits among them): the store keeps what
        # changed the replica and what waits in it.
        if self.store is not None and (change.applied or lacks(update, held)):
            self.store.append(update)
            self.store.compact_if_long(self.workbook)
        return change

    def _take_quietly(self, update: bytes) -> cx.Mutation | None:
        try:
            return self._take(update)
        except cx.XlsxError as error:
            self.refused.append((update, str(error)))
            return None

    def receive(self, timeout: float) -> cx.Mutation | None:
        """Takes one message, waiting up to `timeout` seconds; the change it made, if it carried an update.
        Offline, tries the server again when its pause is over, and otherwise waits out the timeout."""
        end = time.monotonic() + timeout
        if self.socket is None:
            if time.monotonic() >= self._next_try:
                self._try_join()
            if self.socket is None:
                time.sleep(max(0.0, min(end, self._next_try) - time.monotonic()))
                return None
        try:
            message = self.socket.recv(timeout=max(0.0, end - time.monotonic()))
        except TimeoutError:
            return None
        except ConnectionClosed:
            self._try_join()
            return None
        if isinstance(message, str):
            return None
        sync = read_sync_message(message)
        if sync is None:
            return None
        step, payload = sync
        if step == STEP_1:
            self._send(sync_message(STEP_2, self.workbook.diff(payload)))
            return None
        return self._take_quietly(payload)

    def receive_for(self, seconds: float) -> list[cx.Mutation]:
        """Takes every message that arrives within `seconds`."""
        end = time.monotonic() + seconds
        changes = []
        while (left := end - time.monotonic()) > 0:
            change = self.receive(left)
            if change is not None:
                changes.append(change)
        return changes

    def edit(self, change) -> None:
        """Runs `change(workbook)`, keeps what it wrote, then sends it to the room (offline, the join does)."""
        before = self.workbook.state_vector()
        change(self.workbook)
        update = self.workbook.diff(before)
        if update == NOTHING:
            return
        if self.store is not None:
            self.store.append(update)
        self._send(sync_message(UPDATE, update))

    def _send(self, message: bytes) -> None:
        # A lost connection is made again at the next receive; the room then takes what it lacks.
        if self.socket is None:
            return
        try:
            self.socket.send(message)
        except (ConnectionClosed, OSError):
            self.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("url", help="the server, as ws://host:port")
    parser.add_argument("room")
    parser.add_argument("workbook", type=pathlib.Path, help="the file the room begins with")
    parser.add_argument("sheet")
    parser.add_argument("cell")
    parser.add_argument("text", help="typed into the cell as `set` takes it")
    parser.add_argument("--seconds", type=float, default=10.0, help="how long to follow the room")
    parser.add_argument("--store", type=pathlib.Path,
                        help="a SQLite file that keeps the room: a room kept there restarts from it")
    args = parser.parse_args()

    store = None
    if args.store is None:
        workbook = cx.Workbook.open_collaborative(args.workbook.read_bytes())
    else:
        store = RoomStore(args.store, args.room)
        if store.workbook() is None:
            store.begin(args.workbook.read_bytes())
        else:
            print(f"restarting room {args.room!r} from {args.store}")
        workbook = store.open_replica()
    replica = RoomReplica(workbook, args.url, args.room, store=store)
    try:
        replica.edit(lambda book: book.set(args.sheet, args.cell, args.text))
        print(f"typed {args.text!r} into {args.sheet}!{args.cell}")
        for change in replica.receive_for(args.seconds):
            print(f"a peer's update changed {change.changed}")
        for _, message in replica.refused:
            print(f"refused an update: {message}")
        if not replica.online:
            print(f"offline: {args.url} did not answer; the edits reach room {args.room!r} at the next join"
                  + ("" if store is None else f" (kept in {args.store})"))
    finally:
        replica.close()
        if store is not None:
            store.close()
    out = args.workbook.with_name(f"{args.workbook.stem}-{args.room}.xlsx")
    replica.workbook.save_path(out)
    print(f"saved {out}")


if __name__ == "__main__":
    main()
