"""A room's state kept in SQLite as it changes, so that a service restarts from it and rejoins its room.

A replica belongs to a room through the workbook file the room began with: every replica opened from that file builds
the same document, and the room's edits are made on top of it. A save of the workbook is another file, and a replica
opened from it builds a document of its own that no room's replica takes ("workbook base fingerprint does not match
shared state"). So the store keeps the file the room began with and, in order, every update the replica took or made,
each committed as it comes with a checksum; a restart opens that file again and applies them (docs/collaboration.md,
"Restarting a service"). `compact` replaces the rows the replica took with its whole state, which a replica opened
from the file adopts; a state too large to hand out stays a log of updates.

Needs Python's sqlite3 and zlib, and pycrdt (examples/client_updates.py) to tell which kept updates wait for ones
the store lacks."""

import sqlite3
import warnings
import zlib

import cindermantle_xlsx as cx
from client_updates import lacks

SCHEMA = """
CREATE TABLE IF NOT EXISTS rooms (room TEXT PRIMARY KEY, workbook BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS updates (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    room TEXT NOT NULL REFERENCES rooms (room),
    bytes BLOB NOT NULL,
    crc INTEGER
);
CREATE INDEX IF NOT EXISTS updates_of_room ON updates (room, seq);
"""
# Updates kept one by one before the log is folded into one whole state: a restart applies each of them.
COMPACT_AFTER = 1000
# The write-ahead log is checkpointed every this many pages and cut back to WAL_BYTES after: each commit of a
# one-cell update writes about three pages, and SQLite's default keeps 4 MB of them for a document of a few
# kilobytes. A checkpoint waits for the disk, once every 65 or so updates here: an append costs two to three times
# what it costs with the default (bench/room_restart.py, "applied and kept").
WAL_PAGES = 200
WAL_BYTES = 1 << 20


class RoomStoreError(Exception):
    """A store that cannot give back its room: the message names the file, the room, the row and the fix."""


class RoomStore:
    """The kept state of one room in a SQLite database file (made when missing).

    Several services may keep one room in one store (a deploy that starts the new service before it stops the old
    one): each folds only the rows it took, so none drops an update another kept. `fold_bytes` is the largest
    whole state a fold writes (`MAX_COLLABORATION_BYTES`, over which the replica cannot hand its state out)."""

    def __init__(self, path, room: str, *, compact_after: int = COMPACT_AFTER,
                 fold_bytes: int = cx.MAX_COLLABORATION_BYTES):
        self.path = str(path)
        self.room = room
        self.compact_after = compact_after
        self.fold_bytes = fold_bytes
        # The kept updates that waited, at the last `open_replica`, for updates the store lacks.
        self.waiting: list[int] = []
        try:
            self._db = sqlite3.connect(path)
            # Freed pages go back to the file at each fold; only a new file takes this.
            self._db.execute("PRAGMA auto_vacuum=INCREMENTAL")
            # Every update is committed before the replica sends anything that depends on it, so a crash of the
            # service loses none. With WAL and NORMAL a commit writes without waiting for the disk (a fifth of the
            # cost of waiting, bench/room_restart.py): a power loss may take back the last few, which the room
            # still holds and hands back at the rejoin.
            self._db.execute("PRAGMA journal_mode=WAL")
            self._db.execute("PRAGMA synchronous=NORMAL")
            self._db.execute(f"PRAGMA wal_autocheckpoint={WAL_PAGES}")
            self._db.execute(f"PRAGMA journal_size_limit={WAL_BYTES}")
            with self._db:
                self._db.executescript(SCHEMA)
                columns = [row[1] for row in self._db.execute("PRAGMA table_info(updates)")]
                if "crc" not in columns:
                    # A store from before checksums: its rows stay unchecked, new ones are checked.
                    self._db.execute("ALTER TABLE updates ADD COLUMN crc INTEGER")
        except sqlite3.DatabaseError as error:
            raise RoomStoreError(f"{self.path} is not a room store ({error}): give a SQLite file this class "
                                 "made, or a path where none is yet") from error
        # The rows whose updates this replica holds: the ones a fold may replace.
        self._taken: list[int] = [seq for (seq,) in self._db.execute(
            "SELECT seq FROM updates WHERE room = ? ORDER BY seq", (room,))]
        self._fold_at = self.compact_after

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
            cursor = self._db.execute("INSERT INTO updates (room, bytes, crc) VALUES (?, ?, ?)",
                                      (self.room, update, zlib.crc32(update)))
        self._taken.append(cursor.lastrowid)

    def updates(self) -> list[bytes]:
        return [update for _, update in self._rows()]

    def _rows(self) -> list[tuple[int, bytes]]:
        rows = []
        for seq, update, crc in self._db.execute(
                "SELECT seq, bytes, crc FROM updates WHERE room = ? ORDER BY seq", (self.room,)):
            update = bytes(update)
            if crc is not None and zlib.crc32(update) != crc:
                raise RoomStoreError(
                    f"{self.path}: room {self.room!r}, update row {seq} is damaged (its checksum does not match): "
                    f"delete the row (DELETE FROM updates WHERE seq = {seq}) and restart; the room hands the "
                    "update back at the rejoin while it holds it")
            rows.append((seq, update))
        return rows

    def compact(self, state: bytes) -> None:
        """Replaces the rows the replica took with `state`, its whole state (`state_as_update()`), in one
        transaction; rows other services kept meanwhile stay. Then gives the freed space back to the disk."""
        with self._db:
            self._db.executemany("DELETE FROM updates WHERE seq = ?", [(seq,) for seq in self._taken])
            cursor = self._db.execute("INSERT INTO updates (room, bytes, crc) VALUES (?, ?, ?)",
                                      (self.room, state, zlib.crc32(state)))
        self._taken = [cursor.lastrowid]
        self._db.execute("PRAGMA incremental_vacuum")
        self._db.execute("PRAGMA wal_checkpoint(TRUNCATE)")

    def compact_if_long(self, workbook: cx.Workbook) -> bool:
        """Folds the log into `workbook`'s whole state once it holds more than `compact_after` updates, unless the
        state is larger than `fold_bytes`: then the log stays and the fold is tried again `compact_after` updates
        later. Whether it folded."""
        if len(self._taken) <= self._fold_at:
            return False
        return self._fold(workbook)

    def _fold(self, workbook: cx.Workbook) -> bool:
        try:
            state = workbook.state_as_update()
        except cx.XlsxError:
            state = None
        if state is None or len(state) > self.fold_bytes:
            self._fold_at = len(self._taken) + self.compact_after
            return False
        self.compact(state)
        self._fold_at = self.compact_after
        return True

    def open_replica(self, **options) -> cx.Workbook:
        """The room's replica as it was kept: the first file opened with a client id of its own (so that no clock
        it writes was written before), then every kept update applied in order. `options` go to
        `open_collaborative` (`recalculate`; a `client_id` never used before, for a reproducible run). A log of
        more than one update is then folded into one state when it fits in `fold_bytes`.

        Raises RoomStoreError naming the row for a damaged row or one the replica refuses; warns (RuntimeWarning)
        when kept updates wait for ones the store lacks, listing their rows in `waiting`: the replica shows the
        room without them until the room hands back what they wait for at the rejoin."""
        workbook = self.workbook()
        if workbook is None:
            raise KeyError(f"room {self.room!r} is not kept in {self.path}: begin it with the workbook file it "
                           "starts from")
        rows = self._rows()
        replica = cx.Workbook.open_collaborative(workbook, **options)
        for seq, update in rows:
            try:
                replica.apply_update(update)
            except cx.XlsxError as error:
                raise RoomStoreError(
                    f"{self.path}: room {self.room!r}, update row {seq} is refused by the replica ({error}): delete "
                    f"the row (DELETE FROM updates WHERE seq = {seq}) and restart; the room hands the update back "
                    "at the rejoin while it holds it") from error
        # One row is a first update or a fold of the whole state: no row of its log can have gone missing.
        held = replica.state_vector()
        self.waiting = [seq for seq, update in rows if lacks(update, held)] if len(rows) > 1 else []
        if self.waiting:
            warnings.warn(f"{self.path}: room {self.room!r}: {len(self.waiting)} kept updates (rows "
                          f"{', '.join(map(str, self.waiting[:10]))}{', ...' if len(self.waiting) > 10 else ''}) "
                          "wait for updates the store lacks; the replica shows the room without them until the "
                          "room hands back what they wait for at the rejoin", RuntimeWarning, stacklevel=2)
        self._taken = [seq for seq, _ in rows]
        if len(rows) > 1:
            self._fold(replica)
        return replica
