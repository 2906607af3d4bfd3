// The document's journal: rolling a change back, or accepting it, leaves what an untouched twin holds.
#include "crdt/journal.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>
#include <vector>

#include "crdt/crdt.h"

namespace cmx::crdt {
namespace journal_test {

using Bytes = std::vector<uint8_t>;

const std::string kOrigin = "local";

Any str(const char* text) { return Any::string(text); }

// A document with a history of two steps (map entries, a run of array
// values, a nested map, a deletion inside the run) and its undo manager.
struct Fixture {
  explicit Fixture(bool gc) : doc(cant_fail(Doc::create(5, gc))) {
    m = cant_fail(doc->get_or_create_map("m")).branch();
    a = cant_fail(doc->get_or_create_array("a")).branch();
    UndoOptions options;
    options.tracked_origins = {kOrigin};
    options.clock = [this] { return now; };
    manager = std::make_unique<UndoManager>(*doc, std::vector<Branch*>{m, a}, std::move(options));
    {
      Transaction txn(*doc, kOrigin);
      EXPECT_TRUE(map().set(txn, "k", str("a")).has_value());
      EXPECT_TRUE(array().insert(txn, 0, {str("x"), str("y"), str("z"), str("w")}).has_value());
    }
    now += 1000;
    {
      Transaction txn(*doc, kOrigin);
      EXPECT_TRUE(map().set(txn, "k", str("b")).has_value());
      MapRef inner = cant_fail(map().insert_map(txn, "n"));
      EXPECT_TRUE(inner.set(txn, "deep", str("d")).has_value());
      EXPECT_TRUE(array().remove_range(txn, 1, 1).has_value());
    }
    now += 1000;
  }
  MapRef map() const { return MapRef(m); }
  ArrayRef array() const { return ArrayRef(a); }
  Bytes state() const { return doc->encode_state_as_update(); }
  // A later edit, so that what the document does next is compared too.
  void edit_on() {
    now += 1000;
    Transaction txn(*doc, kOrigin);
    EXPECT_TRUE(map().set(txn, "later", str("l")).has_value());
    EXPECT_TRUE(array().insert(txn, 0, {str("q")}).has_value());
  }

  uint64_t now = 1000;
  std::unique_ptr<Doc> doc;
  Branch* m;
  Branch* a;
  std::unique_ptr<UndoManager> manager;
};

// Every struct of the store with what a step may change in it: length,
// deletion, keep flag, copy, neighbours, and the entry each key map shows.
std::string layout(const Doc& doc) {
  std::string out;
  auto id_text = [](const Item* item) {
    return item == nullptr ? std::string("-") : std::to_string(item->id.client) + "." + std::to_string(item->id.clock);
  };
  for (const auto& [client, structs] : doc.store().clients()) {
    for (const auto& item : structs) {
      out += id_text(item.get()) + "+" + std::to_string(item->length) + (item->deleted ? "d" : "") +
             (item->keep ? "k" : "") + (item->redone ? "r" + std::to_string((*redone_of(*item)).clock) : "") + "<" +
             id_text(item->left) + ">" + id_text(item->right) + " ";
      if (item->content.kind == ContentKind::kType) {
        for (const auto& [key, entry] : sorted_entries(*item->content.type)) out += std::string(key) + "=" + id_text(entry) + " ";
      }
    }
  }
  for (const auto& [name, root] : doc.roots()) {
    out += name + ":" + std::to_string(root->length) + " ";
    for (const auto& [key, entry] : sorted_entries(*root)) out += std::string(key) + "=" + id_text(entry) + " ";
  }
  return out;
}

struct Case {
  const char* name;
  std::function<void(Fixture&)> setup;  // outside the journal
  std::function<void(Fixture&)> step;   // under it
};

std::vector<Case> cases() {
  auto none = [](Fixture&) {};
  auto undo_once = [](Fixture& f) { ASSERT_NE(cant_fail(f.manager->undo()), nullptr); };
  return {
      {"a map entry written over", none,
       [](Fixture& f) {
         Transaction txn(*f.doc, kOrigin);
         ASSERT_TRUE(f.map().set(txn, "k", str("c")).has_value());
         ASSERT_TRUE(f.map().set(txn, "new", str("v")).has_value());
       }},
      {"an insert that splits a run", none,
       [](Fixture& f) {
         Transaction txn(*f.doc, kOrigin);
         ASSERT_TRUE(f.array().insert(txn, 2, {str("i"), str("j")}).has_value());
       }},
      {"a deletion that splits a run", none,
       [](Fixture& f) {
         Transaction txn(*f.doc, kOrigin);
         ASSERT_TRUE(f.array().remove_range(txn, 1, 1).has_value());
       }},
      {"a nested map and a new root", none,
       [](Fixture& f) {
         Transaction txn(*f.doc, kOrigin);
         MapRef inner = cant_fail(f.map().insert_map(txn, "other"));
         ASSERT_TRUE(inner.set(txn, "x", str("1")).has_value());
         MapRef fresh = cant_fail(f.doc->get_or_create_map("fresh"));
         ASSERT_TRUE(fresh.set(txn, "y", str("2")).has_value());
         f.map().remove(txn, "n");
       }},
      {"an undo", none, undo_once},
      {"two undos", none,
       [](Fixture& f) {
         ASSERT_NE(cant_fail(f.manager->undo()), nullptr);
         ASSERT_NE(cant_fail(f.manager->undo()), nullptr);
       }},
      {"a redo", undo_once, [](Fixture& f) { ASSERT_NE(cant_fail(f.manager->redo()), nullptr); }},
      {"an edit that drops the redo step", undo_once,
       [](Fixture& f) {
         Transaction txn(*f.doc, kOrigin);
         ASSERT_TRUE(f.map().set(txn, "k", str("e")).has_value());
       }},
      {"a transaction left by an exception", none,
       [](Fixture& f) {
         try {
           Transaction txn(*f.doc, kOrigin);
           ASSERT_TRUE(f.map().set(txn, "k", str("half")).has_value());
           ASSERT_TRUE(f.array().insert(txn, 1, {str("h")}).has_value());
           throw std::bad_alloc();
         } catch (const std::bad_alloc&) {
         }
       }},
  };
}

// Rolled back, a step leaves the document's state, and what the next edit
// writes, as on a twin that never took it; accepted, the step leaves what
// the twin has after taking it without a journal.
TEST(Journal, RollingBackOrAcceptingMatchesATwin) {
  for (const bool gc : {true, false}) {
    for (const Case& c : cases()) {
      SCOPED_TRACE(std::string(c.name) + (gc ? ", collected" : ", not collected"));
      Fixture taken(gc);
      Fixture twin(gc);
      c.setup(taken);
      c.setup(twin);
      const Bytes before = taken.state();
      const std::string structs_before = layout(*taken.doc);
      {
        Journal journal(*taken.doc);
        c.step(taken);
        journal.roll_back();
      }
      EXPECT_EQ(taken.doc->journal(), nullptr);
      EXPECT_EQ(taken.state(), before);
      EXPECT_EQ(layout(*taken.doc), structs_before);
      EXPECT_EQ(taken.doc->store().delete_set(), taken.doc->store().scan_delete_set());
      taken.edit_on();
      twin.edit_on();
      EXPECT_EQ(taken.state(), twin.state());

      Fixture accepted(gc);
      Fixture plain(gc);
      c.setup(accepted);
      c.setup(plain);
      {
        Journal journal(*accepted.doc);
        c.step(accepted);
        journal.accept();
      }
      c.step(plain);
      EXPECT_EQ(accepted.state(), plain.state());
      accepted.edit_on();
      plain.edit_on();
      EXPECT_EQ(accepted.state(), plain.state());
    }
  }
}

// A journal that goes out of scope unaccepted, as when its caller unwinds,
// takes the step back.
TEST(Journal, AnUnacceptedJournalRollsBack) {
  Fixture f(true);
  const Bytes before = f.state();
  {
    Journal journal(*f.doc);
    ASSERT_NE(cant_fail(f.manager->undo()), nullptr);
    EXPECT_NE(f.state(), before);
  }
  EXPECT_EQ(f.state(), before);
  EXPECT_EQ(f.map().get("k")->any, str("b"));
}

}  // namespace journal_test
}  // namespace cmx::crdt
