// Workbook.insert_rows, delete_rows, insert_columns, delete_columns,
// add_sheet, rename_sheet and remove_sheet.
#include "pyext/structure_methods.h"

#include <optional>
#include <type_traits>
#include <string>
#include <utility>

#include "model/address.h"
#include "model/workbook.h"
#include "ops/workbook_op.h"
#include "pyext/arguments.h"
#include "pyext/binding.h"
#include "pyext/errors.h"
#include "pyext/results.h"
#include "pyext/structure_edits.h"
#include "pyext/workbook.h"

namespace cmx::pyext {
namespace {

// Turns seven Python calls into single workbook edits: inserting or deleting rows or columns, and
// adding, renaming or removing a sheet. Each call binds its arguments, holds the exclusive borrow,
// checks what it was given against the current model, and ends in commit_layout_edit with a batch
// of one op. The four row and column calls share one template, which also refuses an edit that
// would split an array formula's range. Refusals return null before the commit, so the workbook is
// not edited. Positions are converted to 0-based on the way in and back to the user's counting in
// messages.
enum class Line : uint8_t { kRow, kColumn };

// The array formula whose range the edit would cut: rows (columns) inserted
// strictly inside it, or deleted from some but not all of it. The engine
// moves such a range whole, so its outputs would land outside it as content
// and block it, and an undo could not give them back.
template <Line line, bool insert>
const std::pair<const model::CellKey, model::CellRange>* cut_array(const model::SheetModel& sheet, uint32_t at,
                                                                   uint32_t count) {
  for (const auto& entry : sheet.array_ranges) {
    const model::CellRange& range = entry.second;
    const uint32_t first = line == Line::kRow ? range.start.row : range.start.col;
    const uint32_t last = line == Line::kRow ? range.end.row : range.end.col;
    // A range one row (column) thick along this axis has no inside to cut: an insert falls before
    // or after it, and a delete takes it whole or misses it.
    if (last <= first) continue;
    // The last index the edit touches, in 64 bits so that the sum cannot wrap around.
    const uint64_t end = uint64_t{at} + count - 1;
    // With an array on indices 2 to 5, an insert at 2 pushes it whole and passes, while an insert
    // at 3, 4 or 5 cuts. Deleting 2 to 5 takes all of it and passes; deleting 4 to 6 cuts because
    // 4 > 2, and deleting 1 to 3 cuts because 3 < 5.
    const bool cuts = insert ? at > first && at <= last : at <= last && end >= first && (at > first || end < last);
    if (cuts) return &entry;
  }
  return nullptr;
}

// (sheet, row or column, count=1, *, now_serial=None): one insert or delete.
template <Line line, typename Op>
PyObject* line_edit(PyObject* self, PyObject* args, PyObject* kwargs, const char* display, const char* method) {
  // The order of names matters: sheet_call reads the sheet from the first slot and now_serial from
  // the last, and the body below reads slots 1 and 2.
  static const char* const row_names[] = {"sheet", "row", "count", "now_serial"};
  static const char* const column_names[] = {"sheet", "column", "count", "now_serial"};
  // Four parameters, of which three may be positional and two are required, so count can be left
  // out and now_serial is given by keyword.
  const Signature signature{display, line == Line::kRow ? row_names : column_names, 4, 3, 2};
  return sheet_call(self, args, kwargs, signature, true,
                    [&](session::WorkbookSession& workbook, uint32_t sheet, PyObject* const* bound,
                        std::optional<double> now_serial) -> PyObject* {
    const std::optional<uint32_t> at =
        line == Line::kRow ? row_position_arg(bound[1], "row") : column_position_arg(bound[1], "column");
    if (!at) return nullptr;
    // The count is read after the position because its upper limit depends on how many rows or
    // columns remain from there to the grid's edge.
    const std::optional<uint32_t> count =
        line == Line::kRow ? row_count_arg(bound[2], *at) : column_count_arg(bound[2], *at);
    if (!count) return nullptr;
    constexpr bool insert = std::is_same_v<Op, ops::InsertRows> || std::is_same_v<Op, ops::InsertColumns>;
    // Must run before the commit, while the array ranges still describe the sheet that the
    // position and count refer to.
    if (const auto* array = cut_array<line, insert>(workbook.model.sheets[sheet], *at, *count)) {
      const char* noun = line == Line::kRow ? "rows" : "columns";
      // Rows are shown as users count them, so index 4 reads as "5"; column_letters takes the
      // 0-based index as it is.
      const std::string where = line == Line::kRow ? std::to_string(*at + 1) : model::column_letters(*at);
      return raise_module_error(
          ModuleError::Xlsx, std::string(method) + " at " + (line == Line::kRow ? "row " : "column ") + where +
                                 " would cut through the array formula at " +
                                 model::format_cell_ref(model::CellRef{array->first.row, array->first.col}) +
                                 ", which fills " + model::format_range(array->second) + ": " +
                                 (insert ? std::string("insert the ") + noun + " outside it"
                                         : std::string("delete all of its ") + noun + " or none") +
                                 ", or clear the formula first");
    }
    return commit_layout_edit(workbook, ops::Batch{Op{sheet, *at, *count}}, now_serial, method);
  });
}

}  // namespace

// The axis and the op are separate template arguments and must agree: line_edit works out insert
// or delete from the op, but takes the axis for parsing and for the array check from Line alone.
PyObject* workbook_insert_rows(PyObject* self, PyObject* args, PyObject* kwargs) {
  return line_edit<Line::kRow, ops::InsertRows>(self, args, kwargs, "Workbook.insert_rows()", "insert_rows");
}

// Deleting two rows at row 5 becomes DeleteRows with start 4 and count 2.
PyObject* workbook_delete_rows(PyObject* self, PyObject* args, PyObject* kwargs) {
  return line_edit<Line::kRow, ops::DeleteRows>(self, args, kwargs, "Workbook.delete_rows()", "delete_rows");
}

// Column "C" and column 3 both arrive as index 2.
PyObject* workbook_insert_columns(PyObject* self, PyObject* args, PyObject* kwargs) {
  return line_edit<Line::kColumn, ops::InsertColumns>(self, args, kwargs, "Workbook.insert_columns()",
                                                      "insert_columns");
}

PyObject* workbook_delete_columns(PyObject* self, PyObject* args, PyObject* kwargs) {
  return line_edit<Line::kColumn, ops::DeleteColumns>(self, args, kwargs, "Workbook.delete_columns()",
                                                      "delete_columns");
}

// Does its own binding and borrowing instead of using sheet_call, because its first parameter is a
// new name and not an existing sheet. The name is checked before the index, so a call with both
// wrong reports the name.
PyObject* workbook_add_sheet(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"name", "index", "now_serial"};
  static const Signature signature{"Workbook.add_sheet()", names, 3, 1, 1};
  PyObject* bound[3];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  const auto guard = take_exclusive(self);
  if (!guard) return nullptr;
  const auto now_serial = optional_number_arg(bound[2], "now_serial");
  if (!now_serial) return nullptr;
  session::WorkbookSession& workbook = session_of(self);
  const size_t sheet_count = workbook.model.sheets.size();
  std::optional<std::string> name = new_sheet_name_arg(workbook.model.sheets, bound[0], "name");
  if (!name) return nullptr;
  // An index equal to the sheet count means the end, which is what None or an absent argument
  // gives.
  uint64_t index = sheet_count;
  if (bound[1] != nullptr && bound[1] != Py_None) {
    const std::string takes = "index is the new sheet's place from 0 to " + std::to_string(sheet_count) +
                              " (the end), or None to add it last";
    // Python's bool is a subclass of int, so True would pass PyLong_Check and be taken as place 1.
    if (PyBool_Check(bound[1]) || !PyLong_Check(bound[1])) {
      raise_type_mismatch(bound[1], "int", "index", takes.c_str());
      return nullptr;
    }
    int overflow = 0;
    const long long wanted = PyLong_AsLongLongAndOverflow(bound[1], &overflow);
    // -1 is both a possible argument and the failure value; only a pending exception tells them
    // apart. A plain -1 goes on to the range refusal below.
    if (wanted == -1 && PyErr_Occurred() != nullptr) return nullptr;
    // A number too big for long long sets overflow without raising, so it is refused here too. The
    // sign is tested before the cast to unsigned. With three sheets, 0 to 3 pass and 4 is refused.
    if (overflow != 0 || wanted < 0 || static_cast<unsigned long long>(wanted) > sheet_count) {
      PyObject* shown = PyObject_Str(bound[1]);
      if (shown == nullptr) return nullptr;
      PyErr_Format(PyExc_IndexError, "index %U is out of range: %s", shown, takes.c_str());
      Py_DECREF(shown);
      return nullptr;
    }
    index = static_cast<uint64_t>(wanted);
  }
  return commit_layout_edit(workbook, ops::Batch{ops::InsertSheet{index, std::move(*name)}}, *now_serial,
                            "add_sheet");
}

PyObject* workbook_rename_sheet(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"sheet", "name", "now_serial"};
  static const Signature signature{"Workbook.rename_sheet()", names, 3, 2, 2};
  return sheet_call(self, args, kwargs, signature, true,
                    [](session::WorkbookSession& workbook, uint32_t sheet, PyObject* const* bound,
                       std::optional<double> now_serial) -> PyObject* {
    // Passing the sheet's own index leaves it out of the duplicate test, so a change of letter
    // case alone, "data" to "Data", is no clash with itself.
    std::optional<std::string> name = new_sheet_name_arg(workbook.model.sheets, bound[1], "name", sheet);
    if (!name) return nullptr;
    return commit_layout_edit(workbook, ops::Batch{ops::RenameSheet{sheet, std::move(*name)}}, now_serial,
                              "rename_sheet");
  });
}

PyObject* workbook_remove_sheet(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"sheet", "now_serial"};
  static const Signature signature{"Workbook.remove_sheet()", names, 2, 1, 1};
  return sheet_call(self, args, kwargs, signature, true,
                    [](session::WorkbookSession& workbook, uint32_t sheet, PyObject* const*,
                       std::optional<double> now_serial) -> PyObject* {
    // The sheet argument has already been resolved, so with one sheet left it can only be index 0,
    // and the refusal may name that one.
    if (workbook.model.sheets.size() == 1) {
      PyObject* shown = sheet_name_object(workbook.model.sheets[0].name);
      if (shown == nullptr) return nullptr;
      PyErr_Format(PyExc_ValueError, "sheet %R is the workbook's only sheet: add another with add_sheet first",
                   shown);
      // PyErr_Format has built its message by now, so the reference owned here can be dropped.
      Py_DECREF(shown);
      return nullptr;
    }
    return commit_layout_edit(workbook, ops::Batch{ops::RemoveSheet{sheet}}, now_serial, "remove_sheet");
  });
}

}  // namespace cmx::pyext
