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
#include <vector>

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
  enum class Kind : uint8_t { kItem, kBranch, kMapEntry, kNewKey, kAppend, kSplit, kNewBranch, kNewRoot };
  struct ItemState {
    Item* left;
    Item* right;
    uint32_t length;
    bool deleted;
    bool keep;
    OptionalId redone;
  };
  struct BranchState {
    Item* start;
    uint64_t length;
  };
  struct Entry {
    Kind kind;
    Item* item = nullptr;
    Branch* branch = nullptr;
    std::string_view key;
    uint64_t client = 0;
    size_t index = 0;
    bool new_client = false;
    ItemState item_state{};
    BranchState branch_state{};
  };
  void detach() noexcept;

  Doc* doc_;
  std::vector<Entry> entries_;
  std::vector<Tidy> tidies_;
};

}  // namespace cmx::crdt
