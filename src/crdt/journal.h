// A journal of what local transactions change in a document, so that they
// can be taken back whole: a write that runs out of memory halfway, or whose
// caller fails after it, leaves the document as it was, at the cost of what
// it touched rather than a copy of the document. While a journal is
// attached, every change is noted before it is made (or room for its note is
// taken first), so that noting never leaves a change unnoted; the tidying of
// committed transactions (collecting deleted content, merging neighbours),
// which cannot be taken back, waits until the journal is accepted. Local
// edits only: a remote update is never integrated under a journal.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "base/hash_tables.h"
#include "crdt/doc.h"
#include "crdt/id.h"
#include "crdt/store.h"

namespace cmx::crdt {

class Journal {
 public:
  // Attaches to `doc`, which has no open transaction and no other journal.
  explicit Journal(Doc& doc);
  // Takes everything back unless accepted.
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // The changes stand: the journal detaches and the waiting tidying runs
  // (which does without whatever memory it cannot get, as a commit does).
  void accept() noexcept;
  // Puts the document back as it was when the journal attached, and
  // detaches. Allocates nothing.
  void roll_back() noexcept;

  // Notes, for the document's own edits: each before the change it
  // describes; may throw std::bad_alloc, with nothing changed.
  void note_item(Item* item);
  void note_branch(Branch* branch);
  // The key's entry in `branch` before it is pointed elsewhere.
  void note_map_entry(Branch* branch, std::string_view key, Item* was);
  // Room for one note taken after its change (an append, a split, a new
  // key, a new branch or root).
  void make_room();
  // After the change, in the room made for it.
  void noted_append(uint64_t client, bool new_client) noexcept;
  void noted_split(uint64_t client, size_t right_index, Item* left) noexcept;
  void noted_new_key(Branch* branch, std::string_view key) noexcept;
  void noted_new_branch() noexcept;
  void noted_new_root(std::string_view name) noexcept;

  // A committed transaction's tidying, kept until accept.
  struct Tidy {
    DeleteSet deleted;
    std::vector<ID> split_ids;
    StateVector before_state;
  };
  void make_room_for_tidy();
  void keep_tidy(Tidy tidy) noexcept;

 private:
  // One note per change, each what its change needs put back.
  struct ItemNote {
    Item* item;
    Item* left;
    Item* right;
    OptionalId redone;
    uint32_t length;
    bool deleted;
    bool keep;
  };
  struct BranchNote {
    Branch* branch;
    Item* start;
    uint64_t length;
  };
  struct MapEntryNote {
    Branch* branch;
    std::string_view key;
    Item* was;  // null: the key is new
  };
  struct AppendNote {
    uint64_t client;
    bool new_client;
  };
  struct SplitNote {
    uint64_t client;
    size_t right_index;
    Item* left;
  };
  struct NewBranchNote {};
  struct NewRootNote {
    std::string_view name;
  };
  using Entry = std::variant<ItemNote, BranchNote, MapEntryNote, AppendNote, SplitNote, NewBranchNote, NewRootNote>;
  friend struct JournalRoom;
  void take_back(Entry& entry) noexcept;
  void detach() noexcept;
  // The lists, emptied, go back to the document for its next journal.
  void give_back_room(Doc& doc) noexcept;

  Doc* doc_;
  std::vector<Entry> entries_;
  static constexpr size_t kFewBranches = 4;
  absl::InlinedVector<const Branch*, kFewBranches> few_branches_;
  cmx::FlatHashSet<const Branch*> noted_branches_;
  std::vector<Tidy> tidies_;
};

struct JournalRoom {
  std::vector<Journal::Entry> entries;
  std::vector<Journal::Tidy> tidies;
};

}  // namespace cmx::crdt
