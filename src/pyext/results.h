// The immutable result classes: payloads written once at creation, read by
// any thread without a borrow. The constructors below are how methods hand
// their results to Python.
#pragma once
#include <Python.h>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include "formula/recalc/recalc.h"
#include "model/cell_address.h"
#include "model/cell_value.h"
#include "session/local_commit.h"
#include "session/session.h"

namespace cmx::pyext {

// Cells a mutation reports, written as text when read: an edit that changes
// 10^5 cells costs no text for each unless someone asks for them.
struct CellTexts {
  std::vector<model::CellAddress> cells;
  uint32_t active_sheet = 0;
  std::vector<std::string> sheet_names;  // as they were; empty when every cell is on the active sheet
  CellTexts() = default;
  CellTexts(std::vector<model::CellAddress> cells, const session::WorkbookSession& session);
  size_t size() const { return cells.size(); }
  // A cell on the active sheet as its bare A1 text, elsewhere "{sheet name}!A1"
  // (the name unquoted; empty for an index past the last sheet).
  std::vector<std::string> texts() const;
};

struct MutationPayload {
  bool applied = false;
  CellTexts changed;
  CellTexts cycles;
  CellTexts limited;
  std::vector<session::DroppedUpdate> dropped;
};

struct ProposedEditPayload {
  uint32_t sheet = 0;
  std::string address;  // plain A1, no "$"
  std::string input;
  std::string before;
  std::string after;
};

struct ProposalPayload {
  std::string id;
  std::string agent_id;
  std::optional<std::string> note;
  std::vector<ProposedEditPayload> edits;
};

struct PngPayload {
  std::string bytes;
  uint32_t width = 0;
  uint32_t height = 0;
};

// A mutation result made (or taken from the one left over by an earlier
// edit) before the edit it reports, with the sheet names as they are:
// handing the edit's report over then allocates nothing that could fail
// once the edit stands, so that a call raising MemoryError is always one
// whose edit went back (see run_edit). A report of no cells is answered by
// one shared result each for applied and not.
class MutationSlot {
 public:
  // Null object (the Python error set) when memory is short.
  explicit MutationSlot(const session::WorkbookSession& session);
  ~MutationSlot();
  MutationSlot(const MutationSlot&) = delete;
  MutationSlot& operator=(const MutationSlot&) = delete;
  explicit operator bool() const { return object_ != nullptr; }
  // The result, the slot's reference handed over.
  PyObject* fill(session::EditReport report, const session::WorkbookSession& session) noexcept;

 private:
  PyObject* object_ = nullptr;
  std::vector<std::string> names_;
};

// Runs an edit under the one rule of running short of memory
// (session::answer_once_stood): it raises and changed nothing, or its step
// stood and it reports it applied, its results owed.
template <typename Edit>
Result<session::EditReport, session::EngineError> run_edit(session::WorkbookSession& workbook, Edit&& edit) {
  return session::answer_once_stood(workbook, std::forward<Edit>(edit), [] {
    return Result<session::EditReport, session::EngineError>(session::applied_with_results_owed());
  });
}

// Type objects, created on first use and kept for the process; null with an
// exception set when creation fails.
PyObject* cell_error_type();
PyObject* calculation_type();
PyObject* png_type();
PyObject* mutation_type();
PyObject* history_type();
PyObject* proposal_type();
PyObject* proposed_edit_type();

// Each returns a new object, or null with the Python error set (the payload is
// then dropped).
PyObject* new_cell_error(model::CellErrorCode code);
// How many cells the calculation changed, left on cycles and stopped.
PyObject* new_calculation(size_t changed, size_t cycles, size_t limited);
PyObject* new_png(PngPayload payload);
PyObject* new_mutation(MutationPayload payload);
// can_undo and can_redo follow from the depths.
PyObject* new_history(uint64_t undo_depth, uint64_t redo_depth);
PyObject* new_proposal(ProposalPayload payload);
PyObject* new_proposed_edit(ProposedEditPayload payload);

// Builds a heap type from `spec` once; the cached object on later calls.
PyObject* type_once(PyObject*& slot, PyType_Spec& spec);
// Allocation through the type's own allocator; null with an exception set.
PyObject* alloc_instance(PyObject* type);
// The common deallocation tail: free the memory, drop the heap type.
void free_instance(PyObject* self);
PyObject* text_object(std::string_view text);
// A sheet's name for a message: a file's bytes that are not UTF-8 show as
// replacement characters rather than failing the message.
PyObject* sheet_name_object(std::string_view name);

}  // namespace cmx::pyext
