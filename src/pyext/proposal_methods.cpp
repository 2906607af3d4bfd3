// Workbook's proposal and history methods: propose, accept, reject, undo, redo and history.
#include "pyext/proposal_methods.h"

#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/address.h"
#include "pyext/arguments.h"
#include "pyext/binding.h"
#include "pyext/edit_methods.h"
#include "pyext/errors.h"
#include "pyext/results.h"
#include "pyext/workbook.h"
#include "session/proposals.h"
#include "session/set_cells.h"
#include "session/undo_redo.h"

namespace cmx::pyext {
namespace {

// Converts Python arguments, takes the workbook's guard and hands the work to the session's staged
// proposals and undo history. Methods that change the session take the guard exclusively; listing
// and depth queries take it shared, and session_of is reached only with the guard held. Accept,
// undo and redo make a MutationSlot before the edit runs and fill it from the edit's report, so
// the answer object is ready before the workbook changes. Propose has no slot, and instead
// withdraws its proposal when the answer cannot be built.
PyObject* proposal_object(const session::ProposalRecord& record) {
  ProposalPayload payload{record.id, record.agent_id, record.note, {}};
  payload.edits.reserve(record.edits.size());
  for (const session::ProposedEditRecord& edit : record.edits) {
    payload.edits.push_back(ProposedEditPayload{edit.sheet, model::format_cell_ref(model::CellRef{edit.row, edit.col}),
                                                edit.input, edit.before, edit.after});
  }
  return new_proposal(std::move(payload));
}

// Undo and redo differ only in the direction and in the signature that names the method in
// argument errors, so both run through here.
PyObject* step(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               session::UndoDirection direction, const Signature& signature) {
  PyObject* bound[1];
  if (!bind_vector_arguments(signature, args, nargs, kwnames, bound)) return nullptr;
  // Two layers: an empty outer optional means the argument was refused and a Python error is set,
  // while an empty inner one means no number was given.
  const std::optional<std::optional<double>> now_serial = optional_number_arg(bound[0], "now_serial");
  if (!now_serial) return nullptr;
  const auto guard = take_exclusive(self);
  if (!guard) return nullptr;
  session::WorkbookSession& workbook = session_of(self);
  // Has to come before run_edit: if memory for the answer is short, the call ends here with the
  // workbook untouched. After the step, fill cannot fail.
  MutationSlot slot(workbook);
  if (!slot) return nullptr;
  auto report = run_edit(workbook, [&] { return session::undo_redo(workbook, direction, *now_serial); });
  if (!report) return raise_engine_error(report.error());
  return slot.fill(std::move(report).value(), workbook);
}

}  // namespace

// Works in two passes. The first checks the address and value types of every tuple, the second
// resolves sheets and cells against the model. A wrongly typed value in the last tuple is
// therefore reported ahead of an unknown sheet in the first. Nothing is staged until the whole
// list has passed.
PyObject* workbook_propose(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"agent_id", "edits", "note", "now_serial"};
  static const Signature signature{"Workbook.propose()", names, 4, 2, 2};
  PyObject* bound[4];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  const auto guard = take_exclusive(self);
  if (!guard) return nullptr;
  const std::optional<std::string_view> agent_id = text_arg(bound[0], "agent_id");
  if (!agent_id) return nullptr;
  const std::optional<std::vector<OwnedRef>> tuples = tuple_sequence_arg(
      bound[1], TupleSequence{"edits", 3, "(sheet, address, value)", "[(\"Budget\", \"B4\", \"520\")]",
                              "propose", session::kMaxTypedCells});
  if (!tuples) return nullptr;
  std::vector<std::pair<std::string, std::string>> texts;
  texts.reserve(tuples->size());
  for (const OwnedRef& tuple : *tuples) {
    // A borrowed reference: the OwnedRef in tuples keeps the tuple, and so its items, alive until
    // the method returns.
    PyObject* address = PyTuple_GetItem(tuple.get(), 1);
    static constexpr const char* kTriples =
        "edits holds (sheet, address, value) tuples, the address a str or a (row, column) pair and the value a "
        "str, such as [(\"Budget\", \"B4\", \"520\")]";
    if (!is_grid_arg(address)) {
      raise_type_mismatch(address, "str", "edits", kTriples);
      return nullptr;
    }
    const std::optional<std::string_view> value = text_arg(PyTuple_GetItem(tuple.get(), 2), "edits", kTriples);
    if (!value) return nullptr;
    // Exactly one entry is added per tuple or the method returns, which is why the second pass can
    // pair texts[i] with tuples[i].
    texts.emplace_back(std::string(), std::string(*value));
  }
  const std::optional<std::optional<std::string>> note = optional_text_arg(bound[2], "note");
  if (!note) return nullptr;
  const std::optional<std::optional<double>> now_serial = optional_number_arg(bound[3], "now_serial");
  if (!now_serial) return nullptr;

  session::WorkbookSession& workbook = session_of(self);
  std::vector<session::ProposalEdit> edits;
  edits.reserve(tuples->size());
  for (size_t i = 0; i < tuples->size(); ++i) {
    const std::optional<uint32_t> sheet = resolve_sheet_arg(workbook.model, PyTuple_GetItem((*tuples)[i].get(), 0));
    if (!sheet) return nullptr;
    const std::optional<model::CellRef> cell = parse_cell_arg(PyTuple_GetItem((*tuples)[i].get(), 1));
    if (!cell) return nullptr;
    edits.push_back(session::ProposalEdit{*sheet, model::CellRef{cell->row, cell->col}, std::move(texts[i].second)});
  }
  // All edits go in as one proposal, so one id accepts or rejects them together.
  const auto record = session::propose(workbook, std::string(*agent_id), edits, *note, *now_serial);
  if (!record) return raise_engine_error(record.error());
  // A proposal whose answer cannot be made goes again: the call changed nothing.
  PyObject* out = nullptr;
  try {
    out = proposal_object(record.value());
  } catch (const std::bad_alloc&) {
    // The exclusive guard is still held, so the last proposal is the one staged above. Copying the
    // texts can throw, while a failed Python allocation returns null; each way out needs its own
    // withdrawal.
    session::withdraw_last_proposal(workbook);
    throw;
  }
  if (out == nullptr) session::withdraw_last_proposal(workbook);
  return out;
}

// Builds a separate Proposal for each record under the shared guard, so the list is a snapshot
// that later accepts and rejects do not alter.
PyObject* workbook_proposals(PyObject* self, PyObject*) {
  const auto guard = take_shared(self);
  if (!guard) return nullptr;
  const session::WorkbookSession& workbook = session_of(self);
  PyObject* list = PyList_New(0);
  if (list == nullptr) return nullptr;
  for (const auto& record : workbook.proposals) {
    PyObject* item = proposal_object(*record);
    // The item may be null here, hence Py_XDECREF on the failure path. PyList_Append takes its own
    // reference, so the local one is dropped on success too.
    if (item == nullptr || PyList_Append(list, item) != 0) {
      Py_XDECREF(item);
      Py_DECREF(list);
      return nullptr;
    }
    Py_DECREF(item);
  }
  return list;
}

PyObject* workbook_accept_proposal(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"proposal_id", "force", "now_serial"};
  static const Signature signature{"Workbook.accept_proposal()", names, 3, 1, 1};
  PyObject* bound[3];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  const auto guard = take_exclusive(self);
  if (!guard) return nullptr;
  const std::optional<std::string_view> id = text_arg(bound[0], "proposal_id");
  if (!id) return nullptr;
  const std::optional<bool> force = flag_arg(bound[1], "force");
  if (!force) return nullptr;
  const std::optional<std::optional<double>> now_serial = optional_number_arg(bound[2], "now_serial");
  if (!now_serial) return nullptr;
  session::WorkbookSession& workbook = session_of(self);
  // Taken only after every argument has converted, and before the edit, for the same reason as in
  // step.
  MutationSlot slot(workbook);
  if (!slot) return nullptr;
  auto report = run_edit(workbook, [&] { return session::accept_proposal(workbook, *id, *force, *now_serial); });
  if (!report) return raise_engine_error(report.error(), workbook);
  return slot.fill(std::move(report).value(), workbook);
}

PyObject* workbook_reject_proposal(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"proposal_id"};
  static const Signature signature{"Workbook.reject_proposal()", names, 1, 1, 1};
  PyObject* bound[1];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  const auto guard = take_exclusive(self);
  if (!guard) return nullptr;
  const std::optional<std::string_view> id = text_arg(bound[0], "proposal_id");
  if (!id) return nullptr;
  // The session's answer becomes True or False. No edit report comes back, so no MutationSlot is
  // needed.
  return PyBool_FromLong(session::reject_proposal(session_of(self), *id));
}

PyObject* workbook_undo(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"now_serial"};
  static const Signature signature{"Workbook.undo()", names, 1, 0, 0};
  return step(self, args, nargs, kwnames, session::UndoDirection::Undo, signature);
}

PyObject* workbook_redo(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"now_serial"};
  static const Signature signature{"Workbook.redo()", names, 1, 0, 0};
  return step(self, args, nargs, kwnames, session::UndoDirection::Redo, signature);
}

// Both depths are read under one guard and so describe the same moment.
PyObject* workbook_history(PyObject* self, PyObject*) {
  const auto guard = take_shared(self);
  if (!guard) return nullptr;
  const session::HistoryDepths depths = session::history_depths(session_of(self));
  return new_history(depths.undo, depths.redo);
}

// The guard ends with the call, so the answer holds for that moment only: another thread may edit
// before the caller acts on it.
PyObject* workbook_can_undo(PyObject* self, void*) {
  const auto guard = take_shared(self);
  if (!guard) return nullptr;
  return PyBool_FromLong(session::history_depths(session_of(self)).undo > 0);
}

PyObject* workbook_can_redo(PyObject* self, void*) {
  const auto guard = take_shared(self);
  if (!guard) return nullptr;
  return PyBool_FromLong(session::history_depths(session_of(self)).redo > 0);
}

}  // namespace cmx::pyext
