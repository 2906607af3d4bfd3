// The document-keeping state of an open workbook: its CRDT document and the
// authored base every replica rebuilds from the same package, and the error
// the collaborative-document operations report. Read next: layout.h.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "collab/bootstrap.h"
#include "crdt/crdt.h"

namespace cmx::collab {

struct AuthorityError {
  enum class Kind : uint8_t {
    kClientIdConflict,    // `client_id` equals the bootstrap client id
    kInvalidStateVector,  // `text`
    kInvalidUpdate,       // `text`
    kCollaborativeState,  // `text`
  };
  Kind kind = Kind::kCollaborativeState;
  uint64_t client_id = 0;
  std::string text;
  friend bool operator==(const AuthorityError&, const AuthorityError&) = default;
};

inline AuthorityError state_error(std::string text) {
  return AuthorityError{AuthorityError::Kind::kCollaborativeState, 0, std::move(text)};
}

// One change of the sheet order: the keys before it and after it. Every local
// write records one, changed or not, so this history runs beside the local
// operation history.
struct StructureStep {
  std::vector<std::string> before;
  std::vector<std::string> after;
  friend bool operator==(const StructureStep&, const StructureStep&) = default;
};

enum class StructureStepKind : uint8_t { kNewStep, kUndo, kRedo };

// The catalog as last decoded, kept by cell_writes.cpp (which reads it
// again only once its entries have changed).
struct CatalogMemo;
// The layout as last read (memo_layout, cell_reading.h).
struct LayoutMemo;
// Cell formats' catalog entries as last encoded (encoded_formats.h).
struct FormatEncodings;

// An upper bound of the encoded state's length, valid while the document has
// committed `transactions` transactions (state_size_bound). Validations under
// a shared borrow refresh it from several threads at once, hence its lock; a
// move (only ever under sole ownership) takes the values, not the lock.
struct StateSizeBound {
  StateSizeBound() = default;
  StateSizeBound(StateSizeBound&& other) noexcept
      : doc(std::move(other.doc)), transactions(other.transactions), bytes(other.bytes) {}
  StateSizeBound& operator=(StateSizeBound&& other) noexcept {
    doc = std::move(other.doc);
    transactions = other.transactions;
    bytes = other.bytes;
    return *this;
  }

  std::mutex lock;
  std::weak_ptr<const crdt::Doc> doc;
  uint64_t transactions = 0;
  uint64_t bytes = 0;
};

// The encodings kept for encoded_formats. Validations under a shared borrow
// refresh them from several threads at once, hence the lock; a move (only
// ever under sole ownership) takes the encodings, not the lock.
struct FormatMemo {
  FormatMemo() = default;
  FormatMemo(FormatMemo&& other) noexcept : kept(std::move(other.kept)) {}
  FormatMemo& operator=(FormatMemo&& other) noexcept {
    kept = std::move(other.kept);
    return *this;
  }

  std::mutex lock;
  std::shared_ptr<FormatEncodings> kept;
};

struct Authority {
  std::shared_ptr<crdt::Doc> doc;
  std::shared_ptr<const AuthoredBase> base;
  uint64_t replica_sheet_counter = 0;
  std::vector<StructureStep> structure_undo;
  std::vector<StructureStep> structure_redo;
  // The undo manager's stacks (oldest first) and undone writes: kept here
  // between operations, and worked on here by the manager an operation
  // leases (UndoLease).
  crdt::UndoHistory history;
  // The undo manager of `idle_doc` between operations, paused and without a
  // history: an operation takes it instead of making one (UndoLease).
  std::unique_ptr<crdt::UndoManager> idle_undo;
  std::weak_ptr<const crdt::Doc> idle_doc;
  // What the manager of an UndoLease changed in `history`, until the lease
  // keeps it or puts it back: held here, so that a lease moves as a
  // pointer (one lease at a time, as the history is one).
  crdt::HistoryChanges leased_changes;
  // The entries a plain workbook's undos deleted: written by steps since
  // taken back, they are never what undoing an earlier step brings back, and
  // what redoing one does.
  crdt::DeleteSet taken_back;
  StateSizeBound state_bound;
  mutable std::shared_ptr<CatalogMemo> catalog_memo;
  mutable std::shared_ptr<LayoutMemo> layout_memo;
  mutable FormatMemo format_memo;
};

// A new step drops the redo list; undo and redo move the last step across.
inline void record_structure_step(Authority& authority, StructureStep step, StructureStepKind kind) {
  switch (kind) {
    case StructureStepKind::kNewStep:
      authority.structure_undo.push_back(std::move(step));
      authority.structure_redo.clear();
      break;
    case StructureStepKind::kUndo:
      if (!authority.structure_undo.empty()) authority.structure_undo.pop_back();
      authority.structure_redo.push_back(std::move(step));
      break;
    case StructureStepKind::kRedo:
      if (!authority.structure_redo.empty()) authority.structure_redo.pop_back();
      authority.structure_undo.push_back(std::move(step));
      break;
  }
}

inline void clear_structure_history(Authority& authority) {
  authority.structure_undo.clear();
  authority.structure_redo.clear();
}

}  // namespace cmx::collab
