// The collaborative undo history: an undo manager over the sheets, built
// fresh from the authority's saved stacks for each operation and saved back
// after it, so that every integrated commit is its own undo step; and the
// integration of updates as such a step, or untracked on a scratch copy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "collab/authority.h"
#include "collab/cell_reading.h"
#include "collab/projection.h"
#include "crdt/crdt.h"
#include "model/cell_address.h"
#include "model/workbook.h"

namespace cmx::collab {

inline constexpr std::string_view kUntrackedOrigin = "xlsx:untracked";

// The replica's client id, low 53 bits, as 8 bytes big-endian: the one origin
// the undo manager records.
std::string tracked_origin(const crdt::Doc& doc);

// Scope "xlsx:sheets", the saved stacks moved in. Errors: "missing sheet map".
Result<std::unique_ptr<crdt::UndoManager>, AuthorityError> build_undo_manager(crdt::Doc& doc,
                                                                              std::vector<crdt::StackItem> undo,
                                                                              std::vector<crdt::StackItem> redo,
                                                                              crdt::DeleteSet undone = {},
                                                                              bool record_changes = false);

// An undo manager working on the authority's history where it lies, neither
// copied nor moved, so that a step costs what it changes however long the
// history is. When the lease ends the history stays as the manager left it
// once keep() was called, else it is put back as it was, so that a step
// refused or declined after the manager ran leaves the history alone.
class UndoLease {
 public:
  // Errors: "missing sheet map" (the history stays with the authority).
  static Result<UndoLease, AuthorityError> take(Authority& authority);
  UndoLease(UndoLease&& other) noexcept;
  UndoLease& operator=(UndoLease&&) = delete;
  ~UndoLease();

  // While the manager lives (until finish()).
  crdt::UndoManager& manager() { return *manager_; }
  // Ends the lease's use of the manager, which stops watching the document
  // and waits paused in the authority for the next lease; the authority
  // holds the history as the manager left it, and what it changed there.
  void finish();
  // The history as the manager left it stands.
  void keep() noexcept;

 private:
  UndoLease(Authority& authority, std::unique_ptr<crdt::UndoManager> manager);
  // Null once moved from.
  Authority* authority_;
  std::unique_ptr<crdt::UndoManager> manager_;
  bool settled_ = false;
};

struct UndoneStep {
  Projection projection;
  std::vector<uint8_t> update;
};

// Undoes (or redoes) the last step that still changes the document. None when
// no step applied. Without `held` the history follows the manager's even when
// the strict projection afterwards fails. With it, a step that applied leaves
// its lease there, for the caller to keep once the step stands; a failure
// puts the history back as it was, as does a lease not kept.
Result<std::optional<UndoneStep>, AuthorityError> pop_undo_and_reproject(Authority& authority, bool redo,
                                                                         std::optional<UndoLease>* held = nullptr);

// An undo (or redo) taken on the live document, read back only where it
// wrote: the cells whose entries it changed, as the document now projects
// them, and the history as the manager left it, for the caller to keep.
struct UndoneCells {
  bool applied = false;
  // The step's update, encoded only when asked for; its length always.
  std::vector<uint8_t> update;
  uint64_t update_size = 0;
  std::vector<std::pair<model::CellAddress, std::optional<model::SheetCell>>> cells;
  // keep() once the step stands.
  UndoLease history;
};

// The pop of pop_undo_and_reproject, for a document under a journal that
// the caller accepts once it has taken the result in (or rolls back): the
// saved history is left as it was. None when the step changed more than
// the cell entries of the active sheets, or they do not decode: the caller
// rolls back and takes the whole road. Without `encode` the update is
// measured, not kept: no one waits for it. `layout` is memo_layout's as the
// caller read it just before.
Result<std::optional<UndoneCells>, AuthorityError> pop_undo_in_place(Authority& authority, bool redo, bool encode,
                                                                     const DocumentLayout& layout);

// Applies an update under the tracked origin so that it becomes one new undo
// step. A refusal leaves the saved stacks as they were.
Result<void, AuthorityError> integrate_update_as_undo_step(Authority& authority, std::span<const uint8_t> update);

// Applies `update` to a scratch document built from `base_update` under
// "xlsx:untracked"; true when nothing of it waits for missing predecessors.
Result<bool, AuthorityError> stage_update_untracked(const crdt::Doc& live, std::span<const uint8_t> base_update,
                                                    std::span<const uint8_t> update);

}  // namespace cmx::collab
