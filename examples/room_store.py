"""A room's state kept in SQLite as it changes, so that a service restarts from it and rejoins its room.

A replica belongs to a room through the workbook file the room began with: every replica opened from that file builds
the same document, and the room's edits are made on top of it. A save of the workbook is another file, and a replica
opened from it builds a document of its own that no room's replica takes ("workbook base fingerprint does not match
shared state"). So the store keeps the file the room began with and, in order, every update the replica took or made,
each committed as it comes; a restart opens that file again and applies them (docs/collaboration.md, "Restarting a
service"). `compact` replaces the log with the replica's whole state, which a replica opened from the file adopts.

Only Python's standard library is needed (sqlite3)."""

import sqlite3

import cindermantle_xlsx as cx

SCHEMA = """
CREATE TABLE IF NOT EXISTS rooms (room TEXT PRIMARY KEY, workbook BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS updates (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    room TEXT NOT NULL REFERENCES rooms (room),
    bytes BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS updates_of_room ON updates (room, seq);
"""
# Updates kept one by one before the log is folded into one whole state: a restart applies each of them.
COMPACT_AFTER = 1000


class RoomStore:
    """The kept state of one room in a SQLite database file (made when missing)."""

    def __init__(self, path, room: str):
        self.room = room
        self._db = sqlite3.connect(path)
        # Every update is committed before the replica sends anything that depends on it, so a crash of the
        # service loses none. With WAL and NORMAL a commit writes without waiting for the disk (a fifth of the cost
        # of waiting, bench/room_restart.py): a power loss may take back the last few, which the room still holds
        # and hands back at the rejoin.
        self._db.execute("PRAGMA journal_mode=WAL")
        self._db.execute("PRAGMA synchronous=NORMAL")
        with self._db:
            self._db.executescript(SCHEMA)
        self._logged = self._db.execute("SELECT count(*) FROM updates WHERE room = ?", (room,)).fetchone()[0]

    def close(self) -> None:
        self._db.close()

    def workbook(self) -> bytes | None:
        """The file the room began with, or None for a room not kept here yet."""
        row = self._db.execute("SELECT workbook FROM rooms WHERE room = ?", (self.room,)).fetchone()
        return None if row is None else bytes(row[0])

    def begin(self, workbook: bytes) -> None:
        """Keeps the file a new room begins with; a room kept already keeps its own."""
        with self._db:
            self._db.execute("INSERT OR IGNORE INTO rooms (room, workbook) VALUES (?, ?)", (self.room, workbook))

    def append(self, update: bytes) -> None:
        """Keeps one update the replica took or made, after those kept before."""
        with self._db:
            self._db.execute("INSERT INTO updates (room, bytes) VALUES (?, ?)", (self.room, update))
        self._logged += 1

    def updates(self) -> list[bytes]:
        rows = self._db.execute("SELECT bytes FROM updates WHERE room = ? ORDER BY seq", (self.room,))
        return [bytes(row[0]) for row in rows]

    def compact(self, state: bytes) -> None:
        """Replaces the log with `state`, the replica's whole state (`state_as_update()`), in one transaction."""
        with self._db:
            self._db.execute("DELETE FROM updates WHERE room = ?", (self.room,))
            self._db.execute("INSERT INTO updates (room, bytes) VALUES (?, ?)", (self.room, state))
        self._logged = 1

    def compact_if_long(self, workbook: cx.Workbook) -> None:
        if self._logged > COMPACT_AFTER:
            self.compact(workbook.state_as_update())

    def open_replica(self) -> cx.Workbook:
        """The room's replica as it was kept: the first file opened with a client id of its own (so that no clock
        it writes was written before), then every kept update applied in order. A log of more than one update is
        then folded into one state (one alone, a folded state or a first update, is as short as it gets)."""
        workbook = self.workbook()
        if workbook is None:
            raise KeyError(f"room {self.room!r} is not kept here: begin it with the workbook file it starts from")
        replica = cx.Workbook.open_collaborative(workbook)
        updates = self.updates()
        for update in updates:
            replica.apply_update(update)
        if len(updates) > 1:
            self.compact(replica.state_as_update())
        return replica
