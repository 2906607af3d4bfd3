"""Pairs of replicas, ours (through tests/cpp/crdt/crdt_tool) and pycrdt's,
under the same client ids: the same random edits (nested maps and arrays in
both directions) land on both halves of a pair, replicas exchange updates
late, out of order and twice (ours receive pycrdt's bytes and pycrdt
receives ours), and after every step each pair holds the same content and
state vector; at the end the delete sets of the encoded states agree too.
Garbage collection runs on or off on both sides."""
import random

import pytest

from test_crdt_apply import read_any
from test_crdt_peer import TOOL, Num, Tool, any_bytes, decode_sv, hx, read_var_uint

pycrdt = pytest.importorskip("pycrdt")


LOCAL = "local"


def delete_set(update):
    """The delete set of a version 1 update, as {client: set of clocks}."""
    data = bytes(update)
    pos = 0

    def uint():
        nonlocal pos
        value, pos = read_var_uint(data, pos)
        return value

    def string():
        nonlocal pos
        size = uint()
        pos += size

    for _ in range(uint()):
        blocks = uint()
        uint()  # client
        uint()  # clock
        for _ in range(blocks):
            info = data[pos]
            pos += 1
            if info in (0, 10):
                uint()
                continue
            if info & 0x80:
                uint(), uint()
            if info & 0x40:
                uint(), uint()
            if not info & 0xC0:
                if uint() == 1:
                    string()
                else:
                    uint(), uint()
                if info & 0x20:
                    string()
            ref = info & 0x1F
            if ref == 1:
                uint()
            elif ref == 7:
                uint()
            elif ref == 8:
                for _ in range(uint()):
                    _, pos = read_any(data, pos)
            else:
                raise ValueError(f"content {ref}")
    out = {}
    for _ in range(uint()):
        client = uint()
        clocks = out.setdefault(client, set())
        for _ in range(uint()):
            clock, length = uint(), uint()
            clocks.update(range(clock, clock + length))
    assert pos == len(data)
    return {client: clocks for client, clocks in out.items() if clocks}


def target(*steps):
    """A crdt_tool target: the root ("m" map or "a" array), then keys and
    indexes."""
    root, rest = steps[0], steps[1:]
    out = ("M" if root == "m" else "A") + hx(root)
    for step in rest:
        out += "/i%d" % step if isinstance(step, int) else "/k" + hx(step)
    return out


class Pair:
    def __init__(self, tool, name, client, gc, clock, undo):
        self.tool, self.name = tool, name
        tool.send("doc", name, client, "" if gc else "nogc")
        self.py = pycrdt.Doc(client_id=client, skip_gc=not gc)
        self.m = self.py.get("m", type=pycrdt.Map)
        self.a = self.py.get("a", type=pycrdt.Array)
        self.py_updates = []
        self.py.observe(lambda event: self.py_updates.append(event.update))
        self.um = None
        if undo:
            tool.send("um", name, 500, hx(LOCAL), target("m"), target("a"))
            self.um = pycrdt.UndoManager(scopes=[self.m, self.a], capture_timeout_millis=500,
                                         timestamp=lambda: clock[0])
            self.um.include_origin(LOCAL)

    def content(self):
        ours = tuple(read_any(bytes.fromhex(self.tool.ask("dump", self.name, hx(root), kind)))[0]
                     for root, kind in (("m", "m"), ("a", "a")))
        return ours, (self.m.to_py(), self.a.to_py())

    def state_vectors(self):
        # pycrdt lists a client it has only seen waiting with clock 0.
        theirs = {client: clock for client, clock in decode_sv(self.py.get_state()).items() if clock}
        return decode_sv(bytes.fromhex(self.tool.ask("sv", self.name))), theirs

    def in_step(self):
        sv_ours, sv_theirs = self.state_vectors()
        return sv_ours == sv_theirs and self.tool.ask("pending", self.name) == "0"

    def check(self, settled=False):
        """Both halves hold the same content. While updates wait, the two
        differ in what they let in early (pycrdt shows a block whose own
        client has a gap before it; either may keep a ready block waiting a
        little longer), so then only states that agree are compared."""
        if settled:
            sv_ours, sv_theirs = self.state_vectors()
            assert sv_ours == sv_theirs, self.name
        elif not self.in_step():
            return
        ours, theirs = self.content()
        assert ours == theirs, self.name


def values(rng):
    return [rng.choice(["x%d" % rng.randint(0, 99), Num(rng.randint(0, 9) / 4), None, True])
            for _ in range(rng.randint(1, 3))]


def plain(value):
    return value.value if isinstance(value, Num) else value


class Session:
    def __init__(self, seed, clients=3, gc=True, undo=False):
        self.rng = random.Random(seed)
        self.tool = Tool()
        self.clock = [1000]
        self.pairs = [Pair(self.tool, "r%d" % idx, 11 + idx, gc, self.clock, undo) for idx in range(clients)]
        self.undo = undo
        self.undos = 0
        self.in_flight = []
        self.sent = {}
        self.waited = False
        if undo:
            for pair in self.pairs:
                self.tool.send("clock", pair.name, self.clock[0])

    def close(self):
        self.tool.close()

    def edit(self, pair):
        """One transaction of one to three random edits, made by one half of
        the pair (ours or pycrdt's) and handed to the other as an update
        under the same origin: the two implementations place local inserts
        beside deleted items differently, and a pair must hold one state."""
        rng, tool, name = self.rng, self.tool, pair.name
        if self.undo:
            edits = [self.pick_flat_edit(pair, rng)]
        else:
            edits = [self.pick_edit(pair, rng) for _ in range(rng.randint(1, 3))]
        if rng.random() < 0.5:
            tool.send("begin", name, hx(LOCAL))
            for edit in edits:
                self.run_ours(name, *edit)
            tool.send("commit", name)
            update = bytes.fromhex(tool.ask("tupdate", name))
            with pair.py.transaction(origin=LOCAL):
                pair.py.apply_update(update)
        else:
            before = len(pair.py_updates)
            with pair.py.transaction(origin=LOCAL):
                for edit in edits:
                    self.run_pycrdt(pair, *edit)
            if len(pair.py_updates) > before:
                answer = tool.ask("applyas", name, hx(LOCAL), pair.py_updates[-1].hex())
                assert answer == "ok", answer

    def pick_edit(self, pair, rng):
        """An edit valid on the pair's current state (read from pycrdt's
        half; edits earlier in the same transaction are not seen)."""
        m, a = pair.m, pair.a
        kind = rng.random()
        key = rng.choice(["k0", "k1", "k2", "n0", "n1", "l0"])
        if kind < 0.2:
            return ("set", ("m",), key, values(rng)[0])
        if kind < 0.3:
            return ("rm", ("m",), key)
        if kind < 0.38:
            return ("newmap", ("m",), key)
        if kind < 0.44:
            return ("newarr", ("m",), key)
        if kind < 0.58:
            inner = m.get(key)
            if isinstance(inner, pycrdt.Map):
                return ("set", ("m", key), "s%d" % rng.randint(0, 2), values(rng)[0])
            if isinstance(inner, pycrdt.Array):
                return ("ins", ("m", key), rng.randint(0, len(inner)), values(rng))
            return ("rm", ("m",), key)
        if kind < 0.72:
            return ("ins", ("a",), rng.randint(0, len(a)), values(rng))
        if kind < 0.8:
            return ("newmap", ("a",), rng.randint(0, len(a)))
        if kind < 0.9:
            maps = [idx for idx in range(len(a)) if isinstance(a[idx], pycrdt.Map)]
            if maps:
                return ("set", ("a", rng.choice(maps)), "e%d" % rng.randint(0, 2), values(rng)[0])
        if len(a) > 0:
            idx = rng.randint(0, len(a) - 1)
            return ("del", ("a",), idx, rng.randint(1, min(3, len(a) - idx)))
        return ("ins", ("a",), 0, values(rng))

    def pick_flat_edit(self, pair, rng):
        """An edit of plain values that deletes at most one item: pycrdt
        re-creates the items of a step in no fixed order (it walks a hash
        set), so a step with two or more to bring back would give the two
        halves the same content under different ids."""
        kind, a = rng.random(), pair.a
        if kind < 0.35:
            return ("set", ("m",), "k%d" % rng.randint(0, 3), values(rng)[0])
        if kind < 0.5:
            return ("rm", ("m",), "k%d" % rng.randint(0, 3))
        if kind < 0.8 or len(a) == 0:
            # One value: an item of several could be split by a peer's
            # insert, and then bring back its pieces.
            return ("ins", ("a",), rng.randint(0, len(a)), values(rng)[:1])
        return ("del", ("a",), rng.randint(0, len(a) - 1), 1)

    def run_ours(self, name, op, path, slot, arg=None):
        words = [op, name, target(*path), hx(slot) if isinstance(slot, str) else slot]
        if op in ("set", "ins"):
            words.append(any_bytes(arg).hex())
        elif op == "del":
            words.append(arg)
        self.tool.send(*words)

    def run_pycrdt(self, pair, op, path, slot, arg=None):
        node = pair.m if path[0] == "m" else pair.a
        for step in path[1:]:
            if isinstance(node, pycrdt.Array):
                node = node[step] if step < len(node) else None
            elif isinstance(node, pycrdt.Map):
                node = node[step] if step in node else None
        # Earlier edits of the transaction may have replaced the container.
        is_map = isinstance(node, pycrdt.Map)
        if op == "set" and is_map:
            node[slot] = plain(arg)
        elif op == "rm" and is_map:
            if slot in node:
                del node[slot]
        elif op == "newmap":
            if is_map:
                node[slot] = pycrdt.Map()
            elif isinstance(node, pycrdt.Array) and slot <= len(node):
                node.insert(slot, pycrdt.Map())
        elif op == "newarr" and is_map:
            node[slot] = pycrdt.Array()
        elif op == "ins" and isinstance(node, pycrdt.Array) and slot <= len(node):
            node[slot:slot] = [plain(v) for v in arg]
        elif op == "del" and isinstance(node, pycrdt.Array) and slot + arg <= len(node):
            del node[slot:slot + arg]

    def undo_or_redo(self, pair, undo):
        """Both halves undo (or redo) on their own; they must agree on
        whether a step applied and on the content after it."""
        ours = self.tool.ask("undo" if undo else "redo", pair.name)
        theirs = pair.um.undo() if undo else pair.um.redo()
        assert ours == ("1" if theirs else "0"), (pair.name, "undo" if undo else "redo")
        self.undos += theirs
        depth = self.tool.ask("depth", pair.name)
        assert depth == "%d %d" % (len(pair.um.undo_stack), len(pair.um.redo_stack)), pair.name
        pair.check()

    def diff(self, src, dst):
        """src's news for dst, as ours and as pycrdt's bytes."""
        return self.since(src, self.tool.ask("sv", dst.name), dst.py.get_state())

    def since(self, src, ours_sv, theirs_sv):
        ours = bytes.fromhex(self.tool.ask("diff", src.name, ours_sv))
        return ours, src.py.get_update(theirs_sv)

    def deliver(self, dst, update):
        # Both halves take the same bytes, ours or pycrdt's: the two keep
        # different things waiting (see Pair.check), so their encodings of
        # a state that waits may differ.
        data = update[self.rng.randrange(2)]
        answer = self.tool.ask("apply", dst.name, data.hex())
        assert answer == "ok", answer
        with dst.py.transaction(origin="remote"):
            dst.py.apply_update(data)
        self.waited = self.waited or self.tool.ask("pending", dst.name) == "1"
        dst.check()

    def step(self):
        rng = self.rng
        # Past the capture window every time when undoing: steps that join
        # would bring back several items at once (see pick_flat_edit).
        self.clock[0] += 600 if self.undo else rng.choice([0, 100, 300, 700])
        for pair in self.pairs:
            if pair.um is not None:
                self.tool.send("clock", pair.name, self.clock[0])
        action = rng.random()
        if self.undo and action < 0.2:
            pair = rng.choice(self.pairs)
            if pair.in_step():
                self.undo_or_redo(pair, rng.random() < 0.6)
            return
        if action < 0.35:
            # Only where the halves are in step: pycrdt lets an edit sit
            # beside a block that still waits on our side, and the other way
            # round.
            pair = rng.choice(self.pairs)
            if pair.in_step():
                self.edit(pair)
                pair.check()
        elif action < 0.45:
            src, dst = rng.sample(self.pairs, 2)
            # Computed now, delivered later: updates overtake each other.
            self.in_flight.append((dst, self.diff(src, dst)))
        elif action < 0.6:
            # What a replica learnt since its last broadcast, to everyone: it
            # may need items a receiver has not seen yet.
            src = rng.choice(self.pairs)
            update = self.since(src, *self.sent.get(src.name, ("00", b"\x00")))
            self.sent[src.name] = (self.tool.ask("sv", src.name), src.py.get_state())
            for dst in self.pairs:
                if dst is not src:
                    self.in_flight.append((dst, update))
        elif action < 0.72 and self.in_flight:
            # Delivered now and kept for a second delivery later.
            dst, update = rng.choice(self.in_flight)
            self.deliver(dst, update)
        elif self.in_flight:
            dst, update = self.in_flight.pop(rng.randrange(len(self.in_flight)))
            self.deliver(dst, update)

    def settle(self):
        self.rng.shuffle(self.in_flight)
        for dst, update in self.in_flight:
            self.deliver(dst, update)
        self.in_flight = []
        for _ in range(2):
            for src in self.pairs:
                for dst in self.pairs:
                    if src is not dst:
                        self.deliver(dst, self.diff(src, dst))
        # Whole states last: pycrdt may still hold back blocks that wait
        # behind others (it retries them only as a whole).
        for src in self.pairs:
            for dst in self.pairs:
                if src is not dst:
                    self.deliver(dst, self.since(src, "00", b"\x00"))

    def check_converged(self):
        first = self.pairs[0].content()[1]
        for pair in self.pairs:
            pair.check(settled=True)
            assert pair.content()[1] == first
            assert self.tool.ask("pending", pair.name) == "0"
            ours = bytes.fromhex(self.tool.ask("update", pair.name))
            assert delete_set(ours) == delete_set(pair.py.get_update()), pair.name


@pytest.mark.parametrize("gc", [True, False], ids=["gc", "nogc"])
@pytest.mark.parametrize("seed", range(8))
def test_replica_pairs_agree_with_pycrdt_under_late_and_repeated_delivery(seed, gc):
    session = Session(seed, clients=2 + seed % 2, gc=gc)
    try:
        for _ in range(120):
            session.step()
        session.settle()
        session.check_converged()
    finally:
        session.close()


def test_sessions_deliver_out_of_order():
    # The schedules do make replicas wait for missing predecessors.
    waited = 0
    for seed in range(100, 104):
        session = Session(seed)
        try:
            for _ in range(120):
                session.step()
            waited += session.waited
        finally:
            session.close()
    assert waited >= 2


def test_encoded_state_keeps_what_waits_as_pycrdt_does():
    # Client 1's third write arrives alone: it waits; the state encoded then
    # holds it behind a skip, byte for byte as pycrdt's, and a replica built
    # from that state takes the missing writes later.
    source = pycrdt.Doc(client_id=1)
    updates = []
    source.observe(lambda event: updates.append(event.update))
    m = source.get("m", type=pycrdt.Map)
    for key in ("x", "y", "z"):
        m[key] = key
    tool = Tool()
    try:
        tool.send("doc", "d", 5)
        assert tool.ask("apply", "d", updates[0].hex()) == "ok"
        assert tool.ask("apply", "d", updates[2].hex()) == "ok"
        peer = pycrdt.Doc(client_id=5)
        peer.apply_update(updates[0])
        peer.apply_update(updates[2])
        state = tool.ask("update", "d")
        assert state == peer.get_update().hex()
        tool.send("doc", "copy", 6)
        assert tool.ask("apply", "copy", state) == "ok"
        assert tool.ask("pending", "copy") == "1"
        assert tool.ask("apply", "copy", updates[1].hex()) == "ok"
        assert tool.ask("pending", "copy") == "0"
        assert read_any(bytes.fromhex(tool.ask("dump", "copy", hx("m"), "m")))[0] == {"x": "x", "y": "y", "z": "z"}
    finally:
        tool.close()


def test_encoded_state_keeps_waiting_deletions():
    # A deletion of an item not yet received waits; a replica built from the
    # encoded state still deletes it once the item arrives.
    source = pycrdt.Doc(client_id=1)
    updates = []
    source.observe(lambda event: updates.append(event.update))
    a = source.get("a", type=pycrdt.Array)
    a.extend(["p", "q", "r"])
    del a[1]
    tool = Tool()
    try:
        tool.send("doc", "d", 5)
        assert tool.ask("apply", "d", updates[1].hex()) == "ok"
        assert tool.ask("pending", "d") == "1"
        tool.send("doc", "copy", 6)
        assert tool.ask("apply", "copy", tool.ask("update", "d")) == "ok"
        assert tool.ask("apply", "copy", updates[0].hex()) == "ok"
        assert tool.ask("pending", "copy") == "0"
        assert read_any(bytes.fromhex(tool.ask("dump", "copy", hx("a"), "a")))[0] == ["p", "r"]
    finally:
        tool.close()


@pytest.mark.parametrize("seed", range(12))
def test_undo_and_redo_agree_with_pycrdts_undo_manager(seed):
    # Two or three replicas edit, exchange updates and undo and redo their
    # own steps in between, with peers' changes arriving between an edit and
    # its undo; each replica's undo manager captures its local transactions
    # (those a pair's other half made arrive under the same tracked origin).
    session = Session(seed, clients=2 + seed % 2, gc=seed % 3 != 0, undo=True)
    try:
        for _ in range(150):
            session.step()
        session.settle()
        session.check_converged()
        assert session.undos > 0
    finally:
        session.close()
