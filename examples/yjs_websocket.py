"""A replica of a workbook in a y-websocket room, beside JavaScript clients of the reference Yjs.

The room speaks the y-protocols sync messages, each framed in lib0's encoding: a message is a varuint of its kind (0,
sync; 1, awareness, which a replica ignores), then for a sync message a varuint of its step and a length-prefixed
byte string:

    step 1 (0): a state vector; the answer is a step 2 with everything the sender lacks
    step 2 (1): an update answering a step 1
    update (2): an update made since

On joining, the replica sends its own step 1 and a step 2 with its whole state (a room that starts empty takes the
workbook's document from it: every replica opened from the same file makes the same one, so a second replica that
joins adds nothing), answers the server's step 1, and applies every update it is sent. Each local edit is sent as
the update between the state vectors before and after it.

A JS client reads the document as the README describes it ("How JavaScript clients read the document"): cell entries
are arrays whose kinds are BigInt; calculated results are not in the document.

Run against a server (Debian's node-y-websocket: `HOST=127.0.0.1 PORT=1234 y-websocket-server`, with NODE_PATH
naming /usr/share/nodejs when node comes from elsewhere):

    python examples/yjs_websocket.py ws://127.0.0.1:1234 book examples/tour.xlsx Budget B3 1200 --seconds 10

It joins room "book" with the workbook, types 1200 into Budget!B3, shows what the room's clients change for ten
seconds and saves the result beside the workbook. Needs the `websockets` package (PyPI)."""

import argparse
import pathlib
import time

from websockets.sync.client import connect

import cindermantle_xlsx as cx

MESSAGE_SYNC = 0
STEP_1, STEP_2, UPDATE = 0, 1, 2
# What a diff against a peer's state vector is when the peer lacks nothing: no client and an empty delete set.
NOTHING = b"\x00\x00"


def var_uint(value: int) -> bytes:
    out = bytearray()
    while value > 0x7F:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    out.append(value)
    return bytes(out)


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
    """A collaborative replica joined to one y-websocket room."""

    def __init__(self, workbook: cx.Workbook, url: str, room: str):
        if not workbook.is_collaborative:
            raise ValueError("open the workbook with open_collaborative")
        self.workbook = workbook
        self.socket = connect(f"{url.rstrip('/')}/{room}", max_size=cx.MAX_COLLABORATION_BYTES + 64)
        self.synced = False
        # Updates the replica refused, with their messages: the room still holds them, and every later update
        # of their client waits behind them here (the README says what an application should do then).
        self.refused: list[tuple[bytes, str]] = []
        self.socket.send(sync_message(STEP_1, workbook.state_vector()))
        self.socket.send(sync_message(STEP_2, workbook.state_as_update()))

    def close(self) -> None:
        self.socket.close()

    def receive(self, timeout: float) -> cx.Mutation | None:
        """Takes one message, waiting up to `timeout` seconds; the change it made, if it carried an update."""
        try:
            message = self.socket.recv(timeout=timeout)
        except TimeoutError:
            return None
        if isinstance(message, str):
            return None
        sync = read_sync_message(message)
        if sync is None:
            return None
        step, payload = sync
        if step == STEP_1:
            self.socket.send(sync_message(STEP_2, self.workbook.diff(payload)))
            return None
        if step == STEP_2:
            self.synced = True
        try:
            return self.workbook.apply_update(payload)
        except cx.XlsxError as error:
            self.refused.append((payload, str(error)))
            return None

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
        """Runs `change(workbook)` and sends what it wrote to the room."""
        before = self.workbook.state_vector()
        change(self.workbook)
        update = self.workbook.diff(before)
        if update != NOTHING:
            self.socket.send(sync_message(UPDATE, update))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("url", help="the server, as ws://host:port")
    parser.add_argument("room")
    parser.add_argument("workbook", type=pathlib.Path)
    parser.add_argument("sheet")
    parser.add_argument("cell")
    parser.add_argument("text", help="typed into the cell as `set` takes it")
    parser.add_argument("--seconds", type=float, default=10.0, help="how long to follow the room")
    args = parser.parse_args()

    replica = RoomReplica(cx.Workbook.open_collaborative(args.workbook.read_bytes()), args.url, args.room)
    try:
        replica.edit(lambda book: book.set(args.sheet, args.cell, args.text))
        print(f"typed {args.text!r} into {args.sheet}!{args.cell}")
        for change in replica.receive_for(args.seconds):
            print(f"a peer's update changed {change.changed}")
        for _, message in replica.refused:
            print(f"refused an update: {message}")
    finally:
        replica.close()
    out = args.workbook.with_name(f"{args.workbook.stem}-{args.room}.xlsx")
    replica.workbook.save_path(out)
    print(f"saved {out}")


if __name__ == "__main__":
    main()
