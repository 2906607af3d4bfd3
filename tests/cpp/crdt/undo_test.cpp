// The CRDT undo manager: capture windows, tracked origins, remote changes between an edit and its undo, and stacks.
#include "crdt/undo_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crdt/crdt.h"

namespace cmx::crdt {
namespace undo_test {

using Bytes = std::vector<uint8_t>;

const std::string kLocal = "local";

// Content of a value as short text: maps as {k:v,}, arrays as [v,].
std::string text(const Value& value) {
  if (value.kind == ValueKind::kMap) {
    std::string out = "{";
    value.as_map().for_each([&](std::string_view key, const Value& inner) {
      out += std::string(key) + ":" + text(inner) + ",";
    });
    return out + "}";
  }
  if (value.kind == ValueKind::kArray) {
    std::string out = "[";
    for (const Value& inner : value.as_array().to_vector()) out += text(inner) + ",";
    return out + "]";
  }
  if (value.any.is(AnyKind::kString)) return std::string(value.any.as_string());
  if (value.any.is(AnyKind::kNumber)) return std::to_string(static_cast<int>(value.any.as_number()));
  return "?";
}

struct Replica {
  explicit Replica(uint64_t client, bool gc = true) : doc(cant_fail(Doc::create(client, gc))) {
    m = cant_fail(doc->get_or_create_map("m")).branch();
    a = cant_fail(doc->get_or_create_array("a")).branch();
  }
  MapRef map() const { return MapRef(m); }
  ArrayRef array() const { return ArrayRef(a); }
  std::string content() const {
    Value mv{ValueKind::kMap, {}, m};
    Value av{ValueKind::kArray, {}, a};
    return text(mv) + text(av);
  }
  UndoOptions options(uint64_t* now) const {
    UndoOptions out;
    out.tracked_origins = {kLocal};
    out.clock = [now] { return *now; };
    return out;
  }
  std::unique_ptr<Doc> doc;
  Branch* m;
  Branch* a;
};

void sync(Replica& from, Replica& to) {
  const Bytes diff = cant_fail(from.doc->encode_diff(to.doc->encode_state_vector()));
  ASSERT_TRUE(to.doc->apply_update(diff, "remote").has_value());
}

Any str(const char* text) { return Any::string(text); }

bool undo(UndoManager& um) { return cant_fail(um.undo()) != nullptr; }
bool redo(UndoManager& um) { return cant_fail(um.redo()) != nullptr; }

TEST(Undo, MapAndArrayEditsGoBackAndForth) {
  for (bool gc : {true, false}) {
    SCOPED_TRACE(gc);
    Replica r(1, gc);
    uint64_t now = 1000;
    UndoManager um(*r.doc, {r.m, r.a}, r.options(&now));
    {
      Transaction txn(*r.doc, kLocal);
      ASSERT_TRUE(r.map().set(txn, "k", str("a")).has_value());
      ASSERT_TRUE(r.array().insert(txn, 0, {str("x"), str("y"), str("z")}).has_value());
    }
    now += 1000;
    {
      Transaction txn(*r.doc, kLocal);
      ASSERT_TRUE(r.map().set(txn, "k", str("b")).has_value());
      ASSERT_TRUE(r.array().remove_range(txn, 1, 1).has_value());
      MapRef inner = cant_fail(r.map().insert_map(txn, "n"));
      ASSERT_TRUE(inner.set(txn, "deep", str("d")).has_value());
    }
    now += 1000;
    {
      Transaction txn(*r.doc, kLocal);
      r.map().remove(txn, "n");
    }
    EXPECT_EQ(r.content(), "{k:b,}[x,z,]");
    EXPECT_EQ(um.undo_stack().size(), 3u);
    ASSERT_TRUE(undo(um));
    // The nested map comes back with what it held, garbage collection or not.
    EXPECT_EQ(r.content(), "{k:b,n:{deep:d,},}[x,z,]");
    ASSERT_TRUE(undo(um));
    EXPECT_EQ(r.content(), "{k:a,}[x,y,z,]");
    ASSERT_TRUE(undo(um));
    EXPECT_EQ(r.content(), "{}[]");
    EXPECT_FALSE(undo(um));
    EXPECT_EQ(um.redo_stack().size(), 3u);
    ASSERT_TRUE(redo(um));
    ASSERT_TRUE(redo(um));
    EXPECT_EQ(r.content(), "{k:b,n:{deep:d,},}[x,z,]");
    ASSERT_TRUE(redo(um));
    EXPECT_EQ(r.content(), "{k:b,}[x,z,]");
    EXPECT_FALSE(redo(um));
    // A new edit after an undo empties the redo stack.
    ASSERT_TRUE(undo(um));
    {
      Transaction txn(*r.doc, kLocal);
      ASSERT_TRUE(r.map().set(txn, "k", str("c")).has_value());
    }
    EXPECT_TRUE(um.redo_stack().empty());
  }
}

// A manager handed a history records what it changes in it, and the
// history put back from that record equals the history it was given,
// whatever the manager did: pops that drop steps, a new step that clears
// the redo steps into the undone writes, a capture merged into the last step.
TEST(Undo, RecordedChangesPutTheHistoryBack) {
  using Action = void (*)(Replica&, UndoManager&, uint64_t&);
  auto write = [](Replica& r, const char* key, const char* value) {
    Transaction txn(*r.doc, kLocal);
    ASSERT_TRUE(r.map().set(txn, key, str(value)).has_value());
  };
  struct Case {
    const char* name;
    Action act;
  };
  const Case cases[] = {
      {"undo", [](Replica&, UndoManager& um, uint64_t&) { ASSERT_TRUE(undo(um)); }},
      {"undo twice, then redo",
       [](Replica&, UndoManager& um, uint64_t&) {
         ASSERT_TRUE(undo(um));
         ASSERT_TRUE(undo(um));
         ASSERT_TRUE(redo(um));
       }},
      {"redo", [](Replica&, UndoManager& um, uint64_t&) { ASSERT_TRUE(redo(um)); }},
      {"a new step clears the redo steps",
       [](Replica& r, UndoManager& um, uint64_t& now) {
         now += 1000;
         um.stop_capturing();
         Transaction txn(*r.doc, kLocal);
         ASSERT_TRUE(r.map().set(txn, "d", str("4")).has_value());
       }},
      {"a step merged into the last one",
       [](Replica& r, UndoManager&, uint64_t& now) {
         now += 10;
         Transaction txn(*r.doc, kLocal);
         ASSERT_TRUE(r.map().set(txn, "e", str("5")).has_value());
       }},
      {"undo past a step that changes nothing any more",
       [](Replica& r, UndoManager& um, uint64_t&) {
         // A peer's deletion leaves the last step nothing to undo.
         {
           Transaction txn(*r.doc, "remote");
           r.map().remove(txn, "b");
         }
         ASSERT_EQ(um.undo_stack().size(), 2u);
         ASSERT_TRUE(undo(um));
         EXPECT_TRUE(um.undo_stack().empty());
       }},
      {"everything cleared", [](Replica&, UndoManager& um, uint64_t&) { um.clear(); }},
  };
  // Handed in and out, or worked on where it lies.
  for (const bool attached : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (attached ? ", attached" : ""));
    Replica r(1);
    uint64_t now = 1000;
    UndoHistory given;
    {
      UndoManager first(*r.doc, {r.m}, r.options(&now));
      for (const char* key : {"a", "b", "c"}) {
        now += 1000;
        write(r, key, key);
      }
      ASSERT_TRUE(undo(first));
      given = first.release_history();
    }
    ASSERT_EQ(given.undo.size(), 2u);
    ASSERT_EQ(given.redo.size(), 1u);
    const UndoHistory before = given;
    UndoOptions options = r.options(&now);
    options.record_changes = true;
    UndoManager um(*r.doc, {r.m}, std::move(options));
    HistoryChanges changes;
    UndoHistory after;
    if (attached) {
      um.attach_history(given);
      c.act(r, um, now);
      um.detach_history(changes);
      EXPECT_TRUE(um.undo_stack().empty() && um.redo_stack().empty());
      after = std::move(given);
    } else {
      um.adopt_history(std::move(given));
      c.act(r, um, now);
      after = um.release_history(&changes);
    }
    EXPECT_FALSE(after.undo == before.undo && after.redo == before.redo && after.undone == before.undone);
    revert_history(after, changes);
    EXPECT_EQ(after.undo, before.undo);
    EXPECT_EQ(after.redo, before.redo);
    EXPECT_EQ(after.undone, before.undone);
  }
}

TEST(Undo, CaptureWindowAndStop) {
  Replica r(1);
  uint64_t now = 1000;
  UndoManager um(*r.doc, {r.m, r.a}, r.options(&now));
  auto set = [&](const char* key, const char* value) {
    Transaction txn(*r.doc, kLocal);
    ASSERT_TRUE(r.map().set(txn, key, str(value)).has_value());
  };
  set("a", "1");
  now += 499;  // within the window: joins the step
  set("b", "2");
  EXPECT_EQ(um.undo_stack().size(), 1u);
  um.stop_capturing();
  set("c", "3");
  EXPECT_EQ(um.undo_stack().size(), 2u);
  now += 500;  // the window has passed
  set("d", "4");
  EXPECT_EQ(um.undo_stack().size(), 3u);
  ASSERT_TRUE(undo(um));
  ASSERT_TRUE(undo(um));
  EXPECT_EQ(r.content(), "{a:1,b:2,}[]");
  ASSERT_TRUE(undo(um));
  EXPECT_EQ(r.content(), "{}[]");
}

TEST(Undo, OnlyTrackedOriginsAndTheScopeAreCaptured) {
  Replica r(1);
  uint64_t now = 1000;
  UndoManager um(*r.doc, {r.m}, r.options(&now));
  {
    Transaction txn(*r.doc, "other");
    ASSERT_TRUE(r.map().set(txn, "k", str("a")).has_value());
  }
  {
    Transaction txn(*r.doc, kLocal);
    ASSERT_TRUE(r.array().insert(txn, 0, {str("x")}).has_value());
  }
  EXPECT_TRUE(um.undo_stack().empty());
  um.add_tracked_origin("other");
  {
    Transaction txn(*r.doc, "other");
    ASSERT_TRUE(r.map().set(txn, "k", str("b")).has_value());
    // Outside the scope: part of the transaction, never undone.
    ASSERT_TRUE(r.array().insert(txn, 0, {str("w")}).has_value());
  }
  ASSERT_EQ(um.undo_stack().size(), 1u);
  ASSERT_TRUE(undo(um));
  EXPECT_EQ(r.content(), "{k:a,}[w,x,]");
}

TEST(Undo, RemoteChangesBetweenAnEditAndItsUndoStay) {
  Replica a(1), b(2);
  uint64_t now = 1000;
  UndoManager um(*a.doc, {a.m, a.a}, a.options(&now));
  {
    Transaction txn(*a.doc, kLocal);
    ASSERT_TRUE(a.map().set(txn, "mine", str("1")).has_value());
    ASSERT_TRUE(a.map().set(txn, "shared", str("a")).has_value());
    ASSERT_TRUE(a.array().insert(txn, 0, {str("p"), str("q")}).has_value());
  }
  sync(a, b);
  {
    Transaction txn(*b.doc);
    ASSERT_TRUE(b.map().set(txn, "shared", str("b")).has_value());
    ASSERT_TRUE(b.map().set(txn, "theirs", str("t")).has_value());
    ASSERT_TRUE(b.array().insert(txn, 1, {str("r")}).has_value());
  }
  sync(b, a);
  // Undo takes back only what replica 1 wrote; the peer's entries and the
  // element it put between ours stay.
  ASSERT_TRUE(undo(um));
  EXPECT_EQ(a.content(), "{shared:b,theirs:t,}[r,]");
  sync(a, b);
  EXPECT_EQ(b.content(), a.content());
  ASSERT_TRUE(redo(um));
  EXPECT_EQ(a.content(), "{mine:1,shared:b,theirs:t,}[p,r,q,]");
  sync(a, b);
  EXPECT_EQ(b.content(), a.content());
  // A peer's own edit is never undone.
  {
    Transaction txn(*b.doc);
    ASSERT_TRUE(b.map().set(txn, "late", str("l")).has_value());
  }
  sync(b, a);
  ASSERT_TRUE(undo(um));
  EXPECT_EQ(a.content(), "{late:l,shared:b,theirs:t,}[r,]");
}

TEST(Undo, EventsAndMetadata) {
  Replica r(1);
  uint64_t now = 1000;
  UndoManager um(*r.doc, {r.m}, r.options(&now));
  std::vector<std::string> seen;
  um.observe([&](const UndoEvent& event) {
    switch (event.kind) {
      case UndoEventKind::kAdded:
        event.item->meta["cursor"] = "A1";
        seen.push_back(std::string("added ") + (event.redo ? "redo" : "undo"));
        break;
      case UndoEventKind::kUpdated:
        seen.push_back("updated");
        break;
      case UndoEventKind::kPopped:
        seen.push_back(std::string("popped ") + (event.redo ? "redo " : "undo ") + event.item->meta["cursor"]);
        break;
      case UndoEventKind::kCleared:
        seen.push_back("cleared");
        break;
    }
  });
  auto set = [&](const char* value) {
    Transaction txn(*r.doc, kLocal);
    ASSERT_TRUE(r.map().set(txn, "k", str(value)).has_value());
  };
  set("a");
  set("b");
  ASSERT_TRUE(undo(um));
  um.clear();
  EXPECT_EQ(seen, (std::vector<std::string>{"added undo", "updated", "added redo", "popped undo A1", "cleared"}));
}

// A map entry an early step replaced comes back when that step is undone
// and every later write of the key is one of this history's own undone
// writes, also once a new step has dropped the redo stack that held them; a
// peer's later write still wins. Each case: the key first holds
// "f" (synced from the peer), replica 1 writes "x" then "y" as two steps,
// undoes "y", and then `between` runs before the first step is undone.
TEST(Undo, AnEntryComesBackOverThisHistorysOwnUndoneWrites) {
  struct Case {
    const char* name;
    // 0: nothing; 1: a new step on another key (drops the redo stack);
    // 2: that, and the peer writes the key.
    int between;
    const char* expected;
  };
  const Case cases[] = {
      {"redo stack kept", 0, "{k:f,}[]"},
      {"redo stack dropped by a new step", 1, "{k:f,}[]"},
      {"a peer wrote the key later", 2, "{k:p,}[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Replica a(1), b(2);
    {
      Transaction txn(*b.doc);
      ASSERT_TRUE(b.map().set(txn, "k", str("f")).has_value());
    }
    sync(b, a);
    uint64_t now = 1000;
    UndoManager um(*a.doc, {a.m}, a.options(&now));
    for (const char* value : {"x", "y"}) {
      now += 1000;
      Transaction txn(*a.doc, kLocal);
      ASSERT_TRUE(a.map().set(txn, "k", str(value)).has_value());
    }
    ASSERT_TRUE(undo(um));
    EXPECT_EQ(a.content(), "{k:x,}[]");
    if (c.between >= 1) {
      now += 1000;
      Transaction txn(*a.doc, kLocal);
      ASSERT_TRUE(a.map().set(txn, "other", str("o")).has_value());
    }
    if (c.between == 2) {
      sync(a, b);
      {
        Transaction txn(*b.doc);
        ASSERT_TRUE(b.map().set(txn, "k", str("p")).has_value());
      }
      sync(b, a);
    }
    if (c.between >= 1) {
      ASSERT_TRUE(undo(um));  // the step on "other"
    }
    // Where the peer's write stands, the step has nothing left to change.
    EXPECT_EQ(undo(um), c.between != 2);
    EXPECT_EQ(a.content(), c.expected);
    sync(a, b);
    EXPECT_EQ(b.content(), a.content());
  }
}

TEST(Undo, StacksCarryOverToAFreshManager) {
  // Each operation builds a manager from saved stacks and saves them back.
  Replica r(1);
  uint64_t now = 1000;
  std::vector<StackItem> undo_stack;
  std::vector<StackItem> redo_stack;
  auto with_manager = [&](auto&& fn) {
    UndoOptions options = r.options(&now);
    options.undo_stack = undo_stack;
    options.redo_stack = redo_stack;
    UndoManager um(*r.doc, {r.m}, std::move(options));
    fn(um);
    undo_stack = um.undo_stack();
    redo_stack = um.redo_stack();
  };
  for (const char* value : {"a", "b"}) {
    with_manager([&](UndoManager&) {
      Transaction txn(*r.doc, kLocal);
      ASSERT_TRUE(r.map().set(txn, "k", str(value)).has_value());
    });
  }
  EXPECT_EQ(undo_stack.size(), 2u);  // fresh managers never join steps
  with_manager([&](UndoManager& um) { ASSERT_TRUE(undo(um)); });
  EXPECT_EQ(r.content(), "{k:a,}[]");
  with_manager([&](UndoManager& um) { ASSERT_TRUE(redo(um)); });
  EXPECT_EQ(r.content(), "{k:b,}[]");
  EXPECT_EQ(undo_stack.size(), 2u);
  EXPECT_TRUE(redo_stack.empty());
}

TEST(Undo, APausedManagerHearsNothingAndResumesAsAFreshOne) {
  // A manager kept between operations: paused, handed its history back,
  // resumed for the next operation.
  Replica r(1);
  uint64_t now = 1000;
  UndoManager um(*r.doc, {r.m}, r.options(&now));
  auto set = [&](const char* key, const char* value) {
    Transaction txn(*r.doc, kLocal);
    ASSERT_TRUE(r.map().set(txn, key, str(value)).has_value());
  };
  set("a", "1");
  UndoHistory history = um.release_history();
  um.pause();
  set("b", "2");  // not heard: never undone
  um.adopt_history(std::move(history));
  um.resume();
  set("a", "3");  // within the window, yet a step of its own, as in a fresh manager
  ASSERT_EQ(um.undo_stack().size(), 2u);
  ASSERT_TRUE(undo(um));
  EXPECT_EQ(r.content(), "{a:1,b:2,}[]");
  ASSERT_TRUE(undo(um));
  EXPECT_EQ(r.content(), "{b:2,}[]");
  EXPECT_FALSE(undo(um));
  ASSERT_TRUE(redo(um));
  ASSERT_TRUE(redo(um));
  EXPECT_EQ(r.content(), "{a:3,b:2,}[]");
}

// A pop's observer hears of that pop's transaction alone, after the manager
// has captured it, with its changed keys; two managers of one document both
// hear of edits, one paused hears nothing, and one that leaves while the
// other is told of a transaction is not called for it.
TEST(Undo, APopTellsItsObserverAndManagersListenWithoutSubscribing) {
  Replica r(1);
  uint64_t now = 1000;
  UndoManager first(*r.doc, {r.m}, r.options(&now));
  UndoManager second(*r.doc, {r.m}, r.options(&now));
  auto set = [&](const char* key, const char* value) {
    Transaction txn(*r.doc, kLocal);
    ASSERT_TRUE(r.map().set(txn, key, str(value)).has_value());
  };
  set("a", "1");
  now += 1000;
  set("b", "2");
  EXPECT_EQ(first.undo_stack().size(), 2u);
  EXPECT_EQ(second.undo_stack().size(), 2u);

  struct Heard {
    int calls = 0;
    std::vector<std::string> keys;
    size_t redo_depth = 0;
    bool own = false;
  } heard;
  auto observer = [&](Doc&, const TransactionEvent& event) {
    ++heard.calls;
    for (const ChangedType& changed : event.changed) {
      for (const std::string& key : changed.keys) heard.keys.push_back(key);
    }
    heard.redo_depth = first.redo_stack().size();
    heard.own = event.owner == &first;
  };
  ASSERT_NE(cant_fail(first.undo(observer)), nullptr);
  EXPECT_EQ(heard.calls, 1);
  EXPECT_EQ(heard.keys, std::vector<std::string>{"b"});
  EXPECT_EQ(heard.redo_depth, 1u);  // captured before the observer is told
  EXPECT_TRUE(heard.own);
  // The other manager heard of the undo as of any transaction not its own
  // and untracked: its history stands.
  EXPECT_EQ(second.undo_stack().size(), 2u);
  // The observer was for that pop alone.
  now += 1000;
  set("c", "3");
  ASSERT_NE(cant_fail(second.undo()), nullptr);
  EXPECT_EQ(heard.calls, 1);
  EXPECT_EQ(r.content(), "{a:1,}[]");
  // Nothing to pop: the observer hears of the pop's transaction, which
  // changed nothing.
  UndoManager empty(*r.doc, {r.m}, r.options(&now));
  heard.keys.clear();
  EXPECT_EQ(cant_fail(empty.redo(observer)), nullptr);
  EXPECT_EQ(heard.calls, 2);
  EXPECT_TRUE(heard.keys.empty());

  // Paused, a manager hears nothing; resumed twice, it is told once.
  second.pause();
  first.resume();
  first.resume();
  now += 1000;
  const size_t second_depth = second.undo_stack().size();
  const size_t first_depth = first.undo_stack().size();
  set("d", "4");
  EXPECT_EQ(second.undo_stack().size(), second_depth);
  EXPECT_EQ(first.undo_stack().size(), first_depth + 1);

  // A listener that leaves while another is told of a transaction is not
  // called for it.
  struct Leaver final : TransactionListener {
    Doc* doc = nullptr;
    TransactionListener* other = nullptr;
    int calls = 0;
    void after_transaction(Doc&, const TransactionEvent&) override {
      ++calls;
      if (other != nullptr) doc->remove_listener(other);
    }
  };
  Leaver told_last;
  Leaver leaving_first;
  leaving_first.doc = r.doc.get();
  leaving_first.other = &told_last;
  first.pause();
  empty.pause();
  r.doc->add_listener(&leaving_first);
  r.doc->add_listener(&told_last);
  set("e", "5");
  EXPECT_EQ(leaving_first.calls, 1);
  EXPECT_EQ(told_last.calls, 0);
  set("f", "6");
  EXPECT_EQ(leaving_first.calls, 2);
  EXPECT_EQ(told_last.calls, 0);
  r.doc->remove_listener(&leaving_first);
}

TEST(Undo, UpdatesAppliedUnderTheTrackedOriginAreSteps) {
  // An edit made on a scratch copy with the same client id, integrated as
  // an update under the tracked origin, is undone like a local edit.
  Replica live(1);
  {
    Transaction txn(*live.doc, "setup");
    ASSERT_TRUE(live.map().set(txn, "k", str("a")).has_value());
  }
  Replica scratch(1);
  sync(live, scratch);
  const StateVector before = scratch.doc->state_vector();
  {
    Transaction txn(*scratch.doc);
    ASSERT_TRUE(scratch.map().set(txn, "k", str("b")).has_value());
  }
  const Bytes update = scratch.doc->encode_state_as_update(before);
  uint64_t now = 1000;
  UndoManager um(*live.doc, {live.m}, live.options(&now));
  ASSERT_TRUE(live.doc->apply_update(update, kLocal).has_value());
  EXPECT_EQ(live.content(), "{k:b,}[]");
  ASSERT_TRUE(undo(um));
  EXPECT_EQ(live.content(), "{k:a,}[]");
}

}  // namespace undo_test
}  // namespace cmx::crdt
