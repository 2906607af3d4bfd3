// The Workbook class: opening, reading values and formulas, sheets and merges, behind a borrow flag.
#include "pyext/workbook.h"

#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/thread_heaps.h"
#include "pyext/arguments.h"
#include "pyext/binding.h"
#include "pyext/collab_methods.h"
#include "pyext/agent_methods.h"
#include "pyext/bulk_reads.h"
#include "pyext/bulk_writes.h"
#include "pyext/docstrings.h"
#include "pyext/edit_methods.h"
#include "pyext/proposal_methods.h"
#include "pyext/style_methods.h"
#include "pyext/style_reads.h"
#include "pyext/errors.h"
#include "pyext/export_methods.h"
#include "pyext/file_read.h"
#include "pyext/layout_methods.h"
#include "pyext/names_links.h"
#include "pyext/new_workbook.h"
#include "pyext/structure_methods.h"
#include "pyext/render_methods.h"
#include "pyext/row_iterator.h"
#include "pyext/results.h"
#include "session/borrow.h"
#include "session/open.h"
#include "session/recalc_requests.h"
#include "session/session.h"

namespace cmx::pyext {

namespace {

// Defines the Python Workbook type over a C++ session, with its openers, its basic reads and the
// tables that bind methods from other sources. The openers convert their arguments, then pass
// through open_session, which builds the session without the interpreter lock, and wrap_session,
// which gives it to a new Python object. Methods on an existing workbook first take a guard from
// take_shared or take_exclusive and keep it while they touch the session, since long work lets
// other threads run. Taking a guard also calculates results an earlier edit left owed. A refused
// borrow raises RuntimeError instead of waiting.
struct WorkbookObject {
  PyObject_HEAD
  session::WorkbookSession* session;
  // Lives beside the session, not inside it, and is owned by this object too; workbook_dealloc
  // deletes both.
  session::BorrowFlag* borrow;
};

// An unchecked cast, so self must be a Workbook instance.
WorkbookObject* as_workbook(PyObject* self) { return reinterpret_cast<WorkbookObject*>(self); }

// Null until workbook_type() has type_once build the type from workbook_spec.
PyObject* g_workbook_type = nullptr;

// Takes over the session and returns a new reference, or null with an exception set. Until the
// release() near the end the unique_ptr still owns the session, so each early return frees it.
PyObject* wrap_session(std::unique_ptr<session::WorkbookSession> opened) {
  PyObject* type = workbook_type();
  if (type == nullptr) return nullptr;
  PyObject* self = alloc_instance(type);
  if (self == nullptr) return nullptr;
  // The non-throwing new keeps a C++ exception from leaving through Python's C frames; a failure
  // shows up as null instead.
  as_workbook(self)->borrow = new (std::nothrow) session::BorrowFlag();
  if (as_workbook(self)->borrow == nullptr) {
    // Dropping the object runs workbook_dealloc before a session was ever set, which is why that
    // function checks the session for null.
    Py_DECREF(self);
    return raise_out_of_memory();
  }
  as_workbook(self)->session = opened.release();
  return self;
}

// A large dropped workbook's memory goes back to the system: freed amid the
// heap, the allocator would keep it for the process's life.
size_t stored_cells(const session::WorkbookSession& session) { return model::stored_cells(session.model); }

// Runs when the last reference goes, so no method can still be using the session and no borrow is
// taken.
void workbook_dealloc(PyObject* self) {
  session::WorkbookSession* session = as_workbook(self)->session;
  // Must be worked out before the delete below, since the count is read from the session's model.
  const bool large = session != nullptr && stored_cells(*session) >= base::kReturnMemoryFromCells;
  delete session;
  delete as_workbook(self)->borrow;
  free_instance(self);
  // Comes last, after the session's memory has been freed, or there would be little to give back.
  if (large) base::return_free_thread_memory();
}

// A static method, so the first parameter carries no workbook. It keeps the results stored in the
// file and calculates nothing.
PyObject* workbook_open(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"data"};
  // The numbers say one name in the list, which is positional and required; open_path's 3, 1, 1
  // leaves its last two as optional keywords.
  static const Signature signature{"Workbook.open()", names, 1, 1, 1};
  PyObject* bound[1];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  const std::optional<std::string_view> bytes = bytes_arg(bound[0], "data");
  if (!bytes) return nullptr;
  // The view in bytes points into the caller's object. The keeper holds a reference to that
  // object, so the session can go on reading it after the caller lets go.
  std::shared_ptr<const void> keeper = keep_bytes_object(bound[0]);
  if (!keeper) return nullptr;
  // In order: keep the stored results, no time given, no recalculation, no client id.
  return open_session(*bytes, true, std::nullopt, false, std::nullopt, std::move(keeper));
}

// Like open(), but drops the file's stored results and calculates the workbook before handing it
// back.
PyObject* workbook_open_recalculated(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"data", "now_serial"};
  static const Signature signature{"Workbook.open_recalculated()", names, 2, 1, 1};
  PyObject* bound[2];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  const std::optional<std::string_view> bytes = bytes_arg(bound[0], "data");
  if (!bytes) return nullptr;
  // Two levels of optional: the outer one is empty when conversion failed and raised, the inner
  // one when the caller gave no number.
  const std::optional<std::optional<double>> now_serial = optional_number_arg(bound[1], "now_serial");
  if (!now_serial) return nullptr;
  std::shared_ptr<const void> keeper = keep_bytes_object(bound[0]);
  if (!keeper) return nullptr;
  // keep_cached is false and recalculate is true: the stored results aren't wanted when all of
  // this is about to be calculated.
  return open_session(*bytes, false, *now_serial, true, std::nullopt, std::move(keeper));
}

// Reads the file itself, then opens it as open() or open_recalculated() would, depending on
// recalculate. All arguments are converted before the disk is touched, so a bad now_serial costs
// no read.
PyObject* workbook_open_path(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"path", "recalculate", "now_serial"};
  static const Signature signature{"Workbook.open_path()", names, 3, 1, 1};
  PyObject* bound[3];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  const std::optional<std::string> path = path_arg(bound[0], "path");
  if (!path) return nullptr;
  const std::optional<bool> recalculate = flag_arg(bound[1], "recalculate");
  if (!recalculate) return nullptr;
  const std::optional<std::optional<double>> now_serial = optional_number_arg(bound[2], "now_serial");
  if (!now_serial) return nullptr;
  // Other Python threads run during the read. The lambda uses only the C++ copy of the path, as it
  // may not touch Python objects without the lock.
  Result<std::string, FileError> read = without_lock([&] { return read_workbook_file(*path); });
  // A failed read has two forms: one that carries a package error is raised as an engine error,
  // and the rest become an OSError with the path.
  if (!read && read.error().package) {
    return raise_engine_error(session::EngineError::from_package(*read.error().package));
  }
  if (!read) return raise_os_error(read.error().error_number, read.error().message, *path);
  // The session keeps the file's buffer itself, the only one.
  auto file = std::make_shared<const std::string>(std::move(read.value()));
  // The view is taken from the string in its final place inside the shared pointer. A view taken
  // before the move could dangle, since short strings keep their characters within the string
  // object. Passing file again as the keeper ties the buffer's life to the session.
  return open_session(*file, !*recalculate, *now_serial, *recalculate, std::nullopt, file);
}

// Returns the counts of changed, cyclic and limited cells from this run, not the cells themselves.
PyObject* workbook_recalculate(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"now_serial"};
  static const Signature signature{"Workbook.recalculate()", names, 1, 0, 0};
  PyObject* bound[1];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  // The borrow is what keeps other threads off the workbook while the calculation below runs
  // without the interpreter lock. The lock alone would not do it.
  const auto guard = take_exclusive(self);
  if (!guard) return nullptr;
  const std::optional<std::optional<double>> now_serial = optional_number_arg(bound[0], "now_serial");
  if (!now_serial) return nullptr;
  session::WorkbookSession& workbook = *as_workbook(self)->session;
  const formula::RecalcResult result =
      without_lock([&] { return session::recalculate_workbook(workbook, *now_serial); });
  return new_calculation(result.changed.size(), result.cycles.size(), result.limited.size());
}

// Reports the stored outcome without calculating anew, though take_shared may first settle results
// that are owed. Here changed is already a count, while cycles and limited are lists.
PyObject* workbook_last_calculation(PyObject* self, PyObject*) {
  const auto guard = take_shared(self);
  if (!guard) return nullptr;
  const session::LastCalculation& last = as_workbook(self)->session->last_calculation;
  return new_calculation(last.changed, last.cycles.size(), last.limited.size());
}

// The stored cell at (sheet, address), after binding and converting both.
struct CellLookup {
  // False means an exception is set. True with a null cell means the address is valid but nothing
  // is stored there, which callers report as None.
  bool ok = false;
  // Points into the sheet's cell map, so it may be used only while guard is held.
  const model::SheetCell* cell = nullptr;
  // Travels with the result so the caller keeps the borrow until it has turned the cell into a
  // Python object.
  std::optional<session::BorrowFlag::Guard> guard;
};

// Shared by value() and formula(). Each early return drops the borrow along with the local lookup
// and leaves ok false.
CellLookup lookup_cell(PyObject* self, PyObject* args, PyObject* kwargs, const char* display) {
  static const char* const names[] = {"sheet", "address"};
  // Built on each call because display names the calling method; a static signature would report
  // the first caller's name in every later error.
  const Signature signature{display, names, 2, 2, 2};
  PyObject* bound[2];
  if (!bind_arguments(signature, args, kwargs, bound)) return {};
  PyObject* sheet = bound[0];
  PyObject* address = bound[1];
  CellLookup lookup{false, nullptr, take_shared(self)};
  if (!lookup.guard) return {};
  // Tested before the sheet is resolved, so a call with a wrong address type and an unknown sheet
  // raises the type error.
  if (!is_grid_arg(address)) {
    raise_type_mismatch(address, "str", "address");
    return {};
  }
  const model::WorkbookModel& model = as_workbook(self)->session->model;
  const std::optional<uint32_t> index = resolve_sheet_arg(model, sheet);
  if (!index) return {};
  const std::optional<model::CellRef> ref = parse_cell_arg(address);
  if (!ref) return {};
  const model::CellMap& cells = model.sheets[*index].cells;
  const auto found = cells.find(model::CellKey{ref->row, ref->col});
  // Set only once both arguments have been resolved, whether or not the find below the sheet's
  // cells turned anything up.
  lookup.ok = true;
  lookup.cell = found == cells.end() ? nullptr : &found->second;
  return lookup;
}

// Gives float, str, bool, a cell error object or None. An absent cell and a stored empty one both
// read as None, so the caller can't tell them apart.
PyObject* workbook_value(PyObject* self, PyObject* args, PyObject* kwargs) {
  const CellLookup lookup = lookup_cell(self, args, kwargs, "Workbook.value()");
  if (!lookup.ok) return nullptr;
  if (lookup.cell == nullptr) Py_RETURN_NONE;
  const model::CellValue& value = lookup.cell->value;
  switch (value.kind()) {
    case model::CellValue::Kind::Empty:
      Py_RETURN_NONE;
    case model::CellValue::Kind::Number:
      // Numbers come back as float even when whole: a stored 3 reads as 3.0.
      return PyFloat_FromDouble(value.as_number());
    case model::CellValue::Kind::Text:
      return text_object(value.as_text());
    case model::CellValue::Kind::Bool:
      return PyBool_FromLong(value.as_bool());
    case model::CellValue::Kind::Error:
      // An error in a cell is returned as a value, not raised, so one bad cell doesn't stop a
      // caller that reads many.
      return new_cell_error(value.as_error());
  }
  // Each case above returns; this covers a kind outside the list.
  Py_RETURN_NONE;
}

// None stands for both an absent cell and a cell that holds a plain value.
PyObject* workbook_formula(PyObject* self, PyObject* args, PyObject* kwargs) {
  const CellLookup lookup = lookup_cell(self, args, kwargs, "Workbook.formula()");
  if (!lookup.ok) return nullptr;
  if (lookup.cell == nullptr || !lookup.cell->formula) Py_RETURN_NONE;
  return text_object(lookup.cell->formula->view());
}

PyObject* workbook_sheet_index(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"sheet"};
  static const Signature signature{"Workbook.sheet_index()", names, 1, 1, 1};
  PyObject* bound[1];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  const auto guard = take_shared(self);
  if (!guard) return nullptr;
  const std::optional<uint32_t> index = resolve_sheet_arg(as_workbook(self)->session->model, bound[0]);
  if (!index) return nullptr;
  // Zero-based, the same index that selects from model.sheets elsewhere.
  return PyLong_FromUnsignedLong(*index);
}

// Lists the merges that touch the range, in the order the sheet holds them. Each is given whole,
// even where it reaches outside the range.
PyObject* workbook_merged_ranges(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"sheet", "range"};
  static const Signature signature{"Workbook.merged_ranges()", names, 2, 2, 2};
  PyObject* bound[2];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  PyObject* sheet = bound[0];
  PyObject* range_object = bound[1];
  const auto guard = take_shared(self);
  if (!guard) return nullptr;
  if (!is_grid_arg(range_object)) {
    raise_type_mismatch(range_object, "str", "range");
    return nullptr;
  }
  const model::WorkbookModel& model = as_workbook(self)->session->model;
  const std::optional<uint32_t> index = resolve_sheet_arg(model, sheet);
  if (!index) return nullptr;
  const std::optional<model::CellRange> range = parse_range_arg(range_object);
  if (!range) return nullptr;
  PyObject* list = PyList_New(0);
  if (list == nullptr) return nullptr;
  for (const model::CellRange& merge : model.sheets[*index].merges) {
    // Both ranges include their ends, so sharing a single cell is enough. Merge A1:B2 meets B2:C3,
    // as row 2 and column B lie in both; it misses C1:D2, because its last column B comes before
    // C.
    const bool meets = merge.end.row >= range->start.row && merge.start.row <= range->end.row &&
                       merge.start.col <= range->end.col && merge.end.col >= range->start.col;
    if (!meets) continue;
    PyObject* text = text_object(model::format_range(merge));
    // A null text and a failed append share one exit, hence Py_XDECREF, which accepts null.
    if (text == nullptr || PyList_Append(list, text) < 0) {
      Py_XDECREF(text);
      Py_DECREF(list);
      return nullptr;
    }
    // PyList_Append took its own reference, so ours has to go or each string would leak.
    Py_DECREF(text);
  }
  return list;
}

PyObject* workbook_sheet_names(PyObject* self, void*) {
  const auto guard = take_shared(self);
  if (!guard) return nullptr;
  const std::vector<model::SheetModel>& sheets = as_workbook(self)->session->model.sheets;
  // Made at full length with empty slots, which is why a half-filled list can be dropped on
  // failure.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(sheets.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < sheets.size(); ++i) {
    PyObject* name = text_object(sheets[i].name);
    if (name == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    // Unlike PyList_Append, this takes over the reference, so name isn't released here.
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), name);
  }
  return list;
}

PyObject* workbook_sheet_count(PyObject* self, void*) {
  const auto guard = take_shared(self);
  if (!guard) return nullptr;
  return PyLong_FromSize_t(as_workbook(self)->session->model.sheets.size());
}

// Read-only as a property; set_active_sheet is the method that changes it. The number is a
// zero-based sheet index.
PyObject* workbook_active_sheet(PyObject* self, void*) {
  const auto guard = take_shared(self);
  if (!guard) return nullptr;
  return PyLong_FromUnsignedLong(as_workbook(self)->session->active_sheet);
}

// Serves len(). Python also uses it for truth tests, so bool(workbook) can raise too when another
// thread is changing the workbook.
Py_ssize_t workbook_len(PyObject* self) {
  const auto guard = take_shared(self);
  // A length slot signals an exception with -1, not null.
  if (!guard) return -1;
  return static_cast<Py_ssize_t>(as_workbook(self)->session->model.sheets.size());
}

// Needs the borrow like any other read, so printing a workbook can raise RuntimeError. Two sheets
// give "Workbook(sheets=2)".
PyObject* workbook_repr(PyObject* self) {
  const auto guard = take_shared(self);
  if (!guard) return nullptr;
  return text_object("Workbook(sheets=" + std::to_string(as_workbook(self)->session->model.sheets.size()) + ")");
}

// METH_STATIC is for the calls that make a workbook: Python passes them no instance.
constexpr int kStatic = METH_VARARGS | METH_KEYWORDS | METH_STATIC;
constexpr int kMethod = METH_VARARGS | METH_KEYWORDS;
// Arguments arrive as a C array with no tuple built for the call; undo and redo use it.
constexpr int kVectorMethod = METH_FASTCALL | METH_KEYWORDS;

// The entry wrapper and the flags in a row must match: method_entry with kStatic or kMethod,
// noargs_entry with METH_NOARGS, vector_entry with kVectorMethod. as_cfunction hides the
// function's real type, so the compiler won't catch a wrong pair. The text before "--" becomes the
// signature Python shows; it is separate from the Signature used for binding, so a new parameter
// has to be added in both. The row of nulls ends the table.
PyMethodDef workbook_methods[] = {
    {"open", as_cfunction(method_entry<workbook_open>), kStatic,
     "open(data)\n--\n\n" CMX_DOC_Workbook_open},
    {"open_path", as_cfunction(method_entry<workbook_open_path>), kStatic, "open_path(path, *, recalculate=False, now_serial=None)\n--\n\n"
     CMX_DOC_Workbook_open_path},
    {"open_recalculated", as_cfunction(method_entry<workbook_open_recalculated>), kStatic,
     "open_recalculated(data, *, now_serial=None)\n--\n\n" CMX_DOC_Workbook_open_recalculated},
    {"open_collaborative", as_cfunction(method_entry<workbook_open_collaborative>), kStatic,
     "open_collaborative(data, *, client_id=None, recalculate=False, now_serial=None)\n--\n\n"
     CMX_DOC_Workbook_open_collaborative},
    {"new", as_cfunction(method_entry<workbook_new>), kStatic, "new(sheets=['Sheet1'])\n--\n\n" CMX_DOC_Workbook_new},
    {"recalculate", as_cfunction(method_entry<workbook_recalculate>), kMethod,
     "recalculate($self, *, now_serial=None)\n--\n\n" CMX_DOC_Workbook_recalculate},
    {"sheet_index", as_cfunction(method_entry<workbook_sheet_index>), kMethod,
     "sheet_index($self, sheet)\n--\n\n" CMX_DOC_Workbook_sheet_index},
    {"value", as_cfunction(method_entry<workbook_value>), kMethod, "value($self, sheet, address)\n--\n\n"
     CMX_DOC_Workbook_value},
    {"formula", as_cfunction(method_entry<workbook_formula>), kMethod,
     "formula($self, sheet, address)\n--\n\n" CMX_DOC_Workbook_formula},
    {"render_png", as_cfunction(method_entry<workbook_render_png>), kMethod,
     "render_png($self, sheet, range=None, *, scale=1.0, max_width=None, max_height=None)\n--\n\n"
     CMX_DOC_Workbook_render_png},
    {"merged_ranges", as_cfunction(method_entry<workbook_merged_ranges>), kMethod,
     "merged_ranges($self, sheet, range)\n--\n\n" CMX_DOC_Workbook_merged_ranges},
    {"last_calculation", as_cfunction(noargs_entry<workbook_last_calculation>), METH_NOARGS,
     "last_calculation($self)\n--\n\n" CMX_DOC_Workbook_last_calculation},
    {"set", as_cfunction(method_entry<workbook_set>), kMethod,
     "set($self, sheet, address, value, *, now_serial=None)\n--\n\n" CMX_DOC_Workbook_set},
    {"set_many", as_cfunction(method_entry<workbook_set_many>), kMethod,
     "set_many($self, sheet, edits, *, now_serial=None)\n--\n\n" CMX_DOC_Workbook_set_many},
    {"save", as_cfunction(noargs_entry<workbook_save>), METH_NOARGS, "save($self)\n--\n\n" CMX_DOC_Workbook_save},
    {"save_path", as_cfunction(method_entry<workbook_save_path>), kMethod, "save_path($self, path)\n--\n\n"
     CMX_DOC_Workbook_save_path},
    {"export_structured_json", as_cfunction(method_entry<workbook_export_structured_json>), kMethod,
     "export_structured_json($self, options)\n--\n\n" CMX_DOC_Workbook_export_structured_json},
    {"export_markdown_json", as_cfunction(method_entry<workbook_export_markdown_json>), kMethod,
     "export_markdown_json($self, options, markdown_options)\n--\n\n" CMX_DOC_Workbook_export_markdown_json},
    {"propose", as_cfunction(method_entry<workbook_propose>), kMethod,
     "propose($self, agent_id, edits, *, note=None, now_serial=None)\n--\n\n" CMX_DOC_Workbook_propose},
    {"proposals", as_cfunction(noargs_entry<workbook_proposals>), METH_NOARGS, "proposals($self)\n--\n\n"
     CMX_DOC_Workbook_proposals},
    {"accept_proposal", as_cfunction(method_entry<workbook_accept_proposal>), kMethod,
     "accept_proposal($self, proposal_id, *, force=False, now_serial=None)\n--\n\n" CMX_DOC_Workbook_accept_proposal},
    {"reject_proposal", as_cfunction(method_entry<workbook_reject_proposal>), kMethod,
     "reject_proposal($self, proposal_id)\n--\n\n" CMX_DOC_Workbook_reject_proposal},
    {"undo", as_cfunction(vector_entry<workbook_undo>), kVectorMethod, "undo($self, *, now_serial=None)\n--\n\n"
     CMX_DOC_Workbook_undo},
    {"redo", as_cfunction(vector_entry<workbook_redo>), kVectorMethod, "redo($self, *, now_serial=None)\n--\n\n"
     CMX_DOC_Workbook_redo},
    {"history", as_cfunction(noargs_entry<workbook_history>), METH_NOARGS, "history($self)\n--\n\n"
     CMX_DOC_Workbook_history},
    {"insert_rows", as_cfunction(method_entry<workbook_insert_rows>), kMethod,
     "insert_rows($self, sheet, row, count=1, *, now_serial=None)\n--\n\n" CMX_DOC_Workbook_insert_rows},
    {"delete_rows", as_cfunction(method_entry<workbook_delete_rows>), kMethod,
     "delete_rows($self, sheet, row, count=1, *, now_serial=None)\n--\n\n" CMX_DOC_Workbook_delete_rows},
    {"insert_columns", as_cfunction(method_entry<workbook_insert_columns>), kMethod,
     "insert_columns($self, sheet, column, count=1, *, now_serial=None)\n--\n\n" CMX_DOC_Workbook_insert_columns},
    {"delete_columns", as_cfunction(method_entry<workbook_delete_columns>), kMethod,
     "delete_columns($self, sheet, column, count=1, *, now_serial=None)\n--\n\n" CMX_DOC_Workbook_delete_columns},
    {"add_sheet", as_cfunction(method_entry<workbook_add_sheet>), kMethod,
     "add_sheet($self, name, *, index=None, now_serial=None)\n--\n\n" CMX_DOC_Workbook_add_sheet},
    {"rename_sheet", as_cfunction(method_entry<workbook_rename_sheet>), kMethod,
     "rename_sheet($self, sheet, name, *, now_serial=None)\n--\n\n" CMX_DOC_Workbook_rename_sheet},
    {"remove_sheet", as_cfunction(method_entry<workbook_remove_sheet>), kMethod,
     "remove_sheet($self, sheet, *, now_serial=None)\n--\n\n" CMX_DOC_Workbook_remove_sheet},
    {"merge", as_cfunction(method_entry<workbook_merge>), kMethod,
     "merge($self, sheet, range, *, now_serial=None)\n--\n\n" CMX_DOC_Workbook_merge},
    {"unmerge", as_cfunction(method_entry<workbook_unmerge>), kMethod,
     "unmerge($self, sheet, range, *, now_serial=None)\n--\n\n" CMX_DOC_Workbook_unmerge},
    {"set_column_width", as_cfunction(method_entry<workbook_set_column_width>), kMethod,
     "set_column_width($self, sheet, column, width, *, now_serial=None)\n--\n\n" CMX_DOC_Workbook_set_column_width},
    {"set_row_height", as_cfunction(method_entry<workbook_set_row_height>), kMethod,
     "set_row_height($self, sheet, row, height, *, now_serial=None)\n--\n\n" CMX_DOC_Workbook_set_row_height},
    {"freeze_panes", as_cfunction(method_entry<workbook_freeze_panes>), kMethod,
     "freeze_panes($self, sheet, cell, *, now_serial=None)\n--\n\n" CMX_DOC_Workbook_freeze_panes},
    {"column_width", as_cfunction(method_entry<workbook_column_width>), kMethod,
     "column_width($self, sheet, column)\n--\n\n" CMX_DOC_Workbook_column_width},
    {"row_height", as_cfunction(method_entry<workbook_row_height>), kMethod,
     "row_height($self, sheet, row)\n--\n\n" CMX_DOC_Workbook_row_height},
    {"frozen_cell", as_cfunction(method_entry<workbook_frozen_cell>), kMethod,
     "frozen_cell($self, sheet)\n--\n\n" CMX_DOC_Workbook_frozen_cell},
    {"defined_names", as_cfunction(noargs_entry<workbook_defined_names>), METH_NOARGS,
     "defined_names($self)\n--\n\n" CMX_DOC_Workbook_defined_names},
    {"define_name", as_cfunction(method_entry<workbook_define_name>), kMethod,
     "define_name($self, name, refers_to, *, sheet=None, now_serial=None)\n--\n\n" CMX_DOC_Workbook_define_name},
    {"remove_name", as_cfunction(method_entry<workbook_remove_name>), kMethod,
     "remove_name($self, name, *, sheet=None, now_serial=None)\n--\n\n" CMX_DOC_Workbook_remove_name},
    {"hyperlinks", as_cfunction(method_entry<workbook_hyperlinks>), kMethod,
     "hyperlinks($self, sheet)\n--\n\n" CMX_DOC_Workbook_hyperlinks},
    {"set_hyperlink", as_cfunction(method_entry<workbook_set_hyperlink>), kMethod,
     "set_hyperlink($self, sheet, address, target, *, tooltip=None, now_serial=None)\n--\n\n"
     CMX_DOC_Workbook_set_hyperlink},
    {"set_style", as_cfunction(method_entry<workbook_set_style>), kMethod,
     "set_style($self, sheet, range, *, bold=None, italic=None, underline=None, strikethrough=None, font_family=None, "
     "font_size=None, text_color=None, fill_color=None, horizontal_alignment=None, vertical_alignment=None, "
     "text_wrapping=None, border=None, border_style=None, border_color=None, clear=None, now_serial=None)\n--\n\n"
     CMX_DOC_Workbook_set_style},
    {"set_number_format", as_cfunction(method_entry<workbook_set_number_format>), kMethod,
     "set_number_format($self, sheet, range, format, *, now_serial=None)\n--\n\n" CMX_DOC_Workbook_set_number_format},
    {"set_active_sheet", as_cfunction(method_entry<workbook_set_active_sheet>), kMethod,
     "set_active_sheet($self, sheet)\n--\n\n" CMX_DOC_Workbook_set_active_sheet},
    {"apply_update", as_cfunction(method_entry<workbook_apply_update>), kMethod,
     "apply_update($self, update, *, now_serial=None)\n--\n\n" CMX_DOC_Workbook_apply_update},
    {"state_vector", as_cfunction(noargs_entry<workbook_state_vector>), METH_NOARGS,
     "state_vector($self)\n--\n\n" CMX_DOC_Workbook_state_vector},
    {"state_as_update", as_cfunction(noargs_entry<workbook_state_as_update>), METH_NOARGS,
     "state_as_update($self)\n--\n\n" CMX_DOC_Workbook_state_as_update},
    {"diff", as_cfunction(method_entry<workbook_diff>), kMethod,
     "diff($self, state_vector)\n--\n\n" CMX_DOC_Workbook_diff},
    {"version", as_cfunction(noargs_entry<workbook_version>), METH_NOARGS, "version($self)\n--\n\n"
     CMX_DOC_Workbook_version},
    {"read_cells_json", as_cfunction(method_entry<workbook_read_cells_json>), kMethod,
     "read_cells_json($self, request)\n--\n\n" CMX_DOC_Workbook_read_cells_json},
    {"find_text_json", as_cfunction(method_entry<workbook_find_text_json>), kMethod,
     "find_text_json($self, request)\n--\n\n" CMX_DOC_Workbook_find_text_json},
    {"validate_edits_json", as_cfunction(method_entry<workbook_validate_edits_json>), kMethod,
     "validate_edits_json($self, request)\n--\n\n" CMX_DOC_Workbook_validate_edits_json},
    {"apply_edits_json", as_cfunction(method_entry<workbook_apply_edits_json>), kMethod,
     "apply_edits_json($self, request)\n--\n\n" CMX_DOC_Workbook_apply_edits_json},
    {"values", as_cfunction(method_entry<workbook_values>), kMethod,
     "values($self, sheet, range=None, *, dates=False)\n--\n\n" CMX_DOC_Workbook_values},
    {"formulas", as_cfunction(method_entry<workbook_formulas>), kMethod,
     "formulas($self, sheet, range=None)\n--\n\n" CMX_DOC_Workbook_formulas},
    {"used_range", as_cfunction(method_entry<workbook_used_range>), kMethod,
     "used_range($self, sheet)\n--\n\n" CMX_DOC_Workbook_used_range},
    {"style", as_cfunction(method_entry<workbook_style>), kMethod, "style($self, sheet, address)\n--\n\n"
     CMX_DOC_Workbook_style},
    {"number_format", as_cfunction(method_entry<workbook_number_format>), kMethod,
     "number_format($self, sheet, address)\n--\n\n" CMX_DOC_Workbook_number_format},
    {"set_values", as_cfunction(method_entry<workbook_set_values>), kMethod,
     "set_values($self, sheet, top_left, rows, *, now_serial=None)\n--\n\n" CMX_DOC_Workbook_set_values},
    {"set_value", as_cfunction(method_entry<workbook_set_value>), kMethod,
     "set_value($self, sheet, address, value, *, now_serial=None)\n--\n\n" CMX_DOC_Workbook_set_value},
    {"append", as_cfunction(method_entry<workbook_append>), kMethod,
     "append($self, sheet, rows, *, now_serial=None)\n--\n\n" CMX_DOC_Workbook_append},
    {"iter_rows", as_cfunction(method_entry<workbook_iter_rows>), kMethod,
     "iter_rows($self, sheet, range=None, *, dates=False)\n--\n\n" CMX_DOC_Workbook_iter_rows},
    {nullptr, nullptr, 0, nullptr},
};

// The null after each getter is its setter, so assigning to one of these raises AttributeError.
// The last row of nulls ends the table.
PyGetSetDef workbook_getset[] = {
    {"sheet_count", getter_entry<workbook_sheet_count>, nullptr, CMX_DOC_Workbook_sheet_count, nullptr},
    {"sheet_names", getter_entry<workbook_sheet_names>, nullptr, CMX_DOC_Workbook_sheet_names, nullptr},
    {"active_sheet", getter_entry<workbook_active_sheet>, nullptr, CMX_DOC_Workbook_active_sheet, nullptr},
    {"can_undo", getter_entry<workbook_can_undo>, nullptr, CMX_DOC_Workbook_can_undo, nullptr},
    {"can_redo", getter_entry<workbook_can_redo>, nullptr, CMX_DOC_Workbook_can_redo, nullptr},
    {"client_id", getter_entry<workbook_client_id>, nullptr, CMX_DOC_Workbook_client_id, nullptr},
    {"is_collaborative", getter_entry<workbook_is_collaborative>, nullptr, CMX_DOC_Workbook_is_collaborative, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Workbook() has no meaning of its own; the refusal says which calls make one.
PyObject* workbook_refuse_new(PyTypeObject*, PyObject*, PyObject*) {
  // raise_message returns null, which tells Python that construction failed. The static openers
  // don't come through here, since wrap_session allocates the instance itself.
  return raise_message(PyExc_TypeError,
                       "Workbook() makes no workbook: call Workbook.new() for an empty one (Workbook.new([\"Data\"]) "
                       "names its sheets), Workbook.open(data) for the bytes of an .xlsx file, or "
                       "Workbook.open_path(path) for a file");
}

// Without the tp_new entry the type would inherit object's, and Workbook() would give an instance
// with neither session nor borrow flag, which the methods use without a null check. Length is set
// in both the sequence and the mapping slot. The zero row ends the table.
PyType_Slot workbook_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(workbook_refuse_new)},
    {Py_tp_doc, const_cast<char*>(CMX_DOC_Workbook)},
    {Py_tp_dealloc, reinterpret_cast<void*>(workbook_dealloc)},
    {Py_tp_methods, workbook_methods},
    {Py_tp_getset, workbook_getset},
    {Py_sq_length, reinterpret_cast<void*>(length_entry<workbook_len>)},
    {Py_mp_length, reinterpret_cast<void*>(length_entry<workbook_len>)},
    {Py_tp_repr, reinterpret_cast<void*>(unary_entry<workbook_repr>)},
    {0, nullptr},
};

// Python takes the part before the last dot as the module name. The size makes room for the two
// pointers in WorkbookObject, and without the base type flag Python code can't subclass Workbook.
PyType_Spec workbook_spec = {"cindermantle_xlsx.Workbook", sizeof(WorkbookObject), 0,
                             Py_TPFLAGS_DEFAULT, workbook_slots};

}  // namespace

// Wraps a Python reference in a C++ shared pointer, so code that knows nothing of Python can keep
// the bytes alive. Call it with the interpreter lock held. Null means that an out-of-memory
// exception is set.
std::shared_ptr<const void> keep_bytes_object(PyObject* bytes_object) {
  auto release = [](const void* held) {
    // The last copy may be dropped on a thread that doesn't hold the interpreter lock, for
    // instance when an open fails inside without_lock. Ensure also works if the lock is already
    // held.
    const PyGILState_STATE state = PyGILState_Ensure();
    Py_DECREF(static_cast<PyObject*>(const_cast<void*>(held)));
    PyGILState_Release(state);
  };
  // Taken before the pointer is made, because the deleter gives back one reference on every path,
  // including a failed construction.
  Py_INCREF(bytes_object);
  try {
    return std::shared_ptr<const void>(bytes_object, release);
  } catch (const std::bad_alloc&) {
    // The holder released the reference when it could not be made.
    raise_out_of_memory();
    return nullptr;
  }
}

// Common end of the openers. data must point into memory that keeper holds, as the session may go
// on reading it. Returns a new Workbook, or null with an exception set.
PyObject* open_session(std::string_view data, bool keep_cached, std::optional<double> now_serial, bool recalculate,
                       std::optional<uint64_t> client_id, std::shared_ptr<const void> keeper) {
  // Runs without the interpreter lock, so nothing in the lambda may touch Python objects. No
  // borrow is needed, as no other thread can know the session yet.
  auto opened = without_lock([&] {
    auto made = session::bootstrap_session(data, std::move(keeper), keep_cached, client_id);
    // The result's lists aren't needed here, so it is thrown away. A failed open skips this step
    // and keeps its error.
    if (made && recalculate) (void)session::recalculate_workbook(*made.value(), now_serial);
    // What the open made and dropped (the reading's scratch, the run's lists)
    // goes back to the system as a drop's does: freed amid the heap, its
    // pages would stay with the process beside the workbook.
    if (made && stored_cells(*made.value()) >= base::kReturnMemoryFromCells) base::return_free_thread_memory();
    return made;
  });
  // Raised only here because setting a Python exception needs the lock, which is held again once
  // without_lock returns.
  if (!opened) return raise_engine_error(opened.error());
  return wrap_session(std::move(opened).value());
}

// May return null with an exception set, so callers check it. They don't release what they get.
PyObject* workbook_type() { return type_once(g_workbook_type, workbook_spec); }

// Takes no borrow itself: hold a guard from take_shared or take_exclusive for as long as the
// reference is used.
session::WorkbookSession& session_of(PyObject* self) { return *as_workbook(self)->session; }

namespace {

// Results an unwound edit left owed are calculated by the next call, whatever
// it is, while it holds the workbook alone. A reader that shares the
// workbook with others finds it settled by whoever held it alone before.
void settle_while_exclusive(PyObject* self) {
  // The caller must hold the exclusive borrow, because the calculation releases the interpreter
  // lock and other threads may call in meanwhile.
  session::WorkbookSession& workbook = *as_workbook(self)->session;
  if (workbook.results_owed) without_lock([&] { session::settle_owed_results(workbook); });
}

// What to do instead: a held borrow means the workbook is shared between threads.
constexpr std::string_view kBorrowAdvice =
    "; wait for it to return (hold one lock around every call on the workbook), or give each thread its own "
    "Workbook";

}  // namespace

// Gives a borrow that other readers can share, or nothing with RuntimeError set. Keep the result
// in a variable, since the borrow ends when the guard is destroyed.
std::optional<session::BorrowFlag::Guard> take_shared(PyObject* self) {
  // Tries for sole use first, just to settle owed results. If other readers are active the attempt
  // fails and is skipped. The guard alone lives only for this if statement; were it still held on
  // the next line, try_shared would be refused by our own borrow.
  if (auto alone = as_workbook(self)->borrow->try_exclusive()) settle_while_exclusive(self);
  std::optional<session::BorrowFlag::Guard> guard = as_workbook(self)->borrow->try_shared();
  if (!guard) {
    raise_message(PyExc_RuntimeError, std::string(session::kAlreadyMutablyBorrowed) +
                                          ": another thread's call is changing this workbook" +
                                          std::string(kBorrowAdvice));
  }
  return guard;
}

// Gives sole use of the workbook, or nothing with RuntimeError set. It tries once and never waits,
// and a single active reader is enough to refuse it.
std::optional<session::BorrowFlag::Guard> take_exclusive(PyObject* self) {
  std::optional<session::BorrowFlag::Guard> guard = as_workbook(self)->borrow->try_exclusive();
  if (!guard) {
    raise_message(PyExc_RuntimeError, std::string(session::kAlreadyBorrowed) +
                                          ": another thread's call is using this workbook" +
                                          std::string(kBorrowAdvice));
  }
  // Settles before the caller starts its own change, so that work begins from finished results.
  if (guard) settle_while_exclusive(self);
  return guard;
}

}  // namespace cmx::pyext
