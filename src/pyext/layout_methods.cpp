// Workbook.merge, unmerge, set_column_width, set_row_height, freeze_panes,
// column_width, row_height and frozen_cell.
#include "pyext/layout_methods.h"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "model/address.h"
#include "model/cell_limits.h"
#include "ops/workbook_op.h"
#include "pyext/arguments.h"
#include "pyext/binding.h"
#include "pyext/errors.h"
#include "pyext/structure_edits.h"
#include "pyext/workbook.h"

namespace cmx::pyext {
namespace {

// The range as the sheet stores merges: no "$" marks.
model::CellRange plain(model::CellRange range) {
  range.start.abs_row = range.start.abs_col = range.end.abs_row = range.end.abs_col = false;
  return range;
}

bool same_cells(const model::CellRange& a, const model::CellRange& b) {
  return a.start.row == b.start.row && a.start.col == b.start.col && a.end.row == b.end.row &&
         a.end.col == b.end.col;
}

// (sheet, range, *, now_serial=None), resolved under the caller's borrow.
struct RangeCall {
  uint32_t sheet = 0;
  model::CellRange range;
  std::optional<double> now_serial;
};

constexpr const char* kRangeNames[] = {"sheet", "range", "now_serial"};

std::optional<RangeCall> range_call(PyObject* self, PyObject* const* bound) {
  RangeCall call;
  const auto now_serial = optional_number_arg(bound[2], "now_serial");
  if (!now_serial) return std::nullopt;
  call.now_serial = *now_serial;
  const std::optional<uint32_t> sheet = resolve_sheet_arg(session_of(self).model, bound[0]);
  if (!sheet) return std::nullopt;
  call.sheet = *sheet;
  if (!PyUnicode_Check(bound[1])) {
    raise_type_mismatch(bound[1], "str", "range");
    return std::nullopt;
  }
  const std::optional<model::CellRange> range = parse_range_arg(bound[1]);
  if (!range) return std::nullopt;
  call.range = plain(*range);
  return call;
}

PyObject* sheet_name_object(const model::SheetModel& sheet) {
  return PyUnicode_DecodeUTF8(sheet.name.data(), static_cast<Py_ssize_t>(sheet.name.size()), "replace");
}

// (sheet, position): the getters' arguments under a shared borrow.
template <typename Position>
PyObject* sized_line(PyObject* self, PyObject* args, PyObject* kwargs, const char* display, const char* name,
                     Position position, const std::map<uint32_t, double> model::SheetModel::*sizes) {
  const char* const names[] = {"sheet", name};
  const Signature signature{display, names, 2, 2, 2};
  PyObject* bound[2];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  const auto guard = take_shared(self);
  if (!guard) return nullptr;
  const model::WorkbookModel& model = session_of(self).model;
  const std::optional<uint32_t> sheet = resolve_sheet_arg(model, bound[0]);
  if (!sheet) return nullptr;
  const std::optional<uint32_t> at = position(bound[1], name);
  if (!at) return nullptr;
  const std::map<uint32_t, double>& stored = model.sheets[*sheet].*sizes;
  const auto found = stored.find(*at);
  if (found == stored.end()) Py_RETURN_NONE;
  return PyFloat_FromDouble(found->second);
}

}  // namespace

PyObject* workbook_merge(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature signature{"Workbook.merge()", kRangeNames, 3, 2, 2};
  PyObject* bound[3];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  const auto guard = take_exclusive(self);
  if (!guard) return nullptr;
  std::optional<RangeCall> call = range_call(self, bound);
  if (!call) return nullptr;
  if (call->range.start.row == call->range.end.row && call->range.start.col == call->range.end.col) {
    return raise_message(PyExc_ValueError, "range " + model::format_range(call->range) +
                                               " is one cell: a merge spans two cells or more, such as \"A1:B2\"");
  }
  return commit_layout_edit(session_of(self), ops::Batch{ops::MergeCells{call->sheet, call->range}}, call->now_serial,
                            "merge");
}

PyObject* workbook_unmerge(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature signature{"Workbook.unmerge()", kRangeNames, 3, 2, 2};
  PyObject* bound[3];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  const auto guard = take_exclusive(self);
  if (!guard) return nullptr;
  std::optional<RangeCall> call = range_call(self, bound);
  if (!call) return nullptr;
  session::WorkbookSession& workbook = session_of(self);
  const model::SheetModel& sheet = workbook.model.sheets[call->sheet];
  for (const model::CellRange& merge : sheet.merges) {
    if (!same_cells(merge, call->range)) continue;
    return commit_layout_edit(workbook, ops::Batch{ops::UnmergeCells{call->sheet, merge}}, call->now_serial,
                              "unmerge");
  }
  PyObject* name = sheet_name_object(sheet);
  if (name == nullptr) return nullptr;
  const std::string range = model::format_range(call->range);
  PyErr_Format(PyExc_ValueError,
               "range %s is not a merged range of sheet %R: unmerge takes a merge whole, as merged_ranges lists them",
               range.c_str(), name);
  Py_DECREF(name);
  return nullptr;
}

PyObject* workbook_set_column_width(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"sheet", "column", "width", "now_serial"};
  static const Signature signature{"Workbook.set_column_width()", names, 4, 3, 3};
  PyObject* bound[4];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  const auto guard = take_exclusive(self);
  if (!guard) return nullptr;
  const auto now_serial = optional_number_arg(bound[3], "now_serial");
  if (!now_serial) return nullptr;
  session::WorkbookSession& workbook = session_of(self);
  const std::optional<uint32_t> sheet = resolve_sheet_arg(workbook.model, bound[0]);
  if (!sheet) return nullptr;
  const std::optional<uint32_t> column = column_position_arg(bound[1], "column");
  if (!column) return nullptr;
  const auto width = size_arg(bound[2], "width", model::kMaxColumnWidth, "characters");
  if (!width) return nullptr;
  return commit_layout_edit(workbook, ops::Batch{ops::SetColumnWidth{*sheet, *column, *width}}, *now_serial,
                            "set_column_width");
}

PyObject* workbook_set_row_height(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"sheet", "row", "height", "now_serial"};
  static const Signature signature{"Workbook.set_row_height()", names, 4, 3, 3};
  PyObject* bound[4];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  const auto guard = take_exclusive(self);
  if (!guard) return nullptr;
  const auto now_serial = optional_number_arg(bound[3], "now_serial");
  if (!now_serial) return nullptr;
  session::WorkbookSession& workbook = session_of(self);
  const std::optional<uint32_t> sheet = resolve_sheet_arg(workbook.model, bound[0]);
  if (!sheet) return nullptr;
  const std::optional<uint32_t> row = row_position_arg(bound[1], "row");
  if (!row) return nullptr;
  const auto height = size_arg(bound[2], "height", model::kMaxRowHeight, "points");
  if (!height) return nullptr;
  return commit_layout_edit(workbook, ops::Batch{ops::SetRowHeight{*sheet, *row, *height}}, *now_serial,
                            "set_row_height");
}

PyObject* workbook_freeze_panes(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"sheet", "cell", "now_serial"};
  static const Signature signature{"Workbook.freeze_panes()", names, 3, 2, 2};
  PyObject* bound[3];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  const auto guard = take_exclusive(self);
  if (!guard) return nullptr;
  const auto now_serial = optional_number_arg(bound[2], "now_serial");
  if (!now_serial) return nullptr;
  session::WorkbookSession& workbook = session_of(self);
  const std::optional<uint32_t> sheet = resolve_sheet_arg(workbook.model, bound[0]);
  if (!sheet) return nullptr;
  std::optional<model::FreezePane> pane;
  if (bound[1] != Py_None) {
    if (!PyUnicode_Check(bound[1])) {
      raise_type_mismatch(bound[1], "str", "cell",
                          "cell is the first cell that scrolls, such as \"B2\" (row 1 and column A stay), or None "
                          "to unfreeze");
      return nullptr;
    }
    std::optional<model::CellRef> cell = parse_cell_arg(bound[1]);
    if (!cell) return nullptr;
    cell->abs_row = cell->abs_col = false;
    // Nothing above or left of A1 stays put: freezing there is no pane.
    if (cell->row != 0 || cell->col != 0) pane = model::FreezePane{cell->row, cell->col, *cell};
  }
  return commit_layout_edit(workbook, ops::Batch{ops::SetFreezePane{*sheet, pane}}, *now_serial, "freeze_panes");
}

PyObject* workbook_column_width(PyObject* self, PyObject* args, PyObject* kwargs) {
  return sized_line(self, args, kwargs, "Workbook.column_width()", "column", column_position_arg,
                    &model::SheetModel::col_widths);
}

PyObject* workbook_row_height(PyObject* self, PyObject* args, PyObject* kwargs) {
  return sized_line(self, args, kwargs, "Workbook.row_height()", "row", row_position_arg,
                    &model::SheetModel::row_heights);
}

PyObject* workbook_frozen_cell(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"sheet"};
  static const Signature signature{"Workbook.frozen_cell()", names, 1, 1, 1};
  PyObject* bound[1];
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  const auto guard = take_shared(self);
  if (!guard) return nullptr;
  const model::WorkbookModel& model = session_of(self).model;
  const std::optional<uint32_t> sheet = resolve_sheet_arg(model, bound[0]);
  if (!sheet) return nullptr;
  const std::optional<model::FreezePane>& pane = model.sheets[*sheet].freeze_pane;
  if (!pane || (pane->rows == 0 && pane->cols == 0)) Py_RETURN_NONE;
  return text_object(model::format_cell_ref(model::CellRef{pane->rows, pane->cols, false, false}));
}

}  // namespace cmx::pyext
